"""Checks of the program as a package installs it. EMULATOR, where one is
given, is what runs another machine's program here: qemu-user's command, as
CMAKE_CROSSCOMPILING_EMULATOR has it."""
import os
import re
import signal
import socket
import subprocess
import tempfile
import time

from check import expect
from command import as_text, run
from program import PASS_TEXT, PAUSE_S, START_TEXT, first_passes
from reading import first_lines, read_until


def two_lines(exe, timeout=10, emulator=(), eol="\n"):
    """Whether the program, started from where it was installed, prints its two lines."""
    got, late = first_lines([*emulator, exe], 2, timeout)
    expect(got == first_passes(1, eol).encode(), f"{exe} printed {got!r}" + (
        f" in {timeout} s, and nothing more: is each line flushed as it is written?"
        if late else ""))


def gdb_output(exe, commands, timeout=30, emulator=(), early=()):
    """What gdb writes, the program's lines among it, running the commands on
    the program: "run" starts it. Under an emulator, gdb-multiarch does, with
    the program run by the emulator's gdb stub. `early` are commands before
    the program is read (gdb's -iex)."""
    if not emulator:
        try:
            return subprocess.run(["gdb", "-nx", "-batch", *(f"-iex={c}" for c in early),
                                   *(f"-ex={c}" for c in commands), exe],
                                  capture_output=True, text=True, timeout=timeout,
                                  stdin=subprocess.DEVNULL).stdout
        except subprocess.TimeoutExpired as e:
            # Bytes here, whatever text= says.
            return (f"(gdb still running after {timeout} s)\n"
                    f"{(e.stdout or b'').decode(errors='replace')}")
    setup = []
    if "-L" in emulator:
        # The emulator opens a file under its -L prefix, or where the prefix
        # lacks it, the host's own; its LD_LIBRARY_PATH puts the prefix's own
        # libraries first, so gdb reads those before the machine's.
        prefix = emulator[emulator.index("-L") + 1]
        triplet = os.path.basename(prefix.rstrip("/"))
        setup = [f"set sysroot {prefix}",
                 f"set solib-search-path {prefix}/lib:/lib/{triplet}:/usr/lib/{triplet}"]
    # The stub holds the program at its first instruction: gdb's continue is its run.
    return beside_gdb_stub(exe, emulator, timeout, "gdb", lambda port: [
        "gdb-multiarch", "-nx", "-batch", *(f"-iex={c}" for c in early),
        *(f"-ex={c}" for c in [*setup, f"target remote 127.0.0.1:{port}",
                                *("continue" if c == "run" else c for c in commands), "kill"]),
        exe])


def lldb_output(exe, commands, timeout=30, emulator=(), early=()):
    """What lldb writes, as gdb_output has gdb's: in batch mode with no init
    file, running `commands`, `early` ones before the program is read."""
    lldb = ["lldb-19", "--batch", "--no-lldbinit",
            "-O", "settings set target.load-script-from-symbol-file false",
            *(w for c in early for w in ("-O", c))]
    if not emulator:
        try:
            return subprocess.run([*lldb, *(w for c in commands for w in ("-o", c)), "--", exe],
                                  capture_output=True, text=True, errors="replace",
                                  timeout=timeout, stdin=subprocess.DEVNULL).stdout
        except subprocess.TimeoutExpired as e:
            return f"(lldb still running after {timeout} s)\n{as_text(e.stdout)}"
    return beside_gdb_stub(exe, emulator, timeout, "lldb", lambda port: [
        *lldb, *(w for c in [f'target create "{exe}"', f"gdb-remote 127.0.0.1:{port}",
                             *("continue" if c == "run" else c for c in commands), "kill"]
                 for w in ("-o", c))])


def beside_gdb_stub(exe, emulator, timeout, name, debugger):
    """What the debugger, `debugger(port)`, and the program write, the program
    run by the emulator's gdb stub at the port."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    read, write = os.pipe()
    stub = subprocess.Popen([*emulator, "-g", str(port), exe], stdin=subprocess.DEVNULL,
                            stdout=write, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + timeout
        while not listening(port) and stub.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        client = subprocess.Popen(debugger(port), stdin=subprocess.DEVNULL, stdout=write,
                                  stderr=subprocess.STDOUT)
        os.close(write)
        write = None
        # All of it, until the debugger and the stub have closed it, or the time is up.
        out, _ = read_until(read, lambda got: False, deadline - time.monotonic())
        if client.poll() is None:
            out += f"({name} still running after {timeout} s)\n".encode()
            client.kill()
        client.wait()
    finally:
        stub.kill()
        stub.wait()
        os.close(read)
        if write is not None:
            os.close(write)
    return out.decode(errors="replace")


def listening(port):
    """Whether a TCP socket of this machine listens on the port, seen without connecting."""
    with open("/proc/net/tcp") as f:
        return any(re.match(rf"\s*\d+: [0-9A-F]+:{port:04X} 0+:0000 0A ", line) for line in f)


def breaks_in_print_msg(exe, dynamic, timeout=30, emulator=()):
    """Whether a debugger still stops in print_msg once per pass in a stripped
    program, and, where it calls the C library's printf, in printf once per line."""
    breaks = ["break print_msg"] + (["break printf"] if dynamic else [])
    stops = 5 if dynamic else 2
    out = gdb_output(exe, [*breaks, "run", *["continue"] * (stops - 1)], timeout, emulator)
    # The stops and the program's lines, in the order they came; with libc's
    # debug information, gdb names printf by its definition, __printf.
    stop = r"^Breakpoint [\d.]+, (?:0x[0-9a-f]+ in )?(?:__)?(print_msg|printf) \(.*"
    line = "|".join(map(re.escape, (START_TEXT, PASS_TEXT)))
    seen = [m[0] or m[1] for m in re.findall(rf"{stop}|^({line})$", out, re.M)]
    if dynamic:
        wanted = ["printf", START_TEXT, "print_msg", "printf", PASS_TEXT, "print_msg", "printf"]
    else:
        wanted = [START_TEXT, "print_msg", PASS_TEXT, "print_msg"]
    expect(seen == wanted, f"{exe}: gdb did not stop as {', then '.join(breaks)} should, once "
           f"per line and once per pass:\n{out}")


def probes_in_print_msg(exe, timeout=15):
    """Whether bpftrace's uprobe and uretprobe on print_msg see the program go
    in and out of it once a pass, a pause apart: in a stripped program too,
    which keeps that symbol. A uprobe fires in every process that runs the
    file, whatever -p says: each is filtered on the pid of the one it runs."""
    script = "".join(
        f'{probe}:{exe}:print_msg /pid == cpid/ {{ printf("%lld {what}\\n", nsecs); }}\n'
        for probe, what in (("uprobe", "print_msg"), ("uretprobe", "print_msg__return")))
    hit = re.compile(r"^(\d+) (print_msg(?:__return)?)$", re.M)
    # The program's lines come out among bpftrace's, each whole.
    p = subprocess.Popen(["bpftrace", "-c", exe, "-e", script], stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        got, _ = read_until(p.stdout.fileno(),
                            lambda got: len(hit.findall(got.decode(errors="replace"))) >= 4,
                            timeout, p)
    finally:
        os.killpg(p.pid, signal.SIGKILL)  # bpftrace and the program it runs
        p.wait(timeout=30)
        p.stdout.close()
    out = got.decode(errors="replace")
    hits = hit.findall(out)[:4]
    gap = (int(hits[2][0]) - int(hits[0][0])) / 1e9 if len(hits) == 4 else 0
    expect([what for _, what in hits] == ["print_msg", "print_msg__return"] * 2
           and PAUSE_S - 0.05 <= gap <= PAUSE_S + 0.5,
           f"{exe}: bpftrace's uprobe and uretprobe did not see print_msg once a pass, "
           f"{PAUSE_S} s apart" + ("" if PASS_TEXT in out else
                                   " (does the kernel refuse BPF or uprobes here?)") + f":\n{out}")


def stops_under_wine(exe, gdb, gdbserver, emulator, timeout=60):
    """Whether, under Wine, gdb (through gdbserver.exe, with the DWARF it
    finds by the exe's .gnu_debuglink) and winedbg (with the PDB) each stop
    in print_msg once a pass, at its source line where gdb reads one."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    server = subprocess.Popen([*emulator, gdbserver, f"127.0.0.1:{port}", exe],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + timeout
        while not listening(port) and server.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        out = subprocess.run([gdb, "-nx", "-batch", "-ex", f"target remote 127.0.0.1:{port}",
                              "-ex", "break print_msg", *["-ex=continue"] * 3, "-ex", "kill", exe],
                             capture_output=True, text=True, errors="replace",
                             stdin=subprocess.DEVNULL, timeout=timeout).stdout
    except subprocess.TimeoutExpired as e:
        out = f"(gdb still running after {timeout} s)\n{as_text(e.stdout)}"
    finally:
        server.kill()
        server.wait()
    stops = re.findall(r"^Breakpoint 1, print_msg \(\) at \./a\.cpp:\d+$", out, re.M)
    expect(len(stops) == 3, f"{exe}: gdb did not stop in print_msg at its line in ./a.cpp "
           f"three times (is a.debug beside it, and the one its .gnu_debuglink names?):\n{out}")
    with tempfile.NamedTemporaryFile("w", suffix=".txt") as commands:
        commands.write("break print_msg\ncont\ncont\ncont\ninfo share\nkill\nquit\n")
        commands.flush()
        try:
            # Its standard error too: what Wine says when it can't start the program.
            out = subprocess.run([*emulator, "winedbg", "--file", commands.name, exe],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                 errors="replace", stdin=subprocess.DEVNULL,
                                 timeout=timeout).stdout
        except subprocess.TimeoutExpired as e:
            out = f"(winedbg still running after {timeout} s)\n{as_text(e.stdout)}"
    stops = re.findall(r"Stopped on breakpoint 1 at 0x[0-9a-f]+ print_msg", out)
    expect(len(stops) == 3 and re.search(r"\bPDB +a\b", out),
           f"{exe}: winedbg did not stop in print_msg three times with a.pdb (is it beside it?):"
           f"\n{out}")



def unit_handled(deb):
    """Whether debhelper wrote the maintainer scripts of the unit the .deb
    holds, which it does only for a unit where its release's looks: without
    them, systemd is not told of it, and a purge leaves its state behind."""
    with tempfile.TemporaryDirectory() as tmp:
        run("dpkg-deb", "-e", deb, tmp)
        scripts = {}
        for script in ("postinst", "postrm"):
            if os.path.exists(os.path.join(tmp, script)):
                with open(os.path.join(tmp, script)) as f:
                    scripts[script] = f.read()
    if expect(all("deb-systemd-helper" in scripts.get(s, "") and "a.service" in scripts.get(s, "")
                  for s in ("postinst", "postrm")),
              f"{deb}: debhelper wrote no maintainer scripts for its unit a.service "
              f"(it has {', '.join(scripts) or 'none'})"):
        # An upgrade stops the unit it replaces; once enabled, it must be started again.
        expect(re.search(r"^\s*deb-systemd-invoke .*a\.service", scripts["postinst"], re.M)
               and "restart" in scripts["postinst"],
               f"{deb}: its postinst restarts no a.service after an upgrade, which leaves "
               "an enabled unit stopped")
