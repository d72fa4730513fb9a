"""python-can interface ``canal``: a bus over any CANAL driver library.

    import can
    bus = can.Bus(interface="canal", channel="1;SIM00001;500", driver="canalusb-sim")
"""

from can_canal.bus import CanalBus
from can_canal.library import CanalLibrary, result_name

__version__ = "1.0.0"

__all__ = ["CanalBus", "CanalLibrary", "result_name", "__version__"]
