#!/usr/bin/env python3
"""Rehearses the changes that each fact's one home is for, each in a fresh
clone of its own, all at once, and expects the checks that depend on it to
pass, and the old value to be found nowhere after it but in ALLOWED:

pause:   the pause one second longer in a.cpp (its sleep) and in
         dist/program.h (A_PAUSE_S); tree.facts must then fail on each
         page whose format can't take it from there (FORCED), which are
         changed too. The linux preset, without the tree's checks, and every
         check of the program's timing: the labels behaviour, seccomp,
         mutation and dist, but soak; debian/tests/heartbeat on the built
         program; then with them, tree.facts and dist.manual.
text:    the start-up text another in a.cpp and dist/program.h, and so
         in FORCED, as for the pause; the behaviour label but soak, the
         mutants whose rows name {start}, tree.facts and dist.manual.
version: the version's last number one more in CMakeLists.txt's project(),
         with a new debian/changelog entry, and in dist/a-pod.yaml, whose
         format has no way to take it from the build (tests/tree/facts.py
         names it when it is left behind); the linux-static and windows-x64
         presets, each in a clone of its own, and their package and shape
         checks, the labels shape and dist (but shape.debian_flags, a build of
         the program that knows no version), tree.facts, tree.readme and
         debian.package/amd64 from linux-static, and from windows-x64
         dist.installer and dist.signing among them.
architecture: s390x's row taken out of cmake/architectures.txt; tree.facts
         must then fail on dist/syscalls and on each page that lists the
         architectures (FORCED), which are changed too; every preset whose
         configure makes a build, a test or a package of each row (linux, for
         the behaviour suite's columns, linux-static, ports and tree)
         configured, and tree.facts. Only the configures: what the table
         feeds is built and run by those presets themselves, and the rows
         left are the ones they ran.

usage: rehearsal SOURCE_DIR [pause] [text] [version] [architecture]   (all, without one)

Each prints the files it changed (git diff --stat in its clone) and how long
it took.
"""
import concurrent.futures
import datetime
import email.utils
import os
import re
import sys
import tempfile
import threading
import time

from check import MANY, arguments, usage
from command import run, status
from fresh_clone import fresh_clone
from program import PAUSE_S, START_TEXT

# The build steps each clone runs at once: a change's clones on the two CPUs
# its CTest row reserves (the version's two seldom build at the same time).
# Their tests mostly wait, on the program's pauses or on the README's
# commands, so each clone runs more of them than that, the pause's, the
# longest, the most.
JOBS = "2"
TEST_JOBS = {"pause": "12", "text": "6", "version_linux": "4", "version_windows": "2",
             "architecture": "1"}
# Each step's own limit; the row's is CTest's.
STEP = 1500
# The start-up text the text rehearsal puts in, with characters a regular
# expression or a shell would take for its own.
NEW_START_TEXT = "Inside main()"
# The pages whose formats take no fact from its home: tree.facts checks them,
# and each change must make it fail on these, then change them too.
FORCED = {"pause": ["README.md", "debian/control", "docs/windows.md"],
          "text": ["README.md", "debian/control"],
          "architecture": ["dist/syscalls", "README.md", "docs/architectures.md",
                           "docs/deploy.md", "docs/release.md"]}
# Where an old value may stay: the changelog's history.
ALLOWED = ["debian/changelog"]
# The architecture the architecture rehearsal takes out, and where its name may
# stay, and why.
GONE_ARCH = "s390x"
ARCH_ALLOWED = {
    # mutation.faults fails on a row whose check is gone or whose fault matches nothing.
    "tests/mutation/faults.txt": "fault rows whose example it is",
    "tests/tree/rehearsal.py": "the architecture it takes out",
}
results = []
where = threading.local()


def say(text):
    change = getattr(where, "change", None)
    print(f"rehearsal{' ' + change if change else ''}: {text}", flush=True)


def edit(tree, path, pattern, replacement, count=1):
    """Replaces what the pattern matches in tree/path, which must match it
    `count` times, or with None any number."""
    full = os.path.join(tree, path)
    with open(full) as f:
        text = f.read()
    changed, n = re.subn(pattern, replacement, text, flags=re.M)
    if count is not None and n != count:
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
    """A ctest run, as many at once as the clone's TEST_JOBS: its summary
    shown, or all of it when it fails."""
    argv = (*argv, "-j", TEST_JOBS[where.change])
    started = time.monotonic()
    out = step(tree, "ctest", *argv)
    summary = re.search(r"^\d+% tests passed, .*$", out, re.M)
    if not summary or re.search(r"out of 0$", summary.group(0)):
        sys.exit(f"{out}\nrehearsal: ctest {' '.join(argv)} ran no test")
    say(f"ctest {' '.join(argv)}: {summary.group(0)}, in {time.monotonic() - started:.0f} s")


def build(tree, preset, *options):
    started = time.monotonic()
    step(tree, "cmake", "--preset", preset, *options)
    step(tree, "cmake", "--build", "--preset", preset)
    say(f"{preset} {' '.join(options)} configured and built in {time.monotonic() - started:.0f} s")


def facts_fail_on(tree, preset, pages):
    """tree.facts, in the clone as it is, must fail naming each page."""
    code, out = status("ctest", "--preset", preset, "-R", r"^tree\.facts$", "--output-on-failure",
                       cwd=tree, timeout=STEP)
    missed = [page for page in pages if not re.search(rf"\b{re.escape(page)}\b", out)]
    if code == 0 or missed:
        sys.exit(f"{out}\nrehearsal: tree.facts did not fail on {', '.join(missed or pages)} "
                 "left as they were")
    say(f"tree.facts fails on {', '.join(pages)} left as they were")


def gone(tree, what, patterns):
    """No tracked file but ALLOWED holds any of the patterns any more."""
    found = []
    for path in run("git", "-C", tree, "ls-files").split("\n"):
        if not path or path in ALLOWED:
            continue
        try:
            with open(os.path.join(tree, path)) as f:
                text = f.read()
        except (UnicodeDecodeError, IsADirectoryError):
            continue
        for number, line in enumerate(text.split("\n"), 1):
            if any(re.search(p, line) for p in patterns):
                found.append(f"{path}:{number}: {line.strip()}")
    if found:
        sys.exit(f"rehearsal: {what} is still written here, outside {', '.join(ALLOWED)}:\n"
                 + "\n".join(found))
    say(f"{what}: found nowhere else")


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


def seconds(n):
    return f"{n} second" + ("" if n == 1 else "s")


def pause(source, tmp):
    tree = os.path.join(tmp, "pause", "a")
    clone(source, tree)
    longer = PAUSE_S + 1
    edit(tree, "a.cpp", rf"\bsleep\({PAUSE_S}\);", f"sleep({longer});")
    edit(tree, "dist/program.h", rf"^(#define A_PAUSE_S) {PAUSE_S}$", rf"\1 {longer}")
    build(tree, "linux", "-DA_TREE_TESTS=ON")
    facts_fail_on(tree, "linux", FORCED["pause"])
    # The pages, as their writer would: each way they state the pause.
    old = [rf"\b((?:every|pause of)\s+){seconds(PAUSE_S)}\b", rf"\bsleep\({PAUSE_S}\)",
           rf"\bSleep\({PAUSE_S}000\)"]
    new = [rf"\g<1>{seconds(longer)}", f"sleep({longer})", f"Sleep({longer}000)"]
    for page in FORCED["pause"]:
        for pattern, replacement in zip(old, new):
            edit(tree, page, pattern, replacement, count=None)
    changed(tree, ["a.cpp", "dist/program.h", *FORCED["pause"]])
    gone(tree, f"the pause of {PAUSE_S} s",
         [*old, rf"\b{PAUSE_S} s\b", rf"\b{seconds(PAUSE_S)}\b"])
    # Labels whole: "dist" would match "distro" too. Without the tree's
    # checks, whose dist rows are the tree's, not the program's, nor the
    # Debian package's, whose faults would remake its roots.
    build(tree, "linux", "-DA_TREE_TESTS=OFF", "-DA_DEBIAN_TESTS=OFF")
    tests(tree, "--preset", "linux", "-L", "^(behaviour|seccomp|mutation|dist)$", "-LE", "^soak$")
    # As autopkgtest runs it, in the source tree, the program found on PATH.
    with tempfile.TemporaryDirectory() as scratch:
        env = dict(os.environ, AUTOPKGTEST_TMP=scratch,
                   PATH=os.path.join(tree, "build", "linux") + os.pathsep + os.environ["PATH"])
        out = step(tree, "sh", "debian/tests/heartbeat", env=env)
    say(f"debian/tests/heartbeat with {os.path.join(tree, 'build', 'linux', 'a')}: "
        f"{out.strip().splitlines()[-1]}")
    build(tree, "linux", "-DA_TREE_TESTS=ON")
    tests(tree, "--preset", "linux", "-R", r"^(tree\.facts|dist\.manual)$")
    return f"the pause {PAUSE_S} s -> {longer} s"


def text(source, tmp):
    tree = os.path.join(tmp, "text", "a")
    clone(source, tree)
    old, new = START_TEXT, NEW_START_TEXT
    quoted = re.escape(old)
    edit(tree, "a.cpp", rf'\bprintf\("{quoted}\\n"\);', f'printf("{new}\\\\n");')
    edit(tree, "dist/program.h", rf'^(#define A_START_TEXT) "{quoted}"$', rf'\1 "{new}"')
    build(tree, "linux", "-DA_TREE_TESTS=ON")
    facts_fail_on(tree, "linux", FORCED["text"])
    for page in FORCED["text"]:
        edit(tree, page, rf"(`{quoted}` and a line feed \(){len(old) + 1}( bytes\))",
             rf"\g<1>{len(new) + 1}\2", count=None)
        edit(tree, page, quoted, new.replace("\\", r"\\"), count=None)
    changed(tree, ["a.cpp", "dist/program.h", *FORCED["text"]])
    gone(tree, f"the start-up text {old!r}", [quoted])
    # The mutants whose faults are written with the text.
    with open(os.path.join(tree, "tests", "mutation", "mutants.txt")) as f:
        mutants = re.findall(r"^([a-z][a-z0-9_]*)\S*\s.*\{start\}", f.read(), re.M)
    tests(tree, "--preset", "linux", "-L", "^behaviour$", "-LE", "^soak$")
    tests(tree, "--preset", "linux", "-R",
          rf"^(tree\.facts|dist\.manual|mutation\.mutants/.*/({'|'.join(mutants)}))$")
    return f"the start-up text {old!r} -> {new!r}"


def new_version(tree):
    """The version one higher where it lives: the old and the new."""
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
    gone(tree, f"the version {old}", [rf"(?<![\w.]){re.escape(old)}(?![\w.]*\d)"])
    return old, new


def version_linux(source, tmp):
    tree = os.path.join(tmp, "version-linux", "a")
    clone(source, tree)
    old, new = new_version(tree)
    build(tree, "linux-static", "-DA_TREE_TESTS=ON", "-DA_DEBIAN_TESTS=ON")
    tests(tree, "--preset", "linux-static", "-L", "^(shape|dist)$", "-E", "debian_flags")
    tests(tree, "--preset", "linux-static", "-R",
          r"^(tree\.facts|tree\.readme/.*|debian\.package/amd64)$")
    return f"the version {old} -> {new} (linux-static)"


def version_windows(source, tmp):
    tree = os.path.join(tmp, "version-windows", "a")
    clone(source, tree)
    old, new = new_version(tree)
    build(tree, "windows-x64")
    tests(tree, "--preset", "windows-x64", "-L", "^(shape|dist)$")
    return f"the version {old} -> {new} (windows-x64)"


def without_name(text, name):
    """A page's lists and table rows without the name, as their writer would
    take it out: a table's row whole, else the name from its list."""
    text = re.sub(rf"^\| `?(?:linux/)?{name}`? \|.*\n", "", text, flags=re.M)
    word = rf"`?(?:linux/|qemu-)?{name}`?(?![\w/-])"
    text = re.sub(rf"(?:,|\s+and)\s+{word}", "", text)
    return re.sub(rf"(?<![\w/-]){word},\s*", "", text)


def without_arch(tree, name):
    """dist/syscalls' rows without the architecture, a call of its alone none."""
    path = os.path.join(tree, "dist", "syscalls")
    with open(path) as f:
        lines = f.read().split("\n")
    kept = []
    for line in lines:
        words = line.split("#", 1)[0].split()
        if re.match(r"[a-z]", line) and name in words[1:]:
            if words[1:] == [name]:
                continue
            line = re.sub(rf" {name}\b", "", line)
        kept.append(line)
    with open(path, "w") as f:
        f.write("\n".join(kept))


def architecture(source, tmp):
    tree = os.path.join(tmp, "architecture", "a")
    clone(source, tree)
    name = GONE_ARCH
    edit(tree, "cmake/architectures.txt", rf"^{name}\s.*\n", "")
    step(tree, "cmake", "--preset", "tree")
    facts_fail_on(tree, "tree", FORCED["architecture"])
    without_arch(tree, name)
    for page in FORCED["architecture"][1:]:
        with open(os.path.join(tree, page)) as f:
            text = without_name(f.read(), name)
        with open(os.path.join(tree, page), "w") as f:
            f.write(text)
    changed(tree, ["cmake/architectures.txt", *FORCED["architecture"]])
    # As a maintainer searches for it: git grep -w, which a triplet's or qemu's name matches too.
    code, out = status("git", "-C", tree, "grep", "-n", "-w", name, timeout=STEP)
    hits = [line for line in out.split("\n") if line]
    if code not in (0, 1):
        sys.exit(f"{out}\nrehearsal: git grep -w {name} exited {code}")
    outside = [line for line in hits if line.split(":", 1)[0] not in ARCH_ALLOWED]
    if outside:
        sys.exit(f"rehearsal: git grep -w {name} still finds it outside "
                 f"{', '.join(ARCH_ALLOWED)}:\n" + "\n".join(outside))
    say(f"git grep -w {name}: " + "; ".join(
        f"{path} {sum(h.startswith(path + ':') for h in hits)}, {why}"
        for path, why in ARCH_ALLOWED.items()))
    started = time.monotonic()
    presets = ("linux", "linux-static", "ports", "tree")
    for preset in presets:
        step(tree, "cmake", "--preset", preset)
    say(f"{', '.join(presets)} configured in {time.monotonic() - started:.0f} s")
    tests(tree, "--preset", "tree", "-R", r"^tree\.facts$")
    return f"the architecture {name} taken out"


CHANGES = {"pause": [pause], "text": [text], "version": [version_linux, version_windows],
           "architecture": [architecture]}


def rehearse(change, source, tmp):
    where.change = change.__name__
    started = time.monotonic()
    what = change(source, tmp)
    return f"{what}: passed in {time.monotonic() - started:.0f} s"


def main():
    source, *names = arguments(1, MANY)
    if not set(names) <= set(CHANGES):
        usage(f"it rehearses {', '.join(CHANGES)}, not {' '.join(names)}")
    source = os.path.abspath(source)
    changes = [c for name in (names or CHANGES) for c in CHANGES[name]]
    started = time.monotonic()
    failed = []
    with tempfile.TemporaryDirectory(prefix="rehearsal.") as tmp:
        with concurrent.futures.ThreadPoolExecutor(len(changes)) as pool:
            running = [pool.submit(rehearse, change, source, tmp) for change in changes]
            for change, future in zip(changes, running):
                try:
                    results.append(future.result())
                    say(results[-1])
                except SystemExit as e:
                    failed.append(f"{change.__name__}: {e}")
    if failed:
        sys.exit("\n".join(failed))
    say("; ".join(results) + f"; {time.monotonic() - started:.0f} s in all")


main()
