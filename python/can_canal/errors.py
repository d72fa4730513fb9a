"""The driver's results and refusals as python-can's exceptions."""

import re
from typing import List, Optional

from can import CanInitializationError, CanOperationError, CanTimeoutError

from can_canal import library as canal

# The results that only say no frame came.
_NOTHING_RECEIVED = {
    "CanalReceive": (canal.FIFO_EMPTY,),
    "CanalBlockingReceive": (canal.FIFO_EMPTY, canal.TIMEOUT),
}


def failure(call: str, code: int) -> CanOperationError:
    """A driver call that failed on an open channel."""
    return CanOperationError(f"{call} failed: {canal.result_name(code)}", error_code=code)


def receive_failure(call: str, code: int) -> Optional[CanOperationError]:
    """The failure a receive call's result reports; None when it only says no frame came."""
    if code == canal.SUCCESS or code in _NOTHING_RECEIVED[call]:
        return None
    return failure(call, code)


def queue_stayed_full(call: str, code: int) -> CanTimeoutError:
    """A send whose time-out passed with the transmit queue still full."""
    return CanTimeoutError(
        f"{call}: the transmit queue stayed full ({canal.result_name(code)})", error_code=code
    )


def open_failure(
    driver_path: str, open_string: str, flags: int, lines: List[str]
) -> CanInitializationError:
    """A refused CanalOpen, with the reasons the driver logged while it ran."""
    call = f"CanalOpen({open_string!r}, {flags:#x}) of {driver_path} failed"
    if lines:
        return CanInitializationError(
            f"{call}: " + "; ".join(re.sub(r"^canalusb: \w+: ", "", x) for x in lines)
        )
    return CanInitializationError(
        f"{call}: it found no adapter or refused the open-parameter string (with canalusb's "
        "drivers, set CANALUSB_DEBUG=1 to see why)"
    )
