"""What the stages of bench/run.py share: spawning a copy of a program, the
groups copies are counted in, cleaning up, and the progress line."""
import os
import signal
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The texts and the pause, and the tool list, from their one home each: a
# user runs bench/run.py itself, with no CTest to give it PYTHONPATH.
sys.path[:0] = [os.path.join(ROOT, "cmake")]
from program import PASS_TEXT, PAUSE_S, START_TEXT  # noqa: E402

START, PASS = f"{START_TEXT}\n".encode(), f"{PASS_TEXT}\n".encode()
PAUSE = float(PAUSE_S)


def die(message):
    progress.clear()
    sys.exit(f"bench/run.py: {message}")


def say(message):
    progress.clear()
    print(f"bench/run.py: {message}", file=sys.stderr, flush=True)


def spawn(argv, stdout):
    """Starts a program in a process group of its own, its output to `stdout`."""
    # Python ignores SIGPIPE; a program measured here must meet the defaults.
    return os.posix_spawn(argv[0], argv, os.environ,
                          file_actions=[(os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
                                        (os.POSIX_SPAWN_DUP2, stdout, 1),
                                        (os.POSIX_SPAWN_OPEN, 2, "/dev/null", os.O_WRONLY, 0)],
                          setsigdef=[signal.SIGPIPE, signal.SIGINT, signal.SIGTERM],
                          setpgroup=0)


def read(path):
    with open(path) as f:
        return f.read()


def proc(pid, name):
    return read(f"/proc/{pid}/{name}")


class Progress:
    """One line on standard error, rewritten in place on a terminal; elsewhere
    a plain line when the stage changes and at each quarter of the way."""

    def __init__(self):
        self.tty, self.shown, self.last = sys.stderr.isatty(), None, 0.0

    def __call__(self, stage, done=None, total=None):
        text = f"bench/run.py: {stage}" + (f": {done}/{total}" if total else "")
        if self.tty:
            now = time.monotonic()
            if now - self.last >= 0.1 or done == total:
                sys.stderr.write(f"\r\033[K{text}")
                sys.stderr.flush()
                self.last, self.shown = now, text
            return
        step = (stage, done * 4 // total if total else None)
        if step != self.shown:
            print(text, file=sys.stderr, flush=True)
            self.shown = step

    def clear(self):
        if self.tty and self.shown:
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()
        self.shown = None


progress = Progress()


class Cgroups:
    """A cgroup v2 directory of this run's own, below this process's cgroup,
    where the machine allows one: each group of copies gets a cgroup there,
    which counts the CPU of every process it ever had and kills them all."""

    def __init__(self):
        self.root, self.why = None, None
        mounts = [line.split() for line in read("/proc/self/mounts").splitlines()]
        unified = [m[1] for m in mounts if m[2] == "cgroup2"]
        mine = [line[3:] for line in read("/proc/self/cgroup").splitlines()
                if line.startswith("0::")]
        if not unified or not mine:
            self.why = "this machine mounts no cgroup v2 hierarchy"
            return
        self.home = unified[0] + mine[0].rstrip("/")
        try:
            root = os.path.join(self.home, f"a-bench.{os.getpid()}")
            os.mkdir(root)
        except OSError as e:
            self.why = f"no cgroup can be made below {self.home} ({e.strerror})"
            return
        self.root, self.here = root, self.home
        self.kind = ("cgroup v2, hybrid with v1" if unified[0] != "/sys/fs/cgroup"
                     else "cgroup v2")

    def enter(self, path):
        """Moves this process into a cgroup, so that what it spawns starts there."""
        if path != self.here:
            with open(os.path.join(path, "cgroup.procs"), "w") as f:
                f.write(str(os.getpid()))
            self.here = path

    def go_home(self):
        if self.root:
            self.enter(self.home)

    def remove(self):
        if self.root:
            self.go_home()
            try:
                os.rmdir(self.root)
            except OSError:
                pass


cgroups = None  # made by setup()
alive = []  # every Group not yet ended, for cleanup()


class Group:
    """Copies of a program counted together: in a cgroup of their own where
    the machine allows, or else by their process groups."""

    def __init__(self, name):
        self.leaders, self.dir = [], None
        self.seen, self.now = {}, []  # without a cgroup: pid -> CPU ns last read; pids now
        if cgroups.root:
            self.dir = os.path.join(cgroups.root, name)
            os.mkdir(self.dir)
        alive.append(self)

    def spawn(self, argv, stdout):
        if self.dir:
            cgroups.enter(self.dir)
        pid = spawn(argv, stdout)
        self.leaders.append(pid)
        return pid

    def cpu_ns(self):
        """CPU time of every process the group had, the ended ones included:
        without a cgroup, each as last read by read_groups()."""
        if self.dir:
            stat = dict(line.split() for line in read(os.path.join(self.dir, "cpu.stat")).splitlines())
            return int(stat["usage_usec"]) * 1000
        return sum(self.seen.values())

    def pids(self):
        """Every process of the group now: without a cgroup, as of read_groups()."""
        if self.dir:
            return [int(p) for p in read(os.path.join(self.dir, "cgroup.procs")).split()]
        return self.now

    def end(self):
        """Kills every process of the group and waits for them."""
        if self not in alive:
            return
        alive.remove(self)
        if self.dir:
            cgroups.go_home()  # never kill this process with them
            with open(os.path.join(self.dir, "cgroup.kill"), "w") as f:
                f.write("1")
        for pid in self.leaders:
            try:
                os.killpg(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for pid in self.leaders:
            try:
                os.waitpid(pid, 0)
            except ChildProcessError:
                pass
        if self.dir:
            deadline = time.monotonic() + 10
            while "populated 1" in read(os.path.join(self.dir, "cgroup.events")):
                if time.monotonic() > deadline:
                    die(f"processes of {self.dir} outlived SIGKILL")
                time.sleep(0.01)
            os.rmdir(self.dir)


def read_groups():
    """Without cgroups, finds the processes of each group by their process
    group, in one pass over /proc, and reads their CPU time: a process that
    ends later still counts, to this reading. Called once a pause, it reads a
    shell loop's `sleep` while it sleeps, its start counted and its exit not."""
    groups = {pid: g for g in alive if not g.dir for pid in g.leaders}
    if not groups:
        return
    for g in groups.values():
        g.now = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                group = groups.get(int(proc(entry, "stat").rsplit(")", 1)[1].split()[2]))
                if group:
                    group.seen[int(entry)] = int(proc(entry, "schedstat").split()[0])
                    group.now.append(int(entry))
            except OSError:
                pass


def setup():
    """Makes this run's cgroup, where it can, and ends the run cleanly on
    SIGTERM or SIGHUP as on Ctrl+C."""
    global cgroups
    cgroups = Cgroups()

    def stop(signum, _frame):
        say(f"stopped by {signal.Signals(signum).name}")
        raise SystemExit(128 + signum)
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, stop)
    return cgroups


def cleanup():
    """Ends every copy still running and removes this run's cgroups, whatever ended the run."""
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, signal.SIG_IGN)
    for group in list(alive):
        group.end()
    if cgroups:
        cgroups.remove()
