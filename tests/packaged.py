"""Checks of the program as a package installs it."""
import os
import re
import select
import shlex
import subprocess
import tempfile
import time

from check import expect


def two_lines(exe, timeout=10, emulator=()):
    """Whether the program, started from where it was installed, prints its two lines.
    emulator: what runs another processor's programs here, e.g. qemu-user."""
    p = subprocess.Popen([*emulator, exe], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    got, deadline = b"", time.monotonic() + timeout
    try:
        # Each read with a deadline: a program that keeps its lines in a buffer sends none.
        while got.count(b"\n") < 2:
            left = deadline - time.monotonic()
            ready = left > 0 and select.select([p.stdout], [], [], left)[0]
            chunk = os.read(p.stdout.fileno(), 4096) if ready else b""
            if not chunk:
                break
            got += chunk
        late = not ready
    finally:
        p.kill()
        p.wait()
    expect(got == b"Inside main function\nInside print_msg\n", f"{exe} printed {got!r}" + (
        f" in {timeout} s, and nothing more: is each line flushed as it is written?"
        if late else ""))


def breaks_in_print_msg(exe, dynamic, timeout=30, gdb="gdb", emulator=()):
    """Whether a debugger still stops in print_msg once per pass in a stripped
    program, and, where it calls the C library's printf, in printf once per line.
    emulator: qemu-user, for another processor's program, which its gdb stub
    holds at a socket until gdb, then the one for that processor, connects."""
    breaks = ["break print_msg"] + (["break printf"] if dynamic else [])
    stops = 5 if dynamic else 2
    go, connect, command = "-ex=run", [], []
    held = tempfile.TemporaryDirectory()
    if emulator:
        # gdb connects once the stub listens; the program writes where gdb does.
        socket = os.path.join(held.name, "gdb")
        go, connect = "-ex=continue", [f"-ex=target remote {socket}"]
        command = ["sh", "-c", shlex.join([*emulator, "-g", socket, exe]) +
                   ' & until [ -S "$0" ] || ! kill -0 $! 2>/dev/null; do sleep 0.01; done;'
                   ' exec "$@"', socket]
    command += [gdb, "-nx", "-batch", *connect, *(f"-ex={b}" for b in breaks), go,
                *["-ex=continue"] * (stops - 1), exe]
    try:
        with held:
            out = subprocess.run(command, capture_output=True, text=True, timeout=timeout,
                                 stdin=subprocess.DEVNULL).stdout
    except subprocess.TimeoutExpired as e:
        # Bytes here, whatever text= says.
        out = f"(gdb still running after {timeout} s)\n{(e.stdout or b'').decode(errors='replace')}"
    # The stops and the program's lines, in the order they came; with libc's
    # debug information, gdb names printf by its definition, __printf.
    stop = r"^Breakpoint [\d.]+, (?:0x[0-9a-f]+ in )?(?:__)?(print_msg|printf) \(.*"
    seen = [m[0] or m[1] for m in re.findall(rf"{stop}|^(Inside .*)$", out, re.M)]
    if dynamic:
        wanted = ["printf", "Inside main function", "print_msg", "printf", "Inside print_msg",
                  "print_msg", "printf"]
    else:
        wanted = ["Inside main function", "print_msg", "Inside print_msg", "print_msg"]
    expect(seen == wanted, f"{exe}: gdb did not stop as {', then '.join(breaks)} should, once "
           f"per line and once per pass:\n{out}")
