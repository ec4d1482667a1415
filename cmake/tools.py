#!/usr/bin/env python3
"""The rows of cmake/tools.txt: what the build, the tests and the benchmark use.

usage: tools.py package NAME     the Debian package of a command or file
       tools.py missing PRESET...  the packages of what those presets need
                                 and this machine lacks, a line each
"""
import os
import shutil
import sys

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tools.txt")


def rows():
    """(command or absolute path, Debian package, [what needs it...]) for each row."""
    with open(TOOLS) as f:
        return [(w[0], w[1], w[2:]) for w in map(str.split, f) if w and not w[0].startswith("#")]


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
