"""What the program must write, and how long it pauses, as dist/program.h
holds them: the one home of these figures, which the Python checks and the
benchmark read from here."""
import os
import re
import sys

HEADER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "dist", "program.h")


def _define(header, name, value, what):
    m = re.search(rf"^[ \t]*#[ \t]*define[ \t]+{name}[ \t]+{value}[ \t]*$", header, re.M)
    if not m:
        sys.exit(f"{HEADER} has no line `#define {name} {what}`: write it so, the checks "
                 "and the benchmark read it")
    return m[1]


with open(HEADER) as _f:
    _header = _f.read()
_TEXT = r'"([^"\\\n]*)"'
START_TEXT = _define(_header, "A_START_TEXT", _TEXT, '"text"')
PASS_TEXT = _define(_header, "A_PASS_TEXT", _TEXT, '"text"')
PAUSE_S = int(_define(_header, "A_PAUSE_S", r"([1-9][0-9]*)", "<whole seconds, 1 or more>"))


def first_passes(passes, eol="\n"):
    """Exactly what the program writes in its first `passes` passes."""
    return START_TEXT + eol + (PASS_TEXT + eol) * passes


def with_pause(text):
    """`text` with each {pause}, {pause+N} and {pause-N} the pause's seconds, so changed."""
    return re.sub(r"\{pause(?:([+-])(\d+))?\}",
                  lambda m: str(PAUSE_S + (int(m[2]) if m[1] == "+" else -int(m[2] or 0))), text)


def with_texts(text, quote=str):
    """`text` with each {start} and {pass} the program's two texts, each
    through `quote`: re.escape, for a regular expression."""
    return re.sub(r"\{(start|pass)\}",
                  lambda m: quote(START_TEXT if m[1] == "start" else PASS_TEXT), text)


def wait_for(passes, slack=8):
    """Seconds to give the program for its first line and `passes` passes: the
    pauses before them, and slack for a slow start (an emulator's, a container's)."""
    return PAUSE_S * max(passes - 1, 0) + slack
