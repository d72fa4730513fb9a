#!/usr/bin/env python3
"""The real-stack figures from the test guest's console: frames/s each way and CPU time per
frame of libcanalusb.so beside the bare libusb program, the medians of every turn.

    report.py CONSOLE_LOG --out JSON

Prints the table; exits 1 when the log holds no figure for one of the four runs."""
import argparse
import json
import re
import statistics
import sys

GOAL_RATIO = 1.5  # the driver's CPU per frame at most this times the bare program's
LINE = re.compile(r"^QEMU-BENCH (.*)$")


def turns(log_path):
    found = {}
    with open(log_path, errors="replace") as log:
        for raw in log:
            match = LINE.match(raw.strip())
            if not match:
                continue
            fields = dict(item.split("=", 1) for item in match.group(1).split())
            frames = int(fields["frames"])
            seconds = float(fields["seconds"])
            cpu = float(fields["cpu_seconds"])
            found.setdefault((fields["program"], fields["way"]), []).append(
                {"frames_per_s": frames / seconds, "cpu_us_per_frame": cpu * 1e6 / frames,
                 "cpu_share": cpu / seconds,
                 "switches_per_packet": int(fields["switches"]) * 3 / frames})
    return found


def median(runs, key):
    return statistics.median(run[key] for run in runs)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("log")
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    found = turns(args.log)
    figures = {}
    for way in ("transmit", "receive"):
        for program in ("driver", "bare"):
            runs = found.get((program, way))
            if not runs:
                print(f"real-stack figures: no {program} {way} figure in {args.log}", file=sys.stderr)
                return 1
            figures[f"{program}_{way}"] = {
                "turns": len(runs),
                "frames_per_s": median(runs, "frames_per_s"),
                "cpu_us_per_frame": median(runs, "cpu_us_per_frame"),
                "cpu_share": median(runs, "cpu_share"),
                "switches_per_packet": median(runs, "switches_per_packet"),
                "runs": runs,
            }
        ratio = (figures[f"driver_{way}"]["cpu_us_per_frame"] /
                 figures[f"bare_{way}"]["cpu_us_per_frame"])
        figures[f"ratio_{way}"] = {"cpu_per_frame": ratio, "goal": GOAL_RATIO,
                                   "met": ratio <= GOAL_RATIO}
    with open(args.out, "w") as out:
        json.dump(figures, out, indent=2)

    print("| Way | Program | frames/s | CPU us/frame | CPU, % of one core | context switches "
          "per packet | driver / bare CPU per frame |")
    print("|---|---|---|---|---|---|---|")
    for way in ("transmit", "receive"):
        ratio = figures[f"ratio_{way}"]
        verdict = f"{ratio['cpu_per_frame']:.2f}x: goal <= {GOAL_RATIO}x " + (
            "met" if ratio["met"] else "missed")
        for program, label in (("driver", "libcanalusb.so"), ("bare", "bare libusb")):
            f = figures[f"{program}_{way}"]
            print(f"| {way} | {label} | {f['frames_per_s']:,.0f} | {f['cpu_us_per_frame']:.1f} | "
                  f"{100 * f['cpu_share']:.0f} | {f['switches_per_packet']:.1f} | {verdict if program == 'driver' else ''} |")
    turns_each = figures["driver_transmit"]["turns"]
    print(f"(medians of {turns_each} turn{'' if turns_each == 1 else 's'} each; raw figures in "
          f"{args.out})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
