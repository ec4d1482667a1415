#!/usr/bin/env python3
"""Checks the files that must spell out a fact of the project themselves,
since their format takes no other source, against where it lives: the
package's name, version and descriptions (CMakeLists.txt, given here), the
program's texts and pause (dist/program.h) and the build's Debian
packages (cmake/tools.txt).

usage: facts SOURCE_DIR NAME VERSION SUMMARY DESCRIPTION

NAME is A_PACKAGE_NAME, VERSION and SUMMARY project()'s, DESCRIPTION
CPACK_PACKAGE_DESCRIPTION. What must agree with them: debian/changelog's
source and version (dpkg-parsechangelog), debian/control's names,
descriptions and Build-Depends, debian/*.lintian-overrides, .gitignore's
debhelper directory, and dist/a-pod.yaml's Pod and image; and in the pages
a user reads (README.md, docs/*.md, bench/README.md), each statement of a
fact that STATEMENTS knows how it is phrased. Each of those must be found
somewhere, so that a page rephrased out of its reach fails here. And that
nothing outside tests/ that ships, makes what ships or measures it (APART)
reads a file of tests/, which holds the checks and their harness alone.
And that what names the architectures agrees with cmake/architectures.txt:
its own columns' values, dist/syscalls' architectures, and each list of
them in those pages (LISTS), a list it does not know failing too.
"""
import glob
import os
import re

from architectures import architectures, carried
from check import arguments, expect, finish
from command import run
from program import PASS_TEXT, PAUSE_S, START_TEXT, first_passes
from tools import rows

# The pages a user reads, which state the facts in words.
PAGES = ["README.md", "docs/*.md", "bench/README.md"]

# What "default" needs that every Debian build has without asking for it.
BUILD_ESSENTIAL = {"g++"}

# What ships, the build's own code, the package and the benchmark.
APART = ["cmake", "debian", "dist", "bench"]
# A path into tests/ as code forms one: from a directory (`../tests/`,
# `$here/tests/`, `${CMAKE_SOURCE_DIR}/tests/`), or joined from "tests"; not
# debian/tests, the package's own, nor prose naming tests/run.sh.
READS_TESTS = re.compile(r"(?<!debian)/tests\b|[\"']tests[\"']\s*[,)]")

source, name, version, summary, description = arguments(5)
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
    # And those debian/rules adds for one release's build alone (.deb12).
    for path in sorted(glob.glob(os.path.join(source, "debian", "*.lintian-overrides*"))):
        package = os.path.basename(path).partition(".lintian-overrides")[0]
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


def statements():
    """(what, pattern, what its groups must be given them, home, found at least
    once) for each way the pages state a fact."""
    texts = (START_TEXT, PASS_TEXT)
    header, cmake = "dist/program.h", "project() in CMakeLists.txt"
    pause = (str(PAUSE_S),)
    return [
        ("the two texts", r"writes `([^`\n]*)` once, then\s+`([^`\n]*)` every",
         lambda g: texts, header, True),
        ("the output", r"byte for byte:\n\n```text\n(.*?)\.\.\.\n```",
         lambda g: (first_passes(2),), header, True),
        ("a text and its bytes", r"`([^`\n]*)` and a line feed \((\d+) bytes\)",
         lambda g: (g[0] if g[0] in texts else " or ".join(texts), str(len(g[0]) + 1)),
         header, True),
        ("the pause", r"\b(?:every|pause of)\s+(\d+) seconds?\b", lambda g: pause, header, True),
        ("the pause's call", r"\bsleep\((\d+)\)", lambda g: pause, header, True),
        ("the pause's Windows call", r"\bSleep\((\d+)\)", lambda g: (str(PAUSE_S * 1000),),
         header, True),
        # A Debian 12 build's .deb is VERSION~deb12u1.
        ("the package", r"(?<![\w+.-])([\w+.-]+?)(?:-dbgsym)?"
         r"(?:_VERSION(?:~deb\d+u\d+)?_|-VERSION-|-\*-oci|:VERSION)",
         lambda g: (name,), "A_PACKAGE_NAME in CMakeLists.txt", True),
        # The pages write VERSION, so that a new version changes none of them.
        ("the version", rf"\b{re.escape(name)}(?:-dbgsym)?[-_:](\d+(?:\.\d+)+)",
         lambda g: (version,), cmake, False),
    ]


def pages():
    paths = sorted({os.path.relpath(p, source) for pattern in PAGES
                    for p in glob.glob(os.path.join(source, pattern))})
    known, found = statements(), {}
    for path in paths:
        text = read(path)
        for what, pattern, want, home, _ in known:
            for m in re.finditer(pattern, text, re.S):
                found[pattern] = found.get(pattern, 0) + 1
                line = text.count("\n", 0, m.start()) + 1
                expect(m.groups() == want(m.groups()), f"{path}:{line}: {what} is "
                       f"{' and '.join(map(repr, m.groups()))}, not "
                       f"{' and '.join(map(repr, want(m.groups())))} ({home})")
    for what, pattern, _, _, needed in known:
        expect(found.get(pattern) or not needed, f"no page of {', '.join(PAGES)} states {what} "
               f"as /{pattern}/ any more: tests/tree/facts.py's statements() must know how "
               "they say it now")
    checked.append(f"{sum(found.values())} statements of the texts, the pause, the package and "
                   f"the version in {len(paths)} pages")


def table_values():
    """The table's columns that name no outside thing hold what their readers know."""
    for a in architectures():
        row = f"cmake/architectures.txt's {a['debian']}"
        expect(a["lldb"] in ("yes", "no-unwind", "blind"),
               f"{row}: lldb is {a['lldb']!r}, not yes, no-unwind or blind")
        expect(re.fullmatch(r"[^,]*F[^,]*,[^,]*F[^,]*", a["breakpoint"]),
               f"{row}: breakpoint is {a['breakpoint']!r}, not DYNAMIC,STATIC, each naming F")
        expect(a["rpm"] in ("-", a["processor"]), f"{row}: rpm is {a['rpm']!r}, neither - nor "
               f"its processor {a['processor']}, which names the .rpm's machine")


def syscalls_architectures():
    """dist/syscalls names the table's architectures, and each of them."""
    names = [a["debian"] for a in architectures()]
    used = set()
    for number, line in enumerate(read("dist/syscalls").split("\n"), 1):
        words = line.split("#", 1)[0].split()
        if not re.match(r"[a-z]", line) or len(words) < 2:
            continue
        unknown = [w for w in words[1:] if w not in names]
        expect(not unknown, f"dist/syscalls:{number}: {words[0]} is given {', '.join(unknown)}, "
               "no architecture of cmake/architectures.txt")
        used |= set(words[1:])
    lacking = [n for n in names if n not in used]
    expect(not lacking, f"dist/syscalls names {', '.join(lacking)} on no call, as it names each "
           "other architecture of cmake/architectures.txt on its calls beyond every "
           "architecture's: they are missing")
    checked.append(f"dist/syscalls' architectures, the {len(names)} of cmake/architectures.txt")


def native_arch():
    return run("dpkg", "--print-architecture").strip()


# The kinds of name a list of architectures is written in: each row's of that kind.
VOCABULARY = {
    "debian": lambda a: [a["debian"]],
    "processor": lambda a: [a["processor"]],
    "oci": lambda a: [f"linux/{p}" for p in a["oci"].split(",")],
    "qemu": lambda a: [f"qemu-{a['qemu']}"] if a["qemu"] != "-" else [],
}
STATIC = lambda a: a["musl"] != "-"  # noqa: E731
# Each list of architectures the pages write: (what, page, pattern whose group 1
# is the list, the kind of its names, which of the table's rows it names),
# compared without its order.
LISTS = [
    ("the image's architectures", "README.md",
     r"for every architecture with a static\s+program \(((?:[^()]|\([^()]*\))*)\)", "debian", STATIC),
    ("the image's platforms", "docs/deploy.md",
     r"the `oci` column of\s+`cmake/architectures\.txt`: (.*?)\. Each", "oci", STATIC),
    ("the image's platforms' sizes", "docs/deploy.md",
     r"^\| Platform \| Blobs \| Its layer \|\n\|[-|]+\|\n((?:\|[^\n]*\n)+)", "oci", STATIC),
    ("the emulators Debian registers", "docs/deploy.md",
     r"`update-binfmts --enable\s+(.*?), from `binfmt-support`", "qemu", lambda a: True),
    ("the tarballs' machines", "docs/release.md",
     r"-Linux-MACHINE\.tar\.gz`, for MACHINE (.*?) \|", "processor", STATIC),
    ("the .rpms' machines", "docs/release.md",
     r"\.MACHINE\.rpm`, for MACHINE (.*?) \|", "processor", lambda a: a["rpm"] != "-"),
    ("Debian 13's .debs", "docs/release.md", r"\| Debian 13: ([^|]*) \|", "debian",
     lambda a: a["debian"] in carried("trixie")),
    ("Debian 12's .debs", "docs/release.md", r"\| Debian 12: ([^|]*) \|", "debian",
     lambda a: a["debian"] in carried("bookworm")),
    ("Debian 12's .debs of the other architectures", "docs/release.md",
     r"for each other architecture\s+Debian 12 carries\s+\(([^)]*)\)", "debian",
     lambda a: a["debian"] != native_arch() and a["debian"] in carried("bookworm")),
    ("Debian 13's .debs, each architecture's", "docs/release.md",
     r"for each architecture Debian\s+13 carries\s+\(([^;)]*)[;)]", "debian",
     lambda a: a["debian"] in carried("trixie")),
    ("the sizes of the programs", "docs/architectures.md",
     r"^\| arch \| dynamic \|[^\n]*\n\|[-|]+\|\n((?:\|[^\n]*\n)+)", "debian", lambda a: True),
    ("the dynamic builds without libfaketime", "docs/architectures.md",
     r"^\| ([^|]*) \| dynamic: `FastClock`'s rows", "debian",
     lambda a: a["faketime"] == "-"),
    ("the architectures of a libfaketime", "docs/architectures.md",
     r"the security archive carries only ([^)]*)\)", "debian",
     lambda a: a["faketime"] != "-"),
    ("the suite's lldb left out", "docs/architectures.md",
     r"^\| ([^|]*) \| both: `Debugger`'s lldb row", "debian", lambda a: a["lldb"] == "blind"),
    ("the package's lldb left out", "docs/architectures.md",
     r"^\| ([^|]*) \| lldb on the dbgsym", "debian",
     lambda a: a["lldb"] == "blind" and a["debian"] in carried("bookworm")),
    # Its lldb check is of the Debian 12 builds alone.
    ("the package's lldb backtrace left out", "docs/architectures.md",
     r"^\| ([^|]*) \| lldb's backtrace", "debian",
     lambda a: a["lldb"] == "no-unwind" and a["debian"] in carried("bookworm")),
]
# Three names of one kind or more, one after another in a list (a note in
# brackets after each allowed), which some row of LISTS must hold.
SEPARATOR = r",\s*(?:and\s+)?|\s+and\s+"
# A name, dots inside it but not one that ends a sentence.
WORD = r"[\w/-]+(?:\.[\w/-]+)*"
NAME = rf"`?({WORD})`?(?:\s+\((?:[^()]|\([^()]*\))*\))?"
A_LIST = re.compile(rf"{NAME}(?:(?:{SEPARATOR}){NAME}){{2,}}")


def items(text):
    """A list's items, in its order, without their notes in brackets or
    their backquotes; of a table's rows, their first cells' items."""
    if text.startswith("|"):
        text = ", ".join(line.split("|")[1] for line in text.split("\n") if line.strip())
    while re.search(r"\s*\([^()]*\)", text):
        text = re.sub(r"\s*\([^()]*\)", "", text)
    return [item.strip().strip("`") for item in re.split(SEPARATOR, text.strip()) if item.strip()]


def names_in(text, kind):
    """The names of `kind` the table knows in a text, in its order."""
    known = {n for a in architectures() for n in VOCABULARY[kind](a)}
    return [w for w in re.findall(WORD, text) if w in known]


def architecture_lists():
    """Each list of architectures of the pages names what the table says it does."""
    held = {}
    for what, page, pattern, kind, rows_of in LISTS:
        text = read(page)
        found = list(re.finditer(pattern, text, re.M | re.S))
        expect(found, f"{page} no longer lists {what} as /{pattern}/: tests/tree/facts.py's "
               "LISTS must know how it says it now")
        want = sorted({n for a in architectures() if rows_of(a) for n in VOCABULARY[kind](a)})
        for m in found:
            held.setdefault(page, []).append(m.span(1))
            got = items(m.group(1))
            line = text.count("\n", 0, m.start(1)) + 1
            expect(sorted(got) == want, f"{page}:{line}: {what} are {', '.join(got)}, not "
                   f"{', '.join(want)} (cmake/architectures.txt)")
    paths = sorted({os.path.relpath(p, source) for pattern in PAGES
                    for p in glob.glob(os.path.join(source, pattern))})
    for path in paths:
        text = read(path)
        for m in A_LIST.finditer(text):
            names = " ".join(re.findall(NAME, m.group(0)))
            kinds = [k for k in VOCABULARY if len(set(names_in(names, k))) >= 3]
            inside = any(start <= m.start() + len(m.group(0)) // 2 <= end
                         for start, end in held.get(path, []))
            line = text.count("\n", 0, m.start()) + 1
            expect(not kinds or inside, f"{path}:{line}: a list of architectures that "
                   f"tests/tree/facts.py's LISTS does not check: {m.group(0)!r}; add it there, "
                   "with the rows of cmake/architectures.txt it names")
    checked.append(f"{len(LISTS)} lists of architectures against cmake/architectures.txt")


def apart():
    files = run("git", "-C", source, "ls-files", "--cached", "--others", "--exclude-standard",
                "--", *APART).split("\n")
    files = [path for path in files if path]
    for path in files:
        try:
            text = read(path)
        except (UnicodeDecodeError, IsADirectoryError, FileNotFoundError):
            continue
        for number, line in enumerate(text.split("\n"), 1):
            expect(not READS_TESTS.search(line), f"{path}:{number} reads tests/, which only the "
                   f"checks may: {line.strip()}; move what it reads out (the texts and the pause "
                   "are dist/program.h, the shared Python cmake/'s)")
    checked.append(f"{len(files)} files of {', '.join(f'{d}/' for d in APART)} reading nothing of tests/")


changelog()
overrides(control())
gitignore()
pod()
pages()
table_values()
syscalls_architectures()
architecture_lists()
apart()
finish("facts", lambda: f"{name} {version} agree: " + "; ".join(checked))
