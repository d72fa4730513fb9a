"""CanalBus: a python-can bus over one channel of a CANAL driver library."""

import collections
import contextlib
import ctypes
import logging
import math
import re
import threading
import time
from typing import Any, Callable, Deque, Iterator, List, Optional, Tuple

import can
from can import BusState, CanInitializationError, CanOperationError, CanTimeoutError, Message

from can_canal import detect
from can_canal import library as canal
from can_canal import open_string as open_strings
from can_canal.timestamps import HardwareClock, nothing_queued

log = logging.getLogger("can.canal")

# The longest single wait inside the driver. Long or endless receives and sends are made of
# such slices, so that shutdown() never waits longer than this for a call in progress.
_SLICE_MS = 100
# With receive_own_messages a receive also looks at this bus's own sent frames between
# slices, so it waits in shorter ones.
_OWN_SLICE_MS = 10
# Closing a channel discards what its transmit queue still holds, and CANAL cannot tell when
# the queue is empty: shutdown() leaves frames sent just before it this long to get out.
_TX_LINGER_S = 0.1
# python-can's own arguments that mean nothing on a CANAL channel but are harmless: its tools
# (can.logger, can.player, can.viewer) pass single_handle to every bus they open.
_IGNORED = ("single_handle",)
# How often a receiving bus reads the channel's counters to see whether frames were lost.
_LOSS_CHECK_S = 1.0
# The most frames one receive takes from the driver: a backlog is drained in batches that cost
# one pass through the plugin's bookkeeping each, and the frames wait in the bus, in order.
_BATCH = 256
_RECORDS = canal.CANAL_MSG_LAYOUT
_RECORD_SIZE = _RECORDS.size
# The results that only say no frame came.
_NOTHING_RECEIVED = {
    "CanalReceive": (canal.FIFO_EMPTY,),
    "CanalBlockingReceive": (canal.FIFO_EMPTY, canal.TIMEOUT),
}
_EXTENDED = canal.IDFLAG_EXTENDED
_RTR = canal.IDFLAG_RTR


_TRUE_TEXTS = ("1", "true", "yes", "on")
_FALSE_TEXTS = ("0", "false", "no", "off")


def _from_config(value: Any, name: str, kind: type) -> Any:
    """An int or bool argument, also as the text a python-can config file gives for it."""
    text = value.strip().lower() if isinstance(value, str) else None
    if kind is int:
        if isinstance(value, int) and not isinstance(value, bool):
            return value
        if text is not None and re.fullmatch(r"[+-]?\d+", text):
            return int(text)
        raise TypeError(f"{name} must be an integer, not {value!r}")
    if isinstance(value, bool) or value in (0, 1):
        return bool(value)
    if text in _TRUE_TEXTS + _FALSE_TEXTS:
        return text in _TRUE_TEXTS
    raise TypeError(f"{name} must be True or False, not {value!r}")


class CanalBus(can.BusABC):
    """A CAN bus on one channel of a CANAL driver library.

    :param channel: the driver's open-parameter string, e.g. ``"1;SIM00001;500"``, or only
        ``"DEVICEID;SERIAL"`` with ``bitrate`` or ``timing``.
    :param driver: path or name of the CANAL driver library; ``"canalusb"`` (the default) and
        ``"canalusb-sim"`` are found wherever the system's loader finds their sonames.
    :param flags: the flags argument of ``CanalOpen``, passed to the driver unchanged.
    :param bitrate: bit rate in bit/s: completes ``"DEVICEID;SERIAL"``, or must agree with
        the rate a whole open string names.
    :param timing: a ``can.BitTiming`` of the adapter's 50 MHz clock: becomes the explicit
        timing of the open string, or must agree with the timing a whole string names.
    :param channel_index: the ``channel`` of received messages (default 0).
    :param receive_own_messages: deliver each sent frame to this bus's own ``recv``.
    :param can_filters: software filters, applied to every received message.
    """

    def __init__(
        self,
        channel: Any,
        can_filters: Optional[can.typechecking.CanFilters] = None,
        driver: Optional[str] = None,
        flags: int = 0,
        bitrate: Optional[int] = None,
        timing: Optional[can.BitTiming] = None,
        channel_index: int = 0,
        receive_own_messages: bool = False,
        fd: bool = False,
        data_bitrate: Optional[int] = None,
        **kwargs: Any,
    ) -> None:
        unknown = sorted(set(kwargs) - set(_IGNORED))
        if unknown:
            raise TypeError(f"the canal interface takes no argument {', '.join(unknown)}")
        if fd or data_bitrate is not None:
            raise ValueError(
                "fd=True and data_bitrate cannot be honoured: a CANAL channel carries "
                "classic CAN frames only"
            )
        if channel is None or str(channel).strip() == "":
            raise ValueError("channel must be the driver's open-parameter string")
        open_string = open_strings.build(str(channel), bitrate, timing)
        flags = int(flags, 0) if isinstance(flags, str) else int(flags)  # "0x10" from a file
        if not 0 <= flags <= 0xFFFFFFFF:
            raise ValueError(f"flags must fit in 32 bits, not {flags}")
        channel_index = _from_config(channel_index, "channel_index", int)
        receive_own_messages = _from_config(receive_own_messages, "receive_own_messages", bool)

        self._lib = canal.CanalLibrary.load(driver)
        self._calls = threading.Condition(threading.Lock())
        self._calls_in_progress = 0
        self._closed = False
        self._last_send = -_TX_LINGER_S
        self._clock = HardwareClock()
        self._own: Deque[Message] = collections.deque()
        # Frames taken from the driver but not yet returned by recv, and the failure met
        # after them, raised once they are all returned.
        self._received: Deque[Message] = collections.deque()
        self._receive_error: Optional[CanOperationError] = None
        self._take_lock = threading.Lock()  # one thread takes frames at a time: they stay in order
        self._batch = (canal.CanalMsg * _BATCH)()
        self._batch_address = ctypes.addressof(self._batch)
        self._receive_own = bool(receive_own_messages)
        self._slice_ms = _OWN_SLICE_MS if self._receive_own else _SLICE_MS
        self._overruns_seen: Optional[int] = 0
        self._next_loss_check = 0.0
        open_string, lines = self._open(open_string, flags)
        if self._handle <= 0:
            self._closed = True
            raise CanInitializationError(self._open_failure(open_string, flags, lines))
        self.channel = open_string
        self.channel_index = channel_index
        self.channel_info = open_string
        try:
            super().__init__(channel=open_string, can_filters=can_filters)
            with contextlib.suppress(CanOperationError):
                self._overruns_seen = self.statistics()["cntOverruns"]
        except BaseException:
            self._closed = True
            self._lib.CanalClose(self._handle)
            raise

    def _open(self, open_string: str, flags: int) -> Tuple[str, List[str]]:
        """CanalOpen, with "*" as device id resolved; the string opened and the log lines."""
        if not open_strings.names_any_device_id(open_string):
            self._handle, lines = self._lib.open_logged(open_string.encode("utf-8"), flags)
            return open_string, lines
        tried = open_strings.with_device_id(open_string, 0)
        self._handle, lines = self._lib.open_logged(tried.encode("utf-8"), flags)
        device_id = open_strings.reported_device_id(lines) if self._handle <= 0 else None
        if device_id is not None:
            tried = open_strings.with_device_id(open_string, device_id)
            self._handle, lines = self._lib.open_logged(tried.encode("utf-8"), flags)
        return tried, lines

    @staticmethod
    def _detect_available_configs() -> List[can.typechecking.AutoDetectedConfig]:
        return detect.available_configs()  # type: ignore[return-value]

    def _open_failure(self, open_string: str, flags: int, lines: List[str]) -> str:
        call = f"CanalOpen({open_string!r}, {flags:#x}) of {self._lib.path} failed"
        if lines:
            return f"{call}: " + "; ".join(re.sub(r"^canalusb: \w+: ", "", x) for x in lines)
        return (
            f"{call}: it found no adapter or refused the open-parameter string (with canalusb's "
            "drivers, set CANALUSB_DEBUG=1 to see why)"
        )

    def __repr__(self) -> str:
        return (
            f"{type(self).__name__}(channel={self.channel_info!r}, "
            f"channel_index={self.channel_index}, driver={self._lib.path!r})"
        )

    def _enter(self) -> None:
        """Counts a call into the driver, so that shutdown() can wait for it to end."""
        with self._calls:
            if self._closed:
                raise CanOperationError("the bus has been shut down")
            self._calls_in_progress += 1

    def _leave(self) -> None:
        with self._calls:
            self._calls_in_progress -= 1
            if self._closed:  # only shutdown() waits, and only once it has set _closed
                self._calls.notify_all()

    @contextlib.contextmanager
    def _driver_call(self) -> Iterator[None]:
        self._enter()
        try:
            yield
        finally:
            self._leave()

    def _slice(self, deadline: Optional[float]) -> int:
        """Milliseconds of the next wait inside the driver: up to the deadline, in slices."""
        if deadline is None:
            return self._slice_ms
        return min(self._slice_ms, max(0, math.ceil((deadline - time.monotonic()) * 1000)))

    @staticmethod
    def _failure(call: str, code: int) -> CanOperationError:
        return CanOperationError(f"{call} failed: {canal.result_name(code)}", error_code=code)

    def send(self, msg: Message, timeout: Optional[float] = None) -> None:
        """Queues a message for transmission.

        With a time-out of None the call waits as long as the driver's transmit queue is
        full; with 0 it does not wait; otherwise it raises CanTimeoutError when the queue
        is still full after the time-out.
        """
        record = self._record(msg)
        deadline = None if timeout is None else time.monotonic() + timeout
        call = "CanalSend" if timeout is not None and timeout <= 0 else "CanalBlockingSend"
        while True:
            with self._driver_call():
                if call == "CanalSend":
                    code = self._lib.CanalSend(self._handle, ctypes.byref(record))
                else:
                    code = self._lib.CanalBlockingSend(
                        self._handle, ctypes.byref(record), self._slice(deadline)
                    )
            if code == canal.SUCCESS:
                self._last_send = time.monotonic()
                if self._receive_own:
                    self._own.append(self._own_copy(msg))
                return
            if code not in (canal.FIFO_FULL, canal.TIMEOUT):
                raise self._failure(call, code)
            if deadline is not None and time.monotonic() >= deadline:
                raise CanTimeoutError(
                    f"{call}: the transmit queue stayed full ({canal.result_name(code)})",
                    error_code=code,
                )

    @staticmethod
    def _record(msg: Message) -> canal.CanalMsg:
        if msg.is_fd or msg.is_error_frame:
            raise ValueError("a CANAL channel carries classic data and remote frames only")
        if len(msg.data) > 8 or not 0 <= msg.dlc <= 15:
            raise ValueError(f"a classic CAN frame has at most 8 data bytes, not {msg}")
        limit = 0x1FFFFFFF if msg.is_extended_id else 0x7FF
        if not 0 <= msg.arbitration_id <= limit:
            raise ValueError(f"identifier {msg.arbitration_id:#x} out of range")
        record = canal.CanalMsg()
        record.flags = (canal.IDFLAG_EXTENDED if msg.is_extended_id else 0) | (
            canal.IDFLAG_RTR if msg.is_remote_frame else 0
        )
        record.id = msg.arbitration_id
        record.sizeData = msg.dlc
        if not msg.is_remote_frame:
            for index, byte in enumerate(msg.data):
                record.data[index] = byte
        return record

    def _own_copy(self, msg: Message) -> Message:
        """A sent frame as this bus's own recv delivers it."""
        return Message(
            timestamp=time.time(),
            arbitration_id=msg.arbitration_id,
            is_extended_id=msg.is_extended_id,
            is_remote_frame=msg.is_remote_frame,
            dlc=msg.dlc,
            data=b"" if msg.is_remote_frame else bytes(msg.data),
            channel=self.channel_index,
            is_rx=False,
        )

    def _recv_internal(self, timeout: Optional[float]) -> Tuple[Optional[Message], bool]:
        if self._closed:
            raise CanOperationError("the bus has been shut down")
        if self._own:
            return self._own.popleft(), False
        message = self._next_received(None)
        if message is not None:
            return message, False
        if timeout is not None and timeout <= 0:
            return None, False
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            if self._own:
                return self._own.popleft(), False
            message = self._next_received(self._slice(deadline))
            if message is not None:
                return message, False
            if deadline is not None and time.monotonic() >= deadline:
                return None, False

    def _next_received(self, wait_ms: Optional[int]) -> Optional[Message]:
        """The next frame taken from the driver, taking more when none is left (see _take)."""
        try:
            return self._received.popleft()
        except IndexError:
            pass
        if not self._take(wait_ms):
            return None
        try:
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
            self._enter()
            try:
                count, code, call = self._read_batch(wait_ms)
            finally:
                self._leave()
            quiet = code == canal.SUCCESS or code in _NOTHING_RECEIVED[call]
            failure = None if quiet else self._failure(call, code)
            if not count:
                if failure is not None:
                    raise failure
                return False
            self._receive_error = failure
            # A full batch may have more behind it; one ended by an empty queue has not.
            backlog = self._backlog if code == canal.SUCCESS else nothing_queued
            self._received.extend(self._messages(count, backlog))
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
        while count < _BATCH:
            code = receive(handle, address + count * _RECORD_SIZE)
            if code != canal.SUCCESS:
                break
            count += 1
        return count, code, "CanalReceive"

    def _backlog(self) -> bool:
        """Whether the driver holds more received frames."""
        try:
            with self._driver_call():
                return self._lib.CanalDataAvailable(self._handle) > 0
        except CanOperationError:
            return False

    def _messages(self, count: int, backlog: Callable[[], bool]) -> List[Message]:
        """The first count records of the batch as received messages."""
        records = list(
            _RECORDS.iter_unpack(ctypes.string_at(self._batch_address, count * _RECORD_SIZE))
        )
        times = self._clock.to_host_all([record[5] for record in records], backlog)
        channel = self.channel_index
        return [
            Message(
                timestamp=when,
                arbitration_id=ident,
                is_extended_id=bool(flags & _EXTENDED),
                is_remote_frame=bool(flags & _RTR),
                dlc=size,
                data=b"" if flags & _RTR else data[:size],
                channel=channel,
                is_rx=True,
            )
            for (flags, _, ident, size, data, _), when in zip(records, times)
        ]

    @property
    def state(self) -> BusState:
        """The bus state from the channel status: bus-off is ERROR, error-passive PASSIVE."""
        status = canal.CanalStatus()
        with self._driver_call():
            code = self._lib.CanalGetStatus(self._handle, ctypes.byref(status))
        if code != canal.SUCCESS:
            raise self._failure("CanalGetStatus", code)
        if status.channel_status & canal.STATUS_BUS_OFF:
            return BusState.ERROR
        if status.channel_status & canal.STATUS_PASSIVE:
            return BusState.PASSIVE
        return BusState.ACTIVE

    @state.setter
    def state(self, new_state: BusState) -> None:
        raise NotImplementedError("a CANAL channel's bus state cannot be set")

    def statistics(self) -> dict:
        """The channel's counters, by their CANAL names (cntReceiveFrames, ...).

        cntOverruns counts the frames lost: by the adapter, and with canalusb's drivers also
        those dropped at the driver's receive-queue limit.
        """
        counters = canal.CanalStatistics()
        with self._driver_call():
            code = self._lib.CanalGetStatistics(self._handle, ctypes.byref(counters))
        if code != canal.SUCCESS:
            raise self._failure("CanalGetStatistics", code)
        return {name: getattr(counters, name) for name, _ in counters._fields_}

    def _check_loss(self) -> None:
        """Warns, once, when the channel's overrun count has grown since the bus opened."""
        self._next_loss_check = time.monotonic() + _LOSS_CHECK_S
        try:
            overruns = self.statistics()["cntOverruns"]
        except CanOperationError:
            return  # the receive that follows reports what is wrong
        if overruns != self._overruns_seen and self._overruns_seen is not None:
            log.warning(
                "%s lost %d received frames (cntOverruns): the application did not read "
                "them fast enough, or the adapter could not keep up",
                self.channel_info, (overruns - self._overruns_seen) % (1 << 32),
            )
            self._overruns_seen = None  # once per bus
            self._next_loss_check = math.inf

    def shutdown(self) -> None:
        """Closes the channel once the calls in progress on other threads have returned."""
        with self._calls:
            if self._closed:
                return
        super().shutdown()  # periodic tasks stop first: they send through this bus
        with self._calls:
            if self._closed:
                return
            self._closed = True
            while self._calls_in_progress:
                self._calls.wait()
        self._received.clear()
        linger = self._last_send + _TX_LINGER_S - time.monotonic()
        if linger > 0:
            time.sleep(linger)
        self._lib.CanalClose(self._handle)
