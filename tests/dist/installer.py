#!/usr/bin/env python3
"""Installs the build's MSI under Wine, in a Wine prefix of its own, runs `a`
by name from a new console, installs a later version over it, uninstalls,
and expects nothing left behind.

usage: installer BUILD_DIR NAME VERSION WINE WINESERVER MSIINFO

NAME and VERSION are the project's: the MSIs are made as VERSION and as the
one after it.
"""
import os
import re
import subprocess
import sys
import tempfile
import zipfile

from check import arguments, expect, finish
from command import status
from program import START_TEXT, first_passes
from reading import first_lines

ENVIRONMENT = r"HKLM\System\CurrentControlSet\Control\Session Manager\Environment"
UNINSTALL = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
FOLDER = "C:\\Program Files\\a\\"
LINES = first_passes(1, "\r\n").encode()
NIL = "{00000000-0000-0000-0000-000000000000}"

build, name, version, wine_exe, wineserver, msiinfo = arguments(6)
build = os.path.abspath(build)
transcript = []
package_codes = {}


def run(*argv, env=None, timeout=120):
    """Its exit status and all it wrote: Wine's steps each take seconds, never minutes."""
    return status(*argv, env=env, timeout=timeout)


def later(version):
    """The version after this one: its last number one more."""
    *head, last = version.split(".")
    return ".".join([*head, str(int(last) + 1)])


def packages(tmp, version):
    """The MSI cpack makes of this build, as this version, its product code,
    and the files the zip made with it holds, by name."""
    out = os.path.join(tmp, version)
    file = f"{name}-{version}-win64"
    code, text = run("cpack", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", out,
                     "-R", version, "-D", f"CPACK_PACKAGE_FILE_NAME={file}")
    msi = os.path.join(out, f"{file}.msi")
    if code != 0 or not os.path.isfile(msi):
        sys.exit(f"installer: cpack made no {file}.msi:\n{text}")
    code, table = run(msiinfo, "export", msi, "Property")
    product = re.search(r"^ProductCode\t(\{[0-9A-F-]+\})", table, re.M)
    if not product:
        sys.exit(f"installer: {msi} has no ProductCode:\n{table}")
    # Windows keeps an installed package by its package code: each package needs its own.
    code, summary = run(msiinfo, "suminfo", msi)
    package = re.search(r"^Revision number \(UUID\): (\{[0-9A-F-]+\})", summary, re.M)
    package_codes[version] = package and package.group(1)
    with zipfile.ZipFile(os.path.join(out, f"{file}.zip")) as z:
        files = {os.path.basename(n): z.read(n) for n in z.namelist() if not n.endswith("/")}
    return msi, product.group(1), files


def main():
    with tempfile.TemporaryDirectory() as tmp:
        versions = [packages(tmp, version), packages(tmp, later(version))]
        codes = set(package_codes.values())
        expect(len(codes) == 2 and None not in codes and NIL not in codes,
               f"the two packages' codes are {package_codes}, not two of their own")
        prefix = os.path.join(tmp, "prefix")
        env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all")
        try:
            session(env, prefix, versions)
        finally:
            run(wineserver, "-k", env=env)
            run(wineserver, "-w", env=env)
    print("\n".join(transcript))
    finish("installer", lambda: f"installed, ran, upgraded and uninstalled under Wine, in {FOLDER}")


def session(env, prefix, versions):
    def wine(*argv, log=True):
        code, text = run(wine_exe, *argv, env=env)
        if log:
            shown = " ".join(os.path.basename(a) if a.endswith(".msi") else a for a in argv)
            transcript.append(f"$ wine {shown}\n" + (text.strip() + "\n" if text.strip() else "")
                              + f"(exit {code})")
        return code, text

    def system_path():
        text = wine("reg", "query", ENVIRONMENT, "/v", "PATH", log=False)[1]
        m = re.search(r"^\s*PATH\s+REG_(?:EXPAND_)?SZ\s+(.*?)\r?$", text, re.M | re.I)
        return m.group(1) if m else None

    def installed(product):
        return wine("reg", "query", f"{UNINSTALL}\\{product}", log=False)[0] == 0

    def by_name():
        got = runs_by_name(env)
        transcript.append(f"$ wine cmd /c a\n{got!r}")
        return got

    folder = os.path.join(prefix, "drive_c", "Program Files", "a")
    run(wineserver, "-p", env=env)
    code, text = run(wine_exe, "wineboot", "--init", env=env, timeout=300)
    if code != 0:
        sys.exit(f"installer: wineboot failed in {prefix}:\n{text}")
    before = system_path()
    if not expect(before is not None, "no system PATH in the new prefix"):
        return
    expect(START_TEXT.encode() not in by_name(), "`a` ran by name before anything was installed")

    earlier = None
    for msi, product, files in versions:
        name = os.path.basename(msi)
        code, _ = wine("msiexec", "/i", msi, "/qn")
        if not expect(code == 0, f"msiexec /i {name} /qn exited {code}"):
            return
        there = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
        transcript.append(f"{FOLDER}: {' '.join(there)}\nsystem PATH: {system_path()}")
        expect(there == sorted(files), f"after {name}, {FOLDER} holds {there}, not {sorted(files)}")
        for file in set(there) & set(files):
            with open(os.path.join(folder, file), "rb") as f:
                expect(f.read() == files[file], f"after {name}, {FOLDER}{file} is not the zip's")
        entries = (system_path() or "").split(";")
        expect(entries == [FOLDER] + before.split(";"),
               f"after {name}, the system PATH is {';'.join(entries)!r}, not {FOLDER!r} then {before!r}")
        expect(installed(product), f"after {name}, {product} is not registered as installed")
        if earlier:
            expect(not installed(earlier), f"after {name}, the earlier {earlier} is still installed")
        got = by_name()
        expect(got == LINES, f"after {name}, a new `cmd /c a` printed {got!r}, not {LINES!r}")
        earlier = product

    msi, product, _ = versions[-1]
    code, _ = wine("msiexec", "/x", msi, "/qn")
    expect(code == 0, f"msiexec /x {os.path.basename(msi)} /qn exited {code}")
    expect(not os.path.exists(folder), f"after uninstalling, {FOLDER} is still there: "
           f"{os.listdir(folder) if os.path.isdir(folder) else ''}")
    after = system_path()
    transcript.append(f"system PATH before: {before}\nsystem PATH after:  {after}")
    expect(after == before, f"after uninstalling, the system PATH is {after!r}, not {before!r} again")
    expect(not installed(product), f"after uninstalling, {product} is still registered")
    expect(START_TEXT.encode() not in by_name(), "`a` still runs by name after uninstalling")


def runs_by_name(env, timeout=10):
    """What `a`, run by name from a new console, prints up to its second line,
    or in timeout seconds."""
    # The console's end would leave the program running: end it by name, and
    # again until the console ends, since on a loaded machine the program may
    # start only after a taskkill has looked for it.
    def stop(console):
        said = []
        for _ in range(10):
            said.append(run(wine_exe, "taskkill", "/F", "/IM", "a.exe", env=env)[1])
            try:
                console.wait(timeout=3)
                return
            except subprocess.TimeoutExpired:
                pass
        console.kill()
        sys.exit("installer: `wine cmd /c a` went on after ten of taskkill /F /IM a.exe:\n"
                 + "\n".join(said))

    got, _ = first_lines([wine_exe, "cmd", "/c", "a"], 2, timeout, stderr=subprocess.DEVNULL,
                         env=env, stop=stop)
    return got


main()
