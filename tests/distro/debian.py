#!/usr/bin/env python3
"""The Debian package where a distribution tries it, in minbase Debian roots:
the package's own tests (debian/tests) run by autopkgtest against the
installed .debs; the .debs installed, upgraded and purged by piuparts,
leaving nothing behind; and the packaged unit started by systemd itself, as
PID 1 in a podman container made from a root: locked down as the unit says,
and stopped.

usage: debian.py roots CACHE [ARCH...]
       debian.py autopkgtest|piuparts|systemd CACHE UPLOAD_DIR
       debian.py autopkgtest CACHE UPLOAD_DIR ARCH
       debian.py libs CACHE ARCH
       debian.py clean CACHE

roots, libs and clean are cmake/debian_roots.py's, which the release uses
too: the roots made with debootstrap and kept in CACHE for a week, each
ARCH's with its runtimes for a cross build's dpkg-shlibdeps (libs prints
where), and removed. UPLOAD_DIR is where
tests/debian/package.py left the upload (the .changes and the .debs) and the
clone it was built from; with ARCH, autopkgtest runs in that architecture's
root, under qemu-user. All of this needs root.
"""
import fcntl
import glob
import os
import re
import shutil
import sys
import tempfile
import time

from check import MANY, arguments, expect, finish, usage
from command import run, status
from debian_roots import apt_source, clean, figures, foreign_home, read, roots
from podman import Podman
from program import PASS_TEXT, START_TEXT, wait_for

# CTest's SKIP_RETURN_CODE for a check the machine's archive leaves nothing to run.
SKIPPED = 77
START, PASS = f"{START_TEXT}\n", f"{PASS_TEXT}\n"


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


def autopkgtest(cache, directory):
    tarball, _ = roots(cache)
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
           f"autopkgtest exited {code}:\n{out}")
    figures.append("autopkgtest: " + " | ".join(dict.fromkeys(
        re.findall(r"^(heartbeat: .*|heartbeat +PASS.*)$", out, re.M))))


def foreign_autopkgtest(cache, directory, arch):
    """debian/tests/heartbeat by autopkgtest on arch's installed package, in a
    copy of arch's root, every program there run by qemu-user through binfmt_misc."""
    home = foreign_home(cache, arch)
    if os.path.exists(os.path.join(home, "no-root")):
        print(f"distro autopkgtest: no {arch} root: {read(os.path.join(home, 'no-root')).strip()}")
        sys.exit(SKIPPED)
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
                           "--", "chroot", chroot, timeout=900)
    expect(code == 0 and re.search(r"^heartbeat +PASS", out, re.M),
           f"autopkgtest on {arch} exited {code}:\n{out}")
    figures.append(f"autopkgtest on {arch}: " + " | ".join(dict.fromkeys(
        re.findall(r"^(heartbeat: .*|heartbeat +PASS.*)$", out, re.M))))


def piuparts(cache, directory):
    tarball, _ = roots(cache)
    _, deb = upload(directory)
    uri, suite, _ = apt_source()
    with tempfile.TemporaryDirectory() as tmp:
        # The version before this one, for the upgrade: the same tree, one version lower.
        previous = os.path.join(tmp, "previous", "a")
        shutil.copytree(os.path.join(directory, "a"), previous, symlinks=True)
        changelog = os.path.join(previous, "debian/changelog")
        with open(changelog) as f:
            text = f.read()
        with open(changelog, "w") as f:
            f.write(re.sub(r"^(\S+) \(([^)]+)\)", r"\1 (\2~previous)", text, count=1))
        run("dpkg-buildpackage", "-us", "-uc", "-b", cwd=previous)
        repo = os.path.join(tmp, "repo")
        os.makedirs(repo)
        for old in glob.glob(os.path.join(tmp, "previous", f"{package_name(previous)}_*.deb")):
            shutil.copy(old, repo)
        with open(os.path.join(repo, "Packages"), "w") as f:
            f.write(run("dpkg-scanpackages", ".", cwd=repo))
        code, out = status("piuparts", "--basetgz", tarball, "--mirror", f"{uri} main",
                           "--distribution", suite, "--no-eatmydata", "--tmpdir", tmp,
                           "--bindmount", repo,
                           "--extra-repo", f"deb [trusted=yes] file://{repo} ./", deb, timeout=900)
    passed = re.findall(r"^\S+ INFO: (PASS: .*)$", out, re.M)
    want = ["PASS: Installation and purging test.",
            "PASS: Installation, upgrade and purging tests.", "PASS: All tests."]
    expect(code == 0 and passed == want,
           f"piuparts exited {code}, with {passed}, not {want}:\n{out[-6000:]}")
    figures.append(f"piuparts: {' '.join(passed)} ({last_lines(out, 1)})")


def systemd(cache, directory):
    _, root = roots(cache)
    _, deb = upload(directory)
    with tempfile.TemporaryDirectory() as tmp:
        podman = Podman(tmp)
        try:
            # The cached root stays as it is: the container writes into an overlay of it.
            container = podman("run", "--detach", "--systemd=always", "--network=none",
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
                expect(starts[0] == "" and len(starts) == runs + 1 and
                       all(s == PASS * s.count(PASS) and s.count(PASS) >= 2 for s in starts[1:]),
                       f"{attempt} start: journalctl -u a holds {journal!r}")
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
            podman("rm", "--all", "--force", "--time", "0", check=False)


def booted(podman, container, timeout=60):
    deadline = time.monotonic() + timeout
    while True:
        state = podman("exec", container, "systemctl", "is-system-running", check=False).strip()
        if state in ("running", "degraded") or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    failed = podman("exec", container, "systemctl", "--failed", "--no-legend", check=False)
    if state != "running":
        sys.exit(f"distro: systemd in the container is {state!r}:\n{failed}"
                 f"{podman('logs', container, check=False)}")


def journal_of(in_it, runs, timeout=wait_for(2)):
    """The program's lines in the journal, once they hold `runs` starts, the
    last with two passes."""
    deadline = time.monotonic() + timeout
    while True:
        got = in_it("journalctl", "--no-pager", "-o", "cat", "-u", "a", "_COMM=a", check=False)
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
    figures.append(f"{attempt} start: /proc/{pid}/status Uid {uid[0]} " + " ".join(
        f"{k} {status.get(k)}" for k in want))


def main():
    step, cache, *rest = arguments(2, MANY, first=("roots", "autopkgtest", "piuparts", "systemd",
                                                   "libs", "clean"))
    wanted = {"roots": (0, MANY), "clean": (0, 0), "libs": (1, 1), "autopkgtest": (1, 2),
              "piuparts": (1, 1), "systemd": (1, 1)}[step]
    if not wanted[0] <= len(rest) <= wanted[1]:
        usage(f"{step} takes " + {"roots": "CACHE and ARCH...", "clean": "CACHE alone",
                                  "libs": "CACHE and ARCH", "autopkgtest": "CACHE, UPLOAD_DIR and ARCH"
                                  }.get(step, "CACHE and UPLOAD_DIR"))
    cache = os.path.abspath(cache)
    if step == "libs":
        print(os.path.join(foreign_home(cache, rest[0]), "libs"))
        return
    if os.geteuid() != 0:
        sys.exit("distro: needs root, for debootstrap, chroots and systemd in a container "
                 "(tests/run.sh runs as root)")
    if step == "clean":
        clean(cache)
        return
    if step == "roots":
        roots(cache, rest)
    elif step == "autopkgtest" and len(rest) == 2:
        foreign_autopkgtest(cache, os.path.abspath(rest[0]), rest[1])
    else:
        {"autopkgtest": autopkgtest, "piuparts": piuparts, "systemd": systemd}[step](
            cache, os.path.abspath(rest[0]))
    finish(f"distro {step}", lambda: "; ".join(figures))


if __name__ == "__main__":
    main()
