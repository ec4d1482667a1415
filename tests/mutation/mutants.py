#!/usr/bin/env python3
"""Builds one faulty variant of the program from the table of mutants and runs
on it the behaviour test that must catch it: that test has to fail, saying the
text its row names.

usage: mutants.py [--record=DIR] TABLE TEST SOURCE CXX BEHAVIOUR_TESTS [ARG]...
       mutants.py [--record=DIR] --built=PROGRAM TABLE TEST BEHAVIOUR_TESTS [ARG]...
       mutants.py --write TABLE NAME SOURCE OUT
       mutants.py --list PLATFORM TABLE
       mutants.py --names PLATFORM TABLE

TEST is BEHAVIOUR_TABLE/NAME: the row NAME of TABLE, run against the patterns
of its filter that name the behaviour table BEHAVIOUR_TABLE, so that each
table a fault must fail is a test of its own, found by the table's name. The
first table a row names that has rows this build runs must fail showing
its text; the others must fail, or are skipped where this build runs none of
their rows (it lists them, skipped) or they pass. The patterns of a filter written "seccomp/PATTERN"
are the table "seccomp": their rows run with the program confined, as
seccomp.confine runs them, by the --confine= words among the ARGs.
SOURCE is the program's source (a.cpp), CXX the compiler that builds the
mutant, ARG the behaviour tests' own arguments; their --program= is replaced
with the mutant. A cross build builds its mutants as it builds the program:
--write makes the row NAME's variant of SOURCE as OUT, for the build to
compile, and --built runs the tests on what it built. --list writes each
TEST of PLATFORM's rows (linux or windows) with the patterns of its filter
that select it, a test a line; --names the NAME of each of PLATFORM's rows.

With --record, a row that passes leaves DIR/NAME: each assertion the mutant
made fail, as FILE:LINE (GoogleTest's "FILE:LINE: Failure", FILE from the
top of the tree), a line each; empty for a pending row. A row that fails
leaves none. tests/mutation/coverage.py reads them. Every run that gets as
far as the tests leaves what they said in DIR/NAME.out.
"""
import os
import re
import subprocess
import sys
import tempfile

from program import with_pause, with_texts

HERE = os.path.dirname(os.path.abspath(__file__))
TREE = os.path.realpath(os.path.join(HERE, "..", ".."))

# A row: NAME[@PLATFORM,...] FILTER s/PATTERN/REPLACEMENT/ TEXT, the fault in
# sed's shape with a delimiter of the row's choice, and the text last, spaces
# and all. A row without platforms is Linux's.
ROW = re.compile(r"([a-z][a-z0-9_]*)(?:@([a-z,]+))?\s+(\S+)\s+s(.)(.+?)\4(.*?)\4\s+(.+)")
PLATFORMS = ("linux", "windows")
# The exit status of a test whose table has no row of the filter on this
# platform: CTest's SKIP_RETURN_CODE.
SKIPPED = 77
# The prefix of a filter's patterns whose rows run under the seccomp launcher.
CONFINED = "seccomp/"


def table_rows(table, row, shape):
    """Each row of a table of faults as (its line number, `row`'s match of it),
    blank lines and comments left out; stops at a line not of `shape` or a
    name given twice."""
    names = set()
    with open(table) as f:
        for number, line in enumerate(f, 1):
            if not line.strip() or line.startswith("#"):
                continue
            m = row.fullmatch(line.rstrip())
            if not m:
                sys.exit(f"{table}:{number}: not {shape}")
            if m[1] in names:
                sys.exit(f"{table}:{number}: a second row named {m[1]}")
            names.add(m[1])
            yield number, m


def fault(pattern, replacement, text):
    """A row's fault and its text with the pause and the texts put in, the
    pattern's texts as a regular expression matches them."""
    pattern, replacement, text = (with_pause(f) for f in (pattern, replacement, text))
    return with_texts(pattern, re.escape), with_texts(replacement), with_texts(text)


def read_table(table, platform=None):
    """{name: (filter, pattern, replacement, text)}, the pause and the texts put
    in each: every row, or those for `platform`."""
    rows = {}
    for number, m in table_rows(table, ROW, "NAME[@PLATFORM,...] FILTER s/PATTERN/REPLACEMENT/ TEXT"):
        platforms = (m[2] or "linux").split(",")
        if not set(platforms) <= set(PLATFORMS):
            sys.exit(f"{table}:{number}: platforms are {' and '.join(PLATFORMS)}, not {m[2]}")
        if platform is None or platform in platforms:
            rows[m[1]] = (with_pause(m[3]), *fault(m[5], m[6], m[7]))
    return rows


def mutate(table, name, source, fail):
    """The row's variant of the source, and its row."""
    rows = read_table(table)
    if name not in rows:
        sys.exit(f"{table}: no mutant {name}")
    gtest_filter, pattern, replacement, text = rows[name]
    with open(source) as f:
        original = f.read()
    mutated, n = re.subn(pattern, replacement, original)
    if n == 0:
        fail(f"no longer applies to {os.path.basename(source)}: nothing matches {pattern}; "
             f"make its row in {table} match the program again")
    if mutated == original:
        fail(f"changes nothing in {os.path.basename(source)}: fix its row in {table}")
    return mutated, rows[name]


def by_table(gtest_filter):
    """{behaviour table: the patterns of the filter that name it}, in the order
    the filter first names each. The patterns after "seccomp/" are one table of
    their own, "seccomp": those rows run confined, as seccomp.confine runs them."""
    named = {}
    for pattern in gtest_filter.split(":"):
        table = (CONFINED.rstrip("/") if pattern.startswith(CONFINED) else
                 re.search(r"[A-Z][A-Za-z]+", pattern)[0])
        named.setdefault(table, []).append(pattern)
    return {table: ":".join(patterns) for table, patterns in named.items()}


def gtest(patterns):
    """The filter GoogleTest takes for patterns of a row: without "seccomp/"."""
    return ":".join(p.removeprefix(CONFINED) for p in patterns.split(":"))


def tests(table, platform=None):
    """{BEHAVIOUR_TABLE/NAME: the patterns of its filter that name that table},
    for every row or those for `platform`."""
    found = {}
    for name, (gtest_filter, *_) in read_table(table, platform).items():
        for behaviour, patterns in by_table(gtest_filter).items():
            found[f"{behaviour}/{name}"] = patterns
    return found


def runnable(suite, *args):
    """The tests the behaviour suite runs in this build, of those its args select,
    a line each."""
    listing = subprocess.run([suite, *args, "--list=runnable"], capture_output=True, text=True)
    if listing.returncode != 0:
        sys.exit(f"{listing.stdout}{listing.stderr}\n{suite} --list=runnable failed "
                 f"(exit status {listing.returncode}): fix what it says")
    return listing.stdout


def failures(output):
    """Each assertion GoogleTest says failed, as FILE:LINE from the top of the tree."""
    seen = set()
    for path, line in re.findall(r"^(.+?):(\d+): Failure$", output, re.M):
        seen.add(f"{os.path.relpath(os.path.realpath(path), TREE)}:{line}")
    return sorted(seen)


def main(argv):
    if len(argv) == 4 and argv[1] in ("--list", "--names"):
        if argv[2] not in PLATFORMS:
            sys.exit(f"mutants: the platforms are {' and '.join(PLATFORMS)}, not {argv[2]}")
        if argv[1] == "--names":
            print("\n".join(read_table(argv[3], argv[2])))
        else:
            for test, patterns in tests(argv[3], argv[2]).items():
                print(test, patterns)
        return
    if len(argv) == 6 and argv[1] == "--write":
        table, name, source, out = argv[2:]
        mutated, _ = mutate(table, name, source, lambda what: sys.exit(f"mutant {name}: {what}"))
        with open(out + ".new", "w") as f:
            f.write(mutated)
        os.replace(out + ".new", out)
        return
    record = built = None
    while len(argv) > 1 and argv[1].startswith(("--record=", "--built=")):
        option, value = argv.pop(1).split("=", 1)
        if option == "--record":
            record = value
        else:
            built = value
    if len(argv) < (4 if built else 6):
        sys.exit(__doc__.strip())
    table, test = argv[1:3]
    name = test.rpartition("/")[2]
    if built:
        source = cxx = None
        suite, args = argv[3], argv[4:]
    else:
        source, cxx, suite, args = *argv[3:6], argv[6:]
    args = [a for a in args if not a.startswith("--program=")]
    kept = os.path.join(record, test) if record else None
    for earlier in (kept, f"{kept}.out") if kept else ():
        if os.path.exists(earlier):
            os.remove(earlier)  # what an earlier run saw is no proof of this one

    def fail(what, output=""):
        sys.exit(f"{output}\nmutant {name}: {what}".lstrip())

    selections = tests(table)
    if test not in selections:
        sys.exit(f"{table}: no mutant {name}, or its filter names no table {test.partition('/')[0]}")
    gtest_filter = selections[test]
    # The first table the row names that has rows this build runs shows the
    # text: a table whose rows are all left out here, skipped, is not it.
    def listed(patterns):
        return re.search(r"^\S", runnable(suite, *args, f"--gtest_filter={gtest(patterns)}"),
                         re.M)
    present = [behaviour for behaviour, patterns in by_table(read_table(table)[name][0]).items()
               if listed(patterns)]
    first = present[:1] == [test.partition("/")[0]]
    if built:
        text = read_table(table)[name][3]
    else:
        mutated, (_, _, _, text) = mutate(table, name, source, fail)

    with tempfile.TemporaryDirectory(prefix=f"mutant-{name}.") as tmp:
        program = built
        if not built:
            program = os.path.join(tmp, "a")
            with open(program + ".cpp", "w") as f:
                f.write(mutated)
            # As the real build has it, debug information included: gdb names what it
            # stops in from that.
            made = subprocess.run([cxx, "-std=c++17", "-O2", "-g", "-fno-builtin-printf", "-o",
                                   program, program + ".cpp"], capture_output=True, text=True)
            if made.returncode != 0:
                fail(f"does not compile: fix its row in {table}", made.stdout + made.stderr)
        run = subprocess.run([suite, f"--program={program}", *args,
                              f"--gtest_filter={gtest(gtest_filter)}"],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    out = run.stdout
    print(out)
    if kept:
        # What the run said, beside its record, for whoever finds an assertion
        # missing from the record: a table other than the first passes on
        # any failure.
        os.makedirs(os.path.dirname(kept), exist_ok=True)
        with open(f"{kept}.out", "w") as f:
            f.write(out)

    # gtest passes a filter that selects nothing, or only tests it skips.
    ran = re.search(r"^\[==========\] (\d+) tests? from .* ran\.", out, re.M)
    skipped = re.search(r"^\[  SKIPPED \] (\d+) tests?,", out, re.M)
    def skip(why):
        # A table the row names beside its first may catch the fault only on
        # another platform: mutation.coverage still wants each assertion caught.
        if kept:
            os.makedirs(os.path.dirname(kept), exist_ok=True)
            open(kept, "w").close()
        print(f"mutant {name}: {gtest_filter} {why}, on this platform")
        sys.exit(SKIPPED)

    if not ran or int(ran[1]) == (int(skipped[1]) if skipped else 0):
        if first:
            fail(f"the filter {gtest_filter} selects no test that runs here: fix its row in {table}")
        skip("selects no test that runs here")
    if text == "pending":
        # Waiting for a check that can catch it: once one does, the row must say how.
        if run.returncode != 0:
            fail(f"{gtest_filter} catches it now: in {table}, put the text its failure shows "
                 "in place of 'pending'")
        print(f"mutant {name}: still slips through {gtest_filter}, as its row expects (pending)")
    else:
        if run.returncode == 0 and not first:
            skip("passes on it")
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
