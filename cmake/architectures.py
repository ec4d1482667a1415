#!/usr/bin/env python3
"""The architectures of cmake/architectures.txt, to Python and shell.

usage: architectures.py list                   every Debian name
       architectures.py get DEBIAN COLUMN       one column of its row ('-' for none)
       architectures.py column COLUMN           that column of every row, one a line, but the '-'s
       architectures.py foreign                 the Debian names dpkg must add, from cmake/tools.txt
       architectures.py carried SUITE            the Debian names SUITE's archive carries
"""
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TABLE = os.path.join(HERE, "architectures.txt")


def columns():
    """The columns, as the table's heading names them."""
    with open(TABLE) as f:
        for line in f:
            if re.match(r"# debian\s", line):
                return tuple(line[1:].split())
    sys.exit(f"architectures: {TABLE} has no heading '# debian ...' naming its columns")


def architectures():
    """Every row, as a dict of its columns, in the table's order."""
    names = columns()
    with open(TABLE) as f:
        return [dict(zip(names, line.split())) for line in f if re.match(r"[a-z]", line)]


def row(debian):
    """The row of the architecture Debian names debian."""
    for a in architectures():
        if a["debian"] == debian:
            return a
    sys.exit(f"architectures: no {debian} in cmake/architectures.txt")


def carried(suite):
    """The Debian names of the architectures whose releases column names suite."""
    return [a["debian"] for a in architectures() if suite in a["releases"].split(",")]


def foreign_in(packages):
    """The architectures named by packages such as musl-dev:armhf."""
    names = {a["debian"] for a in architectures()}
    return sorted({p.split(":", 1)[1] for p in packages if ":" in p} & names)


if __name__ == "__main__":
    args = sys.argv[1:]
    if args == ["list"]:
        print("\n".join(a["debian"] for a in architectures()))
    elif len(args) == 3 and args[0] == "get" and args[2] in columns():
        print(row(args[1])[args[2]])
    elif len(args) == 2 and args[0] == "column" and args[1] in columns():
        print("\n".join(a[args[1]] for a in architectures() if a[args[1]] != "-"))
    elif len(args) == 2 and args[0] == "carried":
        print("\n".join(carried(args[1])))
    elif args and args[0] == "foreign":
        print("\n".join(foreign_in(args[1:])))
    else:
        sys.exit(__doc__.strip())
