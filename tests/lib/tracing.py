"""The system calls a program makes through its start, a pause and a bit
more, as strace, or qemu-user's -strace, sees them."""
import os
import re
import signal
import subprocess
import time

from program import PASS_TEXT, PAUSE_S, wait_for
from reading import read_until

# Long enough for the start, a pause and the pass after it; where the output
# can be read, until a little after that pass, however slow the start.
AFTER_THE_PASS = 0.5
TRACED_FOR = PAUSE_S + AFTER_THE_PASS
AT_MOST = wait_for(2)


def tracee(p, emulator):
    """The traced program's process: qemu-user's own, or strace's one child (a
    signal to strace itself would leave the program running)."""
    if emulator:
        return p.pid
    with open(f"/proc/{p.pid}/task/{p.pid}/children") as f:
        children = f.read().split()
    return int(children[0]) if children else None


def traced(command, emulator, stdout, read_from, log):
    """The names of the calls the command's program made, from its own execve
    on (a launcher's before it, such as chroot's, left out), and what it wrote
    where it could be read (read_from, or None). With emulator, qemu-user's
    command, the program is the command alone, run by it."""
    if emulator:
        # qemu-user tells of the program's calls on its standard error.
        with open(log, "w") as err:
            p = subprocess.Popen([*emulator, "-strace", *command], stdin=subprocess.DEVNULL,
                                 stdout=stdout, stderr=err)
    else:
        p = subprocess.Popen(["strace", "-f", "-qq", "-o", log, *command],
                             stdin=subprocess.DEVNULL, stdout=stdout)
    got = b""
    try:
        if read_from is None:
            time.sleep(TRACED_FOR)
        else:
            passes = PASS_TEXT.encode()
            got, _ = read_until(read_from, lambda got: got.count(passes) >= 2, AT_MOST)
            if got.count(passes) >= 2:
                got += read_until(read_from, lambda _: False, AFTER_THE_PASS)[0]
        pid = tracee(p, emulator)
        if pid:
            os.kill(pid, signal.SIGTERM)
        p.wait(timeout=10)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    with open(log, errors="replace") as f:
        trace = f.read()
    lines = trace.splitlines()
    execs = [i for i, line in enumerate(lines) if re.match(r"^\d+\s+execve\(", line)]
    names = []
    for line in lines[execs[-1] if execs else 0:]:
        called = re.match(r"^\d+\s+(\w+)\(", line)
        unknown = re.match(r"^\d+\s+Unknown syscall (\d+)", line)
        if called:
            names.append(called.group(1))
        elif unknown:
            names.append(int(unknown.group(1)))
    return names, got, trace
