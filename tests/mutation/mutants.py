#!/usr/bin/env python3
"""Builds one faulty variant of the program from the table of mutants and runs
on it the behaviour test that must catch it: that test has to fail, saying the
text its row names.

usage: mutants.py [--record=DIR] TABLE TEST SOURCE CXX BEHAVIOUR_TESTS [ARG]...
       mutants.py --list TABLE

TEST is TABLE_NAME/NAME: the row NAME of TABLE, run against the patterns of
its filter that name the behaviour table TABLE_NAME, so that each table a
fault must fail is a test of its own, found by the table's name. The first
table a row names must fail showing its text; the others must fail. SOURCE
is the program's source (a.cpp), CXX the compiler that builds the mutant, ARG
the behaviour tests' own arguments; their --program= is replaced with the
mutant. --list writes each TEST and its part of the filter, a test a line.

With --record, a test that passes leaves DIR/TEST: each assertion the mutant
made fail, as FILE:LINE (GoogleTest's "FILE:LINE: Failure", FILE from the
top of the tree), a line each; empty for a pending row. A test that fails
leaves none. tests/mutation/coverage.py reads them.
"""
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TREE = os.path.realpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
from program import with_pause  # noqa: E402

# A row: NAME FILTER s/PATTERN/REPLACEMENT/ TEXT, the fault in sed's shape with
# a delimiter of the row's choice, and the text last, spaces and all.
ROW = re.compile(r"([a-z][a-z0-9_]*)\s+(\S+)\s+s(.)(.+?)\3(.*?)\3\s+(.+)")


def read_table(table):
    """{name: (filter, pattern, replacement, text)}, the pause put in each."""
    rows = {}
    with open(table) as f:
        for number, line in enumerate(f, 1):
            if not line.strip() or line.startswith("#"):
                continue
            m = ROW.fullmatch(line.rstrip())
            if not m:
                sys.exit(f"{table}:{number}: not NAME FILTER s/PATTERN/REPLACEMENT/ TEXT")
            if m[1] in rows:
                sys.exit(f"{table}:{number}: a second row named {m[1]}")
            rows[m[1]] = tuple(with_pause(part) for part in (m[2], m[4], m[5], m[6]))
    return rows


def by_table(gtest_filter):
    """{behaviour table: the patterns of the filter that name it}, in the order
    the filter first names each."""
    parts = {}
    for pattern in gtest_filter.split(":"):
        parts.setdefault(re.search(r"[A-Z][A-Za-z]+", pattern)[0], []).append(pattern)
    return {table: ":".join(patterns) for table, patterns in parts.items()}


def tests(table):
    """{TABLE_NAME/NAME: (its part of the filter, whether its table is the row's first)}."""
    found = {}
    for name, (gtest_filter, *_) in read_table(table).items():
        for n, (behaviour, part) in enumerate(by_table(gtest_filter).items()):
            found[f"{behaviour}/{name}"] = (part, n == 0)
    return found


def failures(output):
    """Each assertion GoogleTest says failed, as FILE:LINE from the top of the tree."""
    seen = set()
    for path, line in re.findall(r"^(.+?):(\d+): Failure$", output, re.M):
        seen.add(f"{os.path.relpath(os.path.realpath(path), TREE)}:{line}")
    return sorted(seen)


def main(argv):
    if len(argv) == 3 and argv[1] == "--list":
        for test, (part, _) in tests(argv[2]).items():
            print(test, part)
        return
    record = None
    if len(argv) > 1 and argv[1].startswith("--record="):
        record = argv.pop(1).split("=", 1)[1]
    if len(argv) < 6:
        sys.exit(__doc__.strip())
    table, test, source, cxx, suite = argv[1:6]
    name = test.rpartition("/")[2]
    args = [a for a in argv[6:] if not a.startswith("--program=")]
    kept = os.path.join(record, test) if record else None
    if kept and os.path.exists(kept):
        os.remove(kept)  # what an earlier run saw is no proof of this one

    def fail(what, output=""):
        sys.exit(f"{output}\nmutant {name}: {what}".lstrip())

    rows, parts = read_table(table), tests(table)
    if test not in parts:
        sys.exit(f"{table}: no mutant {name}, or its filter names no table {test.partition('/')[0]}")
    _, pattern, replacement, text = rows[name]
    gtest_filter, first = parts[test]

    with open(source) as f:
        original = f.read()
    mutated, n = re.subn(pattern, replacement, original)
    if n == 0:
        fail(f"no longer applies to {os.path.basename(source)}: nothing matches {pattern}; "
             f"make its row in {table} match the program again")
    if mutated == original:
        fail(f"changes nothing in {os.path.basename(source)}: fix its row in {table}")

    with tempfile.TemporaryDirectory(prefix=f"mutant-{name}.") as tmp:
        program = os.path.join(tmp, "a")
        with open(program + ".cpp", "w") as f:
            f.write(mutated)
        # As the real build has it, debug information included: gdb names what it
        # stops in from that.
        built = subprocess.run([cxx, "-std=c++17", "-O2", "-g", "-fno-builtin-printf", "-o",
                                program, program + ".cpp"], capture_output=True, text=True)
        if built.returncode != 0:
            fail(f"does not compile: fix its row in {table}", built.stdout + built.stderr)
        run = subprocess.run([suite, f"--program={program}", *args,
                              f"--gtest_filter={gtest_filter}"],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    out = run.stdout
    print(out)

    # gtest passes a filter that selects nothing, or only tests it skips.
    ran = re.search(r"^\[==========\] (\d+) tests? from .* ran\.", out, re.M)
    skipped = re.search(r"^\[  SKIPPED \] (\d+) tests?,", out, re.M)
    if not ran or int(ran[1]) == (int(skipped[1]) if skipped else 0):
        fail(f"the filter {gtest_filter} selects no test that runs here: fix its row in {table}")
    if text == "pending":
        # Waiting for a check that can catch it: once one does, the row must say how.
        if run.returncode != 0:
            fail(f"{gtest_filter} catches it now: in {table}, put the text its failure shows "
                 "in place of 'pending'")
        print(f"mutant {name}: still slips through {gtest_filter}, as its row expects (pending)")
    else:
        if run.returncode == 0:
            fail(f"slipped through: {gtest_filter} passes on it")
        if run.returncode != 1 or "[  FAILED  ]" not in out:
            fail(f"{gtest_filter} broke instead of failing (exit status {run.returncode})")
        if first and text not in out:
            fail(f"{gtest_filter} fails, but for another reason: its output has no '{text}'")
        print(f"mutant {name}: caught by {gtest_filter}" + (f", which says '{text}'" if first else ""))
    if kept:
        seen = failures(out)
        os.makedirs(os.path.dirname(kept), exist_ok=True)
        with open(kept + ".new", "w") as f:
            f.writelines(f"{where}\n" for where in seen)
        os.replace(kept + ".new", kept)
        print(f"mutant {name}: made fail {', '.join(seen) or 'nothing'}; recorded in {kept}")


if __name__ == "__main__":
    main(sys.argv)
