#!/usr/bin/env python3
"""Checks the systemd unit as it is installed, pointed at the built program:
`systemd-analyze verify` must be silent, and `systemd-analyze security` must
score its exposure at 0.2 or less.

usage: unit BUILD_DIR PREFIX INSTALLED_PROGRAM

PREFIX is the build's install prefix, and INSTALLED_PROGRAM where the
program is installed there, which the unit must run.
"""
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))

from check import expect, finish  # noqa: E402
from command import run  # noqa: E402

if len(sys.argv) != 4:
    sys.exit(__doc__.strip())
build, prefix, installed = os.path.abspath(sys.argv[1]), sys.argv[2], sys.argv[3]
program = os.path.join(build, "a")
with tempfile.TemporaryDirectory() as tmp:
    stage = os.path.join(tmp, "stage")
    run("cmake", "--install", build, env=dict(os.environ, DESTDIR=stage))
    with open(os.path.join(stage + prefix, "lib/systemd/system/a.service")) as f:
        unit = f.read()
    if f"ExecStart={installed}\n" not in unit:
        sys.exit(f"unit: the installed unit does not run {installed}:\n{unit}")
    copy = os.path.join(tmp, "a.service")
    with open(copy, "w") as f:
        f.write(unit.replace(installed, program))
    # Whether the manual page it names is installed is this machine's business.
    verify = subprocess.run(["systemd-analyze", "verify", "--man=no", copy],
                            capture_output=True, text=True)
    expect(verify.returncode == 0 and not verify.stdout and not verify.stderr,
           f"systemd-analyze verify:\n{verify.stdout}{verify.stderr}")
    security = subprocess.run(["systemd-analyze", "security", "--offline=true", "--no-pager", copy],
                              capture_output=True, text=True)
    score = re.search(r"Overall exposure level for a\.service: (\d+\.\d)", security.stdout)
    expect(score and float(score.group(1)) <= 0.2,
           f"systemd-analyze security: exposure above 0.2:\n{security.stdout}")
finish("unit", lambda: f"systemd-analyze verify is silent; exposure {score.group(1)}; unmet: "
       + "; ".join(re.findall(r"^✗ (\S+)", security.stdout, re.M)))
