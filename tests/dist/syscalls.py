#!/usr/bin/env python3
"""Checks the build's system-call list (dist/syscalls' names for its
architecture) against its machine, its program and its systemd unit: every
name must be one of the machine's system calls, as libseccomp knows them; the
program, traced through its start, a pause and a bit more, must make only
calls the list names, with its standard output a pipe, a terminal and
/dev/null in turn; and each listed or traced call must be one the unit's
SystemCallFilter= allows, as this machine's systemd expands its groups.

usage: syscalls ARCH SYSCALLS_FILE UNIT PROGRAM [EMULATOR...]

ARCH is the machine as scmp_sys_resolver names it (x86_64, x86, aarch64).
Without EMULATOR (this machine's program, or an i386 one, which its kernel
runs itself), strace -f traces the program; with one (qemu-user's command),
its -strace does.
"""
import os
import pty
import shutil
import sys
import tempfile

from architectures import architectures
from check import MANY, arguments, expect, finish
from program import first_passes
from syscall_filter import allowed as unit_allows, groups, version
from syscall_names import foreign, resolve
from tools import package
from tracing import AT_MOST, traced

# What the program calls that qemu's -strace never shows (the table's
# untraced column, by libseccomp's name): on ARM its private call that sets
# the thread pointer, made by every C library's start-up there.
UNTRACED = {a["seccomp"]: a["untraced"].split(",") for a in architectures() if a["untraced"] != "-"}


def main():
    arch, listing, unit_file, program, *emulator = arguments(4, MANY)
    tracer = emulator[0] if emulator else "strace"
    if not shutil.which(tracer):
        sys.exit(f"syscalls: {tracer} is missing: apt-get install "
                 f"{package(os.path.basename(tracer))} (tests/run.sh does)")
    with open(listing) as f:
        allowed = f.read().split()
    expect(allowed, f"{listing} names no system call")
    lacking = foreign(arch, allowed)
    expect(not lacking, f"{listing} names calls {arch} lacks: {', '.join(lacking)} "
           "(dist/syscalls: give each the architectures that have it)")
    with open(unit_file) as f:
        in_unit = unit_allows(f.read(), groups())
    systemd = version()
    unit = f"the unit {unit_file}'s SystemCallFilter="
    if in_unit is None:
        sys.exit(f"syscalls: {unit} is missing: the unit lets every call through")
    denied = [n for n in allowed if n not in in_unit]
    expect(not denied, f"{listing} names {', '.join(denied)}, which {unit} does not allow "
           f"as {systemd} expands it: under systemd the program would die of SIGSYS")

    seen = {}
    with tempfile.TemporaryDirectory() as tmp:
        master, terminal = pty.openpty()
        read_end, write_end = os.pipe()
        cases = [("a pipe", write_end, read_end), ("a terminal", terminal, master),
                 ("/dev/null", os.open(os.devnull, os.O_WRONLY), None)]
        for what, stdout, read_from in cases:
            names, got, trace = traced([program], emulator, stdout, read_from,
                                       os.path.join(tmp, "trace"))
            os.close(stdout)
            if read_from is not None:
                os.close(read_from)
            # A number where the tracer knows no name: libseccomp's name for it.
            names = [resolve(arch, n) or f"#{n}" if isinstance(n, int) else n for n in names]
            if emulator:
                names += UNTRACED.get(arch, [])
            calls = sorted(set(names), key=names.index)
            seen[what] = calls
            expect(calls, f"stdout {what}: the trace holds no call:\n{trace}")
            lines = got.replace(b"\r\n", b"\n")
            if read_from is not None:
                # The trace took in the pause: a pass before it and one after.
                expect(lines.startswith(first_passes(2).encode()),
                       f"stdout {what}: in {AT_MOST} s the traced program wrote {got!r}, "
                       "not its first line and two passes")
            unknown = [n for n in calls if n.startswith("#") or resolve(arch, n) is None]
            expect(not unknown, f"stdout {what}: the trace names calls {arch} has no name "
                   f"for in libseccomp: {', '.join(unknown)}:\n{trace}")
            outside = [n for n in calls if n not in allowed and n not in unknown]
            expect(not outside, f"stdout {what}: the program called {', '.join(outside)}, "
                   f"which {listing} (from dist/syscalls) does not allow:\n{trace}")
            denied = [n for n in calls if n not in in_unit and n not in unknown]
            expect(not denied, f"stdout {what}: the program called {', '.join(denied)}, "
                   f"which {unit} does not allow as {systemd} expands it:\n{trace}")
    unused = [n for n in allowed if not any(n in calls for calls in seen.values())]
    finish("syscalls", lambda: f"{len(allowed)} names, all {arch}'s; traced, "
           + "; ".join(f"stdout {what}: {' '.join(calls)}" for what, calls in seen.items())
           + f"; listed but not seen here: {' '.join(unused) or 'none'}; each inside the unit's "
           f"filter as {systemd} expands it ({len(in_unit)} names)")


main()
