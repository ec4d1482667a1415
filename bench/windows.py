"""The Windows row: a.exe as it ships and the least Windows program that does
its job, side by side under Wine, in a Wine prefix of the benchmark's own."""
import os
import random
import re
import signal
import statistics
import subprocess
import tempfile
import time

from common import PASS_TEXT, PAUSE, ROOT, START_TEXT, die, progress, spawn
import programs as progs
import steady

# a.exe's stdout is in text mode: each line ends in CR LF, and so do the limit's.
EOL = "\r\n"
START, PASS = f"{START_TEXT}{EOL}".encode(), f"{PASS_TEXT}{EOL}".encode()
PRESET, SUB = "bench-windows", "windows"
A, LIMIT = "a.exe", "limit.exe"
CONTROL = f"{LIMIT}, again"
# As cmake/tools.txt names them.
OBJDUMP, WINE, WINESERVER = ("x86_64-w64-mingw32-objdump", "/usr/lib/wine/wine64",
                             "/usr/lib/wine/wineserver64")
# No C runtime and no start-up files, its one import library KERNEL32's; the
# entry point by name; a.exe's hardening (ASLR, high-entropy VA, DEP) and no
# more; no time stamp, symbols or unwind tables.
LIMIT_FLAGS = ["--target=x86_64-w64-mingw32", "-O2", "-nostdlib", "-fuse-ld=lld",
               "-fno-stack-protector", "-fno-asynchronous-unwind-tables", "-fno-ident",
               "-Wl,--entry=limit", "-Wl,--subsystem,console",
               "-Wl,--dynamicbase,--high-entropy-va,--nxcompat,--disable-tsaware",
               "-Wl,--no-insert-timestamp", "-s", "-lkernel32"]


def cached(binary, name):
    """A variable of a build tree's CMake cache."""
    with open(os.path.join(binary, "CMakeCache.txt")) as f:
        m = re.search(rf"^{name}:[A-Z]+=(.*)$", f.read(), re.M)
    if not m:
        die(f"{binary}/CMakeCache.txt has no {name}")
    return m.group(1)


def build(where):
    """a.exe with the tests off, as its preset builds it, and the limit with its compiler."""
    binary = os.path.join(where, SUB)
    progs.build_preset(PRESET, binary)
    # Clang's C driver beside its C++ one: the same compiler, the same LLD.
    subprocess.run([cached(binary, "CMAKE_CXX_COMPILER"), "-x", "c",
                    os.path.join(ROOT, "bench", "limit-windows.c"), "-o",
                    os.path.join(binary, LIMIT), *LIMIT_FLAGS], check=True)


def programs(where):
    binary = os.path.join(where, SUB)
    found = {A: os.path.join(binary, A), LIMIT: os.path.join(binary, LIMIT)}
    for name, path in found.items():
        if not os.path.isfile(path):
            die(f"{path} is not built: run without --no-build")
    return found


class Session:
    """A running wineserver and a prefix made before anything is timed, in
    the build tree's own prefix; Wine's variables set for what this spawns."""

    def __init__(self, where):
        self.wine, self.server = progs.tool(WINE), progs.tool(WINESERVER)
        self.prefix = os.path.join(where, SUB, "wine")
        self.saved = {k: os.environ.get(k) for k in ("WINEPREFIX", "WINEDEBUG")}

    def __enter__(self):
        os.makedirs(self.prefix, exist_ok=True)
        os.environ.update(WINEPREFIX=self.prefix, WINEDEBUG="-all")
        subprocess.run([self.server, "-p"], check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Wine's services keep the streams they start with: a log, not this run's.
        with open(f"{self.prefix}.log", "w") as log:
            if subprocess.run([self.wine, "wineboot", "--init"], stdin=subprocess.DEVNULL,
                              stdout=log, stderr=log).returncode:
                die(f"wineboot failed in {self.prefix}: see {self.prefix}.log")
        return self

    def __exit__(self, *_):
        subprocess.run([self.server, "-k"], stderr=subprocess.DEVNULL)
        subprocess.run([self.server, "-w"])
        for k, v in self.saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


def cpu_ns(pid):
    """The CPU time of every thread the Wine process has now, from schedstat."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:  # a thread that ended as it was read
            pass
    return total


def steady_round(argv, copies, passes, label):
    """Copies of each program at once, started spread over one pause, each to
    a file; once a pause, the CPU time and lines of each. For each program,
    the CPU nanoseconds of every interval that held exactly one pass."""
    order = [name for name in argv for _ in range(copies)]
    random.shuffle(order)
    runs, t0 = [], time.monotonic()
    with tempfile.TemporaryDirectory(prefix="a-bench.") as where:
        try:
            for i, name in enumerate(order):
                time.sleep(max(0, t0 + PAUSE * i / len(order) - time.monotonic()))
                path = os.path.join(where, str(i))
                fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
                runs.append((name, spawn(argv[name], fd), path, []))
                os.close(fd)
            due = time.monotonic() + PAUSE + steady.SETTLE
            for k in range(passes + 1):
                time.sleep(max(0, due - time.monotonic()))
                for _, pid, path, samples in runs:
                    lines = max(0, os.path.getsize(path) - len(START)) // len(PASS)
                    samples.append((cpu_ns(pid), lines))
                progress(label, k, passes)
                due += PAUSE
        finally:
            for _, pid, _, _ in runs:
                os.killpg(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
    out = {name: [] for name in argv}
    for name, _, _, samples in runs:
        out[name] += [c1 - c0 for (c0, l0), (c1, l1) in zip(samples, samples[1:]) if l1 - l0 == 1]
    for name, cpu in out.items():
        if not cpu:
            die(f"no pause of the {name} copies under Wine held exactly one line")
    return out


def imports(exe):
    """The functions the program imports, by DLL."""
    text = subprocess.run([progs.tool(OBJDUMP), "-p", exe], capture_output=True, text=True,
                          check=True).stdout
    found = {}
    for block in re.split(r"^\s*DLL Name: ", text, flags=re.M)[1:]:
        dll, rest = block.split("\n", 1)
        found[dll.strip()] = re.findall(r"^\s*[0-9a-f]+\s+\d+\s+(\S+)$", rest, re.M)
    return found


def measure(where, rounds, starts, copies, passes):
    """Each program's size and imports, and in each round its start (the
    median of its starts) and its CPU per pass (the median of its intervals)."""
    exes = programs(where)
    with Session(where) as wine:
        argv = {name: [wine.wine, exe] for name, exe in exes.items()}
        argv[CONTROL] = argv[LIMIT]
        got = steady.starts(argv, rounds, starts, want=START + PASS, label="Wine, starts",
                            control=False)
        figures = {name: {"start": got[name], "cpu": []} for name in argv}
        for r in range(rounds):
            cpu = steady_round(argv, copies, passes,
                               f"Wine, steady, round {r + 1} of {rounds}, passes")
            for name in argv:
                figures[name]["cpu"].append(statistics.median(cpu[name]) / 1e9)
        version = subprocess.run([wine.wine, "--version"], capture_output=True, text=True).stdout
    for name, exe in exes.items():
        figures[name]["size"] = os.path.getsize(exe)
        figures[name]["imports"] = imports(exe)
    return {"version": version.strip(), "copies": copies, "figures": figures}
