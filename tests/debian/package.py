#!/usr/bin/env python3
"""Builds the Debian source package with dpkg-buildpackage in a fresh clone,
then checks what it made: the version, lintian on the whole upload, the
.deb's files and dependencies, its unit's system-call filter, its stripped
program and the dbgsym.

usage: debian-package SOURCE_DIR OUT_DIR NAME VERSION [ARCH CACHE EMULATOR...]

OUT_DIR gets the clone and, beside it, the upload (.changes, .dsc, .debs),
for the tests that install it. NAME and VERSION are the project's
(CMakeLists.txt), which the binary packages and debian/changelog must
carry. ARCH, a Debian architecture other than this machine's, cross-builds
the binary packages alone for it (dpkg-buildpackage -a), against the C and
C++ runtimes of its Debian root that tests/distro/debian.py roots made in
CACHE, whose program EMULATOR runs here; with none, this machine's kernel.
"""
import glob
import os
import re
import shutil
import subprocess
import sys

from architectures import architectures, row
from check import MANY, arguments, expect, finish
from command import run
from debian_roots import RELEASES, own_suite
from elf import machine_of
from fresh_clone import fresh_clone
from packaged import (breaks_in_print_msg, gdb_output, lldb_output, probes_in_print_msg, two_lines,
                      unit_handled)
from syscall_filter import filters_of, groups, outside, version as systemd_version


# What lldb 19 does through qemu's gdb stub, the table's lldb column: where
# it is blind it reads no register, each stop at 0xffffffffffffffff; where
# it is no-unwind it stops at print_msg's line, but unwinds no further.
LLDB = {a["debian"]: a["lldb"] for a in architectures()}
DISTRO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "distro", "debian.py")


def syscalls_of(tree, arch):
    """The system calls dist/syscalls gives the architecture, as CMakeLists.txt reads it."""
    calls = []
    with open(os.path.join(tree, "dist", "syscalls")) as f:
        for line in f:
            words = line.split("#", 1)[0].split()
            if words and re.match(r"[a-z]", line) and (len(words) == 1 or arch in words[1:]):
                calls.append(words[0])
    return calls


def main():
    source, out, name, version, *cross_to = arguments(4, MANY)
    source, out = os.path.abspath(source), os.path.abspath(out)
    native = run("dpkg", "--print-architecture").strip()
    arch, emulator = (cross_to[0], cross_to[2:]) if cross_to else (native, [])
    cross = ["-a", arch, "-b"] if arch != native else []
    if cross and len(cross_to) < 2:
        sys.exit(f"debian-package: {arch}'s build needs the CACHE of its root")
    env = dict(os.environ)
    if cross:
        # Its C library's files and symbols, as that architecture's own root has them.
        env["A_HOST_LIBS"] = run(sys.executable, DISTRO, "libs", cross_to[1], arch).strip()
    # The machine its program is for, as ELF and the kernel name it.
    cpu = row(arch)["processor"]
    shutil.rmtree(out, ignore_errors=True)
    clone = os.path.join(out, "a")
    fresh_clone(source, clone)
    changelog = run("dpkg-parsechangelog", "-l", os.path.join(clone, "debian/changelog"),
                    "-S", "Version").strip()
    expect(changelog == version,
           f"debian/changelog is at {changelog}, the project (CMakeLists.txt) at {version}: "
           "give both the same version")
    run("dpkg-buildpackage", "-us", "-uc", *cross, cwd=clone, env=env)
    debs = {os.path.basename(f) for f in glob.glob(os.path.join(out, "*.deb"))}
    # This release's build of the one source: its binary packages' version,
    # and where its unit lands.
    release = own_suite()
    suffix, unitdir = RELEASES[release]
    binary = changelog + suffix
    # Named from debian/control, as tests/tree/facts.py checks it: the project's name.
    want = {f"{name}_{binary}_{arch}.deb", f"{name}-dbgsym_{binary}_{arch}.deb"}
    expect(debs == want, f"dpkg-buildpackage on {release} made {sorted(debs)}, not {sorted(want)}")

    # Its scratch files in a directory of this test's own: lintian leaves one behind.
    scratch = os.path.join(out, "tmp")
    os.makedirs(scratch)
    # The binary packages, this release's build. The source is the same for
    # every release, and Debian 13's lintian judges it (distro.debian/trixie_build):
    # Debian 12's knows no Standards-Version after 4.6.2.
    built = sorted(os.path.join(out, d) for d in debs)
    # Its tags on standard output, its notes on what it does (-v) on standard error.
    lint = subprocess.run(["lintian", "--tag-display-limit", "0", "-EvIL", "+pedantic", *built],
                          capture_output=True, text=True, env=dict(os.environ, TMPDIR=scratch))
    tags = [line for line in lint.stdout.splitlines() if re.match(r"[EWIPXCNO]: ", line)]
    expect(lint.returncode == 0 and not tags,
           f"lintian on {' '.join(built)}:\n{lint.stdout}{lint.stderr}")

    deb = os.path.join(out, f"{name}_{binary}_{arch}.deb")
    if os.path.exists(deb):
        listing = run("dpkg-deb", "-c", deb)
        for mode, path in (("-rwxr-xr-x", "usr/bin/a"), ("-rw-r--r--", f"{unitdir}/a.service"),
                           ("-rw-r--r--", "usr/share/man/man1/a.1.gz"),
                           ("-rw-r--r--", f"usr/share/doc/{name}/copyright"),
                           ("-rw-r--r--", f"usr/share/doc/{name}/changelog.gz")):
            expect(re.search(rf"^{mode} \S+ +\d+ .* \./{re.escape(path)}$", listing, re.M),
                   f"{deb} holds no ./{path} with mode {mode}:\n{listing}")
        info = run("dpkg-deb", "-f", deb, "Version", "Architecture", "Depends")
        # As a native build writes it: no package of another architecture; on
        # ARM, libgcc's unwinder too.
        expect(re.fullmatch(rf"Version: {re.escape(binary)}\nArchitecture: {arch}\n"
                            r"Depends: libc6 \(>= [\d.]+\)(, libgcc-s1 \(>= [\d.]+\))?\n", info),
               f"{deb}: {info!r}, not {binary} for {arch} depending on libc6")
        # Its unit's maintainer scripts, which this release's debhelper
        # writes only for a unit where it looks.
        unit_handled(deb)
        unpacked = os.path.join(out, "unpacked")
        run("dpkg-deb", "-x", deb, unpacked)
        # Where this release's debhelper looks; elsewhere the listing above said so.
        unit_file = os.path.join(unpacked, unitdir, "a.service")
        unit = ""
        if os.path.exists(unit_file):
            with open(unit_file) as f:
                unit = f.read()
        expect("ExecStart=/usr/bin/a\n" in unit, "the packaged unit does not run /usr/bin/a")
        # One unit for every architecture: systemd's groups, which each
        # systemd expands for its own machine and C library; a name of a call
        # would tie it to one build of one C library.
        words = [w for setting in filters_of(unit) for w in setting]
        names = [w for w in words if not w.lstrip("~").startswith("@")]
        expect(words and not names, f"{deb}: its unit's SystemCallFilter= names "
               + (f"calls, not only systemd's groups: {' '.join(names)}" if words else "nothing"))
        denied = outside(syscalls_of(clone, arch), unit, groups())
        expect(not denied, f"{deb}: dist/syscalls gives {arch} {', '.join(denied)}, which its "
               f"unit's SystemCallFilter= does not allow as {systemd_version()} expands it")
        packaged = os.path.join(unpacked, "usr/bin/a")
        expect(machine_of(packaged) == cpu, f"{deb}: usr/bin/a is not the {cpu} program")
        two_lines(packaged, emulator=emulator)
        expect(".symtab" not in run("readelf", "-S", "-W", packaged),
               f"{deb}: usr/bin/a is not stripped")
        breaks_in_print_msg(packaged, dynamic=True, emulator=emulator)
        if not emulator:  # under qemu no uprobe fires: its code is qemu's
            probes_in_print_msg(packaged)
    dbgsym = os.path.join(out, f"{name}-dbgsym_{binary}_{arch}.deb")
    if os.path.exists(dbgsym) and os.path.exists(deb):
        # gdb finds the dbgsym's file by the program's build ID, and with it the source lines.
        run("dpkg-deb", "-x", dbgsym, unpacked)
        gdb = gdb_output(packaged, ["break print_msg", "run", "backtrace"], emulator=emulator,
                         early=[f"set debug-file-directory {unpacked}/usr/lib/debug"])
        expect(re.search(r"^#1 .*\bmain \(\) at \S*\ba\.cpp:\d+$", gdb, re.M),
               f"{dbgsym}: gdb shows no line of a.cpp:\n{gdb}")
        # And lldb, by the same ID under the directory it is told to search.
        if LLDB[arch] != "blind":
            lldb = lldb_output(packaged, ["b print_msg", "run", "bt"], emulator=emulator, early=[
                f"settings set target.debug-file-search-paths {unpacked}/usr/lib/debug"])
            frame = (r"#0: 0x[0-9a-f]+ a`::print_msg\(\)" if LLDB[arch] == "no-unwind"
                     else r"#1: 0x[0-9a-f]+ a`main")
            expect(re.search(rf"^ +\*? *frame {frame} at \S*\ba\.cpp:\d+", lldb, re.M),
                   f"{dbgsym}: lldb shows no line of a.cpp:\n{lldb}")
    finish("debian-package", lambda: f"{', '.join(sorted(debs))} from "
           f"{' '.join(['dpkg-buildpackage', *cross])}; lintian on the .debs: no tag; "
           + ", ".join(f"{n} {os.path.getsize(os.path.join(out, n))} bytes" for n in sorted(debs)))


main()
