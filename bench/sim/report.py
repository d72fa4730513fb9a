#!/usr/bin/env python3
"""Reads the raw results that bench/run wrote, prints each figure beside its goal and the
physical limits, writes them to summary.json and draws the charts with gnuplot.

    report.py RESULTS_DIR [--mode short|full]

Exits 1 when a figure could not be measured (a benchmark reported an error or wrote no
result); a missed goal is shown in the table and is not a failure.
"""
import argparse
import json
import math
import os
import platform
import shutil
import subprocess
import sys

# What the traffic can physically be: an 8-byte standard frame is about 111 bits on a
# 1 Mbit/s bus; a full-speed USB bulk pipe carries about 22,000 packets a second of at most
# three frames each.
BUS_LIMIT_FPS = 9009
USB_LIMIT_FPS = 66000
LIMITS = f"bus {BUS_LIMIT_FPS:,}/s, USB {USB_LIMIT_FPS:,}/s"
FRAME_TIME_US = 1e6 / BUS_LIMIT_FPS


def load(results, name):
    path = os.path.join(results, name)
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def benchmarks(data):
    """Google Benchmark entries by name without the /iterations:... and /real_time parts;
    the median of repeated runs where the runs were repeated."""
    found = {}
    for entry in (data or {}).get("benchmarks", []):
        if entry.get("run_type") == "aggregate" and entry.get("aggregate_name") != "median":
            continue
        name = "/".join(p for p in entry.get("run_name", entry["name"]).split("/")
                        if not p.startswith("iterations:") and p not in ("real_time", "manual_time"))
        if entry.get("run_type") == "aggregate" or name not in found:
            found[name] = entry
    return found


def usable(entry):
    return entry is not None and not entry.get("error_occurred", False)


def num(value, digits=0):
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return "n/a"
    return f"{value:,.{digits}f}"


def quartet(distribution):
    """p50 / p90 / p99 / max of a latency distribution, in microseconds."""
    return " / ".join(num(distribution[k], 0 if distribution[k] >= 100 else 1)
                      for k in ("p50_us", "p90_us", "p99_us", "max_us"))


class Table:
    def __init__(self):
        self.rows = []

    def add(self, key, figure, measured, goal, met, limit="", values=None):
        self.rows.append({"key": key, "figure": figure, "measured": measured, "goal": goal,
                          "met": met, "limit": limit, "values": values or {}})

    def print(self, mode):
        header = ("Figure", "Measured", "Goal", "", "Physical limits / bound")
        cells = [header] + [(r["figure"], r["measured"], r["goal"],
                             {True: "met", False: "MISSED", None: ""}[r["met"]], r["limit"])
                            for r in self.rows]
        widths = [max(len(c[i]) for c in cells) for i in range(len(header))]
        line = "  ".join("-" * w for w in widths)
        print(f"canalusb figures ({mode} run) on the simulated driver")
        print(line)
        for i, cell in enumerate(cells):
            print("  ".join(text.ljust(w) for text, w in zip(cell, widths)).rstrip())
            if i == 0:
                print(line)
        print(line)


def throughput_rows(table, throughput):
    marks = benchmarks(throughput)
    rx = marks.get("BM_Receive/depth:0")
    tx = marks.get("BM_Transmit")
    for key, label, entry, field in (
            ("receive_fps", "Receive, frames/s", rx, "items_per_second"),
            ("transmit_fps", "Transmit, frames/s", tx, "frames_per_s")):
        if not usable(entry):
            table.add(key, label, "error", ">= 1,000,000", False, LIMITS)
            continue
        fps = entry[field]
        table.add(key, label, f"{num(fps)} ({num(entry.get('cpu_cores'), 1)} cores)",
                  ">= 1,000,000", fps >= 1e6,
                  f"{LIMITS}: {num(fps / USB_LIMIT_FPS)}x USB",
                  {"frames_per_s": fps, "cpu_cores": entry.get("cpu_cores")})

    depths = []
    for depth in (0, 100000, 499000):
        entry = marks.get(f"BM_Receive/depth:{depth}")
        if usable(entry):
            depths.append((depth, entry["items_per_second"], entry.get("mean_depth", 0)))
    if len(depths) == 3:
        rates = [d[1] for d in depths]
        spread = max(rates) / min(rates)
        table.add("depth_fps", "Receive frames/s at depth 0 / 100k / 499k",
                  " / ".join(num(r) for r in rates) + f" ({spread:.2f}x)", "within 3x",
                  spread <= 3, "QUEUE_LIMIT 500,000",
                  {"depths": [{"depth": d, "frames_per_s": r, "mean_depth": m}
                              for d, r, m in depths], "spread": spread})
    else:
        table.add("depth_fps", "Receive frames/s at depth 0 / 100k / 499k", "error",
                  "within 3x", False)

    oc = marks.get("BM_OpenClose")
    if usable(oc):
        table.add("open_ms", "CanalOpen, ms (mean / max)",
                  f"{num(oc['open_ms'], 1)} / {num(oc['open_max_ms'], 1)}", "its pause: ~100",
                  oc["open_max_ms"] <= 150, "100 ms pause + requests",
                  {"mean": oc["open_ms"], "max": oc["open_max_ms"]})
        table.add("close_ms", "CanalClose, ms (min / mean / max)",
                  f"{num(oc['close_min_ms'], 1)} / {num(oc['close_ms'], 1)} / "
                  f"{num(oc['close_max_ms'], 1)}", "pause + read: <= 600",
                  oc["close_max_ms"] <= 650, "100 ms pause + <= 500 ms time-out",
                  {"min": oc["close_min_ms"], "mean": oc["close_ms"], "max": oc["close_max_ms"]})
    else:
        table.add("open_ms", "CanalOpen / CanalClose", "error", "", False)


def latency_rows(table, latency, pinned):
    if latency is None:
        table.add("latency_us", "Latency, us", "error", "p99 <= 200", False)
        return
    base = latency["relay_baseline"]
    table.add("latency_us", f"Latency p50/p90/p99/max, us ({latency['frames']:,} frames)",
              quartet(latency) + (f", {latency['lost_frames']} lost" if latency["lost_frames"] else ""),
              "p99 <= 200", latency["p99_us"] <= 200 and latency["lost_frames"] == 0,
              f"frame time {FRAME_TIME_US:.0f} us at 1 Mbit/s",
              {k: latency[k] for k in ("p50_us", "p90_us", "p99_us", "p999_us", "max_us",
                                       "mean_us", "frames", "lost_frames")})
    table.add("wakeup_latency_us", "  bare 2-hop wake-up, same pacing, us", quartet(base), "",
              None, "this machine's floor",
              {k: base[k] for k in ("p50_us", "p90_us", "p99_us", "max_us")})
    if pinned is not None:
        table.add("latency_2cpu_us", "  same, the process on 2 CPUs, us", quartet(pinned), "",
                  None, "bare wake-up: " + quartet(pinned["relay_baseline"]),
                  {k: pinned[k] for k in ("p50_us", "p90_us", "p99_us", "p999_us", "max_us")})


def cpu_rows(table, cpu):
    if cpu is None:
        table.add("cpu_bus_percent", "CPU at the bus limit", "error", "<= 2%", False)
        return
    usb = cpu["usb_paced"]
    harness = cpu["pacing_only"]
    per_frame = cpu["per_frame"]
    # The pacing threads' own ticks are the harness's cost, not the driver's.
    share = usb["cpu_percent"] - harness["cpu_percent"]
    table.add("cpu_bus_percent", "CPU, 9,009 in + 9,009 out /s, % of a core, driver's share",
              f"{share:.2f} (process {usb['cpu_percent']:.2f}, pacing alone "
              f"{harness['cpu_percent']:.2f})",
              "<= 2%", share <= 2.0,
              f"1 ms ticks, 3 frames/packet; {usb['context_switches_per_s']:,.0f} switches/s",
              {"usb_paced": usb, "pacing_only": harness, "driver_share_percent": share})
    if "bare_wakeups_cpu_percent" in cpu:
        floor = cpu["bare_wakeups_cpu_percent"] - harness["cpu_percent"]
        table.add("cpu_bus_floor_percent", "  the same wake-ups by bare threads", f"{floor:.2f}",
                  "", None, "this machine's floor: 3 wake-ups per tick",
                  {"bare_wakeups_cpu_percent": cpu["bare_wakeups_cpu_percent"],
                   "floor_percent": floor})
    table.add("cpu_per_frame_percent", "  same, one tick and one packet per frame",
              f"{per_frame['cpu_percent']:.2f}", "", None,
              f"{per_frame['context_switches_per_s']:,.0f} switches/s, "
              f"{cpu['wakeup_cpu_us']:.1f} us CPU per wake-up", {"per_frame": per_frame})
    table.add("idle_percent", "Idle open channel, % of a core", f"{cpu['idle_cpu_percent']:.3f}",
              "~0 (< 0.1)", cpu["idle_cpu_percent"] < 0.1, "4 timed waits/s per channel",
              {"idle_cpu_percent": cpu["idle_cpu_percent"]})


def scaling_rows(table, scaling):
    if scaling is None or not scaling.get("runs"):
        table.add("scaling", "Scaling with channels", "error", "linear in traffic", False)
        return
    runs = scaling["runs"]
    counts = "/".join(str(r["channels"]) for r in runs)
    per_frame = [r["cpu_us_per_frame"] for r in runs]
    growth = per_frame[-1] / per_frame[0] if per_frame[0] else float("nan")
    table.add("scaling_us_per_frame", f"CPU us per frame, {counts} channels x 1,000/s",
              " / ".join(f"{v:.1f}" for v in per_frame) + f" ({growth:.2f}x)",
              "no growth (<= 1.5x)", growth <= 1.5,
              "CPU % " + " / ".join(f"{r['cpu_percent']:.1f}" for r in runs),
              {"runs": runs, "growth": growth})
    idle = runs[-1]["idle_cpu_percent"]
    table.add("scaling_idle_percent", f"Idle, {runs[-1]['channels']} open channels, % of a core",
              f"{idle:.3f}", "~0 (< 1)", idle < 1.0,
              "idle % " + " / ".join(f"{r['idle_cpu_percent']:.3f}" for r in runs))


def queue_rows(table, queues):
    marks = benchmarks(queues)
    shallow = marks.get("BM_NodeListAppendRemove/0")
    deep = marks.get("BM_NodeListAppendRemove/500000")
    if usable(shallow) and usable(deep):
        ratio = deep["real_time"] / shallow["real_time"]
        table.add("node_list_ns", "Node list append+remove, ns, depth 0 / 500k",
                  f"{shallow['real_time']:.1f} / {deep['real_time']:.1f} ({ratio:.2f}x)",
                  "within 3x", ratio <= 3, "", {"depth_0": shallow["real_time"],
                                                "depth_500000": deep["real_time"]})


def sim_bus_rows(table, sim_bus):
    marks = benchmarks(sim_bus)
    local = marks.get("BM_InProcessBus")
    shared = marks.get("BM_SharedBus")
    if usable(local) and usable(shared):
        table.add("sim_bus_fps", "Simulated bus, adapter to adapter, frames/s",
                  f"{num(local['items_per_second'])} in-process, "
                  f"{num(shared['items_per_second'])} shared", "", None,
                  "the test bench, not the driver",
                  {"in_process": local["items_per_second"], "shared": shared["items_per_second"]})


def sim_timing_rows(table, sim_timing):
    # Each run of the paced bus against the wire time of its frames: within 3 % is the goal.
    runs = [(int(name.split("kbps:")[1].split("/")[0]), mark)
            for name, mark in benchmarks(sim_timing).items() if "kbps:" in name]
    for kbps, mark in sorted(runs, key=lambda run: run[0]):
        if not usable(mark) or "wall_ratio" not in mark:
            continue
        ratio = mark["wall_ratio"]
        table.add(f"sim_timing_{kbps}", f"Paced simulated bus at {kbps} kbit/s, run time / wire time",
                  f"{ratio:.4f} ({num(mark['frames_per_s'])} frames/s; stamps {mark['stamp_ratio']:.4f})",
                  "1 +/- 0.03", abs(ratio - 1) <= 0.03,
                  "the bits of the frames on the wire",
                  {"wall_ratio": ratio, "stamp_ratio": mark["stamp_ratio"],
                   "computed_ms": mark["computed_ms"], "wall_ms": mark["wall_ms"]})


def write_data(results, name, lines):
    with open(os.path.join(results, name), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


def draw(results, script_name, script):
    path = os.path.join(results, script_name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(script)
    subprocess.run(["gnuplot", script_name], cwd=results, check=True)


STYLE = """set terminal pngcairo size 900,560 font 'DejaVu Sans,10'
set grid
set key top right
"""


def charts(results, latency, throughput, scaling):
    if shutil.which("gnuplot") is None:
        print("gnuplot not found (Debian package gnuplot-nox): charts left out")
        return []
    drawn = []
    if latency is not None:
        for name, dist in (("latency.dat", latency), ("latency_baseline.dat", latency["relay_baseline"])):
            write_data(results, name, [f"{lo} {hi} {count}" for lo, hi, count in dist["histogram_us"]])
        draw(results, "latency.gp", STYLE + f"""set output 'latency.png'
set title "Injection to the return of CanalBlockingReceive, {latency['frames']:,} frames at {latency['rate_fps']:,.0f}/s"
set logscale xy
set xlabel 'latency, us (log)'
set ylabel 'frames per bin (log)'
set xrange [1:*]
set key top left
set arrow from 200, graph 0 to 200, graph 1 nohead dt 2 lc rgb 'red'
set label 'goal p99' at 200, graph 0.95 offset 0.5,0 tc rgb 'red'
set arrow from {latency['p99_us']}, graph 0 to {latency['p99_us']}, graph 1 nohead dt 3 lc rgb 'blue'
set label 'p99' at {latency['p99_us']}, graph 0.88 offset 0.5,0 tc rgb 'blue'
plot 'latency.dat' using (sqrt(($1>0?$1:1)*$2)):3 with histeps lw 2 title 'driver (adapter -> worker -> application)', \\
     'latency_baseline.dat' using (sqrt(($1>0?$1:1)*$2)):3 with histeps lw 1 dt 2 title 'bare two-hop wake-up, same machine'
""")
        drawn.append("latency.png")
    marks = benchmarks(throughput)
    depth_rows = []
    for depth in (0, 100000, 499000):
        entry = marks.get(f"BM_Receive/depth:{depth}")
        if usable(entry):
            depth_rows.append(f"{depth} {entry['items_per_second']}")
    if depth_rows:
        write_data(results, "depth.dat", depth_rows)
        draw(results, "depth.gp", STYLE + f"""set output 'depth.png'
set title 'Receive throughput against receive-queue depth'
set logscale y
set xlabel 'frames waiting in the receive queue'
set ylabel 'frames/s (log)'
set xrange [-50000:550000]
set yrange [1000:5e6]
set format y '%.0s%c'
set style fill solid 0.6
set boxwidth 40000
plot 'depth.dat' using 1:2 with boxes title 'driver', \\
     {USB_LIMIT_FPS} with lines dt 2 lw 2 title 'USB full speed, 3 frames/packet', \\
     {BUS_LIMIT_FPS} with lines dt 3 lw 2 title 'CAN bus at 1 Mbit/s', \\
     1000000 with lines dt 4 title 'goal 1,000,000'
""")
        drawn.append("depth.png")
    if scaling is not None and scaling.get("runs"):
        write_data(results, "channels.dat",
                   [f"{r['channels']} {r['cpu_percent']} {r['idle_cpu_percent']} "
                    f"{r['cpu_us_per_frame']} {r['in_fps'] + r['out_fps']}" for r in scaling["runs"]])
        draw(results, "channels.gp", STYLE + """set output 'channels.png'
set title 'Channels at 1,000 frames/s each way: CPU against channel count'
set logscale x 2
set logscale y
set xlabel 'open channels (traffic on each)'
set ylabel '% of one core (log)'
set y2label 'CPU us per frame moved'
set y2tics
set ytics nomirror
set y2range [0:*]
set key top left
plot 'channels.dat' using 1:2 with linespoints lw 2 title 'CPU with traffic, %', \\
     'channels.dat' using 1:($3>0.001?$3:0.001) with linespoints lw 2 title 'CPU idle, %', \\
     'channels.dat' using 1:4 axes x1y2 with linespoints dt 2 lw 2 title 'us per frame (right)'
""")
        drawn.append("channels.png")
    return drawn


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("results")
    parser.add_argument("--mode", default="full")
    args = parser.parse_args()
    results = args.results

    throughput = load(results, "throughput.json")
    queues = load(results, "queues.json")
    latency = load(results, "latency.json")
    cpu = load(results, "cpu.json")
    scaling = load(results, "scaling.json")

    table = Table()
    throughput_rows(table, throughput)
    latency_rows(table, latency, load(results, "latency_2cpu.json"))
    cpu_rows(table, cpu)
    scaling_rows(table, scaling)
    queue_rows(table, queues)
    sim_bus_rows(table, load(results, "sim_bus.json"))
    sim_timing_rows(table, load(results, "sim_timing.json"))
    table.print(args.mode)

    drawn = charts(results, latency, throughput, scaling)
    context = (throughput or {}).get("context", {})
    summary = {"mode": args.mode,
               "host": {"system": platform.platform(), "cpus": context.get("num_cpus"),
                        "mhz_per_cpu": context.get("mhz_per_cpu"),
                        "load_avg": context.get("load_avg")},
               "limits": {"bus_fps": BUS_LIMIT_FPS, "usb_fps": USB_LIMIT_FPS},
               "figures": table.rows, "charts": drawn}
    with open(os.path.join(results, "summary.json"), "w", encoding="utf-8") as f:
        json.dump(summary, f, indent=2)
    print(f"raw results, summary.json and charts ({', '.join(drawn) or 'none'}) in {results}")
    # A missed goal is a finding; a figure that could not be measured is a failure.
    failed = [r["figure"] for r in table.rows if r["measured"] == "error"]
    if failed:
        print("not measured: " + "; ".join(failed), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
