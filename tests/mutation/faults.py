#!/usr/bin/env python3
"""Puts one fault of the table of faults into a copy of the tree or of the
build, and runs there the check its row names, as CTest runs it: the check
has to fail, saying the row's text.

usage: faults.py TABLE NAME SOURCE_DIR BUILD_DIR CTEST RECORDS
       faults.py --list PRESET TABLE

A fault of the source is put into a fresh clone of SOURCE_DIR, a fault of a
build output (FILE build:PATH) into a copy of BUILD_DIR, which the check is
given either way, whose CMake files are made to name the copy, so that what
installs or packages from it takes the faulty output; the check's command line, working directory and
environment are CTest's, with SOURCE_DIR or BUILD_DIR made the copy's.
Nothing real is touched. A row that passes leaves RECORDS/NAME, holding
the check it made fail, for tests/mutation/fault_coverage.py; one that fails
leaves none. --list writes the NAME and CHECK of each of PRESET's rows.
"""
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

from check import arguments, usage
from command import end_holders
from fresh_clone import fresh_clone
from mutants import fault, table_rows

# A row: NAME[@PRESET] CHECK FILE s/PATTERN/REPLACEMENT/ TEXT, as mutants.txt
# has it; a row without a preset is linux's.
ROW = re.compile(r"([a-z][a-z0-9_]*)(?:@([a-z0-9-]+))?\s+(\S+)\s+(\S+)\s+s(.)(.+?)\5(.*?)\5\s+(.+)")
OUTPUT = "build:"
# The files of a build tree that name where it is.
NAMING = re.compile(r"(\.cmake|\.ninja|CMakeCache\.txt)$")


def read_table(table, preset=None):
    """{name: (preset, check, file, pattern, replacement, text)}: every row, or preset's."""
    rows = {}
    for _, m in table_rows(table, ROW, "NAME[@PRESET] CHECK FILE s/PATTERN/REPLACEMENT/ TEXT"):
        row = (m[2] or "linux", m[3], m[4], *fault(m[6], m[7], m[8]))
        if preset is None or preset == row[0]:
            rows[m[1]] = row
    return rows


def ctest_test(build, ctest, name):
    """The command, working directory, environment (NAME=VALUE each) and timeout
    CTest runs `name` with."""
    shown = subprocess.run([ctest, "--show-only=json-v1", "-R", f"^{re.escape(name)}$"],
                           cwd=build, capture_output=True, text=True, check=True).stdout
    found = [t for t in json.loads(shown)["tests"] if t["name"] == name]
    if not found:
        sys.exit(f"faults: {build} has no test {name}")
    props = {p["name"]: p["value"] for p in found[0].get("properties", [])}
    return (found[0]["command"], props.get("WORKING_DIRECTORY", build),
            props.get("ENVIRONMENT", []), props.get("TIMEOUT"))


def copy_build(build, into, moved):
    """A copy of the build tree whose CMake files name each path of `moved` by
    the copy's: the build tree itself, and for a fault of the source the clone."""
    # Other checks write into the build tree as this copies it: what goes
    # meanwhile is not what the check reads.
    try:
        shutil.copytree(build, into, symlinks=True, ignore_dangling_symlinks=True)
    except shutil.Error:
        pass
    # The build tree may be inside the source's: the longer path first.
    paths = re.compile("|".join(re.escape(p) for p in sorted(moved, key=len, reverse=True)))
    for top, _, files in os.walk(into):
        for name in files:
            path = os.path.join(top, name)
            if NAMING.search(name) and not os.path.islink(path):
                with open(path, encoding="latin-1", newline="") as f:
                    text = f.read()
                named = paths.sub(lambda m: moved[m[0]], text)
                if named != text:
                    with open(path, "w", encoding="latin-1", newline="") as f:
                        f.write(named)


def main():
    if sys.argv[1:2] == ["--list"]:
        _, preset, table = arguments(3)
        for name, row in read_table(table, preset).items():
            print(name, row[1])
        return
    if len(sys.argv) != 7:
        usage(f"{len(sys.argv) - 1} arguments, where it takes 6, or --list and 2")
    table, name, source, build, ctest, records = sys.argv[1:]
    source, build = os.path.realpath(source), os.path.realpath(build)
    rows = read_table(table)
    if name not in rows:
        sys.exit(f"{table}: no fault {name}")
    _, check, target, pattern, replacement, text = rows[name]
    kept = os.path.join(records, name)
    if os.path.exists(kept):
        os.remove(kept)  # what an earlier run saw is no proof of this one

    def fail(what, output=""):
        sys.exit(f"{output}\nfault {name}: {what}".lstrip())

    command, cwd, environment, timeout = ctest_test(build, ctest, check)
    with tempfile.TemporaryDirectory(prefix="fault.") as tmp:
        # What the check writes into its build tree goes into the copy, a fault of
        # the source or not.
        moved = {build: os.path.join(tmp, "build")}
        if target.startswith(OUTPUT):
            path = os.path.join(moved[build], target[len(OUTPUT):])
        else:
            moved[source] = os.path.join(tmp, "tree")
            fresh_clone(source, moved[source])
            path = os.path.join(moved[source], target)
        copy_build(build, moved[build], moved)
        # A name that holds the version is a pattern of the shell's.
        found = glob.glob(path)
        if len(found) != 1 or not os.path.isfile(found[0]):
            fail(f"there is no one {target} to put it in ({len(found)}): fix its row in {table}")
        path = found[0]
        # Bytes as Latin-1, one character each, so that an output's binary is patched too.
        with open(path, encoding="latin-1", newline="") as f:
            original = f.read()
        faulty, n = re.subn(pattern, replacement, original, flags=re.M)
        if n == 0 or faulty == original:
            fail(f"changes nothing in {target}: nothing matches {pattern}; fix its row in {table}")
        with open(path, "w", encoding="latin-1", newline="") as f:
            f.write(faulty)

        def there(arg):
            for real in sorted(moved, key=len, reverse=True):
                if arg == real or arg.startswith(real + os.sep):
                    return moved[real] + arg[len(real):]
                arg = arg.replace(f"={real}{os.sep}", f"={moved[real]}{os.sep}")
            return arg

        env = dict(os.environ)
        for entry in environment:
            key, _, value = entry.partition("=")
            env[key] = os.pathsep.join(map(there, value.split(os.pathsep)))
        try:
            run = subprocess.run([there(a) for a in command], cwd=there(cwd), env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 timeout=float(timeout) if timeout else None)
        except subprocess.TimeoutExpired as e:
            fail(f"{check} ran out of its {timeout} s instead of failing",
                 (e.stdout or b"").decode(errors="replace"))
        finally:
            end_holders(tmp)
    out = run.stdout.decode(errors="replace")
    print(out)
    if run.returncode == 0:
        fail(f"slipped through: {check} passes with it")
    if text not in out:
        fail(f"{check} fails, but for another reason: its output has no '{text}'")
    print(f"fault {name}: caught by {check}, which says '{text}'")
    os.makedirs(records, exist_ok=True)
    with open(kept + ".new", "w") as f:
        f.write(check + "\n")
    os.replace(kept + ".new", kept)


if __name__ == "__main__":
    main()
