#!/usr/bin/env python3
"""The table of checks in docs/testing.md against the checks themselves: each
CTest name of this build tree, <label>.<name>[/<case>] or <label>.<name>.<test>,
has a row for its label and name; each row names a file tests/<label>/<name>.*;
and each such file has a row.

usage: testing.py SOURCE_DIR BUILD_DIR CTEST
"""
import glob
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))

from check import expect, finish  # noqa: E402

if len(sys.argv) != 4:
    sys.exit(__doc__.strip())
source, build, ctest = sys.argv[1:]
doc = os.path.join(source, "docs", "testing.md")
tests = os.path.join(source, "tests")
# What a check's file may be; the suite's libraries and helpers are none.
CHECK = re.compile(r"tests/([a-z]+)/([A-Za-z_]+)\.(py|sh|cpp)")
NOT_CHECKS = ("lib", "behaviour/helpers")

rows = {}
with open(doc) as f:
    for number, line in enumerate(f, 1):
        m = re.match(r"\| `([a-z]+)` \| `([A-Za-z_]+)` \|", line)
        if m:
            expect((m[1], m[2]) not in rows, f"{doc}:{number}: a second row for {m[1]}.{m[2]}")
            rows[(m[1], m[2])] = number
expect(rows, f"{doc} has no table of checks: rows of | `label` | `name` | ...")

listing = subprocess.run([ctest, "--show-only=json-v1"], cwd=build, capture_output=True,
                         text=True, check=True).stdout
names = [t["name"] for t in json.loads(listing)["tests"]]
for name in names:
    m = re.match(r"([a-z]+)\.([A-Za-z_]+)", name)
    if expect(m, f"CTest's {name} is not <label>.<name>: register it with a_check"):
        expect((m[1], m[2]) in rows, f"CTest's {name} has no row `{m[1]}` | `{m[2]}` in {doc}")

files = {}
for path in glob.glob(os.path.join(tests, "**", "*.*"), recursive=True):
    relative = os.path.relpath(path, source)
    m = CHECK.fullmatch(relative)
    if m and not relative.startswith(tuple(f"tests/{d}/" for d in NOT_CHECKS)):
        files[(m[1], m[2])] = relative
for (label, name), number in rows.items():
    expect((label, name) in files,
           f"{doc}:{number}: the row {label}.{name} names no file tests/{label}/{name}.*")
for key, relative in files.items():
    expect(key in rows, f"{relative} has no row in {doc}: add `{key[0]}` | `{key[1]}`")

finish("docs testing", lambda: f"{len(rows)} rows, {len(names)} CTest names of this build, "
       f"{len(files)} files of checks")
