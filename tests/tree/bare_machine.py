#!/usr/bin/env python3
"""Runs the README's run command in a fresh clone of the tree, on this machine
with every test-only tool, header and library hidden, and expects the
program's first two lines.

usage: bare-machine SOURCE_DIR

Then, hidden the same way, configuring the tests must fail and say what to install;
and with only what the linux preset needs left (no cross compiler, emulator
or Wine), its configure must pass.

The tools are what cmake/tools.txt lists for anything but "default" (then
"linux"), hidden in a private mount namespace (`unshare`, as root or in a
user namespace): each file of their Debian packages has an empty file
mounted over it, so what is left is what "default" needs (a C++ compiler,
CMake and Ninja), or "linux", and the base system.
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

from check import arguments
from command import run
from fresh_clone import fresh_clone
from program import first_passes
from reading import read_until
from tools import needed, rows

WANTED = first_passes(1).encode()
TIMEOUT = 300


def die(message):
    sys.exit(f"bare-machine: {message}")


def run_command(source):
    """The README's run command: the first fenced block under "## Run it"."""
    with open(os.path.join(source, "README.md")) as f:
        readme = f.read()
    m = re.search(r"^## Run it\n.*?^```\n(.*?)^```", readme, re.M | re.S)
    if not m:
        die("README.md has no fenced command under '## Run it'")
    return m.group(1).strip()


def hidden_files(preset="default"):
    """The files of the packages that own what cmake/tools.txt lists for anything but
    `preset`, save the packages `preset` needs and the base system."""
    found, kept_packages = set(), []
    for what, package, needed_by in rows():
        if needed(preset, needed_by):
            kept_packages.append(package)
            continue
        # A command wherever PATH has it: the first may be no package's.
        paths = [what] if what.startswith("/") else [os.path.join(d, what)
                                                     for d in os.get_exec_path()]
        found |= {os.path.realpath(p) for p in paths if os.path.isfile(p)}
    # What is on this machine and some package's: the rest has nothing to hide.
    # dpkg -S fails for a file no package owns, and names the others all the same.
    owners = run("dpkg", "-S", *sorted(found), check=False).splitlines()
    # As dpkg names them, with the architecture where two are installed (musl-dev:amd64,
    # musl-dev:arm64); another architecture's package is never this one's (libc6:arm64).
    owners = {p for line in owners if not line.startswith("diversion by ")
              for p in line.split(": ", 1)[0].split(", ")}
    native = ":" + run("dpkg", "--print-architecture").strip()
    depends = run("apt-cache", "depends", "--recurse", "--installed", "--no-recommends",
                 "--no-suggests", "--no-conflicts", "--no-breaks", "--no-replaces",
                 "--no-enhances", *kept_packages).splitlines()
    essential = run("dpkg-query", "-W", "-f", "${Essential} ${Package}\n").splitlines()
    kept = ({line for line in depends if not line[:1].isspace()}
            | {line.split()[1] for line in essential if line.startswith("yes ")})
    packages = {p for p in owners if p.removesuffix(native) not in kept}
    files = set()
    for package in sorted(packages):
        listed = run("dpkg", "-L", package).split("\n")
        files |= {os.path.realpath(f) for f in listed if f and os.path.isfile(f)}
    return sorted(packages), sorted(files)


# Inside the namespace: every listed file covered by an empty one, then the command.
HIDE_AND_RUN = r"""
set -e
while IFS= read -r path; do mount --bind "$1" "$path"; done < "$2"
cd "$3"
exec sh -c "$4"
"""


def main():
    [source] = arguments(1)
    source = os.path.abspath(source)
    command = run_command(source)
    unshare = ["unshare", "--mount"] + ([] if os.geteuid() == 0 else ["--map-root-user"])
    with tempfile.TemporaryDirectory() as tmp:
        clone = os.path.join(tmp, "a")
        fresh_clone(source, clone)
        packages, files = hidden_files()
        empty = os.path.join(tmp, "empty")
        open(empty, "w").close()
        os.chmod(empty, 0o444)
        listing = os.path.join(tmp, "hidden")
        with open(listing, "w") as f:
            f.write("".join(p + "\n" for p in files))
        log = open(os.path.join(tmp, "log"), "w+b")
        r, w = os.pipe()
        started = time.monotonic()
        p = subprocess.Popen(unshare + ["sh", "-c", HIDE_AND_RUN, "hide", empty, listing, clone,
                                        command],
                             stdin=subprocess.DEVNULL, stdout=w, stderr=log,
                             start_new_session=True)
        os.close(w)
        try:
            # The build's own messages come first.
            got, _ = read_until(r, lambda got: WANTED in got, TIMEOUT)
            took = time.monotonic() - started
        finally:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            p.wait()
        log.seek(0)
        errors = log.read().decode(errors="replace")
        tests = subprocess.run(unshare + ["sh", "-c", HIDE_AND_RUN, "hide", empty, listing, clone,
                                          "! cmake --preset linux"],
                               stdin=subprocess.DEVNULL, capture_output=True, text=True,
                               timeout=TIMEOUT)
        tests_configure = tests.stdout + tests.stderr if tests.returncode == 0 else ""
        # The linux preset's own tools, and nothing of the other presets'.
        linux_packages, linux_files = hidden_files("linux")
        with open(listing, "w") as f:
            f.write("".join(p + "\n" for p in linux_files))
        linux = subprocess.run(unshare + ["sh", "-c", HIDE_AND_RUN, "hide", empty, listing, clone,
                                          "cmake --preset linux -B build/linux-alone"],
                               stdin=subprocess.DEVNULL, capture_output=True, text=True,
                               timeout=TIMEOUT)
    # The build's own messages come first, on the same standard output.
    at = got.find(WANTED)
    if at < 0 or (at > 0 and got[at - 1:at] != b"\n"):
        die(f"with {len(files)} files of {', '.join(packages)} hidden, `{command}` "
            f"did not start the program; it wrote {got[-2000:]!r} and on standard error:\n"
            f"{errors[-4000:]}")
    if b"Tests are off" not in got[:at]:
        die(f"configuring did not say that the tests are off:\n{got[:at].decode()}")
    if "apt-get install" not in tests_configure:
        die(f"configuring the linux preset without its tools did not fail naming a package:\n"
            f"{tests_configure[-4000:]}")
    if linux.returncode != 0:
        die(f"with {len(linux_files)} files of what the linux preset does not need hidden "
            f"({', '.join(linux_packages)}), the linux preset's configure failed:\n"
            f"{(linux.stdout + linux.stderr)[-4000:]}")
    print(f"bare-machine: the linux preset configured with {len(linux_packages)} packages of "
          f"the other presets hidden: {', '.join(linux_packages)}")
    print(f"bare-machine: `{command}` printed the first two lines after {took:.1f} s, "
          f"with {len(files)} files of {len(packages)} test-only packages hidden: "
          f"{', '.join(packages)}")


main()
