"""Running a command from a script, a check or the build's: its standard
input /dev/null, its output taken as text, and a failure that names the
command and all it wrote, in the script's name."""
import os
import shlex
import subprocess
import sys


def _fail(argv, what, out):
    name = os.path.splitext(os.path.basename(sys.argv[0]))[0]
    sys.exit(f"{name}: {shlex.join(map(str, argv))} {what}:\n{out}")


def as_text(data):
    """Output a timed-out run left, as text."""
    return data.decode(errors="replace") if isinstance(data, bytes) else data or ""


def run(*argv, check=True, timeout=600, **kw):
    """Its standard output. With check, an exit status but 0 ends the script,
    naming the command and all it wrote; so does running past timeout seconds."""
    try:
        p = subprocess.run(argv, capture_output=True, text=True, errors="replace",
                           stdin=subprocess.DEVNULL, timeout=timeout, **kw)
    except subprocess.TimeoutExpired as e:
        _fail(argv, f"was still running after {timeout} s", as_text(e.stdout) + as_text(e.stderr))
    if check and p.returncode != 0:
        _fail(argv, f"exited {p.returncode}", p.stdout + p.stderr)
    return p.stdout


def status(*argv, timeout=600, **kw):
    """(its exit status, all it wrote: standard error among standard output, as
    it came). Running past timeout seconds ends the script, naming it."""
    try:
        p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                           errors="replace", stdin=subprocess.DEVNULL, timeout=timeout, **kw)
    except subprocess.TimeoutExpired as e:
        _fail(argv, f"was still running after {timeout} s", as_text(e.stdout))
    return p.returncode, p.stdout
