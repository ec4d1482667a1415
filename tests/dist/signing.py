#!/usr/bin/env python3
"""Configures a Windows build without a code-signing certificate, then with
a throwaway one given as cache variables and then through the environment;
checks that the first signs nothing and says so in one line, and that the
others sign a.exe and the MSI, verifiably, as of SOURCE_DATE_EPOCH, with the
same program under the signature; and runs the signed a.exe.

usage: signing SOURCE_DIR OSSLSIGNCODE OPENSSL MSIEXTRACT EMULATOR...
"""
import datetime
import glob
import os
import re
import subprocess
import sys
import tempfile
import zipfile

from check import MANY, arguments, expect, finish
from command import run as _run, status
from program import first_passes
from reading import first_lines

EPOCH = 1700000000
LINES = first_passes(1, "\r\n").encode()

source, osslsigncode, openssl, msiextract, *emulator = arguments(5, MANY)


# In the tree, for its presets: with its exit status, or ending the check where it fails.
def run(*argv, env=None):
    return status(*argv, env=env, cwd=source)


def step(*argv, env=None):
    return _run(*argv, env=env, cwd=source)


def packages(tree, out, env):
    """cpack's zip and MSI of the build tree, in out: the zip's a.exe, and the MSI."""
    step("cpack", "--config", os.path.join(tree, "CPackConfig.cmake"), "-B", out, env=env)
    zips, msis = glob.glob(os.path.join(out, "*.zip")), glob.glob(os.path.join(out, "*.msi"))
    if len(zips) != 1 or len(msis) != 1:
        sys.exit(f"signing: cpack made {os.listdir(out)} in {out}, not a zip and an MSI")
    with zipfile.ZipFile(zips[0]) as z:
        exe = z.extract(next(n for n in z.namelist() if n.endswith("/bin/a.exe")),
                        os.path.join(out, "zip"))
    return exe, msis[0]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def configured(out, what):
    """The one line the configure says about signing, which must say what."""
    lines = [line for line in out.splitlines() if re.search(r"\bsign", line, re.I)]
    expect(len(lines) == 1 and what in lines[0],
           f"the configure said {lines} about signing, not one line with {what!r}")


def verify(signed, cert, unsigned):
    """Whether signed is verifiably signed with cert, as of EPOCH, over unsigned."""
    name = os.path.basename(signed)
    code, out = run(osslsigncode, "verify", "-CAfile", cert, "-in", signed)
    expect(code == 0 and "Signature verification: ok" in out,
           f"osslsigncode verify -CAfile on the signed {name}:\n{out}")
    when = re.search(r"Signing time: (\w+ +\d+ [\d:]+ \d+) GMT", out)
    at = when and datetime.datetime.strptime(when.group(1), "%b %d %H:%M:%S %Y").replace(
        tzinfo=datetime.timezone.utc).timestamp()
    expect(at == EPOCH, f"the signed {name} was signed at {when and when.group(1)}, "
           f"not at SOURCE_DATE_EPOCH {EPOCH}")
    print(f"signing: {name}: {out.strip().splitlines()[-1]}; signed "
          f"{when and when.group(1)} GMT")
    if unsigned.endswith(".exe"):
        # What anyone can do: take the signature off, and compare with a build of their own.
        bare = signed + ".bare"
        code, out = run(osslsigncode, "remove-signature", "-in", signed, "-out", bare)
        expect(code == 0 and os.path.isfile(bare) and read(bare) == read(unsigned),
               f"{name} with its signature taken off is not the unsigned {name}:\n{out}")


def unsigned(path):
    code, out = run(osslsigncode, "verify", "-in", path)
    expect(code != 0 and re.search(r"\bno signature\b", out, re.I),
           f"{os.path.basename(path)} is signed in a build given no certificate:\n{out}")


def two_lines(exe, timeout=10):
    """What the program prints up to its second line, or in timeout seconds."""
    return first_lines([*emulator, exe], 2, timeout, stderr=subprocess.DEVNULL)[0]


def main():
    env = {k: v for k, v in os.environ.items() if not k.startswith("A_SIGN_")}
    env["SOURCE_DATE_EPOCH"] = str(EPOCH)
    with tempfile.TemporaryDirectory() as tmp:
        cert, key = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
        code, out = run(openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=a throwaway code-signing test", "-keyout", key, "-out", cert,
                        "-addext", "extendedKeyUsage=codeSigning")
        if code != 0:
            sys.exit(f"signing: openssl could not make a certificate:\n{out}")

        tree = os.path.join(tmp, "build")
        configure = ["cmake", "--preset", "windows-x64", "-B", tree, "-DBUILD_TESTING=OFF"]
        configured(step(*configure, env=env), "signs nothing")
        step("cmake", "--build", tree, env=env)
        exe, msi = packages(tree, os.path.join(tmp, "unsigned"), env)
        unsigned(exe)
        unsigned(msi)
        expect(read(exe) == read(os.path.join(tree, "a.exe")), "the zip's a.exe is not the build's")

        by_cache = f"-DA_SIGN_CERT={cert}", f"-DA_SIGN_KEY={key}"
        configured(step(*configure, *by_cache, env=env), f"signs a.exe and the MSI with {cert}")
        signed_exe, signed_msi = packages(tree, os.path.join(tmp, "signed"), env)
        verify(signed_exe, cert, exe)
        verify(signed_msi, cert, msi)
        inside = os.path.join(tmp, "msi")
        os.makedirs(inside)
        run(msiextract, "-C", inside, signed_msi)
        found = glob.glob(os.path.join(inside, "**", "a.exe"), recursive=True)
        expect(len(found) == 1 and read(found[0]) == read(signed_exe),
               "the signed MSI does not hold the signed a.exe")
        got = two_lines(signed_exe)
        print(f"signing: the signed a.exe under Wine: {got!r}")
        expect(got == LINES, f"the signed a.exe printed {got!r}, not {LINES!r}")

        # The same through the environment, and the same bytes again.
        by_env = dict(env, A_SIGN_CERT=cert, A_SIGN_KEY=key)
        configured(step(*configure, "-DA_SIGN_CERT=", "-DA_SIGN_KEY=", env=by_env),
                   f"signs a.exe and the MSI with {cert}")
        again_exe, again_msi = packages(tree, os.path.join(tmp, "again"), env)
        expect(read(again_exe) == read(signed_exe) and read(again_msi) == read(signed_msi),
               "a second signing, through the environment, gave other bytes")
    finish("signing", lambda: "unsigned without a certificate, saying so; signed, verified, "
           "the same program under the signature, and run")


main()
