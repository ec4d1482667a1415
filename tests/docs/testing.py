#!/usr/bin/env python3
"""The table of checks in docs/testing.md against the checks themselves: each
CTest name of this build tree, <label>.<name>[/<case>] or <label>.<name>.<test>,
has a row for its label and name, and the labels and timeout its row's last
column gives; each row names a file tests/<label>/<name>.*; and each such
file has a row.

The last column is the timeout of the row's tests, `N s`, or `—` for none of
their own (the test preset's), then, after `; `, that of those with a further
label or a case of their own: `` `soak` 400 s``. A test has no label but the
row's and those the column names.

usage: testing.py SOURCE_DIR BUILD_DIR CTEST
"""
import glob
import json
import os
import re
import subprocess

from check import arguments, expect, finish

source, build, ctest = arguments(3)
doc = os.path.join(source, "docs", "testing.md")
tests = os.path.join(source, "tests")
# What a check's file may be; the suite's libraries and helpers are none.
CHECK = re.compile(r"tests/([a-z]+)/([A-Za-z_]+)\.(py|sh|cpp)")
NOT_CHECKS = ("lib", "behaviour/helpers")
ROW = re.compile(r"\| `([a-z]+)` \| `([A-Za-z_]+)` \|.*\| ([^|]+) \|")
LIMIT = re.compile(r"(?:`([a-z_]+)` )?(?:(\d+) s|—)")


def limits(cell):
    """{None: the row's timeout, key: that of its tests with the label or case key}."""
    found = {}
    for item in cell.split("; "):
        m = LIMIT.fullmatch(item)
        if not m or m[1] in found:
            return None
        found[m[1]] = m[2] and float(m[2])
    return found if None in found else None


rows = {}
with open(doc) as f:
    for number, line in enumerate(f, 1):
        m = ROW.match(line)
        if m:
            key = (m[1], m[2])
            expect(key not in rows, f"{doc}:{number}: a second row for {m[1]}.{m[2]}")
            given = limits(m[3].strip())
            expect(given, f"{doc}:{number}: its last column, {m[3].strip()!r}, is no timeout: "
                   "`N s` or `—`, then `; `-separated `` `label` N s``")
            rows[key] = (number, given or {None: None})
expect(rows, f"{doc} has no table of checks: rows of | `label` | `name` | ... | timeout |")

listing = subprocess.run([ctest, "--show-only=json-v1"], cwd=build, capture_output=True,
                         text=True, check=True).stdout
listed = json.loads(listing)["tests"]
for test in listed:
    name = test["name"]
    m = re.match(r"([a-z]+)\.([A-Za-z_]+)", name)
    if not expect(m, f"CTest's {name} is not <label>.<name>: register it with a_check"):
        continue
    if not expect((m[1], m[2]) in rows, f"CTest's {name} has no row `{m[1]}` | `{m[2]}` in {doc}"):
        continue
    number, given = rows[(m[1], m[2])]
    properties = {p["name"]: p["value"] for p in test.get("properties", [])}
    labels = properties.get("LABELS", [])
    # GoogleTest's discovery names a parameterised row `<test>/<row>  # GetParam() = <row>`.
    case = name.split("  #")[0].rpartition("/")[2] if "/" in name else None
    expect(m[1] in labels, f"CTest's {name} is labelled {labels}, without its row's {m[1]}")
    extra = [label for label in labels if label != m[1]]
    expect(all(label in given for label in extra),
           f"CTest's {name} is labelled {extra}, which {doc}:{number} doesn't name")
    keys = [k for k in (*extra, case) if k in given]
    want = given[keys[0]] if keys else given[None]
    got = properties.get("TIMEOUT")
    expect(got == want, f"CTest's {name} has "
           + (f"a timeout of {got:g} s" if got else "no timeout of its own")
           + f", where {doc}:{number} gives " + (f"{want:g} s" if want else "none"))

files = {}
for path in glob.glob(os.path.join(tests, "**", "*.*"), recursive=True):
    relative = os.path.relpath(path, source)
    m = CHECK.fullmatch(relative)
    if m and not relative.startswith(tuple(f"tests/{d}/" for d in NOT_CHECKS)):
        files[(m[1], m[2])] = relative
for (label, name), (number, _) in rows.items():
    expect((label, name) in files,
           f"{doc}:{number}: the row {label}.{name} names no file tests/{label}/{name}.*")
for key, relative in files.items():
    expect(key in rows, f"{relative} has no row in {doc}: add `{key[0]}` | `{key[1]}`")

finish("docs testing", lambda: f"{len(rows)} rows, {len(listed)} CTest names of this build "
       f"with their labels and timeouts, {len(files)} files of checks")
