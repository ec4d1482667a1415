#!/usr/bin/env python3
"""Installs a build tree and makes its packages, then checks what they hold.

usage: packages.py linux BUILD_DIR NAME RPMLINT_CONFIG [EMULATOR...]
       packages.py windows BUILD_DIR NAME PE_SHAPE OBJDUMP LLVM_PDBUTIL VERSION SUMMARY
                   GDB GDBSERVER EMULATOR...

linux: `cmake --install` into a staging directory, the .tar.gz, and from a
static build the .rpm, with rpmlint and an install into a root of its own
(the .deb comes from debian/: tests/debian/package.py); each named for the
program's machine, and its program run by EMULATOR, the cross build's, if
any. windows: the .zip, whose a.exe is checked with PE_SHAPE, then run by
EMULATOR, Wine's command, where it was unzipped, and debugged there by GDB
through GDBSERVER and by winedbg; and the .msi beside it. NAME is the
package's, whose documents go in share/doc/NAME.
"""
import glob
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import zipfile

from check import MANY, arguments, expect, finish, usage
from command import run, status
from elf import machine_of
from packaged import breaks_in_print_msg, probes_in_print_msg, stops_under_wine, two_lines


def cpack(build, out):
    run("cpack", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", out)
    return {os.path.basename(f): f for f in glob.glob(os.path.join(out, "*"))
            if os.path.isfile(f)}


def linux(build, tmp, name, rpmlint_config, emulator):
    stage = os.path.join(tmp, "stage")
    run("cmake", "--install", build, "--prefix", "/usr", env=dict(os.environ, DESTDIR=stage))
    exe = os.path.join(stage, "usr/bin/a")
    expect(os.access(exe, os.X_OK), "cmake --install put no executable usr/bin/a")
    for doc in (f"share/doc/{name}/README.md", f"share/doc/{name}/copyright",
                f"share/doc/{name}/changelog.gz", "share/man/man1/a.1.gz"):
        expect(os.path.isfile(os.path.join(stage, "usr", doc)), f"cmake --install put no usr/{doc}")
    if not os.access(exe, os.X_OK):
        return {}
    two_lines(exe, emulator=emulator)
    if not emulator:  # under qemu no uprobe fires: its code is qemu's
        probes_in_print_msg(exe)
    static = "(NEEDED)" not in run("readelf", "-d", exe)
    machine = machine_of(exe)

    made = cpack(build, os.path.join(tmp, "packages"))
    tgzs = [f for n, f in made.items() if n.endswith(".tar.gz")]
    rpms = [f for n, f in made.items() if n.endswith(".rpm")]
    # The .rpm carries the static program, the one that runs whatever the glibc.
    expect(len(tgzs) == 1 and len(rpms) == static,
           f"cpack made {sorted(made)}, not a .tar.gz" + (" and an .rpm" if static else ""))
    for tgz in tgzs:
        # Named for the machine, as is its one directory, to unpack beside another machine's.
        top = os.path.basename(tgz)[:-len(".tar.gz")]
        expect(top.startswith(f"{name}-") and top.endswith(f"-Linux-{machine}"),
               f"{tgz} is not named for {name} on {machine}")
        with tarfile.open(tgz) as t:
            names = t.getnames()
            if f"{top}/bin/a" in names:
                expect(machine_of(t.extractfile(f"{top}/bin/a")) == machine,
                       f"{tgz}: its bin/a is not the {machine} program")
                made[f"its stripped {machine} bin/a"] = t.getmember(f"{top}/bin/a").size
        expect(f"{top}/bin/a" in names and all(n == top or n.startswith(top + "/") for n in names),
               f"{tgz} holds no {top}/bin/a, or more than {top}/: {names}")
    for package in rpms:
        rpm(package, tmp, name, rpmlint_config, machine, emulator)
    return made


def rpm(package, tmp, name, rpmlint_config, machine, emulator):
    """rpmlint, then an install into a root of its own: rpm -V, the program, rpm -e."""
    arch = run("rpm", "-qp", "--qf", "%{ARCH}", package)
    expect(arch == machine and package.endswith(f".{machine}.rpm"),
           f"{package} is for {arch}, its program for {machine}")
    code, lint = status("rpmlint", "-c", rpmlint_config, package, env=dict(os.environ, TMPDIR=tmp))
    expect(code == 0 and " 0 errors, 0 warnings" in lint, f"rpmlint on {package}:\n{lint}")
    root = os.path.join(tmp, "rpmroot")
    # A shell for its scriptlets, which rpm runs in the root: this machine's, with its libraries.
    given = shell_in(root)
    # Its dependencies are the system's, which this root is not; nor need its
    # machine be this one, whose rpm would refuse another's package.
    run("rpm", "--root", root, "--nodeps", "--ignorearch", "-i", package)
    named = run("rpm", "-qp", "--qf", "%{NAME}", package)
    expect(named == name, f"{package} is the package {named}, not {name}")
    code, verify = status("rpm", "--root", root, "--nodeps", "-V", named)
    expect(code == 0 and not verify, f"rpm -V after the install:\n{verify}")
    files = run("rpm", "--root", root, "-ql", named).split()
    for path in ("/usr/bin/a", "/usr/lib/systemd/system/a.service", "/usr/share/man/man1/a.1.gz"):
        expect(path in files, f"{package} holds no {path}: {files}")
    exe = os.path.join(root, "usr/bin/a")
    if os.access(exe, os.X_OK):
        two_lines(exe, emulator=emulator)
        expect(machine_of(exe) == machine, f"{package}: its /usr/bin/a is not the {machine} program")
        # Stripped, and still a stop in print_msg each pass.
        expect(".symtab" not in run("readelf", "-S", "-W", exe), f"{package}: /usr/bin/a is not stripped")
        breaks_in_print_msg(exe, dynamic=False, emulator=emulator)
        if not emulator:
            probes_in_print_msg(exe)
        with open(os.path.join(root, "usr/lib/systemd/system/a.service")) as f:
            expect("ExecStart=/usr/bin/a\n" in f.read(), f"{package}: its unit does not run /usr/bin/a")
    run("rpm", "--root", root, "--nodeps", "-e", named)
    # Nothing it holds, and no file but rpm's database and the shell given above.
    db = run("rpm", "--eval", "%{_dbpath}").strip().lstrip("/")
    left = [f for f in files if os.path.lexists(os.path.join(root, f.lstrip("/")))]
    for d, _, names in os.walk(root):
        rel = os.path.relpath(d, root)
        if rel != db and not rel.startswith(db + "/"):
            left += [p for p in (os.path.normpath(os.path.join(rel, n)) for n in names)
                     if p not in given]
    expect(not left, f"rpm -e left {left} in the root")


def shell_in(root):
    """Copies /bin/sh and the libraries it loads into root; returns what it put there."""
    shell = os.path.realpath("/bin/sh")
    libraries = re.findall(r"(/\S+) \(0x", run("ldd", shell))
    given = set()
    for path in [shell, *libraries]:
        inside = os.path.join(root, path.lstrip("/"))
        os.makedirs(os.path.dirname(inside), exist_ok=True)
        shutil.copy(path, inside)
        given.add(os.path.relpath(inside, root))
    os.makedirs(os.path.join(root, "bin"), exist_ok=True)
    os.symlink(shell, os.path.join(root, "bin/sh"))
    return given | {"bin/sh"}


def windows(build, tmp, name, pe_shape, objdump, pdbutil, version, summary, gdb, gdbserver,
            *emulator):
    made = cpack(build, os.path.join(tmp, "packages"))
    zips = [f for n, f in made.items() if n.endswith(".zip")]
    # The MSI, made from the same files, is installed and run by tests/dist/installer.py.
    expect(len(zips) == 1 and sum(n.endswith(".msi") for n in made) == 1,
           f"cpack made {sorted(made)}, not one .zip and one .msi")
    for z in zips:
        with zipfile.ZipFile(z) as f:
            names = f.namelist()
            exes = [n for n in names if n.endswith("/bin/a.exe")]
            expect(exes, f"{z} holds no bin/a.exe: {names}")
            # What debuggers read beside it: a.pdb, and the DWARF in a.debug.
            for beside in (n for n in names if n.endswith(("/bin/a.pdb", "/bin/a.debug"))):
                f.extract(beside, os.path.join(tmp, "zip"))
            for doc in ("README.md", "copyright"):
                expect(any(n.endswith(f"/share/doc/{name}/{doc}") for n in names),
                       f"{z} holds no share/doc/{name}/{doc}")
            for n in exes:
                exe = f.extract(n, os.path.join(tmp, "zip"))
                shape = subprocess.run([sys.executable, pe_shape, objdump, pdbutil, exe, version,
                                        summary])
                if expect(shape.returncode == 0, f"{z}: its a.exe is not as it should be"):
                    two_lines(exe, emulator=emulator, eol="\r\n")
                    stops_under_wine(exe, gdb, gdbserver, emulator)
    return made


def main():
    kind, build, name, *rest = arguments(4, MANY, first=("linux", "windows"))
    if kind == "windows" and len(rest) < 8:
        usage("windows takes PE_SHAPE to GDBSERVER and the EMULATOR")
    build = os.path.abspath(build)
    with tempfile.TemporaryDirectory() as tmp:
        made = (linux(build, tmp, name, rest[0], rest[1:]) if kind == "linux"
                else windows(build, tmp, name, *rest))
        sizes = ", ".join(f"{n} {f if isinstance(f, int) else os.path.getsize(f)} bytes"
                          for n, f in sorted(made.items()))
    finish("packages", lambda: sizes)


main()
