"""The configurations python-can's detect_available_configs("canal") offers.

These are the simulated driver's adapters, when the loader finds that driver: the ones
CANALUSB_SIM names (SERIAL:DEVICEID,...; when unset, SIM00001:1 and SIM00002:2), each as a
channel at 500 kbit/s. Finding them opens nothing. Adapters an application set with
canalusbSimReset are not seen. The adapter's own driver has no way to list adapters without
opening them, so none of its adapters are offered.
"""

import os
import re
from typing import Dict, List, Tuple

from can import CanInterfaceNotImplementedError

from can_canal.library import CanalLibrary

SIMULATED_DRIVER = "canalusb-sim"
DEFAULT_SIMULATED = "SIM00001:1,SIM00002:2"
_ENTRY = re.compile(r"([\x21-\x7e]{1,64}):(\d{1,5})")


def simulated_adapters(text: str) -> List[Tuple[str, int]]:
    """(serial, device id) of each adapter in a CANALUSB_SIM list; none when it is malformed."""
    adapters = []
    for entry in (text or DEFAULT_SIMULATED).split(","):
        match = _ENTRY.fullmatch(entry)
        if not match or set("#,:") & set(match.group(1)) or int(match.group(2)) > 65535:
            return []  # the simulated driver refuses the whole list then
        adapters.append((match.group(1), int(match.group(2))))
    return adapters


def available_configs() -> List[Dict[str, str]]:
    try:
        CanalLibrary.load(SIMULATED_DRIVER)
    except CanInterfaceNotImplementedError:
        return []
    return [
        {"interface": "canal", "channel": f"{device_id};{serial};500", "driver": SIMULATED_DRIVER}
        for serial, device_id in simulated_adapters(os.environ.get("CANALUSB_SIM", ""))
        # The open string takes serials of 8 characters and ids that fit 16 signed bits.
        if len(serial) == 8 and device_id <= 32767
    ]
