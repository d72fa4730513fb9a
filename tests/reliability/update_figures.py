#!/usr/bin/env python3
"""Rewrites the figures of docs/reliability.md from the RELIABILITY lines of test runs.

    ctest --test-dir BUILD -L 'reliability|stress' -V | tests/reliability/update_figures.py
    fuzz/run-fuzzers.sh build/fuzz 60 | tests/reliability/update_figures.py
    tests/reliability/update_figures.py run-debug.log run-tsan.log

Each line "RELIABILITY test=T build=B key=value ..." replaces the figures of test T in build
B; those of other tests and builds stay as they were. The summary that fuzz/run-fuzzers.sh
prints for each fuzzer counts as the figures of test fuzz_NAME in build "fuzz". The lines themselves are kept in the
document (in a comment), so that later runs of one build merge with the rest.
"""
import argparse
import pathlib
import re
import sys

LINE = re.compile(r"RELIABILITY (test=\S+ build=\S+(?: \S+=\S+)*)\s*$")
FUZZER = re.compile(r"^== (fuzz_\w+): (\d+)s$")
FUZZ_STAT = re.compile(r"^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb):\s+(\d+)$")
BEGIN = "<!-- figures:begin -->"
END = "<!-- figures:end -->"
DATA_BEGIN = "<!-- figure data"
DATA_END = "-->"


def parse(text):
    """(test, build) -> {key: value} for every RELIABILITY line and fuzzer summary in text."""
    runs = {}
    fuzzer = None
    for raw in text.splitlines():
        if match := LINE.search(raw):
            fields = dict(item.split("=", 1) for item in match.group(1).split())
            runs[(fields.pop("test"), fields.pop("build"))] = fields
        elif match := FUZZER.match(raw):
            fuzzer = (match.group(1), "fuzz")
            runs[fuzzer] = {"seconds": match.group(2)}
        elif fuzzer and (match := FUZZ_STAT.match(raw)):
            runs[fuzzer][match.group(1)] = match.group(2)
    return runs


def number(text):
    try:
        value = float(text)
    except ValueError:
        return text
    if value == int(value) and "." not in text:
        return f"{int(value):,}"
    return f"{value:,.1f}" if abs(value) >= 10 else f"{value:,.2f}"


def table(runs):
    builds = sorted({build for _, build in runs})
    lines = ["| Test | Figure | " + " | ".join(builds) + " |",
             "|---|---|" + "---|" * len(builds)]
    for test in sorted({test for test, _ in runs}):
        keys = []
        for build in builds:
            for key in runs.get((test, build), {}):
                if key not in keys:
                    keys.append(key)
        for i, key in enumerate(keys):
            cells = [number(runs[(test, b)][key]) if key in runs.get((test, b), {}) else "–"
                     for b in builds]
            lines.append(f"| {test if i == 0 else ''} | {key} | " + " | ".join(cells) + " |")
    return lines


def data_lines(runs):
    return [f"RELIABILITY test={test} build={build} " +
            " ".join(f"{k}={v}" for k, v in fields.items())
            for (test, build), fields in sorted(runs.items())]


def main():
    here = pathlib.Path(__file__).resolve().parent
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("logs", nargs="*", help="test output (default: standard input)")
    parser.add_argument("--doc", default=str(here.parent.parent / "docs" / "reliability.md"))
    args = parser.parse_args()

    new = {}
    for text in ([pathlib.Path(p).read_text() for p in args.logs] or [sys.stdin.read()]):
        new.update(parse(text))
    if not new:
        sys.exit("no RELIABILITY lines in the input")

    doc = pathlib.Path(args.doc)
    text = doc.read_text()
    if BEGIN not in text or END not in text:
        sys.exit(f"{doc}: no {BEGIN} ... {END} block")
    head, rest = text.split(BEGIN, 1)
    block, tail = rest.split(END, 1)
    runs = parse(block)
    runs.update(new)
    body = table(runs) + ["", DATA_BEGIN] + data_lines(runs) + [DATA_END]
    doc.write_text(head + BEGIN + "\n" + "\n".join(body) + "\n" + END + tail)
    print(f"{doc}: figures of {len(new)} run(s) merged, {len(runs)} in all")


if __name__ == "__main__":
    main()
