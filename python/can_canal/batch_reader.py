"""The batch reader: a channel's received frames, taken from the driver a batch at a time.

A backlog is drained in batches that cost one pass through the plugin's bookkeeping each; the
frames wait here, in order, until recv returns them. A receive also watches the channel's
overrun counter, so that frames lost before they were read are reported.
"""

import collections
import ctypes
import logging
import math
import threading
import time
from typing import Callable, ContextManager, Deque, List, Optional, Tuple

from can import CanOperationError, Message

from can_canal import errors
from can_canal import library as canal
from can_canal.timestamps import ClockMapper

log = logging.getLogger("can.canal")

# The most frames one receive takes from the driver.
BATCH = 256
# How often a receiving bus reads the channel's counters to see whether frames were lost.
LOSS_CHECK_S = 1.0
_RECORDS = canal.CANAL_MSG_LAYOUT
_RECORD_SIZE = _RECORDS.size
_EXTENDED = canal.IDFLAG_EXTENDED
_RTR = canal.IDFLAG_RTR
_STATUS = canal.IDFLAG_STATUS


class BatchReader:
    """Receives for one open channel.

    driver_call() brackets every call into the driver (the bus counts them, so that it closes
    the channel only once none is in progress); statistics() reads the channel's counters.
    """

    def __init__(
        self,
        lib: canal.CanalLibrary,
        handle: int,
        channel_name: str,
        driver_call: Callable[[], ContextManager[None]],
        statistics: Callable[[], dict],
    ) -> None:
        self._lib = lib
        self._handle = handle
        self._channel_name = channel_name
        self._driver_call = driver_call
        self._statistics = statistics
        self.channel_index = 0
        self._clock = ClockMapper(self._driver_clock_offset if lib.keeps_clock_offset else None)
        # Frames taken from the driver but not yet returned by recv, and the failure met
        # after them, raised once they are all returned.
        self._received: Deque[Message] = collections.deque()
        self._receive_error: Optional[CanOperationError] = None
        self._take_lock = threading.Lock()  # one thread takes frames at a time: they stay in order
        self._pop_lock = threading.Lock()  # a look at the next frame and its removal, together
        self._batch = (canal.CanalMsg * BATCH)()
        self._batch_address = ctypes.addressof(self._batch)
        self._overruns_seen: Optional[int] = 0
        self._next_loss_check = 0.0

    def start_loss_count(self) -> None:
        """Takes the overruns counted so far as seen: only later losses are warned about."""
        try:
            self._overruns_seen = self._statistics()["cntOverruns"]
        except CanOperationError:
            pass

    def clear(self) -> None:
        """Drops the frames taken but not returned (the channel is closing)."""
        self._received.clear()

    def next(self, wait_ms: Optional[int], not_after: Optional[float] = None) -> Optional[Message]:
        """The next frame taken from the driver, taking more when none is left (see _take).

        With not_after, None instead of a frame stamped later than that (it stays next).
        """
        if not self._received and not self._take(wait_ms):
            return None
        try:
            if not_after is None:
                return self._received.popleft()
            with self._pop_lock:
                if self._received[0].timestamp > not_after:
                    return None
                return self._received.popleft()
        except IndexError:  # another thread's receive took them meanwhile
            return None

    def _take(self, wait_ms: Optional[int]) -> bool:
        """Moves the frames the driver holds, up to a batch, to self._received.

        Without wait_ms nothing is waited for; with it, up to that long for a first frame.
        Whether frames were moved; a failure raises once the frames before it are taken.
        """
        lock = self._take_lock
        if not (lock.acquire(False) if wait_ms is None else lock.acquire(timeout=wait_ms / 1000)):
            return False  # another thread is taking frames meanwhile
        try:
            if self._received:
                return True
            if self._receive_error is not None:
                error, self._receive_error = self._receive_error, None
                raise error
            if time.monotonic() >= self._next_loss_check:
                self._check_loss()
            with self._driver_call():
                count, code, call = self._read_batch(wait_ms)
            failure = errors.receive_failure(call, code)
            if not count:
                if failure is not None:
                    raise failure
                return False
            self._receive_error = failure
            self._received.extend(self._messages(count))
            return True
        finally:
            lock.release()

    def _read_batch(self, wait_ms: Optional[int]) -> Tuple[int, int, str]:
        """Receives into the batch until the queue is empty or the batch full.

        The frames received, the last call's result and that call's name.
        """
        lib, handle, address = self._lib, self._handle, self._batch_address
        if wait_ms is None:
            call, code = "CanalReceive", lib.receive_at(handle, address)
        else:
            call, code = "CanalBlockingReceive", lib.blocking_receive_at(handle, address, wait_ms)
        if code != canal.SUCCESS:
            return 0, code, call
        receive, count = lib.receive_at, 1
        while count < BATCH:
            code = receive(handle, address + count * _RECORD_SIZE)
            if code != canal.SUCCESS:
                break
            count += 1
        return count, code, "CanalReceive"

    def _driver_clock_offset(self) -> Optional[int]:
        try:
            with self._driver_call():
                return self._lib.clock_offset(self._handle)
        except CanOperationError:  # shut down meanwhile
            return None

    def _messages(self, count: int) -> List[Message]:
        """The first count records of the batch as received messages."""
        records = list(
            _RECORDS.iter_unpack(ctypes.string_at(self._batch_address, count * _RECORD_SIZE))
        )
        times = self._clock.to_host_all([record[5] for record in records])
        channel = self.channel_index
        return [
            Message(
                timestamp=when,
                arbitration_id=ident,
                is_extended_id=bool(flags & _EXTENDED),
                is_remote_frame=bool(flags & _RTR),
                is_error_frame=bool(flags & _STATUS),
                dlc=size,
                data=b"" if flags & _RTR else data[:size],
                channel=channel,
                is_rx=True,
            )
            for (flags, _, ident, size, data, _), when in zip(records, times)
        ]

    def _check_loss(self) -> None:
        """Warns, once, when the channel's overrun count has grown since the bus opened."""
        self._next_loss_check = time.monotonic() + LOSS_CHECK_S
        try:
            overruns = self._statistics()["cntOverruns"]
        except CanOperationError:
            return  # the receive that follows reports what is wrong
        if overruns != self._overruns_seen and self._overruns_seen is not None:
            log.warning(
                "%s lost %d received frames (cntOverruns): the application did not read "
                "them fast enough, or the adapter could not keep up",
                self._channel_name, (overruns - self._overruns_seen) % (1 << 32),
            )
            self._overruns_seen = None  # once per bus
            self._next_loss_check = math.inf
