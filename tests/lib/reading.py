"""Reading what a program writes with a deadline: a program that keeps its
lines in a buffer sends none, and a read without one would wait for ever."""
import os
import select
import subprocess
import time


def lines(count):
    """Whether what was read holds `count` whole lines."""
    return lambda got: got.count(b"\n") >= count


def read_until(fd, done, timeout, process=None):
    """What the descriptor gives until done(what it gave) holds, it ends, or
    timeout seconds pass, or else the process ends; and whether the time ran out."""
    got, deadline = b"", time.monotonic() + timeout
    while not done(got):
        left = deadline - time.monotonic()
        if left <= 0:
            return got, True
        # Looking in on the process now and then: its children may hold the pipe open.
        if not select.select([fd], [], [], min(left, 0.1) if process else left)[0]:
            if process is not None and process.poll() is not None:
                return got, False
            continue
        try:
            chunk = os.read(fd, 4096)
        except OSError:  # a terminal whose other side has closed
            chunk = b""
        if not chunk:
            return got, False
        got += chunk
    return got, False


def first_lines(argv, count=2, timeout=10, stop=None, **popen):
    """What the program writes on standard output up to its count-th line,
    or in timeout seconds or until it ends; and whether the time ran out.
    Then it is killed, or stop(process) is called to end it."""
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, **popen)
    try:
        return read_until(p.stdout.fileno(), lines(count), timeout, p)
    finally:
        (stop or subprocess.Popen.kill)(p)
        p.wait(timeout=30)
        p.stdout.close()
