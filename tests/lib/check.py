"""What the checkers share: their command line checked against their usage,
every problem noted as it is found, and all of them reported together at the
end, or else one line on what was found."""
import os
import sys

problems = []
# For `most`: as many arguments as are given, `least` or more.
MANY = sys.maxsize


def usage(why):
    """Exits saying what is wrong with the command line, and the usage of the
    script run: its module's docstring."""
    script = os.path.basename(sys.argv[0])
    sys.exit(f"{script}: {why}\n\n{sys.modules['__main__'].__doc__.strip()}")


def arguments(least, most=None, first=None):
    """The command line's arguments, when there are `least` of them (or from
    `least` to `most`) and the first is one of `first`, where that is given;
    otherwise exits through usage()."""
    given = sys.argv[1:]
    most = least if most is None else most
    if not least <= len(given) <= most:
        wanted = (least if most == least else f"at least {least}" if most == MANY
                  else f"{least} to {most}")
        usage(f"{len(given)} arguments, where it takes {wanted}")
    if first is not None and given[0] not in first:
        usage(f"{given[0]!r} is not one of {', '.join(first)}")
    return given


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
