#!/usr/bin/env python3
"""Whole-process comparison: notesum beside `wc -l` (and bench/reference.py)
on the same generated files, with a warm page cache.

    bench/compare.py [--build DIR] [--quick] [--no-reference] [--folder DIR] [--plot [FILE.svg]]
                     [--against OTHER_BUILD_DIR]

Builds nothing: run `cmake --preset bench && cmake --build --preset bench`
first. Generates every input under a temporary folder, checks that notesum's
output.txt equals the generator's independently computed total, times notesum
and `wc -l` with hyperfine side by side in one run, in interleaved rounds over
all files, and prints medians, ratios, the cost per note and the peak resident
memory. The rounds keep every file until the end: about 750 MB, or 300 MB with
--quick, in the chosen folder (RAM on tmpfs). A full run took 159 s here,
most of it reference.py; --quick --no-reference took 15 s.
With --plot, it also draws the cost per note against the number of notes for
notesum, `wc -l` and reference.py, from the same run's medians, as an SVG:
cost_per_note.svg in the build folder, or the file named after --plot.
With --against, the notesum of another build folder (an earlier commit, say)
is timed in the same hyperfine calls as this one, and the ratios of their
medians are printed: two builds side by side, under one load.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

import plot

ROUNDS = 10

# What each external tool is, and the Debian package that brings it.
TOOLS = {"hyperfine": "hyperfine", "/usr/bin/time": "time", "wc": "coreutils"}
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, text=True, capture_output=True, **kw)


def hyperfine(folder, commands, runs, warmup=3):
    """Every run's wall time, per command, from one hyperfine call."""
    out = os.path.join(folder, "hyperfine.json")
    args = ["hyperfine", "-N", "--style", "none", "--warmup", str(warmup), "--runs", str(runs),
            "--export-json", out] + commands
    run(args, cwd=folder)
    with open(out) as f:
        results = json.load(f)["results"]
    return [r["times"] for r in results]


def peak_rss_kib(binary, folder):
    res = subprocess.run(["/usr/bin/time", "-f", "%M", binary], cwd=folder, text=True,
                         capture_output=True, check=True)
    return int(res.stderr.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    parser.add_argument("--quick", action="store_true", help="skip the 10^8 files")
    parser.add_argument("--no-reference", action="store_true", help="skip reference.py")
    parser.add_argument("--plot", nargs="?", const="", default=None, metavar="FILE.svg",
                        help="also draw the cost per note against the number of notes, "
                             "into FILE.svg or else cost_per_note.svg in the build folder")
    parser.add_argument("--folder", default=None,
                        help="where to put the files (default: the system's temporary folder); "
                             "the file system decides what cutting output.txt to length 0 costs")
    parser.add_argument("--against", default=None, metavar="OTHER_BUILD_DIR",
                        help="also time this build's notesum in the same rounds, and compare")
    args = parser.parse_args()
    # The committed plot is refreshed only when asked for by name.
    if args.plot == "":
        args.plot = os.path.join(args.build, "cost_per_note.svg")
    # Absolute paths: each build runs in the folder of its input.
    other = os.path.abspath(os.path.join(args.against, "notesum")) if args.against else None
    if other and not os.access(other, os.X_OK):
        sys.exit(f"missing {other}")

    notesum = os.path.abspath(os.path.join(args.build, "notesum"))
    generate = os.path.abspath(os.path.join(args.build, "bench", "notesum_generate"))
    for tool in (notesum, generate):
        if not os.access(tool, os.X_OK):
            sys.exit(f"missing {tool}: cmake --preset bench && cmake --build --preset bench")
    for tool, package in TOOLS.items():
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is missing: apt-get install {package}")

    cases = [("musical", 10**5), ("musical", 10**6), ("musical", 10**7), ("mixed", 10**7),
             ("long", 10**7)]
    if not args.quick:
        cases.append(("musical", 10**8))
    rows = []
    with tempfile.TemporaryDirectory(prefix="notesum-bench-", dir=args.folder) as work:
        # Start-up alone: a file whose count is 0. The cost per note leaves it out.
        empty = os.path.join(work, "empty")
        os.mkdir(empty)
        with open(os.path.join(empty, "input.txt"), "w") as f:
            f.write("0\n")
        for kind, size in cases:
            folder = os.path.join(work, f"{kind}-{size}")
            os.mkdir(folder)
            expected = run([generate, kind, str(size), "input.txt"], cwd=folder).stdout.strip()
            run([notesum], cwd=folder)
            with open(os.path.join(folder, "output.txt")) as f:
                got = f.read()
            if got != expected:
                sys.exit(f"{kind} {size}: output.txt is {got!r}, expected {expected!r}")
            if other:
                run([other], cwd=folder)
                with open(os.path.join(folder, "output.txt")) as f:
                    if f.read() != expected:
                        sys.exit(f"{kind} {size}: {other} disagrees")
            rows.append({"kind": kind, "notes": size, "folder": folder, "expected": expected,
                         "notesum": [], "wc": [], "other": [],
                         "other_rss": peak_rss_kib(other, folder) if other else 0,
                         "rss": peak_rss_kib(notesum, folder),
                         "bytes": os.path.getsize(os.path.join(folder, "input.txt"))})
            print(f"generated: {kind} {size}", file=sys.stderr)

        # The load of a shared machine drifts over minutes. Rounds that each
        # time every file a few times spread that drift evenly over every
        # command and size, where one long series per file would give each
        # file the load of its own minute.
        startup_times = []
        other_startup_times = []
        for round_number in range(ROUNDS):
            times = hyperfine(empty, [notesum] + ([other] if other else []), runs=30, warmup=3)
            startup_times += times[0]
            if other:
                other_startup_times += times[1]
            for r in rows:
                total = 200 if r["notes"] <= 10**5 else 30 if r["notes"] <= 10**7 else 10
                times = hyperfine(r["folder"], [notesum, "wc -l input.txt"] +
                                  ([other] if other else []),
                                  runs=max(1, total // ROUNDS), warmup=1)
                r["notesum"] += times[0]
                r["wc"] += times[1]
                if other:
                    r["other"] += times[2]
            print(f"round {round_number + 1} of {ROUNDS}", file=sys.stderr)
        startup = statistics.median(startup_times)
        for r in rows:
            r["notesum"] = statistics.median(r["notesum"])
            r["wc"] = statistics.median(r["wc"])
            if other:
                r["other"] = statistics.median(r["other"])

        # reference.py on the musical files up to 10^7 (10^8 would take ten
        # minutes a run); only at 10^7 without --plot.
        ref = [sys.executable, os.path.join(ROOT, "bench", "reference.py")]
        for r in rows:
            wanted = r["notes"] == 10**7 or (args.plot and r["notes"] < 10**7)
            if r["kind"] == "musical" and wanted and not args.no_reference:
                runs = 2 if r["notes"] == 10**7 else 5
                r["reference"] = statistics.median(
                    hyperfine(r["folder"], [" ".join(ref)], runs=runs, warmup=0)[0])
                with open(os.path.join(r["folder"], "output.txt")) as f:
                    if f.read() != r["expected"]:
                        sys.exit("reference.py disagrees with the expected total")

    print(f"start-up (count 0): {startup * 1e3:.2f} ms; ns/note leaves it out")
    print(f"{'input':<16}{'MB':>8}{'notesum ms':>12}{'wc -l ms':>10}{'ratio':>8}"
          f"{'ns/note':>9}{'peak KiB':>10}")
    for r in rows:
        print(f"{r['kind'] + ' 1e' + str(len(str(r['notes'])) - 1):<16}{r['bytes'] / 1e6:>8.1f}"
              f"{r['notesum'] * 1e3:>12.2f}{r['wc'] * 1e3:>10.2f}{r['notesum'] / r['wc']:>8.2f}"
              f"{(r['notesum'] - startup) / r['notes'] * 1e9:>9.2f}{r['rss']:>10}")
        if "reference" in r:
            print(f"  reference.py: {r['reference']:.1f} s, notesum is "
                  f"{r['reference'] / r['notesum']:.0f} x faster")
    flat = [(r["notesum"] - startup) / r["notes"] for r in rows
            if r["kind"] == "musical" and r["notes"] >= 10**6]
    rss = [r["rss"] for r in rows if r["kind"] == "musical"]
    if len(flat) > 1:
        print(f"musical from 1e6 up: ns/note spread {max(flat) / min(flat) - 1:.0%}, "
              f"peak RSS {min(rss)} to {max(rss)} KiB")
    # The cost of the notes added from one size to the next: free of the
    # start-up estimate, which weighs most on the smallest file.
    musical = sorted((r for r in rows if r["kind"] == "musical"), key=lambda r: r["notes"])
    steps = [f"1e{len(str(a['notes'])) - 1} to 1e{len(str(b['notes'])) - 1} "
             f"{(b['notesum'] - a['notesum']) / (b['notes'] - a['notes']) * 1e9:.2f}"
             for a, b in zip(musical, musical[1:]) if a["notes"] >= 10**6]
    if steps:
        print("musical ns per added note: " + ", ".join(steps))
    if other:
        other_startup = statistics.median(other_startup_times)
        print(f"against {args.against}: medians in the same rounds, this build / that one")
        print(f"  start-up: {startup * 1e3:.3f} ms / {other_startup * 1e3:.3f} ms = "
              f"{startup / other_startup:.3f}")
        for r in rows:
            print(f"  {r['kind'] + ' 1e' + str(len(str(r['notes'])) - 1):<14}"
                  f"{r['notesum'] * 1e3:.2f} ms / {r['other'] * 1e3:.2f} ms = "
                  f"{r['notesum'] / r['other']:.3f}; peak {r['rss']} / {r['other_rss']} KiB")
    if args.plot:
        series = {"notesum": [], "wc -l": [], "reference.py": []}
        for r in musical:
            series["notesum"].append((r["notes"], r["notesum"] / r["notes"] * 1e9))
            series["wc -l"].append((r["notes"], r["wc"] / r["notes"] * 1e9))
            if "reference" in r:
                series["reference.py"].append((r["notes"], r["reference"] / r["notes"] * 1e9))
        with open(args.plot, "w") as f:
            f.write(plot.cost_per_note_svg(series, startup))
        print(f"plot: {args.plot}")


if __name__ == "__main__":
    main()
