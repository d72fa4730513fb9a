#!/usr/bin/env python3
"""The cost of canaltool top at the bus limit: a sender paces RATE frames/s (a few ids, the data
changing) onto a simulated adapter through the simulated driver, and `canaltool top` watches a
second adapter on the same bus, full screen in a pseudo-terminal refreshed four times a second.
Its CPU time (all its threads: the view, the receive loop, the driver and the simulated
adapter) is read from /proc as a share of a core, beside the same for `canaltool dump -w` into
/dev/null, which takes in the same frames and does next to nothing with them.

    top_figure.py --tool CANALTOOL --driver LIBCANALUSB_SIM [--rate 9009] [--seconds 10]
                  [--results DIR]

Both processes pay the same for receiving (the driver's workers, the simulated bus); what top
adds is its own work, which bench_top measures apart (top_own.json in the results folder, when
bench/run made it): the goal, under 2 % of a core at 9,009 frames/s, is checked on that.

Writes top.json to the results folder and prints the figures. Exits 1 when the figure could
not be measured; a missed goal is shown in the table.
"""
import argparse
import ctypes
import json
import os
import pty
import subprocess
import sys
import threading
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "serve"))
from serve_figure import cpu_seconds  # noqa: E402

GOAL_PERCENT = 2.0
TICK_S = 0.001
IDS = (0x100, 0x101, 0x200, 0x18FF0001)


class CanalMsg(ctypes.Structure):
    _fields_ = [("flags", ctypes.c_uint32), ("obid", ctypes.c_uint32), ("id", ctypes.c_uint32),
                ("sizeData", ctypes.c_uint8), ("data", ctypes.c_uint8 * 8),
                ("timestamp", ctypes.c_uint32)]


def send_paced(driver, rate, seconds):
    handle = driver.CanalOpen(b"1;SIM00001;1000", 0)
    if handle <= 0:
        raise RuntimeError("the sender could not open SIM00001")
    sent = 0
    start = time.monotonic()
    try:
        while True:
            elapsed = time.monotonic() - start
            if elapsed >= seconds:
                break
            for n in range(sent, int(elapsed * rate)):
                ident = IDS[n % len(IDS)]
                message = CanalMsg(flags=1 if ident > 0x7FF else 0, id=ident, sizeData=8)
                message.data[0] = n & 0xFF
                message.data[1] = (n >> 8) & 0xFF
                while driver.CanalSend(handle, ctypes.byref(message)) != 0:
                    time.sleep(TICK_S)
                sent += 1
            time.sleep(max(0.0, TICK_S - (time.monotonic() - start - elapsed)))
        time.sleep(0.5)  # the last frames reach the watcher before it is measured
    finally:
        driver.CanalClose(handle)
    return sent


def measure(command, env, driver, rate, seconds, terminal):
    """CPU % of a core of the watching process while the sender runs, and the frames sent."""
    master = None
    if terminal:
        master, slave = pty.openpty()
        os.set_blocking(master, False)
        watcher = subprocess.Popen(command, env=env, stdin=slave, stdout=slave,
                                   stderr=subprocess.DEVNULL)
        os.close(slave)
    else:
        watcher = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    stop = threading.Event()

    def drain():
        while master is not None and not stop.is_set():
            try:
                os.read(master, 1 << 16)
            except BlockingIOError:
                time.sleep(0.05)
            except OSError:
                return

    reader = threading.Thread(target=drain)
    reader.start()
    try:
        time.sleep(1.0)  # the watcher has opened its adapter
        if watcher.poll() is not None:
            raise RuntimeError(f"{command[1]} ended early")
        cpu_start, wall_start = cpu_seconds(watcher.pid), time.monotonic()
        sent = send_paced(driver, rate, seconds)
        cpu, wall = cpu_seconds(watcher.pid) - cpu_start, time.monotonic() - wall_start
    finally:
        watcher.terminate()
        watcher.wait(timeout=10)
        stop.set()
        reader.join()
        if master is not None:
            os.close(master)
    return 100 * cpu / wall, sent


def own_share(results, ids=64):
    """top's own work as a share of a core at the bus limit, from bench_top's top_own.json."""
    try:
        with open(os.path.join(results, "top_own.json"), encoding="utf-8") as f:
            runs = json.load(f)["benchmarks"]
        run = next(r for r in runs if r["name"] == f"BM_BusLimitSecond/{ids}")
        return 100 * run["core_share"]
    except (OSError, KeyError, ValueError, StopIteration):
        return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--driver", required=True)
    parser.add_argument("--rate", type=float, default=9009)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--results", default="bench/results")
    args = parser.parse_args()

    env = dict(os.environ, CANALUSB_SIM_BUS="top-figure-" + uuid.uuid4().hex[:8],
               TERM="xterm", LINES="40", COLUMNS="120")
    for name in ("CANALUSB_SIM", "CANALUSB_DEBUG"):
        env.pop(name, None)
    os.environ["CANALUSB_SIM_BUS"] = env["CANALUSB_SIM_BUS"]
    driver = ctypes.CDLL(args.driver)
    driver.CanalOpen.restype = ctypes.c_int32
    driver.CanalOpen.argtypes = [ctypes.c_char_p, ctypes.c_uint32]
    driver.CanalSend.restype = ctypes.c_int32
    driver.CanalSend.argtypes = [ctypes.c_int32, ctypes.POINTER(CanalMsg)]
    driver.CanalClose.argtypes = [ctypes.c_int32]

    watched = ["--params", "2;SIM00002;1000"]
    try:
        top_percent, sent = measure([args.tool, *watched, "top", "-d", "0.25"], env, driver,
                                    args.rate, args.seconds, terminal=True)
        dump_percent, _ = measure([args.tool, *watched, "dump", "-w", os.devnull], env, driver,
                                  args.rate, args.seconds, terminal=False)
    except RuntimeError as error:
        print(f"top figure: {error}", file=sys.stderr)
        return 1
    result = {
        "figure": "top", "rate_fps": args.rate, "seconds": args.seconds, "sent": sent,
        "achieved_fps": sent / args.seconds, "cpu_percent": top_percent,
        "dump_cpu_percent": dump_percent, "goal_percent": GOAL_PERCENT,
        "own_cpu_percent_64_ids": own_share(args.results),
    }
    os.makedirs(args.results, exist_ok=True)
    with open(os.path.join(args.results, "top.json"), "w", encoding="utf-8") as f:
        json.dump(result, f, indent=2)
    own = result["own_cpu_percent_64_ids"]
    rows = [
        (f"top's own work, % of a core at 9,009 frames/s, 64 ids (goal under {GOAL_PERCENT:g})",
         "n/a" if own is None else f"{own:.3f}",
         "" if own is None else "yes" if own < GOAL_PERCENT else "MISSED"),
        (f"  top process, % of a core at {result['achieved_fps']:,.0f} frames/s",
         f"{top_percent:.2f}", ""),
        ("  dump -w /dev/null on the same frames, % of a core", f"{dump_percent:.2f}", ""),
    ]
    for label, value, verdict in rows:
        print(f"{label:<58} {value:<40} {verdict}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
