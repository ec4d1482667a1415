#!/usr/bin/env python3
"""Checks that the mutants prove every assertion of the behaviour suite that a
platform's build compiles: each EXPECT_* or ASSERT_* statement of
tests/behaviour/*.cpp and tests/lib/behaviour.cpp must be seen failing by
some row of the table of mutants for that platform, as their runs recorded it
(mutants.py --record=RECORDS); on Linux, some of them with the program
confined as seccomp.confine runs it. A statement is named FILE:LINE by the line its
macro starts on, which GCC's GoogleTest reports for it; Clang reports the line
of its closing parenthesis, so any line from one to the other counts as that
statement.

What only one platform's build compiles or reaches is read from the code: a
statement inside `#if A_SUITE_FOR_WINDOWS` (or the #else of
`#if !A_SUITE_FOR_WINDOWS`), or in the branch of `if constexpr (for_windows)`
(or the else of `if constexpr (!for_windows)`), is Windows-only; in the
other branches, Linux-only. The other platform's are named, and not required:
its own mutants prove them. So are those of a table none of whose rows this
build runs (SUITE --list=runnable names none of tests/behaviour/TABLE.cpp's):
it lists them, skipped, and the builds that run them prove them.

usage: coverage.py PLATFORM TABLE RECORDS SUITE

PLATFORM is linux or windows, SUITE the behaviour tests' program the mutants
ran, which must not be older than the sources whose lines it reports.
"""
import glob
import os
import re
import subprocess
import sys

from check import expect, finish
from mutants import CONFINED, runnable, tests

HERE = os.path.dirname(os.path.abspath(__file__))
TREE = os.path.realpath(os.path.join(HERE, "..", ".."))

SOURCES = sorted(glob.glob(os.path.join(TREE, "tests", "behaviour", "*.cpp"))) + [
    os.path.join(TREE, "tests", "lib", "behaviour.cpp")]
ASSERTION = re.compile(r"\b(?:EXPECT|ASSERT)_[A-Z0-9_]+\s*\(")
IF_CONSTEXPR = re.compile(r"\bif\s+constexpr\s*\(\s*(!?)\s*for_windows\s*\)")
PP_IF = re.compile(r"^\s*#\s*(if|ifdef|ifndef|elif|else|endif)\b(.*)$")


def code_only(text):
    """`text` with its comments and literals blanked, line feeds kept, so that
    offsets and line numbers stay those of the source."""
    out = list(text)
    i, n = 0, len(text)

    def blank(start, end):
        for k in range(start, end):
            if out[k] != "\n":
                out[k] = " "

    while i < n:
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
        elif (m := re.compile(r'R"([^(\s]*)\(').match(text, i)) and (
                i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            end = text.find(")" + m[1] + '"', m.end())
            end = n if end < 0 else end + len(m[1]) + 2
            i += 1  # the R stays: only what is quoted goes
        elif text[i] == '"' or (text[i] == "'" and not (i and text[i - 1].isalnum())):
            end = i + 1
            while end < n and text[end] != text[i]:
                end += 2 if text[end] == "\\" else 1
            end += 1
            i += 1  # the quotes stay
            blank(i, end - 1)
            i = end
            continue
        else:
            i += 1
            continue
        blank(i, end)
        i = end
    return "".join(out)


def closing(code, at):
    """The offset just past what opens at `at`, "(" or "{", and its match."""
    pair = {"(": ")", "{": "}"}[code[at]]
    depth = 0
    for k in range(at, len(code)):
        if code[k] == code[at]:
            depth += 1
        elif code[k] == pair:
            depth -= 1
            if depth == 0:
                return k + 1
    sys.exit(f"coverage: unbalanced {code[at]} at offset {at}")


def branch(code, at):
    """The span of the statement starting at or after `at`: a block or up to its ';'."""
    start = len(code) - len(code[at:].lstrip())
    if code.startswith("{", start):
        return start, closing(code, start)
    return start, code.index(";", start) + 1


def platform_spans(code):
    """The spans of `code` that only one platform's build compiles or runs, each
    (start, end, platform)."""
    spans = []
    # Preprocessor conditions, as a stack: True for Windows alone, False for
    # the others alone, None for a condition on anything else.
    stack, offset = [], 0
    for line in code.splitlines(keepends=True):
        m = PP_IF.match(line)
        if m and m[1] in ("if", "ifdef", "ifndef"):
            cond = re.fullmatch(r"\s*(!?)\s*A_SUITE_FOR_WINDOWS\s*", m[2])
            stack.append((None if not cond or m[1] != "if" else not cond[1], offset))
        elif m and m[1] in ("elif", "else") and stack:
            side, since = stack.pop()
            if side is not None:
                spans.append((since, offset, "windows" if side else "linux"))
            stack.append((None if side is None or m[1] == "elif" else not side, offset))
        elif m and m[1] == "endif" and stack:
            side, since = stack.pop()
            if side is not None:
                spans.append((since, offset, "windows" if side else "linux"))
        offset += len(line)
    for m in IF_CONSTEXPR.finditer(code):
        then = branch(code, m.end())
        rest = code[then[1]:]
        spans.append((*then, "linux" if m[1] else "windows"))
        if re.match(r"\s*else\b", rest):
            other = branch(code, then[1] + re.match(r"\s*else\b", rest).end())
            spans.append((*other, "windows" if m[1] else "linux"))
    return spans


def statements(path):
    """Each assertion of a source: (first line, last line, its text, the one
    platform it is for or None)."""
    with open(path) as f:
        text = f.read()
    code = code_only(text)
    spans = platform_spans(code)
    found = []
    for m in ASSERTION.finditer(code):
        end = closing(code, m.end() - 1)
        first = code.count("\n", 0, m.start()) + 1
        last = code.count("\n", 0, end) + 1
        shown = " ".join(text[m.start():end].split())
        only = [p for a, b, p in spans if a <= m.start() < b]
        # Nested, it is the innermost's; a Linux-only branch inside a
        # Windows-only one is no platform's.
        found.append((first, last, shown, only[-1] if len(set(only)) == 1 else
                      (None if not only else "neither")))
    return found


def said(records, source):
    """Where the mutants' runs of a source's table left what they said: every
    table's, for the library the tables share."""
    table = os.path.splitext(os.path.basename(source))[0]
    return os.path.join(records, table if source.startswith("tests/behaviour/") else "*", "*.out")


def main(argv):
    if len(argv) != 5 or argv[1] not in ("linux", "windows"):
        sys.exit(__doc__.strip())
    platform, table, records, suite = argv[1:]
    # Which mutants made what fail: a record, or a suite, older than the
    # sources may name lines that have moved since.
    newest = max(os.path.getmtime(p) for p in [table, *SOURCES])
    expect(os.path.getmtime(suite) >= max(os.path.getmtime(p) for p in SOURCES),
           f"{suite} is older than its sources: build it, then run the mutants again")
    seen_by = {}
    # The seccomp runs are the same assertions with the program confined: a
    # Linux build's rows must make them fail too, by a call outside the list.
    confined = [name for name in tests(table, platform) if name.startswith(CONFINED)]
    if platform == "linux":
        expect(confined, "no mutant runs confined (seccomp/ in its filter), so no "
               "seccomp.confine row is seen failing: add one to the table")
    for name in tests(table, platform):
        kept = os.path.join(records, name)
        if not expect(os.path.exists(kept), f"no record of mutation.mutants/{name}: it failed "
                      "or has not run (ctest -R mutation.coverage runs them all)"):
            continue
        expect(os.path.getmtime(kept) >= newest, f"the record of mutation.mutants/{name} is "
               "older than the sources or the table: run the mutants again")
        with open(kept) as f:
            for where in f.read().split():
                seen_by.setdefault(where, []).append(name)

    # The tables this build runs a row of, a test being TABLE.TEST[/ROW]; each
    # file a table of that name, else its assertions would pass as left out.
    def tables(listing):
        return {line.partition(".")[0] for line in listing.splitlines() if line[:1].strip()}
    run_here = tables(runnable(suite))
    named = tables(subprocess.run([suite, "--gtest_list_tests"], capture_output=True,
                                  text=True, check=True).stdout)
    for path in SOURCES:
        table = os.path.splitext(os.path.basename(path))[0]
        expect(os.path.dirname(path).endswith("behaviour") == (table in named),
               f"{os.path.relpath(path, TREE)}: the suite has no table {table}: name the "
               "file's table after it")
    total = proved = 0
    others = []
    left_out = []
    known = set()
    for path in SOURCES:
        rel = os.path.relpath(path, TREE)
        table = os.path.splitext(os.path.basename(path))[0]
        skipped = os.path.dirname(path).endswith("behaviour") and table not in run_here
        for first, last, shown, only in statements(path):
            total += 1
            lines = [f"{rel}:{n}" for n in range(first, last + 1)]
            known.update(lines)
            by = sorted({name for where in lines for name in seen_by.get(where, [])})
            where = f"{rel}:{first}"
            if only not in (None, platform):
                others.append(where)
                print(f"{where}: {only}-only, for its own mutants: {shown}")
            elif skipped:
                # What none of its rows ran, no mutant can have made fail.
                left_out.append(where)
                if expect(not by, f"{where}, which {', '.join(by)} made fail, is of a table this "
                          "build leaves out, as --list=runnable has it: fix the listing"):
                    print(f"{where}: {table}'s rows are all left out here, skipped: {shown}")
            elif expect(by, f"{where}: seen failing by no mutant: {shown}; what the runs "
                        f"of its table said: {said(records, rel)}"):
                proved += 1
                print(f"{where}: {', '.join(by)}")
    for where in sorted(set(seen_by) - known):
        expect(False, f"{where}, which {', '.join(seen_by[where])} made fail, is no assertion "
               "of the files this reads: run the mutants again")
    print(f"coverage: of the {total} assertions of the behaviour suite, {proved} seen failing "
          f"by a {platform} mutant, {total - proved - len(others) - len(left_out)} by none, "
          f"{len(others)} for the other platform only" +
          (f": {', '.join(others)}" if others else "") +
          f", {len(left_out)} of tables this build leaves out" +
          (f" ({', '.join(sorted({w.split(':')[0] for w in left_out}))})" if left_out else "") +
          (f"; confined, by {', '.join(confined)}" if confined else ""))
    finish("coverage", lambda: "every assertion this build compiles is seen failing by a mutant")

if __name__ == "__main__":
    main(sys.argv)
