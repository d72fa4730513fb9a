#!/usr/bin/env python3
"""recv() draining a backlog: the canal plugin over the simulated driver against python-can's
own virtual interface, in the same run.

    bench/python_recv.py --driver build/release/bin/libcanalusb-sim.so [--frames N]
                         [--rounds R] [--out FILE.json]

Each round queues N frames on the receiving bus, then times recv() taking them all; the best
round of each interface counts. Prints both rates and their ratio beside the goal (0.5x);
--out writes them as JSON. Needs python-can (Debian: python3-can).
"""

import argparse
import ctypes
import json
import os
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "python"))

import can  # noqa: E402

from can_canal import CanalBus  # noqa: E402
from can_canal import library as canal  # noqa: E402

GOAL = 0.5
# At a bit rate of their own, so that nothing else on the simulated bus takes part.
SENDER = "1;BENCH001;1000"
RECEIVER = "2;BENCH002;1000"


def drain(bus: can.BusABC, count: int) -> float:
    """Seconds recv() takes to return count queued messages."""
    start = time.perf_counter()
    for _ in range(count):
        if bus.recv(timeout=1.0) is None:
            raise SystemExit(f"{bus!r}: a queued frame did not arrive")
    return time.perf_counter() - start


def canal_rate(driver: str, frames: int, rounds: int) -> float:
    os.environ["CANALUSB_SIM"] = "BENCH001:1,BENCH002:2"
    os.environ.pop("CANALUSB_SIM_BUS", None)
    best = 0.0
    with CanalBus(SENDER, driver=driver) as sender, CanalBus(RECEIVER, driver=driver) as receiver:
        record = canal.CanalMsg(id=0x123, sizeData=8)
        for _ in range(rounds):
            # Straight through the driver: the sender's plugin is not what is measured.
            for _ in range(frames):
                if sender._lib.CanalBlockingSend(sender._handle, ctypes.byref(record), 1000):
                    raise SystemExit("CanalBlockingSend failed")
            deadline = time.monotonic() + 60
            while receiver._lib.CanalDataAvailable(receiver._handle) < frames:
                if time.monotonic() > deadline:
                    raise SystemExit("the frames sent did not all reach the receiving channel")
                time.sleep(0.01)
            best = max(best, frames / drain(receiver, frames))
    return best


def virtual_rate(frames: int, rounds: int) -> float:
    best = 0.0
    with can.Bus(interface="virtual", channel="bench") as sender, \
            can.Bus(interface="virtual", channel="bench") as receiver:
        message = can.Message(arbitration_id=0x123, is_extended_id=False, data=bytes(8))
        for _ in range(rounds):
            for _ in range(frames):
                sender.send(message)
            best = max(best, frames / drain(receiver, frames))
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--driver", required=True, help="libcanalusb-sim to measure")
    parser.add_argument("--frames", type=int, default=200_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--out", help="JSON file for the figures")
    args = parser.parse_args()
    virtual = virtual_rate(args.frames, args.rounds)
    plugin = canal_rate(args.driver, args.frames, args.rounds)
    ratio = plugin / virtual
    print(f"python recv() draining {args.frames} queued frames, best of {args.rounds}")
    print(f"  can_canal over libcanalusb-sim {plugin:12,.0f} frames/s")
    print(f"  python-can virtual             {virtual:12,.0f} frames/s")
    verdict = "met" if ratio >= GOAL else "MISSED"
    print(f"  ratio                          {ratio:12.2f}x  (goal >= {GOAL}x: {verdict})")
    if args.out:
        figures = {"frames": args.frames, "rounds": args.rounds, "can_canal_fps": plugin,
                   "virtual_fps": virtual, "ratio": ratio, "goal": GOAL}
        pathlib.Path(args.out).write_text(json.dumps(figures, indent=2) + "\n")


if __name__ == "__main__":
    main()
