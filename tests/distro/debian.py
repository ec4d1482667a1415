#!/usr/bin/env python3
"""The Debian package where a distribution tries it, in minbase Debian roots:
the package's own tests (debian/tests) run by autopkgtest against the
installed .debs; the .debs installed, upgraded and purged by piuparts,
leaving nothing behind; and the packaged unit started by systemd itself, as
PID 1 in a podman container made from a root: locked down as the unit says,
and stopped; and in a minbase root of Debian 13, the program its package
installs traced under that release's C library, every call it makes let
through by the unit's filter as that release's systemd, and this machine's,
expand it, and the unit under its systemd; and a Debian 12 container with
the unit enabled and running, upgraded to Debian 13 as a user upgrades, and
booted again under that systemd, the package moving to Debian 13's build.
And that build, made as Debian 13's build daemons make it, in a root of
their kind, then Debian 13's lintian, autopkgtest and piuparts on it; and
each other architecture's, cross-built as they cross-build it, with its
lintian, and its autopkgtest in that architecture's Debian 13 root.

usage: debian.py roots CACHE [ARCH|SUITE:ARCH...]
       debian.py autopkgtest|piuparts|systemd CACHE UPLOAD_DIR
       debian.py trixie CACHE UPLOAD_DIR UNIT
       debian.py autopkgtest CACHE UPLOAD_DIR ARCH
       debian.py upgrade CACHE UPLOAD_DIR TRIXIE_UPLOAD_DIR
       debian.py trixie_build CACHE SOURCE_DIR TRIXIE_UPLOAD_DIR VERSION [ARCH]
       debian.py trixie_autopkgtest CACHE TRIXIE_UPLOAD_DIR [ARCH]
       debian.py trixie_piuparts CACHE TRIXIE_UPLOAD_DIR UPLOAD_DIR
       debian.py libs CACHE ARCH
       debian.py clean CACHE

roots, libs and clean are cmake/debian_roots.py's, which the release uses
too: the roots made with debootstrap and kept in CACHE for a week, each
ARCH's with its runtimes for a cross build's dpkg-shlibdeps (libs prints
where), and removed. UPLOAD_DIR is where
tests/debian/package.py left the upload (the .changes and the .debs) and the
clone it was built from; with ARCH, autopkgtest runs in that architecture's
root, under qemu-user. trixie makes its root, with systemd, as roots makes
this machine's, and keeps it as long; UNIT is the unit whose filter it
expands (the build's, which debian.package finds in the .deb).
trixie_build builds the source package at SOURCE_DIR, in a fresh clone, in
Debian 13's build root, and leaves its upload in TRIXIE_UPLOAD_DIR; VERSION
is the project's; with ARCH, another architecture, its binary packages
cross-built in Debian 13's cross-build root, and trixie_autopkgtest runs in
ARCH's Debian 13 root (roots trixie:ARCH). The Debian 13 roots (minbase,
with systemd, with lintian, and the build daemons') are made as roots makes
this machine's, and kept as long. trixie_piuparts upgrades from UPLOAD_DIR's
package, this machine's build, to Debian 13's. All of this needs root.
"""
import fcntl
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from check import MANY, arguments, expect, finish, usage
from command import run, status
from architectures import row
from debian_roots import (RELEASES, TRIXIE, apt_source, build, clean, emulated, figures,
                          foreign_home, native, roots, trixie_roots, unserved)
from elf import machine_of
from fresh_clone import fresh_clone
from podman import Podman
from packaged import unit_handled
from program import PASS_TEXT, START_TEXT, first_passes, wait_for
from syscall_filter import groups, outside, version
from tracing import AT_MOST, traced

START, PASS = f"{START_TEXT}\n", f"{PASS_TEXT}\n"
# The namespaces the unit gives the program, none of them PID 1's.
NAMESPACES = ("mnt", "net", "ipc", "uts", "user")
# Its systemd 257 sets the unit's namespaces up where podman's defaults left
# 252 enough: without CAP_SYS_ADMIN it fails the unit with 226/NAMESPACE,
# without CAP_NET_ADMIN it runs it with no network namespace of its own, and
# without CAP_SYS_PTRACE it fails it with 217/USER. They are the service
# manager's, as on a machine; the unit drops every one (confined()).
TRIXIE_MANAGER = ("--cap-add", "SYS_ADMIN,NET_ADMIN,SYS_PTRACE")


def package_name(tree):
    """The binary package that debian/control in the tree makes."""
    with open(os.path.join(tree, "debian", "control")) as f:
        names = re.findall(r"^Package: *(\S+)$", f.read(), re.M)
    if len(names) != 1:
        sys.exit(f"distro: {tree}/debian/control makes {names}, not one binary package")
    return names[0]


def upload(directory):
    changes = glob.glob(os.path.join(directory, "*.changes"))
    debs = glob.glob(os.path.join(directory, f"{package_name(os.path.join(directory, 'a'))}_*.deb"))
    if len(changes) != 1 or len(debs) != 1:
        sys.exit(f"distro: no upload in {directory}: run debian.package/amd64 first (ctest -R debian.package/amd64)")
    return changes[0], debs[0]


def last_lines(text, n=3):
    return " | ".join(text.strip().splitlines()[-n:])


def autopkgtest(cache, directory, suite=None):
    """debian/tests by autopkgtest on the upload, in a minbase root of this
    machine's release, or of Debian 13."""
    tarball = trixie_roots(cache, "minbase")["minbase"] if suite else roots(cache)[0]
    changes, _ = upload(directory)
    with tempfile.TemporaryDirectory() as tmp:
        # A chroot of its own, thrown away after: the chroot runner cannot undo what a test does.
        # (Its unshare runner would want root in /etc/subuid.)
        chroot = os.path.join(tmp, "chroot")
        os.makedirs(chroot)
        run("tar", "-C", chroot, "-xzf", tarball)
        code, out = status("autopkgtest", "--output-dir", os.path.join(tmp, "out"), changes,
                           "--", "chroot", chroot, timeout=600)
    expect(code == 0 and re.search(r"^heartbeat +PASS", out, re.M),
           f"autopkgtest{' on ' + suite if suite else ''} exited {code}:\n{out}")
    figures.append(f"autopkgtest{' on ' + suite if suite else ''}: " + " | ".join(dict.fromkeys(
        re.findall(r"^(heartbeat: .*|heartbeat +PASS.*)$", out, re.M))))


def foreign_autopkgtest(cache, directory, arch, suite=None):
    """debian/tests/heartbeat by autopkgtest on arch's installed package, in a
    copy of arch's root of this machine's release, or of suite, every program
    there run by qemu-user through binfmt_misc (i386's by this kernel)."""
    if suite:
        served(cache, arch)
    home = foreign_home(cache, arch, suite)
    name = package_name(os.path.join(directory, "a"))
    debs = glob.glob(os.path.join(directory, f"{name}_*_{arch}.deb"))
    if len(debs) != 1:
        sys.exit(f"distro: no {arch} .deb in {directory}: run debian.package/{arch} first "
                 f"(ctest -R debian.package/{arch})")
    with tempfile.TemporaryDirectory() as tmp:
        chroot = os.path.join(tmp, "chroot")
        # A copy of its own, as the native run's; taken while no other build tree remakes it.
        with open(os.path.join(cache, "lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_SH)
            run("cp", "-a", os.path.join(home, "root"), chroot)
        # The tests from the source tree the package was built from; the package from its .deb.
        code, out = status("autopkgtest", "--output-dir", os.path.join(tmp, "out"),
                           os.path.join(directory, "a") + "/", debs[0],
                           "--", "chroot", chroot, env=emulated(arch), timeout=900)
    on = f"{arch}" + (f" in {suite}" if suite else "")
    expect(code == 0 and re.search(r"^heartbeat +PASS", out, re.M),
           f"autopkgtest on {on} exited {code}:\n{out}")
    figures.append(f"autopkgtest on {on}: " + " | ".join(dict.fromkeys(
        re.findall(r"^(heartbeat: .*|heartbeat +PASS.*)$", out, re.M))))


def piuparts(cache, directory, older=None):
    """piuparts on the upload in this machine's release, the upgrade from the
    same tree one version lower; with older, the upload of this machine's
    build, in Debian 13, the upgrade from that build to this one."""
    uri, suite, _ = apt_source()
    if older:
        suite, tarball = TRIXIE, trixie_roots(cache, "minbase")["minbase"]
    else:
        tarball, _ = roots(cache)
    _, deb = upload(directory)
    with tempfile.TemporaryDirectory() as tmp:
        repo = os.path.join(tmp, "repo")
        os.makedirs(repo)
        if older:
            shutil.copy(upload(older)[1], repo)
        else:
            # The version before this one, for the upgrade: the same tree, one version lower.
            previous = os.path.join(tmp, "previous", "a")
            shutil.copytree(os.path.join(directory, "a"), previous, symlinks=True)
            changelog = os.path.join(previous, "debian/changelog")
            with open(changelog) as f:
                text = f.read()
            with open(changelog, "w") as f:
                f.write(re.sub(r"^(\S+) \(([^)]+)\)", r"\1 (\2~previous)", text, count=1))
            run("dpkg-buildpackage", "-us", "-uc", "-b", cwd=previous)
            for old in glob.glob(os.path.join(tmp, "previous", f"{package_name(previous)}_*.deb")):
                shutil.copy(old, repo)
        with open(os.path.join(repo, "Packages"), "w") as f:
            f.write(run("dpkg-scanpackages", ".", cwd=repo))
        # Debian 13's apt leaves debconf's directory for the templates it
        # extracts (dpkg-preconfigure's) after installing any .deb, which
        # Debian 13's piuparts (1.6) ignores, and Debian 12's (1.1.7) not yet.
        ignored = ["--ignore", "/var/cache/debconf/tmp.ci/"] if older else []
        code, out = status("piuparts", "--basetgz", tarball, "--mirror", f"{uri} main",
                           "--distribution", suite, "--no-eatmydata", "--tmpdir", tmp,
                           *ignored, "--bindmount", repo,
                           "--extra-repo", f"deb [trusted=yes] file://{repo} ./", deb, timeout=900)
    passed = re.findall(r"^\S+ INFO: (PASS: .*)$", out, re.M)
    want = ["PASS: Installation and purging test.",
            "PASS: Installation, upgrade and purging tests.", "PASS: All tests."]
    expect(code == 0 and passed == want,
           f"piuparts on {suite} exited {code}, with {passed}, not {want}:\n{out[-6000:]}")
    upgraded = re.findall(r"^\S+ DEBUG: Starting command: \[.*'dpkg'.*'--install'.*$|"
                          r"Unpacking \S+ \(\S+\) over \(\S+\)", out, re.M)
    figures.append(f"piuparts on {suite}: {' '.join(passed)} ({last_lines(out, 1)}; "
                   f"{' | '.join(u for u in upgraded if u.startswith('Unpacking'))})")


def systemd(cache, directory):
    _, root = roots(cache)
    _, deb = upload(directory)
    under_systemd(root, deb)


def under_systemd(root, deb, manager=()):
    """The .deb installed in a podman container of the root, systemd its PID 1,
    the unit started twice, locked down, and stopped. manager: podman's
    options for what systemd itself needs there."""
    with tempfile.TemporaryDirectory() as tmp:
        podman = Podman(tmp)
        try:
            # The cached root stays as it is: the container writes into an overlay of it.
            container = podman("run", "--detach", "--systemd=always", "--network=none", *manager,
                               "--stop-signal", "SIGRTMIN+3", "-v", f"{os.path.dirname(deb)}:/mnt:ro",
                               "--rootfs", f"{root}:O", "/sbin/init").strip()
            booted(podman, container)
            in_it = lambda *argv, **kw: podman("exec", container, *argv, **kw)  # noqa: E731
            in_it("dpkg", "-i", f"/mnt/{os.path.basename(deb)}")
            for query, want in (("is-enabled", "disabled"), ("is-active", "inactive")):
                got = in_it("systemctl", query, "a", check=False).strip()
                expect(got == want, f"after dpkg -i, systemctl {query} a says {got}, not {want}")
            for runs, attempt in enumerate(("first", "second"), 1):
                in_it("systemctl", "start", "a")
                journal = journal_of(in_it, runs)
                # Each start's lines whole and in order, two passes at least.
                starts = journal.split(START)
                if not (starts[0] == "" and len(starts) == runs + 1 and
                        all(s == PASS * s.count(PASS) and s.count(PASS) >= 2 for s in starts[1:])):
                    # Nothing after can hold: what systemd says of the unit, and why.
                    sys.exit(f"distro: {attempt} start: journalctl -u a holds {journal!r}; "
                             + in_it("systemctl", "status", "--no-pager", "--full", "a", check=False)
                             + in_it("journalctl", "--no-pager", "-u", "a", check=False))
                confined(attempt, in_it)
                started = time.monotonic()
                in_it("systemctl", "stop", "a")
                took = time.monotonic() - started
                result = in_it("systemctl", "show", "-P", "Result", "a").strip()
                expect(took < 1 and result == "success",
                       f"{attempt} stop: systemctl stop a took {took:.2f} s, Result={result}")
                figures.append(f"{attempt} start: stopped in {took * 1000:.0f} ms, Result={result}")
            figures.append("journal: " + " | ".join(journal_of(in_it, 0).splitlines()))
            started = time.monotonic()
            podman("stop", container)
            figures.append(f"container stopped in {time.monotonic() - started:.1f} s")
        finally:
            podman.remove_all()


def served(cache, arch):
    """Unless the archive serves arch's Debian 13 C library, a skip (77) that says so."""
    missing = unserved(cache, TRIXIE, arch)
    if missing:
        print(f"distro: skipped: no {TRIXIE} root of {arch}, nor a build for it, here: the archive "
              f"serves none of {', '.join(missing)}, which {TRIXIE}'s index lists")
        sys.exit(77)


def copy_of(cache, root, into):
    """A copy of a cached root, to change and throw away; taken while no
    other build tree remakes it."""
    with open(os.path.join(cache, "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_SH)
        run("cp", "-a", root, into)
    return into


def trixie_build(cache, source, directory, version, arch=None):
    """The source package built as Debian 13's build daemons build it, in a
    root of theirs (debian_roots.build): for this machine's architecture, the
    source package too; for another, cross-built, its Depends from that
    root's own libc6:ARCH, no A_HOST_LIBS; the upload left in directory, for
    the Debian 13 rows; then Debian 13's lintian on it, in its own root."""
    if arch:
        served(cache, arch)
    arch = arch or native()
    shutil.rmtree(directory, ignore_errors=True)
    clone = os.path.join(directory, "a")
    fresh_clone(source, clone)
    name = package_name(clone)
    suffix, unitdir = RELEASES[TRIXIE]
    made, out, took, by = build(cache, clone, directory, arch, source=True)
    figures.append(f"built in {took:.1f} s by {by}: {' '.join(made)}")
    # Its libraries' packages as the root's dpkg knows them: a tree named to
    # dh_shlibdeps (-l, debian/rules' A_HOST_LIBS) would stand in for them.
    given = re.findall(r"^\s*dh_shlibdeps .*-l\S*", out, re.M)
    expect(not given, f"dh_shlibdeps in {TRIXIE}'s root was given libraries of no package "
           f"there: {' | '.join(given)}")
    debs = sorted(f for f in made if f.endswith(".deb"))
    want = sorted(f"{n}_{version}{suffix}_{arch}.deb" for n in (name, f"{name}-dbgsym"))
    expect(debs == want, f"dpkg-buildpackage in {TRIXIE}'s build root made {debs}, not {want}")
    deb = os.path.join(directory, f"{name}_{version}{suffix}_{arch}.deb")
    if os.path.exists(deb):
        listing = run("dpkg-deb", "-c", deb)
        units = re.findall(r" \./(\S*/a\.service)$", listing, re.M)
        expect(units == [f"{unitdir}/a.service"],
               f"{deb}: its unit is at {units}, not {unitdir}/a.service, where {TRIXIE} wants it")
        info = run("dpkg-deb", "-f", deb, "Version", "Architecture", "Depends")
        # As a native build writes it: no package of another architecture,
        # nor a cross compiler's; on ARM, libgcc's unwinder too.
        expect(re.fullmatch(rf"Version: {re.escape(version + suffix)}\nArchitecture: {arch}\n"
                            r"Depends: libc6 \(>= [\d.]+\)(, libgcc-s1 \(>= [\d.]+\))?\n", info),
               f"{deb}: {info!r}, not {version}{suffix} for {arch} depending on libc6")
        figures.append(f"{os.path.basename(deb)} ({os.path.getsize(deb)} bytes): "
                       f"{unitdir}/a.service; {' '.join(info.split())}")
        unit_handled(deb)
        cpu = row(arch)["processor"]
        with tempfile.TemporaryDirectory() as tmp:
            run("dpkg-deb", "-x", deb, tmp)
            program = os.path.join(tmp, "usr/bin/a")
            expect(machine_of(program) == cpu, f"{deb}: usr/bin/a is not the {cpu} program")
    changes = glob.glob(os.path.join(directory, "*.changes"))
    with tempfile.TemporaryDirectory() as tmp:
        root = copy_of(cache, trixie_roots(cache, "lintian")["lintian"], os.path.join(tmp, "lintian"))
        os.makedirs(os.path.join(root, "upload"))
        for f in glob.glob(os.path.join(directory, f"{name}*_*")):
            shutil.copy(f, os.path.join(root, "upload"))
        their = run("chroot", root, "dpkg-query", "-W", "-f", "${Version}", "lintian").strip()
        # Its tags on standard output, its notes (-v) on standard error; as nobody, as a user runs it.
        lint = subprocess.run(["chroot", "--userspec=65534:65534", root, "env", "-i",
                               "PATH=/usr/bin:/bin", "HOME=/nonexistent", "TMPDIR=/tmp",
                               "lintian", "--tag-display-limit", "0", "-EvIL", "+pedantic",
                               "/upload/" + os.path.basename(changes[0])],
                              capture_output=True, text=True) if len(changes) == 1 else None
    tags = [line for line in (lint.stdout if lint else "").splitlines()
            if re.match(r"[EWIPXCNO]: ", line)]
    if expect(lint and lint.returncode == 0 and not tags, f"lintian {their} on {changes}:\n"
              + (f"{lint.stdout}{lint.stderr}" if lint else "no one .changes")):
        figures.append(f"lintian {their} -EvIL +pedantic on the upload: no tag")


def trixie(cache, directory, unit_file):
    """The .deb installed in a copy of the Debian 13 root, its program traced
    there, stdout a pipe and /dev/null, and each call it made held against the
    unit's filter as the root's systemd and this machine's expand it."""
    root = trixie_roots(cache, "systemd")["systemd"]
    _, deb = upload(directory)
    with open(unit_file) as f:
        unit = f.read()
    with tempfile.TemporaryDirectory() as tmp:
        # A copy of its own, as the foreign autopkgtests' (the root stays as made).
        copy = copy_of(cache, root, os.path.join(tmp, "root"))
        shutil.copy(deb, os.path.join(copy, "tmp"))
        run("chroot", copy, "dpkg", "-i", f"/tmp/{os.path.basename(deb)}")
        libc = run("chroot", copy, "dpkg-query", "-W", "-f", "${Version}", "libc6").strip()
        theirs = ("chroot", copy, "systemd-analyze")
        their_systemd = version(theirs)
        expansions = {their_systemd: groups(theirs), version(): groups()}
        read_end, write_end = os.pipe()
        for what, stdout, read_from in (("a pipe", write_end, read_end),
                                        ("/dev/null", os.open(os.devnull, os.O_WRONLY), None)):
            names, got, trace = traced(["chroot", copy, "/usr/bin/a"], None, stdout, read_from,
                                       os.path.join(tmp, "trace"))
            os.close(stdout)
            if read_from is not None:
                os.close(read_from)
                expect(got.startswith(first_passes(2).encode()),
                       f"stdout {what}: in {AT_MOST} s the program under {TRIXIE}'s libc6 {libc} "
                       f"wrote {got!r}, not its first line and two passes")
            calls = sorted(set(names), key=names.index)
            unknown = [n for n in calls if isinstance(n, int)]
            expect(calls and not unknown, f"stdout {what}: the trace holds "
                   + (f"calls strace has no name for: {unknown}" if calls else "no call")
                   + f":\n{trace}")
            for systemd, listed in expansions.items():
                denied = outside([n for n in calls if n not in unknown], unit, listed)
                expect(not denied, f"stdout {what}: under {TRIXIE}'s libc6 {libc} the program "
                       f"called {', '.join(denied)}, which the unit {unit_file}'s "
                       f"SystemCallFilter= does not allow as {systemd} expands it:\n{trace}")
            figures.append(f"stdout {what}: {' '.join(map(str, calls))}")
        # The packaged unit as installed there, scored by that release's systemd.
        installed = "/lib/systemd/system/a.service"
        code, security = status(*theirs, "security", "--offline=true", "--no-pager", installed)
        found = re.search(r"Overall exposure level for \S+: (\d+\.\d)", security)
        expect(found and float(found.group(1)) <= 0.2,
               f"{their_systemd}'s systemd-analyze security on {installed}: exposure above "
               f"0.2:\n{security}")
    figures.insert(0, f"libc6 {libc}; every call inside the unit's filter as "
                   + " and ".join(expansions) + " expand it; exposure "
                   + (found.group(1) if found else "none") + f" by {their_systemd}")
    # And the unit as the package installs it, started by that systemd as PID 1.
    figures.append(f"the installed unit under {their_systemd} as PID 1")
    under_systemd(root, deb, TRIXIE_MANAGER)


def upgrade(cache, directory, newer):
    """Debian 12's systemd root in a podman container, systemd its PID 1, the
    package installed and its unit enabled and started; then upgraded to
    Debian 13 as a user upgrades, the apt sources switched and apt-get
    full-upgrade, the package moving to Debian 13's build (newer's upload,
    in a repository beside the archive) and the unit going on through it;
    then the container booted again, under systemd 257, which starts the
    unit, locked down."""
    _, root = roots(cache)
    _, deb = upload(directory)
    _, new_deb = upload(newer)
    _, suite, _ = apt_source()
    name = package_name(os.path.join(directory, "a"))
    new_version = run("dpkg-deb", "-f", new_deb, "Version").strip()
    with tempfile.TemporaryDirectory() as tmp:
        # A copy of its own, which the upgrade changes and the next boot reads.
        copy = copy_of(cache, root, os.path.join(tmp, "root"))
        repo = os.path.join(tmp, "repo")
        os.makedirs(repo)
        shutil.copy(new_deb, repo)
        with open(os.path.join(repo, "Packages"), "w") as f:
            f.write(run("dpkg-scanpackages", ".", cwd=repo))
        podman = Podman(tmp)
        try:
            # The host's network, for apt: the unit's own is private either way.
            container = podman("run", "--detach", "--systemd=always", "--network=host",
                               *TRIXIE_MANAGER, "--stop-signal", "SIGRTMIN+3",
                               "-v", f"{os.path.dirname(deb)}:/mnt:ro", "-v", f"{repo}:/srv/repo:ro",
                               "--rootfs", copy, "/sbin/init").strip()
            booted(podman, container)
            in_it = lambda *argv, **kw: podman("exec", container, *argv, **kw)  # noqa: E731
            in_it("dpkg", "-i", f"/mnt/{os.path.basename(deb)}")
            in_it("systemctl", "enable", "--now", "a")
            journal_of(in_it, 1)
            before = in_it("systemctl", "show", "-P", "MainPID", "a").strip()
            old_version = in_it("dpkg-query", "-W", "-f", "${Version}", name).strip()
            in_it("sed", "-i", rf"s/\b{suite}\b/{TRIXIE}/g", "/etc/apt/sources.list")
            in_it("sh", "-c", "echo 'deb [trusted=yes] file:/srv/repo ./' "
                  f"> /etc/apt/sources.list.d/{name}.list")
            in_it("apt-get", "update", "-q", timeout=600)
            code, out = status("podman", *podman.options, "exec", "--env",
                               "DEBIAN_FRONTEND=noninteractive", container, "apt-get", "-y", "-q",
                               "-o", "Dpkg::Options::=--force-confnew", "full-upgrade",
                               env=podman.env, timeout=900)
            if code != 0:
                sys.exit(f"distro: apt-get full-upgrade to {TRIXIE} exited {code}:\n{out[-6000:]}")
            versions = in_it("dpkg-query", "-W", "-f", "${Package} ${Version}\n",
                             "libc6", "systemd", name).strip().replace("\n", ", ")
            # Debian 13's build in place of Debian 12's, its unit where Debian 13 wants it.
            got = in_it("dpkg-query", "-W", "-f", "${Version}", name).strip()
            files = in_it("dpkg-query", "-L", name).split()
            unit = f"/{RELEASES[TRIXIE][1]}/a.service"
            expect(got == new_version and unit in files,
                   f"the upgrade to {TRIXIE} left {name} {got} (its build for {TRIXIE} is "
                   f"{new_version}), its unit at {[f for f in files if f.endswith('.service')]}")
            figures.append(f"{name} {old_version} upgraded to {got}, its unit at "
                           f"{[f for f in files if f.endswith('.service')]}")
            after = in_it("systemctl", "show", "-P", "MainPID", "a").strip()
            # The package's upgrade restarts an enabled unit; it must not leave it stopped.
            expect(after not in ("", "0"), f"after the upgrade to {TRIXIE}, before a boot, the "
                   f"unit runs no program (MainPID {after!r}; {before} before): "
                   + in_it("systemctl", "status", "--no-pager", "--full", "a", check=False))
            figures.append(f"upgraded to {versions}: {len(re.findall(r'^Unpacking ', out, re.M))} "
                           f"packages unpacked; the program PID {before} before, {after} after")
            podman("restart", container, timeout=300)
            booted(podman, container)
            their_systemd = in_it("systemctl", "--version").splitlines()[0]
            enabled = in_it("systemctl", "is-enabled", "a", check=False).strip()
            journal = journal_of(in_it, 1)
            if not journal.startswith(START) or journal.rsplit(START, 1)[-1].count(PASS) < 2:
                sys.exit(f"distro: booted again under {their_systemd}, the unit ({enabled}) "
                         f"wrote {journal!r}; "
                         + in_it("systemctl", "status", "--no-pager", "--full", "a", check=False)
                         + in_it("journalctl", "--no-pager", "-u", "a", check=False))
            figures.append(f"booted again under {their_systemd}: a {enabled}, started, its lines "
                           "in the journal")
            confined("after the upgrade", in_it)
        finally:
            podman.remove_all()


def booted(podman, container, timeout=60):
    deadline = time.monotonic() + timeout
    while True:
        state = podman("exec", container, "systemctl", "is-system-running", check=False).strip()
        if state in ("running", "degraded") or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    if state != "running":
        # Each failed unit, and how it ended.
        failed = podman("exec", container, "systemctl", "status", "--no-pager", "--full",
                        "--state=failed", check=False)
        sys.exit(f"distro: systemd in the container is {state!r}:\n{failed}"
                 f"{podman('logs', container, check=False)}")


def journal_of(in_it, runs, timeout=wait_for(2)):
    """The program's lines in the journal since the container's last boot,
    once they hold `runs` starts, the last with two passes."""
    deadline = time.monotonic() + timeout
    while True:
        got = in_it("journalctl", "--no-pager", "-b", "-o", "cat", "-u", "a", "_COMM=a", check=False)
        if (got.count(START) >= runs and got.rsplit(START, 1)[-1].count(PASS) >= 2
                or time.monotonic() > deadline):
            return got
        time.sleep(0.2)


def confined(attempt, in_it):
    pid = in_it("systemctl", "show", "-P", "MainPID", "a").strip()
    status = dict(line.split(":", 1) for line in in_it("cat", f"/proc/{pid}/status").splitlines())
    status = {k: " ".join(v.split()) for k, v in status.items()}
    uid = status.get("Uid", "").split()
    # systemd's dynamic users are 61184 to 65519.
    expect(len(set(uid)) == 1 and 61184 <= int(uid[0]) <= 65519,
           f"{attempt} start: the program runs as {status.get('Uid')}, not a dynamic user")
    want = {"CapEff": "0" * 16, "CapPrm": "0" * 16, "NoNewPrivs": "1", "Seccomp": "2"}
    wrong = [f"{k} {status.get(k)} (not {v})" for k, v in want.items() if status.get(k) != v]
    expect(not wrong, f"{attempt} start: the program runs with " + ", ".join(wrong))
    # The namespaces of the unit's TemporaryFileSystem= and PrivateMounts=,
    # PrivateNetwork=, PrivateIPC=, ProtectHostname= and PrivateUsers=, each
    # of which a systemd short of privileges may leave out with only a warning.
    shared = [ns for ns in NAMESPACES if in_it("readlink", f"/proc/{pid}/ns/{ns}") ==
              in_it("readlink", f"/proc/1/ns/{ns}")]
    expect(not shared, f"{attempt} start: the program shares PID 1's {', '.join(shared)} "
           "namespace, which its unit keeps for it alone:\n"
           + in_it("journalctl", "--no-pager", "-u", "a", check=False))
    figures.append(f"{attempt} start: /proc/{pid}/status Uid {uid[0]} " + " ".join(
        f"{k} {status.get(k)}" for k in want) + f", namespaces {' '.join(NAMESPACES)} its own")


# Each step's arguments after CACHE, and what it does with them.
STEPS = {
    "roots": ("ARCH...", lambda cache, *arches: roots(cache, arches)),
    "autopkgtest": ("UPLOAD_DIR [ARCH]", lambda cache, upload_dir, arch=None: (
        foreign_autopkgtest(cache, upload_dir, arch) if arch else autopkgtest(cache, upload_dir))),
    "piuparts": ("UPLOAD_DIR", piuparts),
    "systemd": ("UPLOAD_DIR", systemd),
    "trixie": ("UPLOAD_DIR UNIT", trixie),
    "upgrade": ("UPLOAD_DIR TRIXIE_UPLOAD_DIR", upgrade),
    "trixie_build": ("SOURCE_DIR TRIXIE_UPLOAD_DIR VERSION [ARCH]", trixie_build),
    "trixie_autopkgtest": ("TRIXIE_UPLOAD_DIR [ARCH]", lambda cache, upload_dir, arch=None: (
        foreign_autopkgtest(cache, upload_dir, arch, TRIXIE) if arch
        else autopkgtest(cache, upload_dir, TRIXIE))),
    "trixie_piuparts": ("TRIXIE_UPLOAD_DIR UPLOAD_DIR", piuparts),
}


def main():
    step, cache, *rest = arguments(2, MANY, first=(*STEPS, "libs", "clean"))
    cache = os.path.abspath(cache)
    if step == "libs" and len(rest) == 1:
        print(os.path.join(foreign_home(cache, rest[0]), "libs"))
        return
    if step == "clean" and not rest:
        if os.geteuid() != 0:
            sys.exit("distro: needs root, to remove what debootstrap made")
        clean(cache)
        return
    words = STEPS[step][0].split() if step in STEPS else []
    least = len([w for w in words if not w.startswith("[") and not w.endswith("...")])
    most = MANY if words[-1:] == ["ARCH..."] else len(words)
    if step not in STEPS or not least <= len(rest) <= most:
        usage(f"{step} takes CACHE " + ({"libs": "and ARCH", "clean": "alone"}.get(step)
                                        or " ".join(words)))
    if os.geteuid() != 0:
        sys.exit("distro: needs root, for debootstrap, chroots and systemd in a container "
                 "(tests/run.sh runs as root)")
    # A path made absolute, an architecture or a version as given.
    named = [w.strip("[]") for w in words] + words[-1:] * len(rest)
    STEPS[step][1](cache, *(os.path.abspath(a) if w.endswith(("_DIR", "UNIT")) else a
                            for w, a in zip(named, rest)))
    finish(f"distro {step}", lambda: "; ".join(figures))


if __name__ == "__main__":
    main()
