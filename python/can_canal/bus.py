"""CanalBus: a python-can bus over one channel of a CANAL driver library."""

import contextlib
import ctypes
import math
import threading
import time
from typing import Any, Iterator, Optional, Tuple

import can
from can import BusState, CanInitializationError, CanOperationError, CanTimeoutError, Message

from can_canal import library as canal

# The longest single wait inside the driver. Long or endless receives and sends are made of
# such slices, so that shutdown() never waits longer than this for a call in progress.
_SLICE_MS = 100
# Closing a channel discards what its transmit queue still holds, and CANAL cannot tell when
# the queue is empty: shutdown() leaves frames sent just before it this long to get out.
_TX_LINGER_S = 0.1


class CanalBus(can.BusABC):
    """A CAN bus on one channel of a CANAL driver library.

    :param channel: the driver's open-parameter string, e.g. ``"1;SIM00001;500"``.
    :param driver: path or name of the CANAL driver library; by default the adapter's own
        driver (``libcanalusb.so`` or ``canalusb.dll``) as the system's loader finds it.
    :param flags: the flags argument of ``CanalOpen``, passed to the driver unchanged.
    :param bitrate: bit rate in bit/s, appended to an open-parameter string that names only
        the device id and serial text; a string that names its own bit rate cannot take one.
    :param can_filters: software filters, applied to every received message.
    """

    def __init__(
        self,
        channel: Any,
        can_filters: Optional[can.typechecking.CanFilters] = None,
        driver: Optional[str] = None,
        flags: int = 0,
        bitrate: Optional[int] = None,
        **kwargs: Any,
    ) -> None:
        if channel is None or str(channel).strip() == "":
            raise ValueError("channel must be the driver's open-parameter string")
        open_string = self._open_string(str(channel), bitrate)
        flags = int(flags, 0) if isinstance(flags, str) else int(flags)  # "0x10" from a file
        if not 0 <= flags <= 0xFFFFFFFF:
            raise ValueError(f"flags must fit in 32 bits, not {flags}")

        self._lib = canal.CanalLibrary.load(driver)
        self._calls = threading.Condition()
        self._calls_in_progress = 0
        self._closed = False
        self._last_send = -_TX_LINGER_S
        self._handle = self._lib.CanalOpen(open_string.encode("utf-8"), flags)
        if self._handle <= 0:
            self._closed = True
            raise CanInitializationError(
                f"CanalOpen({open_string!r}, {flags:#x}) of {self._lib.path} found no "
                "adapter or refused the open-parameter string (with canalusb's drivers, set "
                "CANALUSB_DEBUG=1 to see why)"
            )
        self.channel = open_string
        self.channel_info = f"CANAL {open_string} on {self._lib.path}"
        try:
            super().__init__(channel=open_string, can_filters=can_filters, **kwargs)
        except BaseException:
            self._closed = True
            self._lib.CanalClose(self._handle)
            raise

    @staticmethod
    def _open_string(channel: str, bitrate: Optional[int]) -> str:
        if bitrate is None:
            return channel
        fields = [field.strip() for field in channel.split(";")]
        if len(fields) != 2:
            raise ValueError(
                f"bitrate={bitrate} cannot be added to {channel!r}: give either "
                "'DEVICEID;SERIAL' with bitrate, or the whole open-parameter string"
            )
        bitrate = int(bitrate)
        if bitrate <= 0 or bitrate % 1000:
            raise ValueError(f"bitrate must be a whole number of kbit/s, not {bitrate}")
        return f"{channel};{bitrate // 1000}"

    @contextlib.contextmanager
    def _driver_call(self) -> Iterator[None]:
        """Counts a call into the driver, so that shutdown() can wait for it to end."""
        with self._calls:
            if self._closed:
                raise CanOperationError("the bus has been shut down")
            self._calls_in_progress += 1
        try:
            yield
        finally:
            with self._calls:
                self._calls_in_progress -= 1
                self._calls.notify_all()

    @staticmethod
    def _slice(deadline: Optional[float]) -> int:
        """Milliseconds of the next wait inside the driver: up to the deadline, in slices."""
        if deadline is None:
            return _SLICE_MS
        return min(_SLICE_MS, max(0, math.ceil((deadline - time.monotonic()) * 1000)))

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

    def _recv_internal(self, timeout: Optional[float]) -> Tuple[Optional[Message], bool]:
        record = canal.CanalMsg()
        deadline = None if timeout is None else time.monotonic() + timeout
        call = "CanalReceive" if timeout is not None and timeout <= 0 else "CanalBlockingReceive"
        while True:
            with self._driver_call():
                if call == "CanalReceive":
                    code = self._lib.CanalReceive(self._handle, ctypes.byref(record))
                else:
                    code = self._lib.CanalBlockingReceive(
                        self._handle, ctypes.byref(record), self._slice(deadline)
                    )
            if code == canal.SUCCESS:
                return self._message(record), False
            if code not in (canal.FIFO_EMPTY, canal.TIMEOUT):
                raise self._failure(call, code)
            if deadline is not None and time.monotonic() >= deadline:
                return None, False

    def _message(self, record: canal.CanalMsg) -> Message:
        is_remote = bool(record.flags & canal.IDFLAG_RTR)
        length = min(record.sizeData, 8)
        return Message(
            timestamp=time.time(),
            arbitration_id=record.id,
            is_extended_id=bool(record.flags & canal.IDFLAG_EXTENDED),
            is_remote_frame=is_remote,
            dlc=record.sizeData,
            data=b"" if is_remote else bytes(record.data[:length]),
            channel=self.channel,
            is_rx=True,
        )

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
        """The channel's counters, by their CANAL names (cntReceiveFrames, ...)."""
        counters = canal.CanalStatistics()
        with self._driver_call():
            code = self._lib.CanalGetStatistics(self._handle, ctypes.byref(counters))
        if code != canal.SUCCESS:
            raise self._failure("CanalGetStatistics", code)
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
        linger = self._last_send + _TX_LINGER_S - time.monotonic()
        if linger > 0:
            time.sleep(linger)
        self._lib.CanalClose(self._handle)
