"""Checks of the program as a package installs it."""
import os
import re
import select
import subprocess
import time

from check import expect


def two_lines(exe, timeout=10):
    """Whether the program, started from where it was installed, prints its two lines."""
    p = subprocess.Popen([exe], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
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


def breaks_in_print_msg(exe, timeout=30):
    """Whether a debugger still stops in print_msg, once per pass, in a stripped program."""
    try:
        out = subprocess.run(["gdb", "-nx", "-batch", "-ex", "break print_msg", "-ex", "run",
                              "-ex", "continue", exe], capture_output=True, text=True,
                             timeout=timeout, stdin=subprocess.DEVNULL).stdout
    except subprocess.TimeoutExpired as e:
        # Bytes here, whatever text= says.
        out = f"(gdb still running after {timeout} s)\n{(e.stdout or b'').decode(errors='replace')}"
    expect(len(re.findall(r"^Breakpoint 1, .*\bprint_msg \(\)", out, re.M)) == 2,
           f"{exe}: gdb did not stop in print_msg twice:\n{out}")
