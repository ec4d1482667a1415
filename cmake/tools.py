#!/usr/bin/env python3
"""The rows of cmake/tools.txt: what the build, the tests and the benchmark use.

usage: tools.py package NAME     the Debian package of a command or file
       tools.py missing PRESET...  the packages of what those presets need
                                 and this machine lacks, a line each
"""
import os
import re
import shutil
import sys

from architectures import architectures

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tools.txt")
COLUMN = re.compile(r"<([a-z]+)>")


def expanded(name, debian):
    """A row's name and package, or a template's rows for each other
    architecture whose columns it names are this machine's archive's."""
    if not COLUMN.search(name + debian):
        return [(name, debian)]
    out = []
    for arch in architectures():
        if arch["processor"] == os.uname().machine:
            continue
        values = {c: arch.get(c) for c in COLUMN.findall(name + debian)}
        if None in values.values():
            sys.exit(f"tools.txt: {name} names a column cmake/architectures.txt has not")
        if any(v == "-" or ":" in v for v in values.values()):
            continue
        row = tuple(COLUMN.sub(lambda m: values[m[1]], text) for text in (name, debian))
        if row not in out:
            out.append(row)
    return out


def rows():
    """(command or absolute path, Debian package, [what needs it...]) for each
    row, the templates' expanded."""
    with open(TOOLS) as f:
        return [(name, debian, w[2:]) for w in map(str.split, f) if w and not w[0].startswith("#")
                for name, debian in expanded(w[0], w[1])]


def package(what):
    """The Debian package cmake/tools.txt names for a command or file."""
    for name, debian, _ in rows():
        if name == what:
            return debian
    sys.exit(f"{what} is not in cmake/tools.txt: add it, with its Debian package")


def present(what):
    return os.path.exists(what) if os.path.isabs(what) else shutil.which(what) is not None


# What names no tested preset: the benchmark's extras, and the release's key.
UNTESTED = {"bench", "release"}


def needed(preset, needs):
    """Whether a row's `needs` take in `preset`: "default"'s rows every
    preset's, and the tree's every tested preset's too."""
    return bool({preset, "default"} & set(needs)) or (preset == "tree" and bool(set(needs) - UNTESTED))


def missing(presets):
    """The packages of what `presets` need, "default"'s included, that are not here."""
    return sorted({debian for name, debian, needs in rows()
                   if any(needed(p, needs) for p in [*presets, "default"]) and not present(name)})


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "package":
        print(package(sys.argv[2]))
    elif len(sys.argv) > 2 and sys.argv[1] == "missing":
        print("\n".join(missing(sys.argv[2:])))
    else:
        sys.exit(__doc__.strip())
