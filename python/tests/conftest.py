"""Shared set-up of the plugin's tests: the entry point, the simulated driver, bus fixtures.

The simulated driver is given by CANALUSB_SIM_DRIVER (CTest sets it to the built
libcanalusb-sim.so). Five simulated adapters, SIM00001 to SIM00005 with device ids 1 to 5,
share one in-process bus: the module-wide pair holds the first two, single tests open the others.
"""

import ctypes
import os
import pathlib
import sys
import tempfile

import pytest

PACKAGE_ROOT = pathlib.Path(__file__).resolve().parent.parent
DRIVER = os.environ.get("CANALUSB_SIM_DRIVER", "")
CHANNEL_A = "1;SIM00001;500"
CHANNEL_B = "2;SIM00002;500"
CHANNEL_C = "3;SIM00003;500"
ADAPTERS = "SIM00001:1,SIM00002:2,SIM00003:3,SIM00004:4,SIM00005:5"

os.environ["CANALUSB_SIM"] = ADAPTERS
os.environ.pop("CANALUSB_SIM_BUS", None)


def _entry_points_text() -> str:
    """The [project.entry-points] tables of pyproject.toml, in entry_points.txt form."""
    try:
        import tomllib
    except ImportError:  # Python < 3.11
        import tomli as tomllib
    with open(PACKAGE_ROOT / "pyproject.toml", "rb") as source:
        project = tomllib.load(source)["project"]
    lines = []
    for group, entries in project.get("entry-points", {}).items():
        lines.append(f"[{group}]")
        lines += [f"{name} = {target}" for name, target in entries.items()]
    return "\n".join(lines) + "\n"


# python-can reads the "can.interface" entry points once, when it is first imported, so the
# package's metadata must be on sys.path before that: the same metadata an installation
# (pip install ./python) writes, taken from pyproject.toml.
_metadata_dir = tempfile.TemporaryDirectory(prefix="can_canal-metadata-")
_dist_info = pathlib.Path(_metadata_dir.name) / "python_can_canal-0.dist-info"
_dist_info.mkdir()
(_dist_info / "METADATA").write_text("Metadata-Version: 2.1\nName: python-can-canal\nVersion: 0\n")
(_dist_info / "entry_points.txt").write_text(_entry_points_text())
sys.path[:0] = [str(PACKAGE_ROOT), _metadata_dir.name]
os.environ["PYTHONPATH"] = os.pathsep.join(
    [str(PACKAGE_ROOT), _metadata_dir.name] + os.environ.get("PYTHONPATH", "").split(os.pathsep)
).rstrip(os.pathsep)

import can  # noqa: E402  (after the metadata is in place)


def pytest_unconfigure(config):
    _metadata_dir.cleanup()


def pytest_collection_modifyitems(config, items):
    if not DRIVER:
        skip = pytest.mark.skip(reason="CANALUSB_SIM_DRIVER names no simulated driver library")
        for item in items:
            if "needs_driver" in item.keywords:
                item.add_marker(skip)


def pytest_configure(config):
    config.addinivalue_line("markers", "needs_driver: runs on the simulated CANAL driver")


class SimControls:
    """The simulated driver's own exports, for faults the tests provoke."""

    def __init__(self, path: str) -> None:
        dll = ctypes.CDLL(path)
        self.reset = dll.canalusbSimReset
        self.reset.argtypes = [ctypes.c_char_p]
        self.unplug = dll.canalusbSimUnplug
        self.unplug.argtypes = [ctypes.c_char_p]
        self.set_result = dll.canalusbSimSetResult
        self.set_result.argtypes = [ctypes.c_char_p, ctypes.c_uint8, ctypes.c_uint8]
        self.inject = dll.canalusbSimInject
        self.inject.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_uint]
        for function in (self.reset, self.unplug, self.set_result, self.inject):
            function.restype = ctypes.c_int

    def inject_frames(self, serial: bytes, frames) -> int:
        """The adapter delivers (id, stamp) standard frames, one byte of data each, at once."""
        packet = b"".join(
            bytes([0]) + ident.to_bytes(4, "big") + bytes([1, ident & 0xFF]) + bytes(7)
            + stamp.to_bytes(4, "big")
            for ident, stamp in frames
        )
        return self.inject(serial, packet, len(packet))


@pytest.fixture(scope="session")
def sim() -> SimControls:
    return SimControls(DRIVER)


def assert_same_frame(received: can.Message, sent: can.Message) -> None:
    assert received is not None, "nothing received"
    assert received.arbitration_id == sent.arbitration_id
    assert received.is_extended_id == sent.is_extended_id
    assert received.is_remote_frame == sent.is_remote_frame
    assert received.dlc == sent.dlc
    assert received.data == (b"" if sent.is_remote_frame else sent.data)
    assert not received.is_error_frame and not received.is_fd
    assert received.is_rx


def open_bus(channel: str, **kwargs) -> can.BusABC:
    return can.Bus(interface="canal", channel=channel, driver=DRIVER, **kwargs)


@pytest.fixture(scope="module")
def pair():
    """Two buses on the simulated bus, shared by the tests of a module (each open costs time)."""
    a = open_bus(CHANNEL_A)
    b = open_bus(CHANNEL_B)
    yield a, b
    a.shutdown()
    b.shutdown()


@pytest.fixture
def quiet_pair(pair):
    """The shared pair with nothing left waiting on either side, before and after a test."""

    def drain():
        for bus in pair:
            while bus.recv(timeout=0) is not None:
                pass

    drain()
    yield pair
    for bus in pair:
        bus.set_filters(None)
    drain()
