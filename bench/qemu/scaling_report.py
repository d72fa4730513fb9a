#!/usr/bin/env python3
"""The driver and the bare libusb program on several adapters at once, from the console of a
guest booted with canalusb_manifest=scaling-manifest (the gadget guest with canalusb_gadgets=8,
or the usb-redir guest with eight forwarded adapters): per way and
adapter count, both programs' aggregate frames/s and CPU per frame (medians of the turns,
with their spread), the CPU per frame against one adapter's (the goal: the driver's at most
1.3x), and the driver's against the bare program's (the median of the turns' ratios, each
turn's runs side by side, with their spread); and the same figures of the bare program with
a libusb context per device, and of that program keeping one read of bulk IN submitted
while it sends (as a driver that listens while it sends does), when the log has them.

    scaling_report.py CONSOLE_LOG --out JSON [--guest NAME]

Prints the table, writes the figures with every turn to JSON and, with gnuplot, draws CPU
per frame and frames/s against the adapters beside it (the .png, with its .dat and .gp),
titled with the guest that NAME names (default: the gadget guest's dummy_hcd);
exits 1 when the log lacks one adapter's figures, or a program's turns for an adapter count it
has (a boot cut short)."""
import json
import statistics
import sys

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from report import TITLES, draw, figure_of, lines_of, log_and_out, turns  # noqa: E402

GOAL_GROWTH = 1.3  # the driver's CPU per frame on N adapters at most this times on one
# The driver; the bare program with one libusb context, as the driver has; and, when the log
# has them, the bare program with a context per device, and that one listening while it sends.
PROGRAMS = ("driver", "bare", "bare_contexts", "bare_listening")


def adapter_counts(found):
    return sorted({int(program.split("-")[1]) for program, _ in found
                   if program.startswith("driver-")})


def collect(found, log):
    """figures[way][N][program] from the turns, with growth and ratios; None when one is missing.
    The bare programs with a context per device are left out when the log has none of them."""
    counts = adapter_counts(found)
    if ("driver-1", "transmit") not in found:
        print(f"scaling figures: no one-adapter figure in {log}", file=sys.stderr)
        return None
    programs = PROGRAMS[:2] + tuple(program for program in PROGRAMS[2:]
                                    if (f"{program}-1", "transmit") in found)
    figures = {}
    for way in ("transmit", "receive"):
        figures[way] = {}
        for adapters in counts:
            row = {}
            for program in programs:
                runs = found.get((f"{program}-{adapters}", way))
                if not runs:
                    print(f"scaling figures: no {program} {way} figure on {adapters} adapters in "
                          f"{log}", file=sys.stderr)
                    return None
                if len(runs) != len(found[("driver-1", "transmit")]):
                    print(f"scaling figures: {program} {way} on {adapters} adapters has "
                          f"{len(runs)} turns, not as many as the others, in {log}",
                          file=sys.stderr)
                    return None
                row[program] = figure_of(runs)
            row["driver_over_bare"] = ratio_of(row, "bare")
            if "bare_listening" in row:
                row["driver_over_listening"] = ratio_of(row, "bare_listening")
            figures[way][adapters] = row
        for adapters, row in figures[way].items():
            for program in programs:
                one = figures[way][1][program]["cpu_us_per_frame"]
                row[program]["growth"] = row[program]["cpu_us_per_frame"] / one
            row["driver"]["growth_goal"] = GOAL_GROWTH
            row["driver"]["growth_met"] = row["driver"]["growth"] <= GOAL_GROWTH
    return figures


def ratio_of(row, bare):
    """The driver's CPU per frame against a bare program's: the median of the turns' ratios."""
    ratios = [d["cpu_us_per_frame"] / b["cpu_us_per_frame"]
              for d, b in zip(row["driver"]["runs"], row[bare]["runs"])]
    return {"median": statistics.median(ratios), "spread": [min(ratios), max(ratios)]}


def chart(figures, out, guest):
    """CPU per frame and frames/s against the adapter count, every program, both ways."""
    counts = sorted(figures["transmit"])
    series = [(program, way) for way in ("transmit", "receive") for program in PROGRAMS
              if program in figures[way][1]]
    rows = [[adapters] +
            [figures[way][adapters][program]["cpu_us_per_frame"] for program, way in series] +
            [figures[way][adapters][program]["frames_per_s"] for program, way in series]
            for adapters in counts]
    tics = ", ".join(str(adapters) for adapters in counts)
    draw(out, rows, f"""set multiplot layout 1,2 title 'Real kernel USB stack ({guest}): several adapters at once, medians of the turns'
set grid
set key top left Left reverse font ',9'
set logscale x 2
set xrange [0.8:{counts[-1] * 1.25}]
set xtics ({tics})
set xlabel 'adapters at once'
set yrange [0:*]
set ylabel 'CPU us per frame, whole process'
plot {lines_of(2, series)}
set ylabel 'frames/s, all adapters'
plot {lines_of(2 + len(series), series)}
unset multiplot
""", size="1200,600")


def cpu_cell(figure):
    low, high = figure["cpu_us_per_frame_spread"]
    return f"{figure['cpu_us_per_frame']:.1f} ({low:.0f}-{high:.0f})"


def print_table(figures):
    contexts = "bare_contexts" in figures["transmit"][1]
    listening = "bare_listening" in figures["transmit"][1]
    print("| Way | Adapters | frames/s, driver / bare | CPU us/frame, driver (spread) | "
          "CPU us/frame, bare (spread) | against 1 adapter, driver / bare | driver / bare "
          "CPU per frame (spread) | switches per packet, driver / bare |" +
          (" bare, a context per device: frames/s, CPU us/frame (spread), against 1 |"
           if contexts else "") +
          (" bare listening while it sends: CPU us/frame (spread), against 1; driver / it |"
           if listening else ""))
    print("|---" * (8 + contexts + listening) + "|")
    for way in ("transmit", "receive"):
        for adapters, row in sorted(figures[way].items()):
            driver, bare = row["driver"], row["bare"]
            verdict = "" if adapters == 1 else (
                f": goal <= {GOAL_GROWTH}x {'met' if driver['growth_met'] else 'missed'}")
            ratio = row["driver_over_bare"]
            line = (f"| {way} | {adapters} | {driver['frames_per_s']:,.0f} / "
                    f"{bare['frames_per_s']:,.0f} | {cpu_cell(driver)} | {cpu_cell(bare)} | "
                    f"{driver['growth']:.2f}x{verdict} / {bare['growth']:.2f}x | "
                    f"{ratio['median']:.2f}x ({ratio['spread'][0]:.2f}-{ratio['spread'][1]:.2f}) | "
                    f"{driver['switches_per_packet']:.2f} / {bare['switches_per_packet']:.2f} |")
            if contexts:
                own = row["bare_contexts"]
                line += (f" {own['frames_per_s']:,.0f}, {cpu_cell(own)}, {own['growth']:.2f}x |")
            if listening:
                heard, against = row["bare_listening"], row["driver_over_listening"]
                line += (f" {cpu_cell(heard)}, {heard['growth']:.2f}x; {against['median']:.2f}x "
                         f"({against['spread'][0]:.2f}-{against['spread'][1]:.2f}) |")
            print(line)


def main():
    args = log_and_out(__doc__, guest=True)
    found, _ = turns(args.log)
    figures = collect(found, args.log)
    if figures is None:
        return 1
    with open(args.out, "w", encoding="utf-8") as out:
        json.dump(figures, out, indent=2)
    chart(figures, args.out, args.guest)
    print_table(figures)
    turns_each = figures["transmit"][1]["driver"]["turns"]
    print(f"({TITLES['driver']} beside {TITLES['bare']}; medians of {turns_each} "
          f"turn{'' if turns_each == 1 else 's'} each; raw figures in {args.out})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
