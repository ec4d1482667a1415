#!/usr/bin/env python3
"""The Debian package where a distribution tries it, in minbase Debian roots:
the package's own tests (debian/tests) run by autopkgtest against the
installed .debs; the .debs installed, upgraded and purged by piuparts,
leaving nothing behind; and the packaged unit started by systemd itself, as
PID 1 in a podman container made from a root: locked down as the unit says,
and stopped.

usage: debian.py roots CACHE
       debian.py autopkgtest|piuparts|systemd CACHE UPLOAD_DIR
       debian.py clean CACHE

roots makes the two roots with debootstrap, from the apt source this machine
is configured with, and keeps them in CACHE for a week, for the next runs;
clean removes them. UPLOAD_DIR is where tests/debian/package.py left the upload
(the .changes and the .debs) and the clone it was built from. All of this
needs root.
"""
import fcntl
import glob
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from check import arguments, expect, finish, usage
from command import run, status
from podman import Podman
from program import PASS_TEXT, START_TEXT, wait_for

WEEK = 7 * 24 * 3600
START, PASS = f"{START_TEXT}\n", f"{PASS_TEXT}\n"
figures = []


def apt_source():
    """The URI, suite and keyring of this machine's own release, from its apt configuration."""
    with open("/etc/os-release") as f:
        suite = re.search(r"^VERSION_CODENAME=(\S+)$", f.read(), re.M).group(1)
    stanzas = []
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        with open(path) as f:
            for text in re.split(r"\n\s*\n", f.read()):
                fields = dict(re.findall(r"^([\w-]+):\s*(.*)$", text, re.M))
                stanzas.append((fields.get("Types", ""), fields.get("URIs", ""),
                                fields.get("Suites", ""), fields.get("Components", ""),
                                fields.get("Signed-By", "")))
    for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
        if os.path.exists(path):
            with open(path) as f:
                for line in f:
                    m = re.match(r"^\s*deb\s+(?:\[(.*?)\]\s+)?(\S+)\s+(\S+)\s+(.*)$", line)
                    if m:
                        signed = re.search(r"signed-by=(\S+)", m.group(1) or "")
                        stanzas.append(("deb", m.group(2), m.group(3), m.group(4),
                                        signed.group(1) if signed else ""))
    for types, uris, suites, components, keyring in stanzas:
        if "deb" in types.split() and suite in suites.split() and "main" in components.split():
            return uris.split()[0], suite, keyring
    sys.exit(f"distro: no apt source for {suite} main in /etc/apt: debootstrap needs one")


def roots(cache):
    """(the minbase tarball, the systemd root), made now unless a recent run made them."""
    uri, suite, keyring = apt_source()
    # Keyed by the source, which this machine's configuration names and the tree never does.
    where = os.path.join(cache, f"{suite}-{hashlib.sha256(uri.encode()).hexdigest()[:12]}")
    tarball, systemd = os.path.join(where, "minbase.tar.gz"), os.path.join(where, "systemd")
    stamp = os.path.join(where, "made")
    os.makedirs(cache, exist_ok=True)
    # One maker at a time: other build trees, on this machine, share the cache.
    lock = open(os.path.join(cache, "lock"), "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    if os.path.exists(stamp) and time.time() - os.path.getmtime(stamp) < WEEK:
        figures.append(f"roots from {where}, cached")
        return tarball, systemd
    shutil.rmtree(where, ignore_errors=True)
    os.makedirs(where)
    keys = [f"--keyring={keyring}"] if keyring else []
    started = time.monotonic()
    # Both at once: they download much the same packages, and mostly wait on the network.
    jobs = [subprocess.Popen(["debootstrap", "--variant=minbase", *include, *keys, suite,
                              os.path.join(where, name), uri], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True)
            for name, include in (("minbase", []), ("systemd", ["--include=systemd-sysv"]))]
    for job in jobs:
        out = job.communicate()[0]
        if job.returncode != 0:
            shutil.rmtree(where, ignore_errors=True)
            sys.exit(f"distro: {' '.join(job.args)} exited {job.returncode}:\n{out}")
    # Without the packages debootstrap downloaded, which apt would only fetch again.
    for name in ("minbase", "systemd"):
        for deb in glob.glob(os.path.join(where, name, "var/cache/apt/archives/*.deb")):
            os.remove(deb)
    run("tar", "-C", os.path.join(where, "minbase"), "-czf", tarball, ".")
    shutil.rmtree(os.path.join(where, "minbase"))
    open(stamp, "w").close()
    figures.append(f"roots made in {time.monotonic() - started:.0f} s from {uri} {suite}, "
                   f"kept in {where}")
    return tarball, systemd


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
    step, cache, *upload = arguments(2, 3, first=("roots", "autopkgtest", "piuparts", "systemd",
                                                 "clean"))
    if (step in ("roots", "clean")) == bool(upload):
        usage(f"{step} takes " + ("CACHE alone" if upload else "CACHE and UPLOAD_DIR"))
    cache = os.path.abspath(cache)
    if os.geteuid() != 0:
        sys.exit("distro: needs root, for debootstrap, chroots and systemd in a container "
                 "(tests/run.sh runs as root)")
    if step == "clean":
        shutil.rmtree(cache, ignore_errors=True)
        print(f"distro: removed {cache}")
        return
    if step == "roots":
        roots(cache)
    else:
        {"autopkgtest": autopkgtest, "piuparts": piuparts, "systemd": systemd}[step](
            cache, os.path.abspath(upload[0]))
    finish(f"distro {step}", lambda: "; ".join(figures))


if __name__ == "__main__":
    main()
