"""What the checkers share: every problem is noted as it is found, and all of
them are reported together at the end, or else one line on what was found."""
import sys

problems = []


def expect(ok, what):
    """Notes the problem `what` unless `ok`; returns `ok`."""
    if not ok:
        problems.append(what)
    return ok


def finish(name, summary):
    """Exits non-zero naming each problem, or prints summary() and returns."""
    for p in problems:
        print(f"{name}: {p}", file=sys.stderr)
    if problems:
        sys.exit(1)
    print(f"{name}: {summary()}")
