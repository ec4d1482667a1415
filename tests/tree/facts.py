#!/usr/bin/env python3
"""Checks the files that must spell out a fact of the project themselves,
since their format takes no other source, against where it lives: the
package's name, version and descriptions (CMakeLists.txt, given here) and
the build's Debian packages (cmake/tools.txt).

usage: facts SOURCE_DIR NAME VERSION SUMMARY DESCRIPTION

NAME is A_PACKAGE_NAME, VERSION and SUMMARY project()'s, DESCRIPTION
CPACK_PACKAGE_DESCRIPTION. What must agree with them: debian/changelog's
source and version (dpkg-parsechangelog), debian/control's names,
descriptions and Build-Depends, debian/*.lintian-overrides, .gitignore's
debhelper directory, and dist/a-pod.yaml's Pod and image.
"""
import glob
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake"))

from check import expect, finish  # noqa: E402
from command import run  # noqa: E402
from tools import rows  # noqa: E402

# What "default" needs that every Debian build has without asking for it.
BUILD_ESSENTIAL = {"g++"}

if len(sys.argv) != 6:
    sys.exit(__doc__.strip())
source, name, version, summary, description = sys.argv[1:]
checked = []


def read(path):
    with open(os.path.join(source, path)) as f:
        return f.read()


def paragraphs(control):
    """debian/control's paragraphs, each {field: value}, a value's lines after
    its first as they are, their leading space kept."""
    found = []
    for text in re.split(r"\n\s*\n", control.strip()):
        fields, key = {}, None
        for line in text.split("\n"):
            if line.startswith("#"):
                continue
            if line[:1] in (" ", "\t") and key:
                fields[key] += "\n" + line
            else:
                key, _, value = line.partition(":")
                fields[key] = value.strip()
        found.append(fields)
    return found


def changelog():
    path = os.path.join(source, "debian", "changelog")
    got = {field: run("dpkg-parsechangelog", "-l", path, "-S", field).strip()
           for field in ("Source", "Version")}
    expect(got == {"Source": name, "Version": version},
           f"debian/changelog's first entry is {got['Source']} {got['Version']}, the project "
           f"{name} {version} (CMakeLists.txt): a new entry for a new version")
    checked.append(f"debian/changelog {got['Source']} ({got['Version']})")


def control():
    source_fields, *binaries = paragraphs(read("debian/control"))
    expect(source_fields.get("Source") == name,
           f"debian/control's Source is {source_fields.get('Source')}, not {name}")
    packages = [b.get("Package") for b in binaries]
    expect(packages == [name], f"debian/control makes {packages}, not {name} alone")
    for b in binaries:
        synopsis, _, long = b.get("Description", "").partition("\n")
        # Debian's synopsis starts in lower case.
        want = summary[:1].lower() + summary[1:]
        expect(synopsis == want, f"debian/control's synopsis of {b.get('Package')} is "
               f"{synopsis!r}, not project()'s DESCRIPTION {want!r}")
        # Each line one space in, an empty one a dot.
        want = "\n".join(f" {line}" if line else " ." for line in description.split("\n"))
        expect(long == want, f"debian/control's description of {b.get('Package')} is not "
               f"CPACK_PACKAGE_DESCRIPTION's lines:\n{long}\nnot\n{want}")
    depends = {re.split(r"[\s(:]", d.strip())[0]: d.strip()
               for d in source_fields.get("Build-Depends", "").split(",") if d.strip()}
    needed = {debian for _, debian, needs in rows() if "default" in needs} - BUILD_ESSENTIAL
    expect(needed <= set(depends), f"debian/control's Build-Depends lacks "
           f"{', '.join(sorted(needed - set(depends)))}, which cmake/tools.txt lists for default")
    minimum = re.search(r"^cmake_minimum_required\(VERSION ([\d.]+)\)", read("CMakeLists.txt"), re.M)
    expect(minimum and depends.get("cmake") == f"cmake (>= {minimum.group(1)})",
           f"debian/control's Build-Depends has {depends.get('cmake')!r}, not CMakeLists.txt's "
           f"cmake (>= {minimum and minimum.group(1)})")
    checked.append(f"debian/control {name}, its descriptions, Build-Depends "
                   f"{', '.join(sorted(needed))} and {depends.get('cmake')}")
    return packages


def overrides(packages):
    for path in sorted(glob.glob(os.path.join(source, "debian", "*.lintian-overrides"))):
        package = os.path.basename(path)[:-len(".lintian-overrides")]
        expect(package in packages, f"debian/{os.path.basename(path)} is named for {package}, "
               f"no package of debian/control's ({', '.join(packages)})")
        with open(path) as f:
            for number, line in enumerate(f, 1):
                # An override names its package, if it does, before the tag.
                named = re.match(r"^([a-z0-9][a-z0-9+.-]*)(?: \[[^]]*\])?: ", line)
                expect(line.startswith("#") or not line.strip() or not named
                       or named.group(1) == package,
                       f"debian/{os.path.basename(path)}:{number} overrides for "
                       f"{named and named.group(1)}, not {package}")
        checked.append(f"debian/{os.path.basename(path)}")


def gitignore():
    expect(f"/debian/{name}/" in read(".gitignore").split("\n"),
           f".gitignore does not ignore /debian/{name}/, where debhelper builds the package")


def pod():
    manifest = read("dist/a-pod.yaml")
    pods = re.findall(r"^metadata:\n  name: (\S+)$", manifest, re.M)
    images = re.findall(r"^ +image: (\S+)$", manifest, re.M)
    expect(pods == [name], f"dist/a-pod.yaml names the Pod {pods}, not {name}")
    expect(images == [f"localhost/{name}:{version}"], f"dist/a-pod.yaml runs {images}, not "
           f"localhost/{name}:{version}, the image cmake/oci-image.sh tags")
    checked.append(f"dist/a-pod.yaml {images}")


changelog()
overrides(control())
gitignore()
pod()
finish("facts", lambda: f"{name} {version} agree: " + "; ".join(checked))
