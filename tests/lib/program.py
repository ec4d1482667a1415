"""What the program under test must write, and how long it pauses, as the
suite's header program.h holds them: the one home of these figures."""
import os
import re

HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "program.h")


def _defines():
    with open(HEADER) as f:
        found = dict(re.findall(r"^#define (A_\w+) (.+)$", f.read(), re.M))
    for name in ("A_START_TEXT", "A_PASS_TEXT", "A_PAUSE_S"):
        if name not in found:
            raise SystemExit(f"{HEADER}: no #define {name}")
    return found


_found = _defines()
START_TEXT = _found["A_START_TEXT"].strip('"')
PASS_TEXT = _found["A_PASS_TEXT"].strip('"')
PAUSE_S = int(_found["A_PAUSE_S"])


def first_passes(passes, eol="\n"):
    """Exactly what the program writes in its first `passes` passes."""
    return START_TEXT + eol + (PASS_TEXT + eol) * passes


def with_pause(text):
    """`text` with each {pause}, {pause+N} and {pause-N} the pause's seconds, so changed."""
    return re.sub(r"\{pause(?:([+-])(\d+))?\}",
                  lambda m: str(PAUSE_S + (int(m[2]) if m[1] == "+" else -int(m[2] or 0))), text)


def wait_for(passes, slack=8):
    """Seconds to give the program for its first line and `passes` passes: the
    pauses before them, and slack for a slow start (an emulator's, a container's)."""
    return PAUSE_S * max(passes - 1, 0) + slack
