#!/usr/bin/env python3
"""Builds and packages the tree twice, from two fresh clones at different
paths, and expects the same bytes from both.

usage: reproducible SOURCE_DIR PRESET...

A PRESET of `release` is the release instead (cmake --workflow --preset
release): every file its SHA256SUMS lists, which must hold, each Debian
release's .deb among them for every architecture it carries, and the second
time it is signed with a key made for the check, whose signature must hold.
One of `ports:ARCH` is the ports preset's dynamic build for ARCH alone.

SOURCE_DATE_EPOCH is left unset, so that the packages take their times from
the commit, as they do when nobody sets it by hand.
"""
import glob
import hashlib
import os
import re
import sys
import tarfile
import tempfile

from check import MANY, arguments
from command import run
from debian_roots import distro_cache, release_debs
from fresh_clone import fresh_clone

# What each build makes that a user gets, below its build tree.
ARTIFACTS = ["a", "a.exe", "a.pdb", "a.debug", "packages/*.tar.gz", "packages/*.rpm", "packages/*.zip",
             "packages/*.msi"]


def build(tree, preset, env):
    def step(*argv, cwd=tree):
        run(*argv, cwd=cwd, env=env)

    if preset == "release":
        step("cmake", "--workflow", "--preset", "release")
        folder = os.path.join(tree, "build", "release")
        step("sha256sum", "--check", "--strict", "--quiet", "SHA256SUMS", cwd=folder)
        if "A_RELEASE_KEY" in env:
            step("gpg", "--verify", "SHA256SUMS.asc", "SHA256SUMS", cwd=folder)
        with open(os.path.join(folder, "SHA256SUMS")) as f:
            sums = f.read()
        print(f"{folder}:\n{sums}")
        with open(os.path.join(tree, "debian", "control")) as f:
            [name] = re.findall(r"^Package: *(\S+)$", f.read(), re.M)
        version = run("dpkg-parsechangelog", "-l", os.path.join(tree, "debian/changelog"),
                      "-S", "Version").strip()
        listed = {n.lstrip("*") for _, n in map(str.split, sums.splitlines())}
        missing = [f"{deb} ({suite}'s for {arch})" for deb, (suite, arch)
                   in release_debs(distro_cache(name), name, version).items() if deb not in listed]
        if missing:
            sys.exit(f"reproducible: the release in {folder} carries no {', '.join(missing)}")
        return {f"release/{n.lstrip('*')}": h for h, n in map(str.split, sums.splitlines())}
    # The program and its packages only: the tests are not what ships.
    if preset.startswith("ports:"):
        arch = preset.split(":", 1)[1]
        step("cmake", "--preset", "ports", "-DBUILD_TESTING=OFF")
        step("cmake", "--build", os.path.join(tree, "build", "ports"), "--target", f"port_{arch}")
        out = os.path.join(tree, "build", "ports", arch)
    else:
        step("cmake", "--preset", preset, "-DBUILD_TESTING=OFF")
        out = os.path.join(tree, "build", preset)
        step("cmake", "--build", out)
    step("cpack", "--config", os.path.join(out, "CPackConfig.cmake"), "-B",
         os.path.join(out, "packages"))
    return hashes_of(out, ARTIFACTS, preset)


def signing(env, tmp):
    """env with a GnuPG home of the check's own, holding a new key to sign with."""
    env = dict(env, GNUPGHOME=os.path.join(tmp, "gnupg"), A_RELEASE_KEY="release@example.org")
    os.mkdir(env["GNUPGHOME"], mode=0o700)
    run("gpg", "--batch", "--passphrase", "", "--quick-gen-key", env["A_RELEASE_KEY"],
        "ed25519", "sign", "never", env=env)
    return env


def hashes_of(directory, patterns, preset):
    hashes = {}
    for pattern in patterns:
        for path in sorted(glob.glob(os.path.join(directory, pattern))):
            with open(path, "rb") as f:
                hashes[f"{preset}/{os.path.basename(path)}"] = hashlib.sha256(f.read()).hexdigest()
    return hashes


def main():
    source, *presets = arguments(2, MANY)
    source = os.path.abspath(source)
    env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
    with tempfile.TemporaryDirectory() as tmp:
        trees = [os.path.join(tmp, "one", "a"), os.path.join(tmp, "another", "deeper", "a")]
        builds = []
        for tree in trees:
            if builds and "release" in presets:
                env = signing(env, tmp)
            fresh_clone(source, tree)
            hashes = {}
            for preset in presets:
                hashes.update(build(tree, preset, env))
            builds.append(hashes)
        if "GNUPGHOME" in env:
            run("gpgconf", "--kill", "all", env=env)
        # The times inside the packages are the commit's.
        commit_time = int(run("git", "-C", trees[-1], "log", "-1", "--format=%ct"))
        for tgz in (glob.glob(os.path.join(trees[-1], "build", "**", "packages", "*.tar.gz"),
                              recursive=True)
                    + glob.glob(os.path.join(trees[-1], "build", "release", "*.tar.gz"))):
            with tarfile.open(tgz) as t:
                times = {m.mtime for m in t.getmembers()}
            if times != {commit_time}:
                sys.exit(f"reproducible: {tgz} holds the times {sorted(times)}, "
                         f"not the commit's {commit_time}")
    first, second = builds
    width = max(map(len, first | second))
    differ = False
    for name in sorted(first | second):
        a, b = first.get(name, "missing"), second.get(name, "missing")
        differ |= a != b
        print(f"{name:<{width}}  {a}  {b}  {'same' if a == b else 'DIFFERENT'}")
    if differ or not first:
        sys.exit("reproducible: the two builds differ (above): a path or a time is in the bytes")
    print(f"reproducible: {len(first)} files bit-identical from {trees[0]} and {trees[1]}")


main()
