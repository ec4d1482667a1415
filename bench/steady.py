"""Each program's start, its steady loop and its system calls, in rounds that
interleave all the programs, so that a busy spell of the machine falls on all
of them alike."""
import os
import random
import re
import selectors
import signal
import statistics
import tempfile
import time

from common import PASS, PASS_TEXT, PAUSE, START, Group, die, progress, proc, spawn
import common

# The limit a second time, measured as a program of its own: how far two
# identical programs differ here is the noise every figure carries.
CONTROL = "limit, again"
# After its first line, how long each program may take to start before its passes count.
SETTLE = 0.25


def with_control(programs):
    return {**programs, CONTROL: programs["limit"]}


def first_two_lines(argv, want=START + PASS):
    """Seconds from spawning the program to both of its first lines, `want`, being readable."""
    r, w = os.pipe()
    t0 = time.perf_counter()
    pid = spawn(argv, w)
    os.close(w)
    got = b""
    try:
        while got.count(b"\n") < 2:
            chunk = os.read(r, 4096)
            if not chunk:
                die(f"{argv[0]} ended before its second line")
            got += chunk
        t = time.perf_counter() - t0
    finally:
        os.close(r)
        os.killpg(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    if not got.startswith(want):
        die(f"{' '.join(argv)} wrote {got!r}")
    return t


def starts(programs, rounds, per_round, want=START + PASS, label="starts", control=True):
    """For each program, a figure a round: the median of its starts, in
    seconds; with the limit's control, unless the programs bring their own."""
    programs = with_control(programs) if control else programs
    out = {name: [] for name in programs}
    for r in range(rounds):
        order = list(programs) * per_round
        random.shuffle(order)
        times = {name: [] for name in programs}
        for i, name in enumerate(order):
            progress(f"{label}, round {r + 1} of {rounds}", i + 1, len(order))
            times[name].append(first_two_lines(programs[name], want))
        for name, t in times.items():
            out[name].append(statistics.median(t))
    return out


class Copy:
    """One copy writing to a file, read at each snapshot: CPU time, lines
    written, and the wake-ups and peak memory of every process it has had."""

    def __init__(self, name, argv, where, i):
        self.name, self.path = name, os.path.join(where, str(i))
        self.group = Group(f"copy-{i}")
        fd = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        self.group.spawn(argv, fd)
        os.close(fd)
        self.seen, self.samples = {}, []

    def snapshot(self):
        cpu = self.group.cpu_ns()
        lines = max(0, os.path.getsize(self.path) - len(START)) // len(PASS)
        for pid in self.group.pids():
            try:
                status = proc(pid, "status")
            except OSError:
                continue
            hwm = re.search(r"^VmHWM:\s+(\d+)", status, re.M)
            if hwm:  # not a zombie, whose counts are final already
                wakes = re.search(r"^voluntary_ctxt_switches:\s+(\d+)", status, re.M)
                self.seen[pid] = (int(wakes.group(1)), int(hwm.group(1)))
        self.samples.append((cpu, lines, sum(w for w, _ in self.seen.values())))

    def passes(self):
        """CPU nanoseconds of each interval between two snapshots that held exactly one pass."""
        return [c1 - c0 for (c0, l0, _), (c1, l1, _) in zip(self.samples, self.samples[1:])
                if l1 - l0 == 1]

    def wakeups(self):
        (_, l0, w0), (_, l1, w1) = self.samples[0], self.samples[-1]
        if l1 == l0:
            die(f"{self.name} wrote no line in {len(self.samples) - 1} pauses")
        return (w1 - w0) / (l1 - l0)

    def peak_kib(self):
        # The process itself and the largest of its children, which live side by side.
        leader = self.group.leaders[0]
        kids = [hwm for pid, (_, hwm) in self.seen.items() if pid != leader]
        return self.seen.get(leader, (0, 0))[1] + max(kids, default=0)


class Probe:
    """One more copy, writing to a pipe that this process reads: when each line arrives."""

    def __init__(self, name, argv, sel, i):
        self.name, self.arrivals, self.buf = name, [], b""
        self.group = Group(f"probe-{i}")
        r, w = os.pipe()
        self.group.spawn(argv, w)
        os.close(w)
        self.fd = r
        sel.register(r, selectors.EVENT_READ, self)

    def read(self, now):
        chunk = os.read(self.fd, 4096)
        if not chunk:
            die(f"{self.name} ended")
        self.buf += chunk
        for _ in range(self.buf.count(b"\n") - len(self.arrivals)):
            self.arrivals.append(now)

    def drift(self, since):
        """How late each line after `since` came, against one pause a line
        after the first of them, in seconds. Before it, this process was
        starting copies, not reading."""
        timed = [t for t in self.arrivals if t > since]
        return [t - timed[0] - PAUSE * k for k, t in enumerate(timed)]


def one_round(programs, copies, passes, label):
    """Copies of every program at once, started spread over one pause, read
    together once a pause while they sleep; and a probe of each."""
    sel = selectors.DefaultSelector()
    with tempfile.TemporaryDirectory(prefix="a-bench.") as where:
        order = [(name, False) for name in programs for _ in range(copies)]
        order += [(name, True) for name in programs]
        random.shuffle(order)
        runs, t0 = [], time.monotonic()
        try:
            for i, (name, probe) in enumerate(order):
                # Spread, so that no two wake at the same moment and crowd the CPUs.
                time.sleep(max(0, t0 + PAUSE * i / len(order) - time.monotonic()))
                argv = programs[name]
                runs.append(Probe(name, argv, sel, i) if probe else Copy(name, argv, where, i))
            common.cgroups.go_home()
            kept = [run for run in runs if isinstance(run, Copy)]
            # One snapshot a pause, at a moment when almost every copy sleeps:
            # each is awake for a few hundred microseconds of its pause.
            due = time.monotonic() + PAUSE + SETTLE
            since = due
            for k in range(passes + 1):
                while True:
                    now = time.monotonic()
                    if now >= due:
                        break
                    for key, _ in sel.select(timeout=due - now):
                        key.data.read(time.monotonic())
                common.read_groups()
                for run in kept:
                    run.snapshot()
                progress(label, k, passes)
                due += PAUSE
        finally:
            for run in runs:
                run.group.end()
            for key in list(sel.get_map().values()):
                os.close(key.fd)
    figures = {}
    for name in programs:
        mine = [run for run in kept if run.name == name]
        [probe] = [run for run in runs if run.name == name and isinstance(run, Probe)]
        drift = probe.drift(since)
        if len(drift) < passes - 1:
            die(f"{name} wrote {len(drift)} lines in {passes} pauses")
        cpu = [c for run in mine for c in run.passes()]
        if not cpu:
            die(f"no pause of the {name} copies held exactly one line")
        figures[name] = {
            "cpu": statistics.median(cpu) / 1e9,
            "wakeups": statistics.median(run.wakeups() for run in mine),
            "rss": statistics.median(run.peak_kib() for run in mine),
            # The median step, which one line read late, as this process was busy, does not move.
            "lost": statistics.median(b - a for a, b in zip(drift, drift[1:])),
            "drift": drift,
        }
    return figures


def rounds(programs, rounds, copies, passes):
    """For each program and figure, its value in each round: median CPU
    seconds per pass, wake-ups per pass, peak memory in KiB, seconds lost per
    pass, and the drift of its probe's lines."""
    programs = with_control(programs)
    out = {name: {} for name in programs}
    for r in range(rounds):
        got = one_round(programs, copies, passes, f"steady, round {r + 1} of {rounds}, passes")
        for name, figures in got.items():
            for key, value in figures.items():
                out[name].setdefault(key, []).append(value)
    return out


def syscalls(programs, passes, strace):
    """System calls per pass, every thread and child included, from strace."""
    runs, out = {}, {}
    with tempfile.TemporaryDirectory(prefix="a-bench.") as tmp:
        try:
            for i, (name, argv) in enumerate(programs.items()):
                trace = os.path.join(tmp, f"{i}.trace")
                r, w = os.pipe()
                group = Group(f"strace-{i}")
                pid = group.spawn([strace, "-f", "-qq", "-I2", "-o", trace] + argv, w)
                os.close(w)
                runs[name] = (group, pid, r, trace)
            common.cgroups.go_home()
            for n, (name, (_, _, r, _)) in enumerate(runs.items()):
                progress("system calls, under strace", n, len(runs))
                got = b""
                while got.count(PASS) < passes + 2:
                    chunk = os.read(r, 4096)
                    if not chunk:
                        die(f"{name} ended under strace")
                    got += chunk
            for name, (group, pid, r, trace) in runs.items():
                os.kill(pid, signal.SIGTERM)  # strace writes out its trace and lets go
                os.waitpid(pid, 0)
                with open(trace) as f:
                    calls = [line for line in f
                             if not re.match(r"(\d+ +)?(<\.\.\.|\+\+\+|---)", line)]
                at = [i for i, line in enumerate(calls)
                      # glibc's stdio writes a line with write, musl's with writev
                      if re.search(r'writev?\(1, [^"]*"' + re.escape(PASS_TEXT), line)]
                out[name] = [b - a for a, b in zip(at, at[1:])][:passes]
        finally:
            for group, _, r, _ in runs.values():
                os.close(r)
                group.end()
    return out
