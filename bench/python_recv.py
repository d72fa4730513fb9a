#!/usr/bin/env python3
"""recv() draining a backlog: the canal plugin over the simulated driver against python-can's
own virtual interface, in the same run.

    bench/python_recv.py --driver build/release/bin/libcanalusb-sim.so [--frames N]
                         [--rounds R] [--out FILE.json]

Each round queues N frames on each receiving bus, then times recv() taking them all, on one
interface and then the other (the order alternates), so that both meet the same moment of a
shared machine. The figure is the median of the rounds' ratios, beside the goal (0.5x); the
spread of the virtual interface's own rates says how steady the reference was. --out writes
the figures as JSON. Needs python-can (Debian: python3-can).
"""

import argparse
import ctypes
import json
import os
import pathlib
import statistics
import sys
import time
from typing import List, Tuple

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


class CanalSide:
    """The plugin's receiving bus, fed straight through the driver: the sender's plugin is not
    what is measured."""

    name = "can_canal over libcanalusb-sim"

    def __init__(self, driver: str) -> None:
        os.environ["CANALUSB_SIM"] = "BENCH001:1,BENCH002:2"
        os.environ.pop("CANALUSB_SIM_BUS", None)
        self.sender = CanalBus(SENDER, driver=driver)
        self.receiver = CanalBus(RECEIVER, driver=driver)
        self.record = canal.CanalMsg(id=0x123, sizeData=8)

    def queue(self, frames: int) -> None:
        lib, handle = self.sender._lib, self.sender._handle
        for _ in range(frames):
            if lib.CanalBlockingSend(handle, ctypes.byref(self.record), 1000):
                raise SystemExit("CanalBlockingSend failed")
        deadline = time.monotonic() + 60
        while self.receiver._lib.CanalDataAvailable(self.receiver._handle) < frames:
            if time.monotonic() > deadline:
                raise SystemExit("the frames sent did not all reach the receiving channel")
            time.sleep(0.01)

    def close(self) -> None:
        self.sender.shutdown()
        self.receiver.shutdown()


class VirtualSide:
    name = "python-can virtual"

    def __init__(self) -> None:
        self.sender = can.Bus(interface="virtual", channel="bench")
        self.receiver = can.Bus(interface="virtual", channel="bench")
        self.message = can.Message(arbitration_id=0x123, is_extended_id=False, data=bytes(8))

    def queue(self, frames: int) -> None:
        for _ in range(frames):
            self.sender.send(self.message)

    def close(self) -> None:
        self.sender.shutdown()
        self.receiver.shutdown()


def measure(driver: str, frames: int, rounds: int) -> Tuple[List[float], List[float]]:
    """Per round: the plugin's rate and the virtual interface's, in frames/s."""
    plugin, virtual = CanalSide(driver), VirtualSide()
    rates: Tuple[List[float], List[float]] = ([], [])
    try:
        for round_index in range(rounds):
            sides = [(plugin, rates[0]), (virtual, rates[1])]
            for side, into in sides if round_index % 2 == 0 else reversed(sides):
                side.queue(frames)
                into.append(frames / drain(side.receiver, frames))
    finally:
        plugin.close()
        virtual.close()
    return rates


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--driver", required=True, help="libcanalusb-sim to measure")
    parser.add_argument("--frames", type=int, default=200_000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--out", help="JSON file for the figures")
    args = parser.parse_args()
    if args.rounds < 1 or args.frames < 1:
        parser.error("--frames and --rounds must be at least 1")
    plugin, virtual = measure(args.driver, args.frames, args.rounds)
    ratios = [p / v for p, v in zip(plugin, virtual)]
    ratio = statistics.median(ratios)
    reference = statistics.median(virtual)
    spread = (max(virtual) - min(virtual)) / reference  # of the reference, relative
    print(f"python recv() draining {args.frames} queued frames, {args.rounds} rounds, "
          "alternating, medians")
    print(f"  {CanalSide.name:30} {statistics.median(plugin):12,.0f} frames/s")
    print(f"  {VirtualSide.name:30} {reference:12,.0f} frames/s  (spread {spread:.0%} over the "
          "rounds)")
    verdict = "met" if ratio >= GOAL else "MISSED"
    print(f"  ratio, median of the rounds'   {ratio:12.2f}x  (rounds {min(ratios):.2f}x to "
          f"{max(ratios):.2f}x; goal >= {GOAL}x: {verdict})")
    if args.out:
        figures = {"frames": args.frames, "rounds": args.rounds,
                   "can_canal_fps": statistics.median(plugin), "virtual_fps": reference,
                   "ratio": ratio, "ratio_min": min(ratios), "ratio_max": max(ratios),
                   "virtual_spread": spread, "round_ratios": ratios, "goal": GOAL}
        pathlib.Path(args.out).write_text(json.dumps(figures, indent=2) + "\n")


if __name__ == "__main__":
    main()
