"""The rows of tests/tools: what the build, the tests and the benchmark use."""
import os
import sys

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tools")


def rows():
    """(command or absolute path, Debian package, [what needs it...]) for each row."""
    with open(TOOLS) as f:
        return [(w[0], w[1], w[2:]) for w in map(str.split, f) if w and not w[0].startswith("#")]


def package(what):
    """The Debian package tests/tools names for a command or file."""
    for name, debian, _ in rows():
        if name == what:
            return debian
    sys.exit(f"{what} is not in tests/tools: add it, with its Debian package")
