"""A fleet: N copies of every program at once, each writing to its own file,
as when the program runs as a sidecar in every Pod of a cluster node."""
import math
import os
import re
import tempfile
import time

from common import PASS, PAUSE, START, Group, die, progress, read, say
import common


def sizes(n):
    """The fleets measured on the way to n copies: 10, 100, ... below it, and n."""
    return [10 ** k for k in range(1, 7) if 10 ** k < n] + [n]


def room_for(processes, kib):
    """Stops, saying why, unless the machine keeps room for others beside the copies."""
    threads_now = int(read("/proc/loadavg").split()[3].split("/")[1])
    limit = min(int(read("/proc/sys/kernel/pid_max")), int(read("/proc/sys/kernel/threads-max")))
    if os.geteuid() != 0:
        soft = os.sysconf("SC_CHILD_MAX")
        limit = min(limit, soft) if soft > 0 else limit
    if processes > (limit - threads_now) // 2:
        die(f"the fleet needs about {processes} processes, more than half of the "
            f"{limit - threads_now} this machine has room for (pid_max, threads-max, ulimit -u): "
            f"give a smaller --fleet")
    available = int(re.search(r"^MemAvailable:\s+(\d+)", read("/proc/meminfo"), re.M).group(1))
    if kib > available // 2:
        die(f"the fleet needs about {kib // 1024} MiB, more than half of the {available // 1024} "
            f"MiB available: give a smaller --fleet")


def pss_kib(pids):
    total = 0
    for pid in pids:
        try:
            rollup = read(f"/proc/{pid}/smaps_rollup")
        except OSError:
            continue
        m = re.search(r"^Pss:\s+(\d+)", rollup, re.M)
        total += int(m.group(1)) if m else 0
    return total


def lines_in(paths):
    return sum(max(0, os.path.getsize(p) - len(START)) // len(PASS) for p in paths)


def exact(path, alive):
    """Whether a file holds the two texts, whole and in order, as many as the
    copy's time alive gives, give or take the one being written as it ended."""
    with open(path, "rb") as f:
        got = f.read()
    n = (len(got) - len(START)) // len(PASS)
    return (got == START + PASS * n and n >= 1
            and abs(n - (1 + math.floor(alive / PAUSE))) <= 1)


def one_fleet(programs, n, passes, where, estimate):
    """Per program: PSS per copy (KiB), CPU seconds per pass per copy, files
    exact, and processes per copy."""
    room_for(n * sum(e[0] for e in estimate.values()), n * sum(e[1] for e in estimate.values()))
    groups, files, started = {}, {name: [] for name in programs}, {}
    order = [name for _ in range(n) for name in programs]
    label = f"fleet of {n}"
    try:
        for i, name in enumerate(programs):
            groups[name] = Group(f"fleet-{i}")
        t0 = time.monotonic()
        for i, name in enumerate(order):
            # Spread over one pause, a copy of each program in turn.
            time.sleep(max(0, t0 + PAUSE * i / len(order) - time.monotonic()))
            path = os.path.join(where, f"{n}-{len(files[name])}-{name.replace(' ', '_')}")
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            started[path] = time.monotonic()
            try:
                groups[name].spawn(programs[name], fd)
            finally:
                os.close(fd)  # a few descriptors at any time, however many copies
            files[name].append(path)
            progress(f"{label}: starting", i + 1, len(order))
        common.cgroups.go_home()
        spread = time.monotonic() - t0
        if spread > 1.5 * PAUSE:
            say(f"{label}: starting the copies took {spread:.1f} s, not one pause")
        # From a pause after the last start, when every copy is in its loop.
        time.sleep(PAUSE + 0.5)
        common.read_groups()
        before = {name: (groups[name].cpu_ns(), lines_in(files[name])) for name in programs}
        for k in range(passes):
            progress(f"{label}: passes", k, passes)
            time.sleep(PAUSE)
            common.read_groups()
        after = {name: (groups[name].cpu_ns(), lines_in(files[name])) for name in programs}
        progress(f"{label}: memory")
        out = {}
        for name in programs:
            pids = groups[name].pids()
            (c0, l0), (c1, l1) = before[name], after[name]
            if l1 <= l0:
                die(f"{label}: the {name} copies wrote no line in {passes} pauses")
            out[name] = {"pss": pss_kib(pids) / n, "cpu": (c1 - c0) / 1e9 / (l1 - l0),
                         "procs": len(pids) / n}
        progress(f"{label}: stopping")
        for name in programs:
            stopped = time.monotonic()
            groups[name].end()
            out[name]["exact"] = sum(exact(p, stopped - started[p]) for p in files[name])
        for paths in files.values():
            for p in paths:
                os.remove(p)
    finally:
        for group in groups.values():
            group.end()
    return out


def fleet(programs, n, passes):
    """For each program and figure, a value for each fleet size up to n."""
    out = {name: {} for name in programs}
    # Processes and KiB a copy, until a smaller fleet has measured them.
    estimate = {name: (2, 0) for name in programs}
    with tempfile.TemporaryDirectory(prefix="a-bench.") as where:
        for size in sizes(n):
            got = one_fleet(programs, size, passes, where, estimate)
            for name, figures in got.items():
                for key, value in figures.items():
                    out[name].setdefault(key, {})[size] = value
                estimate[name] = (max(1, math.ceil(figures["procs"])), figures["pss"])
    return out
