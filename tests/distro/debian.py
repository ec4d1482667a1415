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

roots makes the two roots with debootstrap, from the apt source this machine
is configured with, and for each ARCH, another Debian architecture, a minbase
root of its own (debootstrap's second stage run under qemu-user, through
binfmt_misc), and keeps them in CACHE for a week, for the next runs; clean
removes them. From each ARCH's root, the libraries of its C and C++ runtimes
with their symbols and shlibs, as a package's tree has them, for
dpkg-shlibdeps to read in a cross build (libs prints where); where the
archive carries no ARCH, from the cross compiler's. UPLOAD_DIR is where
tests/debian/package.py left the upload (the .changes and the .debs) and the
clone it was built from; with ARCH, autopkgtest runs in that architecture's
root, under qemu-user. All of this needs root.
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
import urllib.request
from concurrent.futures import ThreadPoolExecutor

from architectures import architectures
from check import MANY, arguments, expect, finish, usage
from command import run, status
from podman import Podman
from program import PASS_TEXT, START_TEXT, wait_for

WEEK = 7 * 24 * 3600
# CTest's SKIP_RETURN_CODE for a check the machine's archive leaves nothing to run.
SKIPPED = 77
# The C and C++ runtimes, whose libraries a cross build's program may need.
RUNTIMES = ("libc6", "libgcc-s1", "libstdc++6")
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


def cached():
    """Where this machine's apt source's roots are kept, keyed by the source,
    which this machine's configuration names and the tree never does."""
    uri, suite, _ = apt_source()
    return f"{suite}-{hashlib.sha256(uri.encode()).hexdigest()[:12]}"


def fresh(stamp):
    return os.path.exists(stamp) and time.time() - os.path.getmtime(stamp) < WEEK


def locked(cache, name="lock"):
    """The cache's lock, held until the file returned is closed: one maker at a
    time, since other build trees, on this machine, share the cache."""
    os.makedirs(cache, exist_ok=True)
    lock = open(os.path.join(cache, name), "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    return lock


def roots(cache, foreign=()):
    """(the minbase tarball, the systemd root), made now unless a recent run
    made them; and each foreign architecture's root, all at once: they
    mostly wait on the network, and each second stage on a CPU of its own."""
    uri, suite, keyring = apt_source()
    where = os.path.join(cache, cached())
    tarball, systemd = os.path.join(where, "minbase.tar.gz"), os.path.join(where, "systemd")
    lock = locked(cache)
    started = time.monotonic()
    jobs = [arch for arch in foreign if not fresh(os.path.join(where, arch, "made"))]
    if not fresh(os.path.join(where, "made")):
        jobs.insert(0, None)
    with ThreadPoolExecutor(max(len(jobs), 1)) as pool:
        made = list(pool.map(lambda arch: foreign_root(where, arch, uri, suite, keyring) if arch
                             else native_roots(where, uri, suite, keyring), jobs))
    lock.close()
    figures.append(f"{', '.join(made)} made in {time.monotonic() - started:.0f} s from {uri} "
                   f"{suite}, kept in {where}" if jobs else f"roots from {where}, cached")
    return tarball, systemd


def native_roots(where, uri, suite, keyring):
    """The minbase tarball and the systemd root, this machine's architecture's."""
    for name in ("minbase", "systemd"):
        shutil.rmtree(os.path.join(where, name), ignore_errors=True)
    os.makedirs(where, exist_ok=True)
    for name in ("minbase.tar.gz", "made"):
        if os.path.exists(os.path.join(where, name)):
            os.remove(os.path.join(where, name))
    keys = [f"--keyring={keyring}"] if keyring else []
    # Both at once: they download much the same packages, and mostly wait on the network.
    jobs = [subprocess.Popen(["debootstrap", "--variant=minbase", *include, *keys, suite,
                              os.path.join(where, name), uri], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True)
            for name, include in (("minbase", []), ("systemd", ["--include=systemd-sysv"]))]
    for job in jobs:
        out = job.communicate()[0]
        if job.returncode != 0:
            for name in ("minbase", "systemd"):
                shutil.rmtree(os.path.join(where, name), ignore_errors=True)
            sys.exit(f"distro: {' '.join(job.args)} exited {job.returncode}:\n{out}")
    # Without the packages debootstrap downloaded, which apt would only fetch again.
    for name in ("minbase", "systemd"):
        for deb in glob.glob(os.path.join(where, name, "var/cache/apt/archives/*.deb")):
            os.remove(deb)
    run("tar", "-C", os.path.join(where, "minbase"), "-czf", os.path.join(where, "minbase.tar.gz"), ".")
    shutil.rmtree(os.path.join(where, "minbase"))
    open(os.path.join(where, "made"), "w").close()
    return "the minbase and systemd roots"


def archive_architectures(uri, suite):
    """The architectures the archive carries for the suite, as its Release file lists them."""
    with urllib.request.urlopen(f"{uri.rstrip('/')}/dists/{suite}/Release", timeout=60) as r:
        release = r.read().decode()
    return re.search(r"^Architectures: (.*)$", release, re.M).group(1).split()


def foreign_root(where, arch, uri, suite, keyring):
    """arch's minbase root, where/ARCH/root, and its runtimes' tree, where/ARCH/libs;
    where the archive carries no arch, the tree alone, from the cross compiler's."""
    home = os.path.join(where, arch)
    shutil.rmtree(home, ignore_errors=True)
    os.makedirs(home)
    root, tree = os.path.join(home, "root"), os.path.join(home, "libs")
    multiarch = run("dpkg-architecture", "-a", arch, "-q", "DEB_HOST_MULTIARCH").strip()
    carried = archive_architectures(uri, suite)
    if arch in carried:
        keys = [f"--keyring={keyring}"] if keyring else []
        # An architecture with no qemu ("-") this kernel runs itself; the others, qemu-user.
        qemu = [a["qemu"] for a in architectures() if a["debian"] == arch][0]
        entry = f"/proc/sys/fs/binfmt_misc/qemu-{qemu}"
        if qemu != "-" and not (os.path.exists(entry) and read(entry).startswith("enabled")):
            sys.exit(f"distro: {arch}'s root runs its programs under qemu-{qemu}, which binfmt_misc "
                     f"lacks: python3 tests/fixture/binfmt.py on {qemu}, as root")
        first = ["debootstrap", "--foreign", f"--arch={arch}", "--variant=minbase", *keys,
                 suite, root, uri]
        # Twice at most: the mirror now and then cuts a download short.
        for _ in range(2):
            shutil.rmtree(root, ignore_errors=True)
            code, out = status(*first, timeout=1200)
            if code == 0:
                code, out = status("chroot", root, "/debootstrap/debootstrap", "--second-stage",
                                   timeout=1200)
                break
        if code != 0:
            shutil.rmtree(home, ignore_errors=True)
            sys.exit(f"distro: debootstrap for {arch} in {root} exited {code}:\n{out[-6000:]}")
        for deb in glob.glob(os.path.join(root, "var/cache/apt/archives/*.deb")):
            os.remove(deb)
        infos = [os.path.join(root, "var/lib/dpkg/info", f"{p}:{arch}") for p in RUNTIMES]
        prefix = root
    else:
        # Debian's cross libraries: they name themselves libc6-ARCH-cross and
        # libc6:ARCH, which a native build's Depends never would.
        infos = [f"/var/lib/dpkg/info/{p}-{arch}-cross" for p in RUNTIMES]
        prefix = ""
        missing = [os.path.basename(i) for i in infos if not os.path.exists(i + ".list")]
        if missing:
            sys.exit(f"distro: {suite} at {uri} carries no {arch} (only {' '.join(carried)}), "
                     f"and {', '.join(missing)} are not installed: apt-get install {' '.join(missing)}")
        with open(os.path.join(home, "no-root"), "w") as f:
            f.write(f"{suite} at {uri} carries no {arch}, only {' '.join(carried)}\n")
    libs = os.path.join(tree, "lib", multiarch)
    os.makedirs(libs)
    os.makedirs(os.path.join(tree, "DEBIAN"))
    for kind in ("shlibs", "symbols"):
        text = "".join(read(f"{i}.{kind}") for i in infos if os.path.exists(f"{i}.{kind}"))
        text = re.sub(rf"\b([a-z0-9+.-]+?)(?:-{arch}-cross|:{arch})\b", r"\1", text)
        with open(os.path.join(tree, "DEBIAN", kind), "w") as f:
            f.write(text)
    for path in (prefix + line for i in infos for line in listed(i + ".list")):
        if re.search(r"/lib/(?:[^/]+/)?[^/]+\.so(\.\d+)*$", path) and os.path.isfile(path):
            shutil.copy(path, libs)
    open(os.path.join(home, "made"), "w").close()
    return f"{arch}'s root" if arch in carried else f"{arch}'s libraries from the cross ones"


def listed(path):
    return [line.rstrip("\n") for line in open(path) if line.strip()]


def read(path):
    with open(path) as f:
        return f.read()


def foreign_home(cache, arch):
    """arch's directory in the cache, which roots made within the week."""
    home = os.path.join(cache, cached(), arch)
    if not fresh(os.path.join(home, "made")):
        sys.exit(f"distro: no {arch} root made this week in {cache}: run distro.debian/roots "
                 f"first (ctest -R distro.debian/roots)")
    return home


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
        shutil.rmtree(cache, ignore_errors=True)
        print(f"distro: removed {cache}")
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
