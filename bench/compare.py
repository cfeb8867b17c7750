#!/usr/bin/env python3
"""Whole-process comparison: notesum beside `wc -l` (and bench/reference.py)
on the same generated files, with a warm page cache.

    bench/compare.py [--build DIR] [--quick] [--no-reference] [--folder DIR] [--plot [FILE.svg]]
                     [--against OTHER_BUILD_DIR]
                     [--sequential SEQUENTIAL_BUILD_DIR [--cores-only] [--kinds K,...]
                      [--sizes 1e6,...] [--cpus 1,2,...,all] [--core-rounds N]]

Builds nothing: run `cmake --preset bench && cmake --build --preset bench`
first. Generates every input under a temporary folder, checks that notesum's
output.txt equals the generator's independently computed total, times notesum
and `wc -l` with hyperfine side by side in one run, in interleaved rounds over
all files, and prints medians, ratios, the cost per note and the peak resident
memory. The cost per note leaves out the start-up; where the notes add no more
than the spread of the start-up's own runs, it says "< noise". The rounds keep every file until the end: about 750 MB, or 300 MB with
--quick, in the chosen folder (RAM on tmpfs). A full run took 159 s here,
most of it reference.py; --quick --no-reference took 15 s.
With --plot, it also draws the cost per note against the number of notes for
notesum, `wc -l` and reference.py, from the same run's medians, as an SVG:
cost_per_note.svg in the build folder, or the file named after --plot.
With --against, the notesum of another build folder (an earlier commit, say)
is timed in the same hyperfine calls as this one, and the ratios of their
medians are printed: two builds side by side, under one load.
With --sequential (the bench-sequential preset's folder), the parallel build
of --build is also timed beside that forced-sequential build, `wc -l` and
notesum_pread_floor in one hyperfine call per round, pinned by taskset to 1,
2, 4, 8 and all CPUs of the affinity mask, on musical, mixed and long files of
10^6, 10^7 and 10^8 notes, one file at a time (at most the largest, 2 GB for
long 10^8, on disk at once); it prints the medians over the rounds of the
ratios of each round's medians, and the peak resident memory of both builds.
--cores-only skips everything else. The plot then gains the parallel build,
the sequential one and the floor at the most CPUs.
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
TOOLS = {"hyperfine": "hyperfine", "/usr/bin/time": "time", "wc": "coreutils",
         "taskset": "util-linux"}
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, text=True, capture_output=True, **kw)


def hyperfine(folder, commands, runs, warmup=3, prefix=()):
    """Every run's wall time, per command, from one hyperfine call."""
    out = os.path.join(folder, "hyperfine.json")
    args = ["hyperfine", "-N", "--style", "none", "--warmup", str(warmup), "--runs", str(runs),
            "--export-json", out] + commands
    run(list(prefix) + args, cwd=folder)
    with open(out) as f:
        results = json.load(f)["results"]
    return [r["times"] for r in results]


def peak_rss_kib(binary, folder, prefix=()):
    res = subprocess.run(list(prefix) + ["/usr/bin/time", "-f", "%M", binary], cwd=folder,
                         text=True, capture_output=True, check=True)
    return int(res.stderr.strip().splitlines()[-1])


def cost_per_note(total, startup, notes, noise):
    """The time per note past the start-up, in ns, or None where what the
    notes add is no more than the noise of the start-up's own runs."""
    added = total - startup
    return added / notes * 1e9 if added > noise else None


def ns_column(cost, width):
    return f"{cost:>{width}.2f}" if cost is not None else f"{'< noise':>{width}}"


def cpu_and_faults(binaries, folder, cpus, rounds):
    """Per round, each binary's CPU time (user + system, ms) and minor page
    faults for one run, from its rusage, the binaries interleaved; pinned
    to `cpus` as taskset pins the timed runs. posix_spawn, so that no page
    of this process is copied into the child before it execs."""
    saved = os.sched_getaffinity(0)
    os.sched_setaffinity(0, cpus)
    cwd = os.getcwd()
    os.chdir(folder)
    out = [[] for _ in binaries]
    try:
        with open(os.devnull, "w") as null:
            for _ in range(rounds):
                for i, binary in enumerate(binaries):
                    pid = os.posix_spawn(binary, [binary], os.environ,
                                         file_actions=[(os.POSIX_SPAWN_DUP2, null.fileno(), 1)])
                    _, status, usage = os.wait4(pid, 0)
                    if status != 0:
                        sys.exit(f"{binary} in {folder}: status {status}")
                    out[i].append(((usage.ru_utime + usage.ru_stime) * 1e3, usage.ru_minflt))
    finally:
        os.chdir(cwd)
        os.sched_setaffinity(0, saved)
    return out


def spread(values):
    """The median and the range of a list, as text."""
    v = sorted(values)
    return f"{statistics.median(v):.3f} [{v[0]:.2f}-{v[-1]:.2f}]"


def label(kind, notes):
    return f"{kind} 1e{len(str(notes)) - 1}"


def cpu_sets(wanted):
    """(count, taskset list) for each wanted count the affinity mask can give."""
    mask = sorted(os.sched_getaffinity(0))
    sets = []
    for word in wanted.split(","):
        count = len(mask) if word == "all" else int(word)
        if count > len(mask):
            print(f"skipped {count} CPUs: the affinity mask has {len(mask)}", file=sys.stderr)
        elif count not in [c for c, _ in sets]:
            sets.append((count, ",".join(str(cpu) for cpu in mask[:count])))
    return sets


def compare_cores(args, notesum, sequential, generate, floor):
    """The parallel build beside the forced-sequential one, `wc -l` and the
    pread floor, under each CPU set; one row per file and CPU set."""
    kinds = args.kinds.split(",")
    sizes = [int(float(word)) for word in args.sizes.split(",")]
    sets = cpu_sets(args.cpus)
    commands = [notesum, sequential, "wc -l input.txt", floor]
    names = ["parallel", "sequential", "wc", "floor"]
    rows = []
    with tempfile.TemporaryDirectory(prefix="notesum-cores-", dir=args.folder) as work:
        empty = os.path.join(work, "empty")
        os.mkdir(empty)
        with open(os.path.join(empty, "input.txt"), "w") as f:
            f.write("0\n")
        startup = statistics.median(hyperfine(empty, [notesum], runs=30, warmup=3)[0])
        for size in sizes:
            for kind in kinds:
                folder = os.path.join(work, f"{kind}-{size}")
                os.mkdir(folder)
                expected = run([generate, kind, str(size), "input.txt"], cwd=folder).stdout.strip()
                lines = run(["wc", "-l", "input.txt"], cwd=folder).stdout.split()[0]
                file_rows = []
                for count, cpus in sets:
                    pin = ["taskset", "-c", cpus]
                    for binary in (notesum, sequential):
                        run(pin + [binary], cwd=folder)
                        with open(os.path.join(folder, "output.txt")) as f:
                            got = f.read()
                        if got != expected:
                            sys.exit(f"{label(kind, size)} on {count} CPUs: {binary} wrote "
                                     f"{got!r}, expected {expected!r}")
                    counted = run(pin + [floor], cwd=folder).stdout.strip()
                    if counted != lines:
                        sys.exit(f"{label(kind, size)}: the floor counted {counted} LFs, "
                                 f"wc -l {lines}")
                    file_rows.append({
                        "kind": kind, "notes": size, "cpus": count, "pin": pin,
                        "cpu_set": {int(c) for c in cpus.split(",")}, "usage": [],
                        "bytes": os.path.getsize(os.path.join(folder, "input.txt")),
                        "rss": peak_rss_kib(notesum, folder, pin),
                        "sequential_rss": peak_rss_kib(sequential, folder, pin),
                        "rounds": [], **{name: [] for name in names}})
                runs = 10 if size <= 10**6 else 4 if size <= 10**7 else 1
                usage_runs = 3 if size <= 10**7 else 1
                for _ in range(args.core_rounds):
                    for r in file_rows:
                        times = hyperfine(folder, commands, runs=runs,
                                          warmup=1 if size < 10**8 else 0, prefix=r["pin"])
                        medians = {}
                        for name, t in zip(names, times):
                            r[name] += t
                            medians[name] = statistics.median(t)
                        r["rounds"].append(medians)
                        r["usage"] += zip(*cpu_and_faults([notesum, sequential], folder,
                                                          r["cpu_set"], rounds=usage_runs))
                        r["load"] = r.get("load", []) + [os.getloadavg()[0]]
                print(f"timed: {label(kind, size)}, load average {os.getloadavg()[0]:.1f}",
                      file=sys.stderr)
                shutil.rmtree(folder)
                rows += file_rows

    def ratio(r, a, b):
        return statistics.median(m[a] / m[b] for m in r["rounds"])

    def ratios(r, a, b):
        return spread(m[a] / m[b] for m in r["rounds"])

    cpus = len(os.sched_getaffinity(0))
    print(f"\nparallel build beside {os.path.dirname(sequential)} (sequential), wc -l and the "
          f"pread floor; the affinity mask has {cpus} CPUs"
          + ("" if cpus >= 8 else ": the ratios to wc -l assume at least 8"))
    print(f"times: medians of all runs; ratios: medians over {args.core_rounds} rounds of each "
          f"round's ratio of medians, [lowest-highest]; start-up (count 0) {startup * 1e3:.2f} ms")
    print("cpu: user + system ms a run, par/seq the median of the runs' ratios; faults: minor "
          "page faults a run; load: the load average over the file's rounds")
    print(f"{'input':<13}{'MB':>7}{'cpus':>5}{'par ms':>9}{'seq ms':>9}{'wc ms':>8}"
          f"{'floor ms':>9}{'par/seq':>19}{'par/wc':>19}{'par/floor':>19}{'floor/wc':>9}"
          f"{'cpu par/seq':>27}{'faults par/seq':>15}{'peak KiB par/seq':>18}{'load':>10}")
    for r in rows:
        usage = r["usage"]
        cpu_ratio = spread(p[0] / q[0] for p, q in usage)
        cpu = (f"{statistics.median(p[0] for p, _ in usage):.1f}/"
               f"{statistics.median(q[0] for _, q in usage):.1f} {cpu_ratio}")
        faults = (f"{statistics.median(p[1] for p, _ in usage):.0f}/"
                  f"{statistics.median(q[1] for _, q in usage):.0f}")
        load = f"{min(r['load']):.1f}-{max(r['load']):.1f}"
        print(f"{label(r['kind'], r['notes']):<13}{r['bytes'] / 1e6:>7.1f}{r['cpus']:>5}"
              + "".join(f"{statistics.median(r[name]) * 1e3:>{w}.2f}"
                        for name, w in zip(names, (9, 9, 8, 9)))
              + f"{ratios(r, 'parallel', 'sequential'):>19}{ratios(r, 'parallel', 'wc'):>19}"
              f"{ratios(r, 'parallel', 'floor'):>19}{ratio(r, 'floor', 'wc'):>9.3f}"
              f" {cpu:>26}{faults:>15}"
              f"{str(r['rss']) + ' / ' + str(r['sequential_rss']):>18}{load:>10}")
    return rows, startup


def cores_series(rows, with_wc):
    """The plot's curves from the musical rows at the most CPUs."""
    most = max(r["cpus"] for r in rows)
    musical = sorted((r for r in rows if r["kind"] == "musical" and r["cpus"] == most),
                     key=lambda r: r["notes"])
    names = [("parallel", f"parallel, {most} CPUs"), ("sequential", "sequential build"),
             ("floor", f"pread floor, {most}")] + ([("wc", "wc -l")] if with_wc else [])
    return {title: [(r["notes"], statistics.median(r[name]) / r["notes"] * 1e9) for r in musical]
            for name, title in names}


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
    parser.add_argument("--sequential", default=None, metavar="SEQUENTIAL_BUILD_DIR",
                        help="time --build's notesum (parallel) beside this forced-sequential "
                             "build's, wc -l and the pread floor, on 1, 2, 4, 8 and all CPUs")
    parser.add_argument("--cores-only", action="store_true",
                        help="with --sequential, only that comparison")
    parser.add_argument("--kinds", default="musical,mixed,long",
                        help="with --sequential: the kinds of file (default %(default)s)")
    parser.add_argument("--sizes", default="1e6,1e7,1e8",
                        help="with --sequential: the numbers of notes (default %(default)s)")
    parser.add_argument("--cpus", default="1,2,4,8,all",
                        help="with --sequential: the CPU counts, 'all' the affinity mask's "
                             "(default %(default)s)")
    parser.add_argument("--core-rounds", type=int, default=5,
                        help="with --sequential: rounds over the CPU sets (default %(default)s)")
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
    # Absolute: every command runs in the folder of its file.
    sequential = os.path.abspath(os.path.join(args.sequential, "notesum")) if args.sequential \
        else None
    floor = os.path.abspath(os.path.join(args.build, "bench", "notesum_pread_floor"))
    if args.sequential:
        for tool in (sequential, floor):
            if not os.access(tool, os.X_OK):
                sys.exit(f"missing {tool}: cmake --preset bench-sequential && "
                         "cmake --build --preset bench-sequential")
    elif args.cores_only:
        sys.exit("--cores-only needs --sequential")
    core_rows = []
    if args.cores_only:
        core_rows, startup = compare_cores(args, notesum, sequential, generate, floor)
        series = cores_series(core_rows, with_wc=True)
        if args.plot and not any(series.values()):
            print("no plot: it draws the musical files", file=sys.stderr)
        elif args.plot:
            with open(args.plot, "w") as f:
                f.write(plot.cost_per_note_svg(series, startup))
            print(f"plot: {args.plot}")
        return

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
        # The spread of the start-up's runs, between their quartiles: a file
        # whose median exceeds the start-up's by no more has no cost per note
        # to tell.
        quartiles = statistics.quantiles(startup_times, n=4)
        noise = quartiles[2] - quartiles[0]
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

    print(f"start-up (count 0): {startup * 1e3:.2f} ms, runs spread {noise * 1e3:.2f} ms between "
          "quartiles; ns/note leaves it out")
    print(f"{'input':<16}{'MB':>8}{'notesum ms':>12}{'wc -l ms':>10}{'ratio':>8}"
          f"{'ns/note':>9}{'peak KiB':>10}")
    for r in rows:
        print(f"{r['kind'] + ' 1e' + str(len(str(r['notes'])) - 1):<16}{r['bytes'] / 1e6:>8.1f}"
              f"{r['notesum'] * 1e3:>12.2f}{r['wc'] * 1e3:>10.2f}{r['notesum'] / r['wc']:>8.2f}"
              f"{ns_column(cost_per_note(r['notesum'], startup, r['notes'], noise), 9)}"
              f"{r['rss']:>10}")
        if "reference" in r:
            print(f"  reference.py: {r['reference']:.1f} s, notesum is "
                  f"{r['reference'] / r['notesum']:.0f} x faster")
    flat = [cost_per_note(r["notesum"], startup, r["notes"], noise) for r in rows
            if r["kind"] == "musical" and r["notes"] >= 10**6]
    flat = [cost for cost in flat if cost is not None]
    rss = [r["rss"] for r in rows if r["kind"] == "musical"]
    if len(flat) > 1:
        print(f"musical from 1e6 up: ns/note spread {max(flat) / min(flat) - 1:.0%}, "
              f"peak RSS {min(rss)} to {max(rss)} KiB")
    # The cost of the notes added from one size to the next: free of the
    # start-up estimate, which weighs most on the smallest file.
    musical = sorted((r for r in rows if r["kind"] == "musical"), key=lambda r: r["notes"])
    steps = [f"1e{len(str(a['notes'])) - 1} to 1e{len(str(b['notes'])) - 1} " +
             ns_column(cost_per_note(b["notesum"], a["notesum"], b["notes"] - a["notes"], noise),
                       0)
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
    if sequential:
        core_rows, _ = compare_cores(args, notesum, sequential, generate, floor)
    if args.plot:
        series = {"notesum": [], "wc -l": [], "reference.py": []}
        for r in musical:
            series["notesum"].append((r["notes"], r["notesum"] / r["notes"] * 1e9))
            series["wc -l"].append((r["notes"], r["wc"] / r["notes"] * 1e9))
            if "reference" in r:
                series["reference.py"].append((r["notes"], r["reference"] / r["notes"] * 1e9))
        if core_rows:
            series.update(cores_series(core_rows, with_wc=False))
        with open(args.plot, "w") as f:
            f.write(plot.cost_per_note_svg(series, startup))
        print(f"plot: {args.plot}")


if __name__ == "__main__":
    main()
