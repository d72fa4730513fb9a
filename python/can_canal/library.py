"""The CANAL records and the calls of a CANAL driver library, through ctypes.

The records use fixed-width fields, so a canalMsg is 28 bytes on every platform.
"""

import ctypes
import ctypes.util
import os
import struct
import sys
import threading
from typing import Dict, List, Optional, Tuple

from can import CanInterfaceNotImplementedError

# Result codes a driver returns, by number.
RESULT_NAMES = {
    0: "CANAL_ERROR_SUCCESS",
    8: "CANAL_ERROR_FIFO_EMPTY",
    9: "CANAL_ERROR_FIFO_FULL",
    12: "CANAL_ERROR_GENERIC",
    13: "CANAL_ERROR_HARDWARE",
    17: "CANAL_ERROR_NOT_SUPPORTED",
    32: "CANAL_ERROR_TIMEOUT",
    33: "CANAL_ERROR_NOT_OPEN",
    34: "CANAL_ERROR_PARAMETER",
    35: "CANAL_ERROR_MEMORY",
    37: "CANAL_ERROR_COMMUNICATION",
}
SUCCESS = 0
FIFO_EMPTY = 8
FIFO_FULL = 9
TIMEOUT = 32

# canalMsg.flags
IDFLAG_EXTENDED = 0x1
IDFLAG_RTR = 0x2
# A status message: the adapter's report of an error on the bus, not a frame someone sent.
IDFLAG_STATUS = 0x4

# canalStatus.channel_status: the CANAL bus-state bits.
STATUS_BUS_OFF = 0x80000000
STATUS_PASSIVE = 0x40000000
STATUS_BUS_WARN = 0x20000000


def result_name(code: int) -> str:
    """The CANAL name of a result code, e.g. ``CANAL_ERROR_FIFO_FULL``."""
    return RESULT_NAMES.get(code, f"CANAL_ERROR_{code}")


class CanalMsg(ctypes.Structure):
    _fields_ = [
        ("flags", ctypes.c_uint32),
        ("obid", ctypes.c_uint32),
        ("id", ctypes.c_uint32),
        ("sizeData", ctypes.c_uint8),
        ("data", ctypes.c_uint8 * 8),
        ("reserved", ctypes.c_uint8 * 3),
        ("timestamp", ctypes.c_uint32),
    ]


class CanalStatus(ctypes.Structure):
    _fields_ = [
        ("channel_status", ctypes.c_uint32),
        ("lasterrorcode", ctypes.c_uint32),
        ("lasterrorsubcode", ctypes.c_uint32),
        ("lasterrorstr", ctypes.c_char * 80),
    ]


class CanalStatistics(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_uint32)
        for name in (
            "cntReceiveFrames",
            "cntTransmitFrames",
            "cntReceiveData",
            "cntTransmitData",
            "cntOverruns",
            "cntBusWarnings",
            "cntBusOff",
        )
    ]


# A canalMsg as struct unpacks it: flags, obid, id, sizeData, data, timestamp.
CANAL_MSG_LAYOUT = struct.Struct("<3IB8s3xI")

assert ctypes.sizeof(CanalMsg) == 28 and CanalMsg.timestamp.offset == 24
assert CANAL_MSG_LAYOUT.size == 28
assert ctypes.sizeof(CanalStatus) == 92
assert ctypes.sizeof(CanalStatistics) == 28

_handle = ctypes.c_int32
_result = ctypes.c_int32
_u32 = ctypes.c_uint32

# name: (result type, argument types). A driver must have all of these.
_PROTOTYPES = {
    "CanalOpen": (_handle, [ctypes.c_char_p, _u32]),
    "CanalClose": (_result, [_handle]),
    "CanalSend": (_result, [_handle, ctypes.POINTER(CanalMsg)]),
    "CanalBlockingSend": (_result, [_handle, ctypes.POINTER(CanalMsg), _u32]),
    "CanalReceive": (_result, [_handle, ctypes.POINTER(CanalMsg)]),
    "CanalBlockingReceive": (_result, [_handle, ctypes.POINTER(CanalMsg), _u32]),
    "CanalDataAvailable": (_result, [_handle]),
    "CanalGetStatus": (_result, [_handle, ctypes.POINTER(CanalStatus)]),
    "CanalGetStatistics": (_result, [_handle, ctypes.POINTER(CanalStatistics)]),
    "CanalGetVersion": (_u32, []),
    "CanalGetDllVersion": (_u32, []),
    "CanalGetVendorString": (ctypes.c_char_p, []),
}


# The drivers known by name: the adapter's own and the simulated one.
KNOWN_DRIVERS = ("canalusb", "canalusb-sim")
SONAME_MAJOR = 1

# canalusb's log levels (canalusb_log.h).
LOG_ERROR = 1
LOG_FROM_ENVIRONMENT = -1
_LOG_HANDLER = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_char_p, ctypes.c_void_p)


def _candidates(name: str) -> List[str]:
    """The file names to hand the system's loader for a driver known by name."""
    if sys.platform == "win32":
        return [f"{name}.dll"]
    # The soname first: the loader finds it in its cache and its multiarch directories
    # (/usr/lib/x86_64-linux-gnu), where a package installs only the versioned file.
    candidates = [f"lib{name}.so.{SONAME_MAJOR}"]
    found = ctypes.util.find_library(name)
    if found:
        candidates.append(found)
    return candidates + [f"lib{name}.so"]


def _module_file_name(dll: ctypes.CDLL, fallback: str) -> str:
    """The file Windows loaded dll from: the file name of its module handle."""
    get_name = ctypes.WinDLL("kernel32").GetModuleFileNameW
    get_name.argtypes = [ctypes.c_void_p, ctypes.c_wchar_p, ctypes.c_uint32]
    get_name.restype = ctypes.c_uint32
    buffer = ctypes.create_unicode_buffer(32768)
    length = get_name(dll._handle, buffer, len(buffer))
    return buffer.value if 0 < length < len(buffer) else fallback


def _loaded_path(dll: ctypes.CDLL, fallback: str) -> str:
    """The file the loader took for dll, found through one of its symbols."""
    if sys.platform == "win32":
        # There is no dladdr, and ctypes cannot load the process itself (CDLL(None)).
        return _module_file_name(dll, fallback)
    try:
        dladdr = ctypes.CDLL(None).dladdr
    except (AttributeError, OSError):
        return fallback

    class DlInfo(ctypes.Structure):
        _fields_ = [("fname", ctypes.c_char_p), ("fbase", ctypes.c_void_p),
                    ("sname", ctypes.c_char_p), ("saddr", ctypes.c_void_p)]

    info = DlInfo()
    dladdr.argtypes = [ctypes.c_void_p, ctypes.POINTER(DlInfo)]
    address = ctypes.cast(dll.CanalOpen, ctypes.c_void_p)
    if dladdr(address, ctypes.byref(info)) and info.fname:
        return os.fsdecode(info.fname)
    return fallback


class CanalLibrary:
    """One loaded CANAL driver library with typed entry points.

    Libraries are loaded once per name and never unloaded: a driver's threads may outlive
    its last handle.
    """

    _loaded: Dict[str, "CanalLibrary"] = {}
    _loaded_lock = threading.Lock()
    # canalusb's log handler is one per process: opens that capture its lines take turns.
    _log_lock = threading.Lock()

    def __init__(self, name: str) -> None:
        loader = ctypes.WinDLL if sys.platform == "win32" else ctypes.CDLL
        candidates = _candidates(name) if name in KNOWN_DRIVERS else [name]
        errors = []
        for candidate in candidates:
            try:
                self._dll = loader(candidate)
                break
            except OSError as error:
                errors.append(str(error))
        else:
            raise CanInterfaceNotImplementedError(
                f"cannot load the CANAL driver library {name!r}: {'; '.join(errors)}"
            )
        for function_name, (restype, argtypes) in _PROTOTYPES.items():
            try:
                function = getattr(self._dll, function_name)
            except AttributeError as error:
                raise CanInterfaceNotImplementedError(
                    f"{name!r} is not a CANAL driver library: it has no {function_name}"
                ) from error
            function.restype = restype
            function.argtypes = argtypes
            setattr(self, function_name, function)
        # The receives again, taking the record's address as a plain integer: a batch of
        # receives into one array costs no ctypes object per frame.
        prototype = ctypes.WINFUNCTYPE if sys.platform == "win32" else ctypes.CFUNCTYPE
        self.receive_at = prototype(_result, _handle, ctypes.c_void_p)(("CanalReceive", self._dll))
        self.blocking_receive_at = prototype(_result, _handle, ctypes.c_void_p, _u32)(
            ("CanalBlockingReceive", self._dll)
        )
        self.path = _loaded_path(self._dll, candidate)
        # canalusb's drivers keep each channel's adapter clock offset (canalusb_clock.h).
        self._get_clock_offset = getattr(self._dll, "canalusbGetClockOffset", None)
        if self._get_clock_offset is not None:
            self._get_clock_offset.restype = _result
            self._get_clock_offset.argtypes = [_handle, ctypes.POINTER(ctypes.c_int64)]
        self._set_log_handler = getattr(self._dll, "canalusbSetLogHandler", None)
        if self._set_log_handler is not None:
            self._set_log_handler.restype = ctypes.c_int
            self._set_log_handler.argtypes = [_LOG_HANDLER, ctypes.c_void_p, ctypes.c_int]

    @classmethod
    def load(cls, name: Optional[str] = None) -> "CanalLibrary":
        """The driver at a path, a library name for the loader, or one of KNOWN_DRIVERS."""
        name = name or KNOWN_DRIVERS[0]
        with cls._loaded_lock:
            library = cls._loaded.get(name)
            if library is None:
                library = cls(name)
                cls._loaded[name] = library
            return library

    @property
    def is_canalusb(self) -> bool:
        """Whether this is one of canalusb's drivers (they have a log handler export)."""
        return self._set_log_handler is not None

    @property
    def is_simulator(self) -> bool:
        """Whether this is canalusb's simulated driver (it has the simulator's controls)."""
        return self.is_canalusb and hasattr(self._dll, "canalusbSimReset")

    @property
    def keeps_clock_offset(self) -> bool:
        """Whether the driver measures each channel's adapter clock offset."""
        return self._get_clock_offset is not None

    def clock_offset(self, handle: int) -> Optional[int]:
        """The channel's adapter clock offset from time.time() in us (canalusb_clock.h), or
        None when the driver keeps none or has seen no packet yet."""
        if self._get_clock_offset is None:
            return None
        offset = ctypes.c_int64()
        if self._get_clock_offset(handle, ctypes.byref(offset)) != SUCCESS:
            return None
        return offset.value

    def open_logged(self, open_string: bytes, flags: int) -> Tuple[int, List[str]]:
        """CanalOpen, with the error lines the driver logged meanwhile (canalusb's drivers).

        Lines go on to standard error as well when CANALUSB_DEBUG asked for them.
        """
        if self._set_log_handler is None:
            return self.CanalOpen(open_string, flags), []
        echo = os.environ.get("CANALUSB_DEBUG", "").strip().lower() not in ("", "0", "off")
        lines: List[str] = []

        def on_line(level: int, line: bytes, _context: Optional[int]) -> None:
            text = line.decode("utf-8", "replace")
            if level <= LOG_ERROR:
                lines.append(text)
            if echo:
                sys.stderr.write(text + "\n")

        handler = _LOG_HANDLER(on_line)
        with self._log_lock:
            self._set_log_handler(handler, None, LOG_FROM_ENVIRONMENT if echo else LOG_ERROR)
            try:
                handle = self.CanalOpen(open_string, flags)
            finally:
                self._set_log_handler(_LOG_HANDLER(), None, LOG_FROM_ENVIRONMENT)
        return handle, lines
