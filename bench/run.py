#!/usr/bin/env python3
"""Measures a side by side with the physical limit and what users write instead.

usage: bench/run.py [--check] [--fleet [N]] [--container [N]] [--windows | --windows-only]
                    [--plot FILE.svg] [--csv FILE] [--rounds N] [--starts N] [--copies N]
                    [--passes N] [--traced N] [--build-dir DIR] [--no-build]

Every program does the same job (the two texts, a pause after each
repeating line, each line flushed). They are measured in interleaved rounds,
all of them at once, and each figure is the median of the rounds, so that a
busy spell of this shared machine falls on all alike and a verdict holds from
run to run. --check exits non-zero, naming each target that fell short.
"""
import argparse
import csv
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import common
from common import say
import programs as progs
import steady
import windows

FIGURES = [  # key, heading, unit, format, scale
    ("start", "first two lines", "ms", "{:.3f}", 1e3),
    ("cpu", "CPU per pass", "µs", "{:.1f}", 1e6),
    ("syscalls", "system calls per pass", "", "{:g}", 1),
    ("wakeups", "wake-ups per pass", "", "{:g}", 1),
    ("lost", "time lost per pass", "ms", "{:.3f}", 1e3),
    ("rss", "peak resident memory", "KiB", "{:.0f}", 1),
    ("size", "binary size", "bytes", "{:,.0f}", 1),
]
# The most each build may take, as a multiple of the limit's figure. The
# dynamic build pays for its loader: dynamic linking is most of its start,
# and its pass touches pages of the shared glibc and its loader, cold after
# a pause. It is not judged against the peers on its start or its memory:
# `busybox sh` is static, and most of a's memory is glibc's; against a
# static peer, the static build is the one to compare.
TIMES_LIMIT = {("cpu", "a"): 1.4, ("cpu", "a, static"): 1.25, ("start", "a"): 2.8,
               ("start", "a, static"): 1.3, ("pss", "a, static"): 2.5}
# The static build's peak resident memory at most, and its amd64 OCI image under, in KiB.
STATIC_RSS_KIB, IMAGE_KIB = 64, 64
# Under Wine, the most a.exe may take as a multiple of the Windows limit's
# figure, and the only DLLs it may import from. Its size is that of the
# stripped file it ships as: its DWARF back in, or one more runtime linked
# in (libstdc++'s, winpthreads'), passes it. Its imports are nearly all
# MinGW-w64's start-up's, a.cpp's being msvcrt's printf and fflush and,
# through sleep, KERNEL32's Sleep: one more passes, a new library's several
# do not. Wine's own start and system calls are nearly all of both programs'
# start and pass: the start and CPU multiples leave room for a round that
# strays, and catch another DLL loaded, another lock or write a line.
WINDOWS_TIMES_LIMIT = {"size": 10, "imports": 13, "start": 1.25, "cpu": 1.5}
WINDOWS_DLLS = ["KERNEL32.dll", "msvcrt.dll"]
MATPLOTLIB = "/usr/lib/python3/dist-packages/matplotlib/__init__.py"  # its row in cmake/tools.txt


def arguments():
    ap = argparse.ArgumentParser(prog="bench/run.py", description=__doc__.split("\n")[0])
    ap.add_argument("--check", action="store_true", help="exit non-zero if a target is missed")
    ap.add_argument("--fleet", type=int, nargs="?", const=1000, metavar="N",
                    help="also run N copies of each program at once, and 10, 100... on the way "
                         "(N 1000 if not given)")
    ap.add_argument("--container", type=int, nargs="?", const=10, metavar="N",
                    help="also start and stop the image under podman, N times (10 if not given)")
    ap.add_argument("--windows", action="store_true",
                    help="also measure a.exe beside the Windows limit, under Wine")
    ap.add_argument("--windows-only", action="store_true",
                    help="measure a.exe beside the Windows limit, under Wine, and nothing else")
    ap.add_argument("--plot", metavar="FILE.svg", help="draw the figures, with matplotlib")
    ap.add_argument("--csv", metavar="FILE", help="write the figures as CSV too")
    ap.add_argument("--rounds", type=int, metavar="N", default=5, help="interleaved rounds (default 5)")
    ap.add_argument("--starts", type=int, metavar="N", default=40,
                    help="starts of each program a round (default 40)")
    ap.add_argument("--copies", type=int, metavar="N", default=20,
                    help="copies of each program at once in a round's steady loop (default 20)")
    ap.add_argument("--passes", type=int, metavar="N", default=10,
                    help="passes counted a round, and in each fleet (default 10)")
    ap.add_argument("--traced", type=int, metavar="N", default=5,
                    help="passes counted under strace, for the system calls (default 5)")
    ap.add_argument("--build-dir", metavar="DIR", default=progs.BUILD,
                    help=f"where to build, or what to measure with --no-build "
                         f"(default {os.path.relpath(progs.BUILD, progs.ROOT)} of the tree)")
    ap.add_argument("--no-build", action="store_true", help="measure what is built already")
    args = ap.parse_args()
    # The least that gives each figure: a round may see a line fewer than its
    # passes, and the time lost per pass is a step between two lines' drifts.
    least = {"--fleet": 1, "--container": 1, "--rounds": 1, "--starts": 1, "--copies": 1,
             "--passes": 3, "--traced": 1}
    for option, n in least.items():
        value = getattr(args, option[2:])
        if value is not None and value < n:
            ap.error(f"{option} {value}: give {n} or more")
    if args.windows_only and (args.fleet or args.container or args.plot or args.windows):
        ap.error("--windows-only measures the Windows row alone: give it none of --fleet, "
                 "--container, --plot, --windows")
    args.build_dir = os.path.abspath(args.build_dir)
    return args


def machine():
    model = [line.split(":", 1)[1].strip() for line in common.read("/proc/cpuinfo").splitlines()
             if line.startswith("model name")]
    return (f"{time.strftime('%Y-%m-%d')}, {platform.machine()} Linux {platform.release()}, "
            f"{os.cpu_count()} CPUs" + (f" ({model[0]})" if model else ""))


def main():
    args = arguments()
    strace = shutil.which("strace")
    if args.check and not strace:
        progs.tool("strace")  # --check judges the system calls: stops, naming the package
    cgroups = common.setup()
    linux = not args.windows_only
    try:
        if not args.no_build:
            common.progress(f"building, in {args.build_dir}")
            if linux:
                progs.build(args.build_dir)
            if not linux or args.windows:
                windows.build(args.build_dir)
        programs = progs.programs(args.build_dir) if linux else {}
        if linux and not strace:
            say(f"no strace: no system calls per pass (apt-get install {progs.package('strace')})")
        if linux and cgroups.root:
            say(f"copies counted in cgroups ({cgroups.kind}) below {cgroups.home}")
        elif linux:
            say(f"copies counted by process group, each process's CPU time as last read: "
                f"{cgroups.why}")
        results = measure(args, programs, strace) if linux else {"machine": machine()}
        if not linux or args.windows:
            results["windows"] = windows.measure(args.build_dir, args.rounds, args.starts,
                                                 args.copies, args.passes)
    finally:
        common.cleanup()
    common.progress.clear()
    if linux:
        report(programs, results, args)
    else:
        print(f"Measured {results['machine']}.")
    if "windows" in results:
        report_windows(results["windows"], args)
    if args.csv:
        write_csv(args.csv, programs, results)
    if args.plot:
        plot(args.plot, results)
    if args.check:
        sys.exit(check(programs, results))


def measure(args, programs, strace):
    results = {"machine": machine(), "argv": programs}
    results["starts"] = steady.starts(programs, args.rounds, args.starts)
    results["steady"] = steady.rounds(programs, args.rounds, args.copies, args.passes)
    results["syscalls"] = steady.syscalls(programs, args.traced, strace) if strace else None
    if args.fleet:
        import fleet
        results["fleet"] = fleet.fleet(programs, args.fleet, args.passes)
    if args.container:
        if shutil.which("podman"):
            import container
            results["container"], results["image"] = container.container(
                programs["a, static"][0], args.container)
        else:
            say(f"no podman: no container row (apt-get install {progs.package('podman')})")
    return results


def per_round(results, name, key):
    """The figure's value in each round, in its unit; a single value where it has no rounds."""
    if key == "start":
        values = results["starts"][name]
    elif key == "syscalls":
        values = results["syscalls"][name] if results["syscalls"] else []
    elif key == "size":
        argv = results["argv"][name]
        values = [os.path.getsize(os.path.realpath(argv[0]))] if progs.native(name) else []
    else:
        values = results["steady"][name][key]
    scale = {k: s for k, _, _, _, s in FIGURES}[key]
    return [v * scale for v in values]


def cell(values, fmt):
    if not values:
        return "–"
    m, lo, hi = statistics.median(values), min(values), max(values)
    return fmt.format(m) if fmt.format(lo) == fmt.format(hi) else \
        f"{fmt.format(m)} ({fmt.format(lo)}–{fmt.format(hi)})"


def ratios(results, key, mine, theirs):
    """The ratio of two programs' figures in each round, measured side by side."""
    return [a / b for a, b in zip(per_round(results, mine, key), per_round(results, theirs, key))]


def report(programs, results, args):
    print(f"Measured {results['machine']}.\n")
    print(f"Each figure is the median of {args.rounds} interleaved rounds, with the rounds' "
          f"range in brackets: {args.starts} starts of each program a round, then "
          f"{args.copies} copies of each at once for {args.passes} passes.\n")
    heads = [h + (f" ({u})" if u else "") for _, h, u, _, _ in FIGURES]
    print("| program | " + " | ".join(heads) + " |")
    print("|---" * (len(FIGURES) + 1) + "|")
    for name in programs:
        cells = [cell(per_round(results, name, key), fmt) for key, _, _, fmt, _ in FIGURES]
        print(f"| {name} | " + " | ".join(cells) + " |")
    for mine in ("a", "a, static"):
        others = [n for n in programs if n != mine]
        print(f"\nRatio of `{mine}` to each, the median of the rounds' ratios (below 1 means "
              f"`{mine}` needs less):\n")
        print("| figure | " + " | ".join(f"{mine} / {n}" for n in others) + " |")
        print("|---" * (len(others) + 1) + "|")
        for key, heading, _, _, _ in FIGURES:
            row = []
            for n in others:
                r = ratios(results, key, mine, n)
                row.append("–" if not r else "=" if all(x == 1 for x in r) else
                           f"{statistics.median(r):.3g}")
            print(f"| {heading} | " + " | ".join(row) + " |")
    print("\nNoise: the limit against a second set of itself, the median of the rounds' ratios "
          "and their range, gives " + " and ".join(
              f"{cell(ratios(results, key, steady.CONTROL, 'limit'), '{:.3f}')} × in its {what}"
              for key, what in (("start", "start"), ("cpu", "CPU per pass"))) + ".")
    if "fleet" in results:
        report_fleet(programs, results["fleet"])
    if "container" in results:
        report_container(results)


def noise_of(results, key):
    """Half the range of the rounds' ratios of the limit to a second set of
    itself: how far a round strays where the programs are the same."""
    r = ratios(results, key, steady.CONTROL, "limit")
    return (max(r) - min(r)) / 2


def report_fleet(programs, fleet):
    sizes = sorted(fleet["a"]["pss"])
    n = sizes[-1]
    print(f"\nThe fleet: copies of every program at once, each writing to its own file "
          f"({' / '.join(map(str, sizes))} copies of each):\n")
    print(f"| program | PSS per copy at N = {' / '.join(f'{s:,}' for s in sizes)} (KiB) | "
          f"CPU per pass per copy at N = {n:,} (µs) | files exact at N = {n:,} | "
          f"processes per copy |")
    print("|---|---|---|---|---|")
    for name in programs:
        f = fleet[name]
        pss = " / ".join(f"{f['pss'][s]:.0f}" for s in sizes)
        print(f"| {name} | {pss} | {f['cpu'][n] * 1e6:,.1f} | {f['exact'][n]:,} of {n:,} | "
              f"{f['procs'][n]:g} |")


def report_container(results):
    row, own = results["container"], statistics.median(results["starts"]["a, static"])
    print("\nUnder podman, interleaved, each image in a store of this run's own "
          "(median, range in brackets):\n")
    print("| image | `podman run -d` to its first line (ms) | `podman stop` (ms) |")
    print("|---|---|---|")
    for name, f in row.items():
        print(f"| {name} | {cell([t * 1e3 for t in f['start']], '{:.0f}')} | "
              f"{cell([t * 1e3 for t in f['stop']], '{:.0f}')} |")
    start = statistics.median(row["a, static"]["start"])
    # The program's own start is in the first table: its share, not the figure again.
    print(f"\nOf the image's start, podman's share is {100 * (1 - own / start):.1f} %, the rest "
          "the program's own (its first two lines, above). The stop is "
          "podman's and the runtime's alone: a ends at once on SIGKILL, its image's stop "
          "signal, while the busybox shell is PID 1, ignores SIGTERM and is killed only when "
          "podman's grace period runs out.")
    image = results["image"]
    print(f"\na's image, amd64: {image['total']:,} bytes in its blobs (manifest "
          f"{image['manifest']:,}, config {image['config']:,}, layers {image['layers']:,}); "
          f"the OCI archive cmake/oci-image.sh made, {image['archive']:,} bytes.")


def report_windows(row, args):
    figures = row["figures"]
    a, limit, control = windows.A, windows.LIMIT, windows.CONTROL
    print(f"\nUnder Wine ({row['version']}), in the Windows build's own prefix: `{a}` as it ships "
          f"beside the least Windows program that does its job, `{limit}`, and that again as "
          f"a control. Each figure is the median of {args.rounds} interleaved rounds, with "
          f"their range in brackets: {args.starts} starts of each a round, then "
          f"{row['copies']} copies of each at once for {args.passes} passes, the CPU time of "
          "each Wine process's threads read from their schedstat:\n")
    print("| program | binary size (bytes) | imports | first two lines (ms) | CPU per pass (µs) |")
    print("|---|---|---|---|---|")
    for name, f in figures.items():
        dlls = f.get("imports")
        size = f"{f['size']:,}" if "size" in f else "–"
        imported = (f"{sum(map(len, dlls.values()))}: " + ", ".join(
            f"{d} {len(n)}" for d, n in sorted(dlls.items()))) if dlls else "–"
        print(f"| {name} | {size} | {imported} | {cell([t * 1e3 for t in f['start']], '{:.1f}')} "
              f"| {cell([t * 1e6 for t in f['cpu']], '{:.1f}')} |")
    print(f"\nRatio of `{a}` to `{limit}` (below 1 means `{a}` needs less), the time figures "
          "the median of the rounds' ratios, with their range; the noise is the control's:\n")
    print(f"| figure | {a} / {limit} | {control} / {limit} |")
    print("|---|---|---|")
    for key, heading in (("size", "binary size"), ("imports", "imports")):
        print(f"| {heading} | {windows_ratio(row, key):.3g} | – |")
    for key, heading in (("start", "first two lines"), ("cpu", "CPU per pass")):
        r, noise = windows_ratios(row, a, key), windows_ratios(row, control, key)
        print(f"| {heading} | {cell(r, '{:.3f}')} | {cell(noise, '{:.3f}')} |")


def windows_ratio(row, key):
    """a.exe's size or number of imports over the limit's."""
    def count(name):
        f = row["figures"][name]
        return f["size"] if key == "size" else sum(map(len, f["imports"].values()))
    return count(windows.A) / count(windows.LIMIT)


def windows_ratios(row, name, key):
    """The ratio of a program's figure to the limit's, in each round."""
    f = row["figures"]
    return [x / y for x, y in zip(f[name][key], f[windows.LIMIT][key])]


def write_csv(path, programs, results):
    with open(path, "w", newline="") as out:
        w = csv.writer(out)
        w.writerow(["program", "figure", "unit", "median", "min", "max"])
        for name in programs:
            for key, heading, unit, _, _ in FIGURES:
                values = per_round(results, name, key)
                if values:
                    w.writerow([name, heading, unit, statistics.median(values), min(values),
                                max(values)])
            for key, heading, unit, scale in (("pss", "PSS per copy", "KiB", 1),
                                              ("cpu", "CPU per pass per copy", "µs", 1e6)):
                for n, value in results.get("fleet", {}).get(name, {}).get(key, {}).items():
                    w.writerow([name, f"{heading} at N={n}", unit, value * scale, "", ""])
        if "image" in results:
            w.writerow(["a, static", "amd64 image size", "bytes", results["image"]["total"], "", ""])
        for name, f in results.get("windows", {}).get("figures", {}).items():
            name = f"{name}, under Wine"
            if "size" in f:
                w.writerow([name, "binary size", "bytes", f["size"], "", ""])
                w.writerow([name, "imports", "", sum(map(len, f["imports"].values())), "", ""])
            for key, heading, unit, scale in (("start", "first two lines", "ms", 1e3),
                                              ("cpu", "CPU per pass", "µs", 1e6)):
                values = [v * scale for v in f[key]]
                w.writerow([name, heading, unit, statistics.median(values), min(values),
                            max(values)])


def plot(path, results):
    """Draws with the first Python that has matplotlib: this one, or the system's,
    where Debian's package puts it."""
    for python in (sys.executable, "/usr/bin/python3"):
        if os.access(python, os.X_OK) and subprocess.run(
                [python, "-c", "import matplotlib"], capture_output=True).returncode == 0:
            break
    else:
        say(f"no plot: matplotlib is missing (apt-get install {progs.package(MATPLOTLIB)})")
        return
    names = list(results["argv"])
    drift = {}
    for name in names:
        rounds = results["steady"][name]["drift"]
        k = min(map(len, rounds))
        drift[name] = [statistics.median(r[i] for r in rounds) * 1e3 for i in range(k)]
    data = {"title": f"bench/run.py, {results['machine']}",
            "cpu": {n: per_round(results, n, "cpu") for n in names},
            "pss": {n: results["fleet"][n]["pss"] for n in names} if "fleet" in results else {},
            "drift": drift, "pause": common.PAUSE}
    with tempfile.NamedTemporaryFile("w", suffix=".json") as f:
        json.dump(data, f)
        f.flush()
        subprocess.run([python, os.path.join(progs.ROOT, "bench", "plot.py"), f.name, path],
                       check=True)
    say(f"plot: {path}")


def check_windows(row):
    most = WINDOWS_TIMES_LIMIT
    dlls = sorted(row["figures"][windows.A]["imports"])
    targets = [(f"{heading} at most {most[k]:g} × the limit's ({windows.A})",
                windows_ratio(row, k) <= most[k], f"{windows_ratio(row, k):.2f} ×")
               for k, heading in (("size", "binary size"), ("imports", "imports"))]
    targets.append((f"imports from {' and '.join(WINDOWS_DLLS)} alone ({windows.A})",
                    dlls == WINDOWS_DLLS, ", ".join(dlls)))
    for key, heading in (("start", "first two lines"), ("cpu", "CPU per pass")):
        r = windows_ratios(row, windows.A, key)
        noise = windows_ratios(row, windows.CONTROL, key)
        half = (max(noise) - min(noise)) / 2
        m = statistics.median(r)
        close = " — closer to the target than the noise" if abs(m - most[key]) < half else ""
        targets.append((f"{heading} at most {most[key]:g} × the limit's under Wine ({windows.A})",
                        m <= most[key], f"{m:.2f} ×, rounds {min(r):.2f}–{max(r):.2f}, "
                        f"noise ±{half:.2f}{close}"))
    return targets


def check(programs, results):
    if not programs:
        return verdict(check_windows(results["windows"]))
    peers = [n for n in programs if n in progs.PEERS]
    builds = ["a", "a, static"]
    noise = {key: noise_of(results, key) for key in ("start", "cpu")}

    def at_most(key, mine, theirs, limit):
        """Judged on the median of the rounds' ratios; the rounds' range and the noise shown."""
        r = ratios(results, key, mine, theirs)
        m = statistics.median(r)
        close = " — closer to the target than the noise" if abs(m - limit) < noise[key] else ""
        return m <= limit, (f"{m:.2f} ×, rounds {min(r):.2f}–{max(r):.2f}, "
                            f"noise ±{noise[key]:.2f}{close}")

    def below_peers(key, mine):
        r = {p: statistics.median(ratios(results, key, mine, p)) for p in peers}
        return (all(x < 1 for x in r.values()),
                ", ".join(f"{x:.3g} × ({p})" for p, x in r.items()))

    def all_equal(key, want):
        got = {b: per_round(results, b, key) for b in builds}
        missing = [b for b, values in got.items() if not values]
        if missing:
            return False, f"none measured of {', '.join(missing)}"
        values = [v for b in builds for v in got[b]]
        return all(v == want for v in values), f"{min(values):g}–{max(values):g}"

    def rss(name):
        return statistics.median(per_round(results, name, "rss"))

    def rss_below_peers(name):
        return (all(rss(name) < rss(p) for p in peers),
                ", ".join(f"{rss(name) / rss(p):.3g} × ({p})" for p in peers))

    targets = [
        ("exactly 2 system calls per pass", *all_equal("syscalls", 2)),
        ("one wake-up per pass", *all_equal("wakeups", 1)),
    ]
    for b in builds:
        most = TIMES_LIMIT["cpu", b]
        targets.append((f"CPU per pass at most {most:g} × the limit's ({b})",
                        *at_most("cpu", b, "limit", most)))
        targets.append((f"CPU per pass below every peer's ({b})", *below_peers("cpu", b)))
    targets += [
        *((f"first two lines at most {TIMES_LIMIT['start', b]:g} × the limit's ({b})",
           *at_most("start", b, "limit", TIMES_LIMIT["start", b])) for b in builds),
        ("first two lines ahead of every peer (a, static)", *below_peers("start", "a, static")),
        ("peak resident memory below every peer's (a, static)", *rss_below_peers("a, static")),
        (f"peak resident memory at most {STATIC_RSS_KIB} KiB (a, static)",
         rss("a, static") <= STATIC_RSS_KIB,
         f"{rss('a, static'):.0f} KiB, {rss('a, static') / STATIC_RSS_KIB:.2f} × the target"),
    ]
    if "image" in results:
        size = results["image"]["total"]
        targets.append((f"OCI image under {IMAGE_KIB} KiB (a, amd64)", size < IMAGE_KIB * 1024,
                        f"{size:,} bytes, {size / (IMAGE_KIB * 1024):.2f} × the target"))
    if "fleet" in results:
        fleet = results["fleet"]
        n = max(fleet["a"]["pss"])
        pss = {name: fleet[name]["pss"][n] for name in programs}
        targets += [
            (f"PSS per copy below every peer's (a, static, {n:,} copies)",
             all(pss["a, static"] < pss[p] for p in peers),
             ", ".join(f"{pss['a, static'] / pss[p]:.3g} × ({p})" for p in peers)),
            (f"PSS per copy at most {TIMES_LIMIT['pss', 'a, static']:g} × the limit's "
             f"(a, static, {n:,} copies)",
             pss["a, static"] <= TIMES_LIMIT["pss", "a, static"] * pss["limit"],
             f"{pss['a, static'] / pss['limit']:.2f} ×, {pss['a, static']:.0f} KiB"),
        ]
        for b in builds:
            cpu = {name: fleet[name]["cpu"][n] for name in programs}
            targets.append((f"CPU per pass per copy below every peer's ({b}, {n:,} copies)",
                            all(cpu[b] < cpu[p] for p in peers),
                            ", ".join(f"{cpu[b] / cpu[p]:.3g} × ({p})" for p in peers)))
        exact = sum(fleet[name]["exact"][n] for name in programs)
        targets.append(("every file exact", exact == n * len(programs),
                        f"{exact:,} of {n * len(programs):,}"))
    if "windows" in results:
        targets += check_windows(results["windows"])
    return verdict(targets)


def verdict(targets):
    failed = 0
    print()
    for what, ok, figure in targets:
        print(f"{'met' if ok else 'MISSED'}: {what} ({figure})")
        failed += not ok
    if failed:
        say(f"{failed} target(s) missed")
    return 1 if failed else 0


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:  # every copy is ended by then
        say("stopped by SIGINT")
        sys.exit(128 + 2)
