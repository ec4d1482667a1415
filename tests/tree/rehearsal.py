#!/usr/bin/env python3
"""Rehearses the two changes that each fact's one home is for, each in a
fresh clone of its own, and expects the checks that depend on it to pass:

pause:   the pause one second longer in a.cpp (its sleep) and in
         tests/lib/program.h (A_PAUSE_S), and nothing else; the linux
         preset, without the tree's checks, and every check of the
         program's timing: the labels behaviour, seccomp, mutation and dist,
         but soak; then debian/tests/heartbeat on the built program.
version: the version's last number one more in CMakeLists.txt's project(),
         with a new debian/changelog entry, and in dist/a-pod.yaml, whose
         format has no way to take it from the build (tests/tree/facts.py
         names it when it is left behind); the linux-static and windows-x64
         presets and their package and shape checks, the labels shape and
         dist (but shape.debian_flags, a build of the program that knows no
         version), tree.facts and debian.package/amd64 from linux-static,
         and from windows-x64 dist.installer and dist.signing among them.

usage: rehearsal SOURCE_DIR [pause] [version]   (both, without one)

Each prints the files it changed (git diff --stat in its clone) and how long
it took.
"""
import datetime
import email.utils
import os
import re
import shutil
import sys
import tempfile
import time

from check import MANY, arguments, usage
from command import run, status
from fresh_clone import fresh_clone
from program import PAUSE_S

# The CPUs its CTest row reserves, and so the tests it runs at once.
JOBS = "4"
# Each step's own limit; the row's is CTest's.
STEP = 1500
results = []


def say(text):
    print(f"rehearsal: {text}", flush=True)


def edit(tree, path, pattern, replacement, count=1):
    """Replaces what the pattern matches in tree/path, which must match it `count` times."""
    full = os.path.join(tree, path)
    with open(full) as f:
        text = f.read()
    changed, n = re.subn(pattern, replacement, text, flags=re.M)
    if n != count:
        sys.exit(f"rehearsal: {path} matches {pattern!r} {n} times, not {count}: "
                 "tests/tree/rehearsal.py no longer knows where that fact lives")
    with open(full, "w") as f:
        f.write(changed)


def step(tree, *argv, env=None):
    """A step in the clone: its output shown only when it fails, which fails the rehearsal."""
    code, out = status(*argv, cwd=tree, env=env, timeout=STEP)
    if code != 0:
        sys.exit(f"{out[-20000:]}\nrehearsal: {' '.join(argv)} exited {code} in {tree}")
    return out


def tests(tree, *argv):
    """A ctest run: its summary shown, or all of it when it fails."""
    out = step(tree, "ctest", *argv)
    summary = re.search(r"^\d+% tests passed, .*$", out, re.M)
    if not summary or re.search(r"out of 0$", summary.group(0)):
        sys.exit(f"{out}\nrehearsal: ctest {' '.join(argv)} ran no test")
    say(f"ctest {' '.join(argv)}: {summary.group(0)}")


def changed(tree, want):
    stat = run("git", "-C", tree, "diff", "--stat")
    files = sorted(run("git", "-C", tree, "diff", "--name-only").split())
    if files != sorted(want):
        sys.exit(f"rehearsal: the clone has {files} changed, not {sorted(want)}")
    say(f"changed, in {tree}:\n{stat.rstrip()}")


def clone(source, tree):
    """A fresh clone, the work tree's changes committed in it, so that its
    diff is the rehearsal's alone."""
    fresh_clone(source, tree)
    if run("git", "-C", tree, "status", "--porcelain"):
        run("git", "-C", tree, "add", "--all")
        run("git", "-C", tree, "-c", "user.name=rehearsal", "-c", "user.email=rehearsal@invalid",
            "commit", "--quiet", "--message", "The work tree the rehearsal was given")


def pause(source, tmp):
    tree = os.path.join(tmp, "pause", "a")
    clone(source, tree)
    longer = PAUSE_S + 1
    edit(tree, "a.cpp", rf"\bsleep\({PAUSE_S}\);", f"sleep({longer});")
    edit(tree, "tests/lib/program.h", rf"^(#define A_PAUSE_S) {PAUSE_S}$", rf"\1 {longer}")
    changed(tree, ["a.cpp", "tests/lib/program.h"])
    step(tree, "cmake", "--preset", "linux", "-DA_TREE_TESTS=OFF")
    step(tree, "cmake", "--build", "--preset", "linux")
    # Labels whole: "dist" would match "distro" too.
    tests(tree, "--preset", "linux", "-L", "^(behaviour|seccomp|mutation|dist)$", "-LE", "^soak$",
          "-j", JOBS)
    # As autopkgtest runs it, in the source tree, the program found on PATH.
    with tempfile.TemporaryDirectory() as scratch:
        env = dict(os.environ, AUTOPKGTEST_TMP=scratch,
                   PATH=os.path.join(tree, "build", "linux") + os.pathsep + os.environ["PATH"])
        out = step(tree, "sh", "debian/tests/heartbeat", env=env)
    say(f"debian/tests/heartbeat with {os.path.join(tree, 'build', 'linux', 'a')}: "
        f"{out.strip().splitlines()[-1]}")
    return f"the pause {PAUSE_S} s -> {longer} s"


def version(source, tmp):
    tree = os.path.join(tmp, "version", "a")
    clone(source, tree)
    with open(os.path.join(tree, "CMakeLists.txt")) as f:
        old = re.search(r"^project\(a VERSION ([\d.]+)$", f.read(), re.M).group(1)
    *head, last = old.split(".")
    new = ".".join([*head, str(int(last) + 1)])
    edit(tree, "CMakeLists.txt", rf"^(project\(a VERSION) {re.escape(old)}$", rf"\1 {new}")
    # An entry like the last one, dated now, or after it where the clock is behind.
    with open(os.path.join(tree, "debian", "changelog")) as f:
        entries = f.read()
    top = re.match(r"(\S+) \(([^)]+)\) (.*)\n", entries)
    trailer = re.search(r"^ -- (.+?)  (.+)$", entries, re.M)
    if not top or top.group(2) != old or not trailer:
        sys.exit(f"rehearsal: debian/changelog does not start with an entry for {old}")
    when = max(datetime.datetime.now(datetime.timezone.utc),
               email.utils.parsedate_to_datetime(trailer.group(2)) + datetime.timedelta(seconds=1))
    with open(os.path.join(tree, "debian", "changelog"), "w") as f:
        f.write(f"{top.group(1)} ({new}) {top.group(3)}\n\n  * A rehearsal of a new version.\n\n"
                f" -- {trailer.group(1)}  {email.utils.format_datetime(when)}\n\n{entries}")
    edit(tree, "dist/a-pod.yaml", rf"^(\s+image: \S+):{re.escape(old)}$", rf"\1:{new}")
    changed(tree, ["CMakeLists.txt", "debian/changelog", "dist/a-pod.yaml"])
    step(tree, "cmake", "--preset", "linux-static", "-DA_TREE_TESTS=ON")
    step(tree, "cmake", "--build", "--preset", "linux-static")
    tests(tree, "--preset", "linux-static", "-L", "^(shape|dist)$", "-E", "debian_flags", "-j", JOBS)
    tests(tree, "--preset", "linux-static", "-R", r"^(tree\.facts|debian\.package/amd64)$",
          "-j", JOBS)
    step(tree, "cmake", "--preset", "windows-x64")
    step(tree, "cmake", "--build", "--preset", "windows-x64")
    tests(tree, "--preset", "windows-x64", "-L", "^(shape|dist)$", "-j", JOBS)
    return f"the version {old} -> {new}"


def main():
    source, *changes = arguments(1, MANY)
    if not set(changes) <= {"pause", "version"}:
        usage(f"it rehearses pause and version, not {' '.join(changes)}")
    source = os.path.abspath(source)
    changes = changes or ["pause", "version"]
    with tempfile.TemporaryDirectory(prefix="rehearsal.") as tmp:
        for change in changes:
            started = time.monotonic()
            what = {"pause": pause, "version": version}[change](source, tmp)
            results.append(f"{what}: passed in {time.monotonic() - started:.0f} s")
            say(results[-1])
            # The build trees are large: one clone at a time on the disk.
            shutil.rmtree(os.path.join(tmp, change), ignore_errors=True)
    say("; ".join(results))


main()
