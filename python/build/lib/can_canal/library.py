"""The CANAL records and the calls of a CANAL driver library, through ctypes.

The records use fixed-width fields, so a canalMsg is 28 bytes on every platform.
"""

import ctypes
import ctypes.util
import sys
import threading
from typing import Dict, Optional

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


assert ctypes.sizeof(CanalMsg) == 28 and CanalMsg.timestamp.offset == 24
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


def default_driver() -> str:
    """The adapter's own driver library, as the system's loader finds it."""
    found = ctypes.util.find_library("canalusb")
    if found:
        return found
    return "canalusb.dll" if sys.platform == "win32" else "libcanalusb.so"


class CanalLibrary:
    """One loaded CANAL driver library with typed entry points.

    Libraries are loaded once per path and never unloaded: a driver's threads may outlive
    its last handle.
    """

    _loaded: Dict[str, "CanalLibrary"] = {}
    _loaded_lock = threading.Lock()

    def __init__(self, path: str) -> None:
        loader = ctypes.WinDLL if sys.platform == "win32" else ctypes.CDLL
        try:
            self._dll = loader(path)
        except OSError as error:
            raise CanInterfaceNotImplementedError(
                f"cannot load the CANAL driver library {path!r}: {error}"
            ) from error
        self.path = path
        for name, (restype, argtypes) in _PROTOTYPES.items():
            try:
                function = getattr(self._dll, name)
            except AttributeError as error:
                raise CanInterfaceNotImplementedError(
                    f"{path!r} is not a CANAL driver library: it has no {name}"
                ) from error
            function.restype = restype
            function.argtypes = argtypes
            setattr(self, name, function)

    @classmethod
    def load(cls, path: Optional[str] = None) -> "CanalLibrary":
        path = path or default_driver()
        with cls._loaded_lock:
            library = cls._loaded.get(path)
            if library is None:
                library = cls(path)
                cls._loaded[path] = library
            return library
