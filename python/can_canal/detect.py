"""The configurations python-can's detect_available_configs("canal") offers.

- The adapters present for canalusb's driver, when the loader finds it and the listing library
  beside it (or by its soname), libcanalusb-list or canalusb-list.dll on Windows: the driver's
  own listing, which opens no channel. The listing gives serials, not device ids (reading one
  takes a request to the adapter), so each is offered as "*;SERIAL;500": the bus asks the
  adapter for its id when it opens (device_id_of).
- The simulated driver's adapters, when the loader finds that driver: the ones CANALUSB_SIM
  names (SERIAL:DEVICEID,...; when unset, SIM00001:1 and SIM00002:2), each as a channel at
  500 kbit/s. Finding them opens nothing. Adapters an application set with canalusbSimReset
  are not seen.
"""

import ctypes
import os
import re
import sys
from typing import Dict, List, Optional, Tuple

from can import CanInterfaceNotImplementedError

from can_canal.library import KNOWN_DRIVERS, SONAME_MAJOR, CanalLibrary

NATIVE_DRIVER = KNOWN_DRIVERS[0]
LISTING_LIBRARY = (
    "canalusb-list.dll" if sys.platform == "win32" else f"libcanalusb-list.so.{SONAME_MAJOR}"
)
# An interface path's pieces: \\?\usb#vid_VVVV&pid_PPPP#SERIAL#{CLASS}; the driver matches the
# open string's serial against the third.
_SERIAL_PIECE = 2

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


def _listing_library(driver_path: str) -> Optional[ctypes.CDLL]:
    """The listing library from beside the driver, else wherever the loader finds it."""
    beside = os.path.join(os.path.dirname(driver_path), LISTING_LIBRARY)
    for candidate in (beside, LISTING_LIBRARY):
        try:
            library = ctypes.CDLL(candidate)
        except OSError:
            continue
        library.canalusbListAdapters.restype = ctypes.c_int32
        library.canalusbListAdapters.argtypes = [ctypes.c_char_p, ctypes.c_uint32]
        ask = getattr(library, "canalusbGetAdapterDeviceId", None)
        if ask is not None:
            ask.restype = ctypes.c_int32
            ask.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_int32)]
        return library
    return None


def listed_paths(library: ctypes.CDLL) -> List[str]:
    """The interface paths of the adapters present, as the listing library gives them."""
    capacity = 0
    while True:
        buffer = ctypes.create_string_buffer(capacity)
        length = library.canalusbListAdapters(buffer, capacity)
        if length < 0:
            return []
        if length < capacity:
            return buffer.value.decode("ascii", "replace").splitlines()
        capacity = length + 1  # the list grew since it was measured: asked again


def native_adapters() -> List[str]:
    """Serials of the adapters canalusb's driver finds, in bus and port order."""
    try:
        driver = CanalLibrary.load(NATIVE_DRIVER)
    except CanInterfaceNotImplementedError:
        return []
    library = _listing_library(driver.path)
    if library is None:
        return []
    pieces = [path.split("#") for path in listed_paths(library)]
    return [piece[_SERIAL_PIECE] for piece in pieces if len(piece) > _SERIAL_PIECE]


def device_id_of(driver: CanalLibrary, serial: str) -> Optional[int]:
    """The device id of the adapter with this serial, for an open string's "*": the simulated
    driver's from CANALUSB_SIM, the native driver's asked of the adapter by libcanalusb-list
    (one get-device-id request and its read-back). None where neither can tell."""
    if driver.is_simulator:
        ids = dict(simulated_adapters(os.environ.get("CANALUSB_SIM", "")))
        return ids.get(serial)
    if not driver.is_canalusb or sys.platform == "win32":
        return None
    library = _listing_library(driver.path)
    ask = getattr(library, "canalusbGetAdapterDeviceId", None) if library is not None else None
    if ask is None:
        return None
    device_id = ctypes.c_int32()
    if ask(serial.encode("ascii", "replace"), ctypes.byref(device_id)) != 0:
        return None
    return device_id.value


def available_configs() -> List[Dict[str, str]]:
    configs = [
        {"interface": "canal", "channel": f"*;{serial};500", "driver": NATIVE_DRIVER}
        for serial in native_adapters()
        if len(serial) == 8  # adapters without such a serial are listed by their location
    ]
    try:
        CanalLibrary.load(SIMULATED_DRIVER)
    except CanInterfaceNotImplementedError:
        return configs
    return configs + [
        {"interface": "canal", "channel": f"{device_id};{serial};500", "driver": SIMULATED_DRIVER}
        for serial, device_id in simulated_adapters(os.environ.get("CANALUSB_SIM", ""))
        # The open string takes serials of 8 characters and ids that fit 16 signed bits.
        if len(serial) == 8 and device_id <= 32767
    ]
