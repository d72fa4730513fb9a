"""CanalBus: a python-can bus over one channel of a CANAL driver library."""

import contextlib
import ctypes
import math
import re
import threading
import time
from typing import Any, Iterator, List, Optional, Tuple

import can
from can import BusState, CanOperationError, Message

from can_canal import detect, errors
from can_canal import library as canal
from can_canal import open_string as open_strings
from can_canal.batch_reader import BatchReader
from can_canal.own_echo import OwnEcho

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

_TRUE_TEXTS = ("1", "true", "yes", "on")
_FALSE_TEXTS = ("0", "false", "no", "off")


def _from_config(value: Any, name: str, kind: type) -> Any:
    """An int or bool argument, also as the text a python-can config file gives for it."""
    text = value.strip().lower() if isinstance(value, str) else None
    if kind is int:
        if isinstance(value, int) and not isinstance(value, bool):
            return value
        if text is not None and re.fullmatch(r"[+-]?(\d+|0x[0-9a-f]+)", text):
            return int(text, 0) if "x" in text else int(text)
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
        channel: Any = None,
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
            raise ValueError(
                "no channel: give the adapter as the open-parameter string DEVICEID;SERIAL;BITRATE "
                "(e.g. '1;SIM00001;500', '*' as DEVICEID for the adapter's own), or see "
                "can.detect_available_configs('canal')"
            )
        open_string = open_strings.build(str(channel), bitrate, timing)
        flags = _from_config(flags, "flags", int)
        if not 0 <= flags <= 0xFFFFFFFF:
            raise ValueError(f"flags must fit in 32 bits, not {flags}")
        channel_index = _from_config(channel_index, "channel_index", int)
        receive_own_messages = _from_config(receive_own_messages, "receive_own_messages", bool)

        self._lib = canal.CanalLibrary.load(driver)
        if self._lib.is_canalusb:
            reason = open_strings.refusal(open_string)
            if reason is not None:
                raise ValueError(f"channel {open_string!r}: {reason}")
        self._calls = threading.Condition(threading.Lock())
        self._calls_in_progress = 0
        self._closed = False
        self._last_send = -_TX_LINGER_S
        self._own = OwnEcho()
        self._receive_own = bool(receive_own_messages)
        self._slice_ms = _OWN_SLICE_MS if self._receive_own else _SLICE_MS
        open_string, lines = self._open(open_string, flags)
        if self._handle <= 0:
            self._closed = True
            raise errors.open_failure(self._lib.path, open_string, flags, lines)
        self._reader = BatchReader(
            self._lib, self._handle, open_string, self._driver_call, self.statistics
        )
        self.channel = open_string
        self.channel_index = channel_index
        self.channel_info = open_string
        try:
            super().__init__(channel=open_string, can_filters=can_filters)
            self._reader.start_loss_count()
        except BaseException:
            self._closed = True
            self._lib.CanalClose(self._handle)
            raise

    def _open(self, open_string: str, flags: int) -> Tuple[str, List[str]]:
        """CanalOpen, with "*" as device id resolved; the string opened and the log lines."""
        if not open_strings.names_any_device_id(open_string):
            self._handle, lines = self._lib.open_logged(open_string.encode("utf-8"), flags)
            return open_string, lines
        device_id = detect.device_id_of(self._lib, open_strings.serial_of(open_string))
        if device_id is not None:
            tried = open_strings.with_device_id(open_string, device_id)
            self._handle, lines = self._lib.open_logged(tried.encode("utf-8"), flags)
            return tried, lines
        # Where nothing can tell (another system, no listing library): the driver refuses an
        # open for the wrong id and says which id the adapter has.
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

    @property
    def channel_index(self) -> int:
        """The ``channel`` of received messages."""
        return self._reader.channel_index

    @channel_index.setter
    def channel_index(self, index: int) -> None:
        self._reader.channel_index = index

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
                    self._own.sent(msg, self.channel_index)
                return
            if code not in (canal.FIFO_FULL, canal.TIMEOUT):
                raise errors.failure(call, code)
            if deadline is not None and time.monotonic() >= deadline:
                raise errors.queue_stayed_full(call, code)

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

    def _recv_internal(self, timeout: Optional[float]) -> Tuple[Optional[Message], bool]:
        if self._closed:
            raise CanOperationError("the bus has been shut down")
        message = self._next(None)
        if message is not None:
            return message, False
        if timeout is not None and timeout <= 0:
            return None, False
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            message = self._next(self._slice(deadline))
            if message is not None:
                return message, False
            if deadline is not None and time.monotonic() >= deadline:
                return None, False

    def _next(self, wait_ms: Optional[int]) -> Optional[Message]:
        """The next frame in bus order: a received one, or an own one once the driver holds
        no frame received before it was sent (then nothing is waited for)."""
        own_sent = self._own.oldest_time() if self._receive_own else None
        if own_sent is None:
            return self._reader.next(wait_ms)
        received = self._reader.next(None, not_after=own_sent)
        return received if received is not None else self._own.take()

    @property
    def state(self) -> BusState:
        """The bus state from the channel status: bus-off is ERROR, error-passive PASSIVE."""
        status = canal.CanalStatus()
        with self._driver_call():
            code = self._lib.CanalGetStatus(self._handle, ctypes.byref(status))
        if code != canal.SUCCESS:
            raise errors.failure("CanalGetStatus", code)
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
            raise errors.failure("CanalGetStatistics", code)
        return {name: getattr(counters, name) for name, _ in counters._fields_}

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
        self._reader.clear()
        linger = self._last_send + _TX_LINGER_S - time.monotonic()
        if linger > 0:
            time.sleep(linger)
        self._lib.CanalClose(self._handle)
