"""Running a command from a script, a check or the build's: its standard
input /dev/null, its output taken as text, and a failure that names the
command and all it wrote, in the script's name."""
import os
import shlex
import signal
import subprocess
import sys
import time


def _fail(argv, what, out):
    name = os.path.splitext(os.path.basename(sys.argv[0]))[0]
    sys.exit(f"{name}: {shlex.join(map(str, argv))} {what}:\n{out}")


def as_text(data):
    """Output a timed-out run left, as text."""
    return data.decode(errors="replace") if isinstance(data, bytes) else data or ""


def run(*argv, check=True, timeout=600, **kw):
    """Its standard output. With check, an exit status but 0 ends the script,
    naming the command and all it wrote; so does running past timeout seconds."""
    try:
        p = subprocess.run(argv, capture_output=True, text=True, errors="replace",
                           stdin=subprocess.DEVNULL, timeout=timeout, **kw)
    except subprocess.TimeoutExpired as e:
        _fail(argv, f"was still running after {timeout} s", as_text(e.stdout) + as_text(e.stderr))
    if check and p.returncode != 0:
        _fail(argv, f"exited {p.returncode}", p.stdout + p.stderr)
    return p.stdout


def status(*argv, timeout=600, **kw):
    """(its exit status, all it wrote: standard error among standard output, as
    it came). Running past timeout seconds ends the script, naming it."""
    try:
        p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                           errors="replace", stdin=subprocess.DEVNULL, timeout=timeout, **kw)
    except subprocess.TimeoutExpired as e:
        _fail(argv, f"was still running after {timeout} s", as_text(e.stdout))
    return p.returncode, p.stdout


def holders(top):
    """The processes with their working directory or an open file under top."""
    def held(pid):
        try:
            links = ["cwd"] + [f"fd/{fd}" for fd in os.listdir(f"/proc/{pid}/fd")]
        except OSError:  # gone meanwhile
            return False
        for link in links:
            try:
                path = os.readlink(f"/proc/{pid}/{link}")
            except OSError:  # closed meanwhile
                continue
            if path == top or path.startswith(top + os.sep):
                return True
        return False
    return [int(pid) for pid in filter(str.isdigit, os.listdir("/proc")) if held(pid)]


def end_holders(top, grace=10):
    """Waits for what a command left running under top to end, or after grace
    seconds ends it, before top goes: Wine's server outlives the last program
    of its prefix for a while, and podman's clean-up its container, each
    writing there."""
    started = time.monotonic()
    while holders(top) and time.monotonic() < started + grace:
        time.sleep(0.1)
    for sig in (signal.SIGTERM, signal.SIGKILL):
        for pid in holders(top):
            try:
                with open(f"/proc/{pid}/comm") as f:
                    print(f"{top}: {f.read().strip()} ({pid}) still held it after "
                          f"{time.monotonic() - started:.0f} s: ended by {signal.Signals(sig).name}")
                os.kill(pid, sig)
            except (FileNotFoundError, ProcessLookupError):
                pass
        deadline = time.monotonic() + 5
        while holders(top) and time.monotonic() < deadline:
            time.sleep(0.1)
