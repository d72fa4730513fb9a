#!/usr/bin/env python3
"""The driver on several adapters at once, from the console of a guest booted with
canalusb_gadgets=8 and canalusb_manifest=scaling-manifest: per adapter count and way, the
aggregate frames/s and the CPU per frame (medians of the turns, with their spread), and the
CPU per frame against one adapter's.

    scaling_report.py CONSOLE_LOG
"""
import statistics
import sys

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from report import spread, turns  # noqa: E402


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    found, _ = turns(sys.argv[1])
    print("| Way | Adapters | frames/s, all adapters | CPU us/frame (spread) | against 1 adapter |")
    print("|---|---|---|---|---|")
    for way in ("transmit", "receive"):
        one = None
        for adapters in (1, 2, 4, 8):
            runs = found.get((f"driver-{adapters}", way))
            if not runs:
                continue
            cpu = statistics.median(run["cpu_us_per_frame"] for run in runs)
            one = one or cpu
            low, high = spread(runs, "cpu_us_per_frame")
            rate = statistics.median(run["frames_per_s"] for run in runs)
            print(f"| {way} | {adapters} | {rate:,.0f} | {cpu:.1f} ({low:.0f}-{high:.0f}) | "
                  f"{cpu / one:.2f}x |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
