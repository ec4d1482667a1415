"""The programs bench/run.py measures: a's two builds, the limit, and the loops
users write instead, each doing the same job."""
import os
import shlex
import shutil
import subprocess
import sys

from common import PASS_TEXT, PAUSE_S, ROOT, START_TEXT, die, say

from tools import package  # noqa: E402 (cmake/tools.py, on the path common set)

BUILD = os.path.join(ROOT, "build", "bench")  # the presets' own, unless told another
# No C library and no start-up files; fixed addresses, as nothing needs relocating;
# no symbols, notes or unwind tables: one segment, code and texts, not padded to a page.
LIMIT_FLAGS = ["-nostdlib", "-static", "-fno-stack-protector", "-fno-asynchronous-unwind-tables",
               "-fno-ident", "-Wl,--build-id=none", "-Wl,-z,noseparate-code", "-s"]
PRESETS = {"a": ("bench", "default"), "a, static": ("bench-static", "static")}
SH_LOOP = (f"echo {shlex.quote(START_TEXT)}; "
           f"while :; do echo {shlex.quote(PASS_TEXT)}; sleep {PAUSE_S}; done")
PY_LOOP = (f"import time\nprint({START_TEXT!r}, flush=True)\n"
           f"while True:\n    print({PASS_TEXT!r}, flush=True)\n    time.sleep({PAUSE_S})\n")
# The peers: what users write instead, each run by an interpreter that may be missing.
PEERS = {
    "dash loop": ("dash", ["-c", SH_LOOP]),
    "bash loop": ("bash", ["-c", SH_LOOP]),
    "busybox sh loop": ("busybox", ["sh", "-c", SH_LOOP]),
    "Python loop": (None, ["-c", PY_LOOP]),  # the Python running this
}


def tool(name):
    path = shutil.which(name)
    if not path:
        die(f"{name} is missing: apt-get install {package(name)}")
    return path


def build_preset(preset, binary):
    """Configures and builds a preset in `binary`: -B, its settings in any directory."""
    for step in (["cmake", "--preset", preset, "-B", binary], ["cmake", "--build", binary]):
        p = subprocess.run(step, cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True)
        if p.returncode:
            die(f"`{' '.join(step)}` failed:\n{p.stdout}")


def build(where=BUILD):
    """Builds a in this benchmark's own build directories, with the tests off, and the limit."""
    for preset, sub in PRESETS.values():
        build_preset(preset, os.path.join(where, sub))
    subprocess.run([tool("cc"), "-O2", "-o", os.path.join(where, "limit"),
                    os.path.join(ROOT, "bench", "limit.c"), *LIMIT_FLAGS], check=True)


def programs(where=BUILD):
    """Name -> argv, the native ones first; says in a line each peer it leaves out."""
    found = {name: [os.path.join(where, sub, "a")] for name, (_, sub) in PRESETS.items()}
    found["limit"] = [os.path.join(where, "limit")]
    for name, argv in found.items():
        if not os.access(argv[0], os.X_OK):
            die(f"{argv[0]} ({name}) is not built: run without --no-build")
    for name, (interpreter, args) in PEERS.items():
        path = shutil.which(interpreter) if interpreter else sys.executable
        if path:
            found[name] = [path] + args
        else:
            say(f"no {interpreter}: leaving out the {name} (apt-get install {package(interpreter)})")
    return found


def native(name):
    """Whether a program is a binary of its own, whose size means something."""
    return name not in PEERS
