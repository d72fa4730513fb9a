#!/usr/bin/env python3
"""The real-stack figures from the test guest's console: frames/s each way and CPU time per
frame of libcanalusb.so beside the bare libusb program, and the single-frame latencies of
both, the medians of every turn with their spread (lowest to highest turn).

    report.py CONSOLE_LOG --out JSON

Prints the table and, with gnuplot, draws every turn's CPU per frame beside the JSON (the
.png, with its .dat and .gp); exits 1 when the log holds no figure for one of the four runs."""
import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys

GOAL_RATIO = 1.2  # the driver's CPU per frame at most this times the bare program's
GOAL_SWITCHES = 1.3  # the driver's context switches per packet at most this
LINE = re.compile(r"^QEMU-(BENCH|LATENCY) (.*)$")
TITLES = {"driver": "libcanalusb.so", "bare": "bare libusb",
          "bare_contexts": "bare libusb, a context per device",
          "bare_listening": "bare libusb, a context per device, listening while it sends"}
DASHES = {"driver": 1, "bare": 2, "bare_contexts": 3, "bare_listening": 4}
SERIES = [("driver", "transmit"), ("bare", "transmit"), ("driver", "receive"), ("bare", "receive")]


def turns(log_path):
    found = {}
    latencies = {}
    with open(log_path, errors="replace") as log:
        for raw in log:
            match = LINE.match(raw.strip())
            if not match:
                continue
            fields = dict(item.split("=", 1) for item in match.group(2).split())
            if match.group(1) == "LATENCY":
                latencies.setdefault((fields["program"], fields["way"]), []).append(
                    {"p50_us": float(fields["p50_us"]), "p99_us": float(fields["p99_us"]),
                     "samples": int(fields["samples"])})
                continue
            frames = int(fields["frames"])
            seconds = float(fields["seconds"])
            cpu = float(fields["cpu_seconds"])
            found.setdefault((fields["program"], fields["way"]), []).append(
                {"frames_per_s": frames / seconds, "cpu_us_per_frame": cpu * 1e6 / frames,
                 "cpu_share": cpu / seconds,
                 "switches_per_packet": int(fields["switches"]) * 3 / frames})
    return found, latencies


def median(runs, key):
    return statistics.median(run[key] for run in runs)


def spread(runs, key):
    values = [run[key] for run in runs]
    return [min(values), max(values)]


def figure_of(runs):
    """The medians of a program's turns one way, with the CPU per frame's spread."""
    return {
        "turns": len(runs),
        "frames_per_s": median(runs, "frames_per_s"),
        "cpu_us_per_frame": median(runs, "cpu_us_per_frame"),
        "cpu_us_per_frame_spread": spread(runs, "cpu_us_per_frame"),
        "cpu_share": median(runs, "cpu_share"),
        "switches_per_packet": median(runs, "switches_per_packet"),
        "runs": runs,
    }


def draw(out, rows, script, size="900,560"):
    """Draws a chart beside the JSON file out: its .png, from rows (lists of numbers) in its
    .dat and script (gnuplot commands after the terminal and output) in its .gp. Without
    gnuplot it says so and draws nothing."""
    if shutil.which("gnuplot") is None:
        print("gnuplot not found (Debian package gnuplot-nox): the chart is left out")
        return
    folder, base = os.path.split(os.path.abspath(out))
    stem = os.path.splitext(base)[0]
    with open(os.path.join(folder, f"{stem}.dat"), "w", encoding="utf-8") as data:
        for row in rows:
            data.write(" ".join(f"{value:.1f}" if isinstance(value, float) else str(value)
                                for value in row) + "\n")
    with open(os.path.join(folder, f"{stem}.gp"), "w", encoding="utf-8") as gp:
        gp.write(f"set terminal pngcairo size {size} font 'DejaVu Sans,10'\n"
                 f"set output '{stem}.png'\n" + script.replace("DATA", f"'{stem}.dat'"))
    subprocess.run(["gnuplot", f"{stem}.gp"], cwd=folder, check=True)


def lines_of(column, series=SERIES):
    """The plot of series (program and way) from the .dat file's columns column on, one after
    another: a dash per program (solid for the driver) and a colour per way."""
    return ", ".join(
        f"DATA using 1:{at} with linespoints lw 2 dt {DASHES[program]} "
        f"lc {1 if way == 'transmit' else 2} title '{TITLES[program]}, {way}'"
        for at, (program, way) in enumerate(series, column))


def chart(figures, out):
    """qemu.png beside qemu.json: CPU per frame of each turn, both programs, both ways."""
    turns_of = list(zip(*(figures[f"{program}_{way}"]["runs"] for program, way in SERIES)))
    rows = [[turn] + [run["cpu_us_per_frame"] for run in runs]
            for turn, runs in enumerate(turns_of, 1)]
    plots = lines_of(2)
    draw(out, rows, f"""set grid
set key top left
set title 'Real kernel USB stack (QEMU guest): CPU per frame of each turn'
set xlabel 'turn (the two programs alternate)'
set ylabel 'CPU us per frame, whole process'
set yrange [0:*]
set xrange [0.5:{len(rows) + 0.5}]
set xtics 1
plot {plots}
""")


def latency_of(samples):
    """The medians and spreads of the turns' latency percentiles."""
    return {"p50_us": median(samples, "p50_us"), "p99_us": median(samples, "p99_us"),
            "p50_us_spread": spread(samples, "p50_us"),
            "p99_us_spread": spread(samples, "p99_us"), "turns": samples}


def log_and_out(doc, guest=False):
    """The command line of a report: the console log and --out JSON; with guest, also
    --guest NAME, the guest the chart's title names."""
    parser = argparse.ArgumentParser(description=doc,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("log")
    parser.add_argument("--out", required=True)
    if guest:
        parser.add_argument("--guest", default="QEMU guest, dummy_hcd")
    return parser.parse_args()


def main():
    args = log_and_out(__doc__)
    found, latencies = turns(args.log)
    figures = {}
    # A request answered at once: no throughput turn of its own, only its latency.
    for program in ("driver", "bare"):
        if latencies.get((program, "request")):
            figures[f"{program}_request"] = {"latency": latency_of(latencies[(program, "request")])}
    for way in ("transmit", "receive"):
        for program in ("driver", "bare"):
            runs = found.get((program, way))
            if not runs:
                print(f"real-stack figures: no {program} {way} figure in {args.log}", file=sys.stderr)
                return 1
            figures[f"{program}_{way}"] = figure_of(runs)
            if latencies.get((program, way)):
                figures[f"{program}_{way}"]["latency"] = latency_of(latencies[(program, way)])
        ratio = (figures[f"driver_{way}"]["cpu_us_per_frame"] /
                 figures[f"bare_{way}"]["cpu_us_per_frame"])
        switches = figures[f"driver_{way}"]["switches_per_packet"]
        figures[f"ratio_{way}"] = {"cpu_per_frame": ratio, "goal": GOAL_RATIO,
                                   "switches_goal": GOAL_SWITCHES,
                                   "met": ratio <= GOAL_RATIO and switches <= GOAL_SWITCHES}
    with open(args.out, "w") as out:
        json.dump(figures, out, indent=2)
    chart(figures, args.out)

    print("| Way | Program | frames/s | CPU us/frame (spread) | CPU, % of one core | context "
          "switches per packet | driver / bare CPU per frame |")
    print("|---|---|---|---|---|---|---|")
    for way in ("transmit", "receive"):
        ratio = figures[f"ratio_{way}"]
        verdict = (f"{ratio['cpu_per_frame']:.2f}x: goal <= {GOAL_RATIO}x and <= {GOAL_SWITCHES} "
                   "switches " + ("met" if ratio["met"] else "missed"))
        for program, label in (("driver", "libcanalusb.so"), ("bare", "bare libusb")):
            f = figures[f"{program}_{way}"]
            low, high = f["cpu_us_per_frame_spread"]
            print(f"| {way} | {label} | {f['frames_per_s']:,.0f} | {f['cpu_us_per_frame']:.1f} "
                  f"({low:.0f}-{high:.0f}) | {100 * f['cpu_share']:.0f} | "
                  f"{f['switches_per_packet']:.2f} | {verdict if program == 'driver' else ''} |")
    if any("latency" in figures.get(f"{p}_{w}", {}) for p in ("driver", "bare")
           for w in ("transmit", "receive", "request")):
        print()
        print("| One frame | Program | p50 us (spread) | p99 us (spread) |")
        print("|---|---|---|---|")
        for way, label in (("receive", "feed to frame in hand"),
                           ("transmit", "send to firmware has it"),
                           ("request", "send to its answer in hand")):
            for program, name in (("driver", "libcanalusb.so"), ("bare", "bare libusb")):
                latency = figures.get(f"{program}_{way}", {}).get("latency")
                if latency:
                    print(f"| {label} | {name} | {latency['p50_us']:,.0f} "
                          f"({latency['p50_us_spread'][0]:,.0f}-{latency['p50_us_spread'][1]:,.0f}) | "
                          f"{latency['p99_us']:,.0f} ({latency['p99_us_spread'][0]:,.0f}-"
                          f"{latency['p99_us_spread'][1]:,.0f}) |")
    turns_each = figures["driver_transmit"]["turns"]
    print(f"(medians of {turns_each} turn{'' if turns_each == 1 else 's'} each; raw figures in "
          f"{args.out})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
