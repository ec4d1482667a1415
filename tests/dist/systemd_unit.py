#!/usr/bin/env python3
"""Installs the program in each way its users do, and checks the systemd
unit each installs: that it runs the program where that install put it, and
that `systemd-analyze verify` is silent on it. Of the first, it also wants
`systemd-analyze security` to score its exposure at 0.2 or less.

usage: unit BUILD_DIR INSTALLED_PROGRAM [SOURCE_DIR]

INSTALLED_PROGRAM is where the build's configured prefix puts the program.
With SOURCE_DIR, the tree is also built and installed as debhelper does it
(debian/rules), in a fresh clone.
"""
import os
import re
import subprocess
import tempfile

from check import arguments, expect, finish
from command import run
from debian_roots import RELEASES, own_suite
from fresh_clone import fresh_clone

build, installed, *source = arguments(2, 3)
build, source = os.path.abspath(build), os.path.abspath(source[0]) if source else None


def ways(tmp):
    """(name, the commands that install, the root the files land under,
    where the unit is below it, the program its ExecStart= must name)."""
    stage, prefix, packaged = (os.path.join(tmp, d) for d in ("stage", "prefix", "cpack"))
    staged = dict(os.environ, DESTDIR=stage + "-configured")
    yield ("configured", [(["cmake", "--install", build], staged)], stage + "-configured",
           os.path.dirname(os.path.dirname(installed)) + "/lib/systemd/system", installed)
    yield ("--prefix", [(["cmake", "--install", build, "--prefix", prefix], None)], "",
           prefix + "/lib/systemd/system", prefix + "/bin/a")
    yield ("DESTDIR", [(["cmake", "--install", build, "--prefix", "/usr"],
                        dict(os.environ, DESTDIR=stage))], stage, "/usr/lib/systemd/system",
           "/usr/bin/a")
    # CPack's own .deb installs into a DESTDIR, under its packaging prefix.
    yield ("cpack", [(["cpack", "--config", os.path.join(build, "CPackConfig.cmake"), "-G", "DEB",
                       "-B", packaged, "-D", "CPACK_PACKAGING_INSTALL_PREFIX=/opt/a"], None),
                     (["sh", "-c", f"dpkg-deb -x {packaged}/*.deb {packaged}/root"], None)],
           packaged + "/root", "/opt/a/lib/systemd/system", "/opt/a/bin/a")
    if source:
        clone = os.path.join(tmp, "clone")
        fresh_clone(source, clone)
        rules = dict(os.environ, DEB_BUILD_OPTIONS="nocheck")
        yield ("debhelper", [(["debian/rules", "build"], rules), (["debian/rules", "install"], rules)],
               os.path.join(clone, "debian", run("dpkg-parsechangelog", "-l",
                                                  os.path.join(clone, "debian/changelog"),
                                                  "-S", "Source").strip()),
               "/" + RELEASES[own_suite()][1], "/usr/bin/a")


def quiet(*argv):
    p = subprocess.run(argv, capture_output=True, text=True)
    return p.returncode, p.stdout + p.stderr


shown, score, security = [], None, ""
with tempfile.TemporaryDirectory() as tmp:
    for name, commands, root, unitdir, program in ways(tmp):
        for argv, env in commands:
            run(*argv, env=env, cwd=os.path.join(tmp, "clone") if name == "debhelper" else None)
        path = root + unitdir + "/a.service"
        if not os.path.exists(path):
            expect(False, f"{name}: no unit at {path}")
            continue
        with open(path) as f:
            unit = f.read()
        exec_start = re.findall(r"^ExecStart=(.*)$", unit, re.M)
        shown.append(f"{name}: ExecStart={' '.join(exec_start)}")
        if exec_start != [program]:
            expect(False, f"{name}: the unit runs {exec_start}, not {program}, which this install "
                   "put at " + root + program)
            continue
        # systemd-analyze wants the program where the unit says: the staged one, when staged.
        copy = os.path.join(tmp, name.lstrip("-") + ".service")
        with open(copy, "w") as f:
            f.write(unit.replace(program, root + program))
        # Whether the manual page it names is installed is this machine's business.
        code, out = quiet("systemd-analyze", "verify", "--man=no", copy)
        expect(code == 0 and not out, f"{name}: systemd-analyze verify:\n{out}")
        if score is None:
            code, security = quiet("systemd-analyze", "security", "--offline=true", "--no-pager", copy)
            found = re.search(r"Overall exposure level for \S+: (\d+\.\d)", security)
            score = found.group(1) if found else "none"
            expect(found and float(score) <= 0.2,
                   f"systemd-analyze security: exposure above 0.2:\n{security}")
finish("unit", lambda: "; ".join(shown) + f"; systemd-analyze verify silent on each; exposure {score}; "
       "unmet: " + "; ".join(re.findall(r"^✗ (\S+)", security, re.M)))
