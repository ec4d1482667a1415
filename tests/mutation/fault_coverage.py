#!/usr/bin/env python3
"""Checks that the faults prove the tree's checks: every Python and shell
check of the labels below must be named by some row of the table of faults,
and each ROW this build runs must have been seen making its check fail, as
its run recorded it (faults.py ... RECORDS). The rows of the other presets
are their builds' to prove.

usage: fault_coverage.py TABLE RECORDS [ROW]...
"""
import collections
import glob
import os

from check import MANY, arguments, expect, finish
from faults import read_table

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)

# The labels whose checks are files of their own, each a whole check, not a
# table of the behaviour suite's or a fixture.
LABELS = ("tree", "dist", "shape", "container", "debian", "distro", "docs", "quality")


def main():
    table, records, *here = arguments(2, MANY)
    rows = read_table(table)
    by_check = collections.defaultdict(list)
    for name, (_, check, *_) in rows.items():
        by_check[check.partition("/")[0]].append(name)
    checks = sorted(f"{label}.{os.path.splitext(os.path.basename(path))[0]}"
                    for label in LABELS
                    for ext in ("py", "sh")
                    for path in glob.glob(os.path.join(TESTS, label, f"*.{ext}")))
    for check in checks:
        expect(by_check.get(check), f"{check}: no row of {table} makes it fail: add one")
    proved = []
    for name in here:
        if not expect(name in rows, f"{table} has no row {name}: configure the build again"):
            continue
        check = rows[name][1]
        kept = os.path.join(records, name)
        if not expect(os.path.exists(kept), f"no record of mutation.faults/{name}: it failed "
                      "or has not run (ctest -R mutation.fault_coverage runs them all)"):
            continue
        expect(os.path.getmtime(kept) >= os.path.getmtime(table), f"the record of "
               f"mutation.faults/{name} is older than {table}: run the faults again")
        proved.append(check.partition("/")[0])
    for check in checks:
        print(f"{check}: {len(by_check.get(check, []))} rows, "
              f"{proved.count(check)} seen failing in this build")
    named = sum(1 for c in checks if by_check.get(c))
    print(f"fault_coverage: of the {len(checks)} checks, {named} named by a row, "
          f"{len(set(proved))} seen failing in this build")
    finish("fault_coverage", lambda: "every check is named by a fault, and this build's are seen failing")


if __name__ == "__main__":
    main()
