#!/usr/bin/env python3
"""Runs every command a page shows, README.md or one of docs/*.md, in order,
in a fresh clone of the tree, and checks that each does what the page says of it.

usage: readme SOURCE_DIR NAME VERSION PAGE

NAME is the package's, as CMakeLists.txt and debian/control give it, and
VERSION the project's, which a command spelt with the placeholder VERSION
is run with, as the text around it says to.

A fenced block with no language (or `sh`) holds commands, one a line; any
other, such as ```text, shows output. A block that cannot run in a test has
`<!-- skip: WHY -->` on the line before it: this says why and runs none of
it.

A command that never ends is started, the program's first lines read from
it, and stopped as the README says: by Ctrl+C, SIGINT to its process group.

Nothing of this machine is changed: `cmake --install` goes into a DESTDIR of
this check's own, `apt install` into private copies of /usr, /var and /etc
(overlays in a mount namespace of its own, which needs root), and `podman
load` into a store of its own.
"""
import glob
import os
import re
import signal
import subprocess
import tempfile
import time

from architectures import architectures
from check import arguments, finish, problems
from command import end_holders, status as command_status
from elf import OCI_ARCH
from fresh_clone import fresh_clone
from oci import Layout, platform_of
from podman import Podman
from program import PASS_TEXT, first_passes
from reading import read_until

SKIP = re.compile(r"^<!-- skip: (.*?) -->$")
FENCE = re.compile(r"^( *)```(\S*)$")
TIMEOUT = 600
FIRST_LINES = first_passes(1).encode()
# Debian 12's podman 4.3 starts its signal proxy only after the container, so
# a Ctrl+C in the instant after the first lines can be lost (under load, about
# one run in ten): a person's comes after the first pause at the earliest.
PROXIED_LINES = first_passes(2).encode()
# How long a never-ending command may take to its first lines (the run
# command builds first), and Ctrl+C or `podman stop` to end it: at once, by
# the program's SIGINT or the image's SIGKILL, where podman's grace period is 10 s.
START_S = 300
STOP_S = 5


def commands(page, text):
    """(heading, command, why it is skipped or None) for each command of the
    page's text, in order."""
    out, heading, skip = [], "", None
    block, output, indent = None, False, ""  # the fenced block being read, if any
    for line in text.split("\n"):
        fence = FENCE.match(line)
        if block is not None or output:
            if fence and fence.group(1) == indent and not fence.group(2):
                if block is not None:
                    text = "\n".join(block).replace("\\\n", "")
                    out += [(heading, c.strip(), skip) for c in text.split("\n") if c.strip()]
                block, output, skip = None, False, None
            elif block is not None:
                block.append(line[len(indent):])
        elif fence:
            indent = fence.group(1)
            if fence.group(2) in ("", "sh"):
                block = []
            else:
                output = True
        elif line.startswith("#"):
            heading = line
        elif SKIP.match(line.strip()):
            skip = SKIP.match(line.strip()).group(1)
        elif line.strip() and skip is not None:
            problems.append(f"{page}: `<!-- skip: {skip} -->` is not right before a fenced block")
            skip = None
    return out


def run(argv, cwd, env=None):
    """Its exit status and all it wrote, standard error among it."""
    return command_status(*argv, cwd=cwd, env={**os.environ, **(env or {})}, timeout=TIMEOUT)


def sh(command, cwd, env=None):
    """Runs one command as a reader's shell would."""
    return run(["sh", "-c", command], cwd, env)


# What the README says of each command, by the command's shape. Each check
# runs the command and returns what it found wrong, or a line on what held.

def installed(m, clone, scratch, state):
    """`cmake --install BUILD --prefix PREFIX`, into a DESTDIR of this check's own."""
    prefix = m.group(2)
    dest = os.path.join(scratch, "destdir")
    status, out = sh(m.group(0), clone, {"DESTDIR": dest})
    if status:
        return [f"exited {status}:\n{out}"]
    root = dest + prefix
    docs = f"share/doc/{state['name']}"
    wrong = [f"no {f} under the prefix" for f in
             ["bin/a", "share/man/man1/a.1.gz", "lib/systemd/system/a.service",
              f"{docs}/README.md", f"{docs}/copyright", f"{docs}/changelog.gz"]
             if not os.path.isfile(os.path.join(root, f))]
    if not wrong and not os.access(os.path.join(root, "bin/a"), os.X_OK):
        wrong.append("bin/a is not executable")
    if not wrong:
        with open(os.path.join(root, "lib/systemd/system/a.service")) as f:
            if f"ExecStart={prefix}/bin/a\n" not in f.read():
                wrong.append(f"the installed unit does not run {prefix}/bin/a")
    state["manpath"] = os.path.join(root, "share/man")
    return wrong or f"bin/a, its manual page, unit and documents under {prefix}"


def manual(m, clone, scratch, state):
    """`man a`, on the manual page installed above."""
    if "manpath" not in state:
        return ["no install before it succeeded: nothing to read"]
    status, out = sh(m.group(0), clone, {"MANPATH": state["manpath"], "MANWIDTH": "80"})
    if status:
        return [f"exited {status}:\n{out}"]
    if PASS_TEXT not in out or "SYNOPSIS" not in out:
        return [f"did not show the page of a:\n{out[:2000]}"]
    return "shows the installed page"


def packaged(m, clone, scratch, state):
    """`cpack --config BUILD/CPackConfig.cmake`: the .tar.gz in BUILD/packages."""
    status, out = sh(m.group(0), clone)
    if status:
        return [f"exited {status}:\n{out}"]
    where = os.path.join(m.group(1), "packages")
    made = sorted(os.path.basename(p) for p in glob.glob(os.path.join(clone, where, "*.*")))
    if len([n for n in made if n.endswith(".tar.gz")]) != 1:
        return [f"made no single .tar.gz in {where}/, but {made}"]
    return f"{', '.join(made)} in {where}/"


def source_package(m, clone, scratch, state):
    """`dpkg-buildpackage -us -uc`: the package's .deb and its dbgsym beside the tree."""
    status, out = sh(m.group(0), clone)
    if status:
        return [f"exited {status}:\n{out}"]
    made = sorted(os.path.basename(p) for p in glob.glob(os.path.join(scratch, "*.deb")))
    name = state["name"]
    if sorted(n.split("_")[0] for n in made) != [name, f"{name}-dbgsym"]:
        return [f"made {made} beside the tree, not {name}'s .deb and its dbgsym"]
    return f"{', '.join(made)} beside the tree"


# Each of /usr, /var and /etc an overlay with its changes kept in $1, then the
# command $3, then what it installed of the package $4, after a line of its own.
OVERLAID = r"""
set -e
for dir in /usr /var /etc; do
	mkdir -p "$1$dir/changes" "$1$dir/work"
	mount -t overlay overlay -o "lowerdir=$dir,upperdir=$1$dir/changes,workdir=$1$dir/work" "$dir"
done
cd "$2"
sh -c "$3"
set +e
echo "-- installed:"
dpkg-query -W -f '${Package} ${Status}\n' "$4"
command -v a || echo "no a on PATH"
"""


def apt_installed(m, clone, scratch, state):
    """`[cd DIR &&] apt install ./PACKAGE.deb`: installs the package, with the command a in
    /usr/bin."""
    if os.geteuid() != 0:
        return ["needs root, to install into overlays of /usr, /var and /etc: run as root "
                "(tests/run.sh does)"]
    status, out = run(["unshare", "--mount", "--propagation", "private", "sh", "-c", OVERLAID,
                       "overlaid", os.path.join(scratch, "overlays"), clone, m.group(0),
                       state["name"]],
                      clone, {"DEBIAN_FRONTEND": "noninteractive"})
    if status or "\n-- installed:\n" not in out:
        return [f"exited {status}:\n{out}"]
    after = out.split("\n-- installed:\n", 1)[1].split("\n")
    name = state["name"]
    if after[:2] != [f"{name} install ok installed", "/usr/bin/a"]:
        return [f"left {name} and a as {after[:2]}:\n{out}"]
    return f"{name} installed, with /usr/bin/a (in overlays, thrown away)"


def oci_image(m, clone, scratch, state):
    """`[cmake --preset P [-DVAR=VALUE...] && ]cmake --build --preset P --target
    oci_image`: the OCI archive in P's packages."""
    status, out = sh(m.group(0), clone)
    if status:
        return [f"exited {status}:\n{out}"]
    where = os.path.join("build", m.group(2), "packages")
    made = glob.glob(os.path.join(clone, where, f"{state['name']}-*-oci.tar"))
    if len(made) != 1:
        return [f"made no single {state['name']}-*-oci.tar in {where}/, but {made}"]
    state["archive"] = made[0]
    return f"{os.path.basename(made[0])} in {where}/"


def ports_of(m, clone, scratch, state):
    """`cmake --preset ports -DA_PORTS_ARCHITECTURES=ARCHES && cmake --build
    --preset ports && ctest --preset ports`: those architectures' builds, each
    tested, and no other's."""
    status, out = sh(m.group(0), clone)
    passed = re.search(r"^100% tests passed, 0 tests failed out of (\d+)$", out, re.M)
    if status or not passed:
        return [f"exited {status}:\n{out[-4000:]}"]
    musl = {a["debian"]: a["musl"] for a in architectures()}
    want = set()
    for arch in m.group(1).split(";"):
        want.add(arch)
        if musl.get(arch, "-") != "-":
            want.add(f"{arch}-static")
    ran = set(re.findall(r" Test +#\d+: ports\.suite/(\S+) \.+ +Passed", out))
    if ran != want:
        return [f"tested the builds {sorted(ran)}, not {sorted(want)}:\n{out[-4000:]}"]
    return f"the builds {', '.join(sorted(ran))}, each tested: its {passed[1]} tests passed"


def started(command, cwd, env=None, stop=None, lines=FIRST_LINES):
    """Starts `command` as a reader's shell would, reads what it writes up to
    `lines`, the program's first two unless told, then ends it, by stop() or else Ctrl+C:
    its exit status (None if it went on), what it wrote, and whether the
    lines came."""
    log = tempfile.TemporaryFile()
    r, w = os.pipe()
    p = subprocess.Popen(["sh", "-c", command], cwd=cwd, env={**os.environ, **(env or {})},
                         stdin=subprocess.DEVNULL, stdout=w, stderr=log,
                         start_new_session=True)
    os.close(w)
    try:
        got, _ = read_until(r, lambda got: lines in got, START_S, p)
        asked = time.monotonic()
        if stop:
            stop()  # which may itself wait for the end
        else:
            os.killpg(p.pid, signal.SIGINT)
        try:
            code = p.wait(timeout=max(0, asked + STOP_S - time.monotonic()))
        except subprocess.TimeoutExpired:
            code = None
        if time.monotonic() - asked > STOP_S:
            code = None
    finally:
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        p.wait()
        os.close(r)
    log.seek(0)
    out = got.decode(errors="replace") + log.read().decode(errors="replace")
    at = got.find(FIRST_LINES)
    return code, out, at == 0 or (at > 0 and got[at - 1:at] == b"\n")


def stopped(code, out, came, how="Ctrl+C"):
    """What is wrong with a never-ending command's run."""
    if not came:
        return [f"did not start the program; it wrote:\n{out[-3000:]}"]
    if code is None:
        return [f"printed the first two lines, then went on for {STOP_S} s after {how}:\n"
                f"{out[-2000:]}"]
    return []


def run_command(m, clone, scratch, state):
    """`BUILD && build/PRESET/a`, the run command: the program's first lines, and
    Ctrl+C ends it. What follows it needs its build."""
    return stopped(*started(m.group(0), clone)) or "built, the first two lines, then ended by Ctrl+C"


def podman_run(m, clone, scratch, state):
    """`podman run [OPTION...] IMAGE`: the program's first lines, then, as the
    README says, Ctrl+C ends it under --init, and `podman stop` without; with
    --rm its container is gone after. The image loaded above, or another
    architecture's from the archive, in the store podman load used."""
    if "podman" not in state:
        return ["no podman load before it succeeded: no store to run it from"]
    env = state["podman"]

    def podman_stop():
        run(["podman", "stop", "--all"], clone, env)

    init = " --init " in m.group(0)
    how = "Ctrl+C" if init else "podman stop"
    wrong = stopped(*(started(m.group(0), clone, env, lines=PROXIED_LINES) if init
                      else started(m.group(0), clone, env, podman_stop)), how)
    _, left = run(["podman", "ps", "--all", "--format", "{{.Image}} {{.Status}}"], clone, env)
    if left.strip() and " --rm " in m.group(0):
        wrong.append(f"left its container after {how}: {left.strip()}")
    run(["podman", "rm", "--all", "--force"], clone, env)
    arch = re.search(r" --arch (\S+) ", m.group(0))
    return wrong or (f"{arch[1] if arch else 'this machine'}'s image ran, the first two "
                     f"lines, then ended by {how}")


def podman_pulled(m, clone, scratch, state):
    """`podman pull --platform OS/ARCH[/VARIANT] ARCHIVE`: the image the archive's
    index has for that platform, whose config names it, in the store."""
    if "podman" not in state or "archive" not in state:
        return ["no oci_image and podman load before it succeeded: nothing to pull from, "
                "no store to pull into"]
    status, out = sh(m.group(0), clone, state["podman"])
    if status:
        return [f"exited {status}:\n{out}"]
    pulled = out.strip().split("\n")[-1]
    want = platform_of(m.group(1))
    images = [i for i in Layout(state["archive"]).images() if i["descriptor"]["platform"] == want]
    if len(images) != 1:
        return [f"the archive's index has {len(images)} images for {m.group(1)}, not one"]
    config = images[0]["config"]
    named = "/".join(config.get(k, "") for k in ("os", "architecture", "variant")).rstrip("/")
    if "sha256:" + pulled != images[0]["manifest"]["config"]["digest"] or named != m.group(1):
        return [f"pulled {pulled}, whose config names {named}, not the index's image for "
                f"{m.group(1)}"]
    return f"{pulled[:12]}, the index's image for {m.group(1)}"


def inner_loop(m, clone, scratch, state):
    """`[cmake --build --preset P && ]ctest --preset P -R ROWS -jN`, the inner loop
    of work on one table: its rows pass. P configured and built first where it is
    not yet, as tests/run.sh, which the pages run before, would have."""
    if not os.path.isdir(os.path.join(clone, "build", m.group(1))):
        first = f"cmake --preset {m.group(1)} && cmake --build --preset {m.group(1)}"
        status, out = sh(first, clone)
        if status:
            return [f"`{first}` before it exited {status}:\n{out[-4000:]}"]
    status, out = sh(m.group(0), clone)
    passed = re.search(r"^100% tests passed, 0 tests failed out of (\d+)$", out, re.M)
    if status or not passed:
        return [f"exited {status}:\n{out[-4000:]}"]
    return f"its {passed[1]} tests passed"


def skip_shown(m, clone, scratch, state):
    """`ctest --preset P -R ROWS -V`: rows the build left out, each skipped
    with its reason, after the inner loop has built P."""
    status, out = sh(m.group(0), clone)
    reasons = re.findall(r"^\d+: \S+:\d+: Skipped\n\d+: (.+)$", out, re.M) or \
        re.findall(r"^\d+: (left out here: .+)$", out, re.M)
    if status or not reasons or "(Skipped)" not in out:
        return [f"exited {status}, showing no skipped test with its reason:\n{out[-4000:]}"]
    return f"skipped, saying why: {reasons[0]}"


def left_out_listed(m, clone, scratch, state):
    """`build/P/tests/behaviour/behaviour_tests --list=left-out`: each row the
    build's suite skips, with its reason."""
    status, out = sh(m.group(0), clone)
    rows = out.splitlines()
    if status or not rows or not all(re.fullmatch(r"\w+\.\w+(?:/\w+)?: \S.*", r) for r in rows):
        return [f"exited {status}, not a list of rows, each with its reason:\n{out[-4000:]}"]
    return f"{len(rows)} rows left out, each with its reason"


def podman_loaded(m, clone, scratch, state):
    """`podman load -i ARCHIVE`: this machine's image of a, tagged, in a podman
    store of this check's own, which its environment names."""
    if "podman" not in state:
        tmp = os.path.join(scratch, "podman")
        podman = Podman(tmp)
        storage = os.path.join(tmp, "storage.conf")
        with open(storage, "w") as f:
            f.write(f'[storage]\ndriver = "vfs"\ngraphroot = "{tmp}/root"\n'
                    f'runroot = "{tmp}/run"\n')
        state["podman"] = {**podman.env, "CONTAINERS_STORAGE_CONF": storage}
    env = state["podman"]
    status, out = sh(m.group(0), clone, env)
    if status:
        return [f"exited {status}:\n{out}"]
    tag = re.search(r"^Loaded image: (\S+)$", out, re.M)
    if not tag or not tag.group(1).startswith(f"localhost/{state['name']}:"):
        return [f"loaded no localhost/{state['name']} image:\n{out}"]
    status, arch = run(["podman", "image", "inspect", "--format", "{{.Architecture}}",
                        tag.group(1)], clone, env)
    machine = OCI_ARCH.get(os.uname().machine)
    if status or arch.strip() != machine:
        return [f"{tag.group(1)} is the {arch.strip()} image, not this machine's {machine}"]
    return f"{tag.group(1)}, the {machine} image (in a store of its own, thrown away)"


CHECKS = [
    (re.compile(r"cmake --preset (\S+) && cmake --build --preset \1 && build/\1/a"), run_command),
    (re.compile(r"(?:cmake --preset (\S+)(?: -D\S+)* && )?cmake --build --preset (\S+) --target oci_image"),
     oci_image),
    (re.compile(r"cmake --preset ports -DA_PORTS_ARCHITECTURES=(\S+) && cmake --build --preset ports && "
                r"ctest --preset ports"), ports_of),
    (re.compile(r"podman load -i \S+"), podman_loaded),
    (re.compile(r"podman run .*"), podman_run),
    (re.compile(r"podman pull --platform (\S+) .*"), podman_pulled),
    (re.compile(r"(?:cmake --build --preset \S+ && )?ctest --preset (\S+) -R \S+ -j\d+"),
     inner_loop),
    (re.compile(r"ctest --preset \S+ -R \S+ -V"), skip_shown),
    (re.compile(r"build/\S+/tests/behaviour/behaviour_tests --list=left-out"), left_out_listed),
    (re.compile(r"cmake --install (\S+) --prefix (/\S+)"), installed),
    (re.compile(r"man a"), manual),
    (re.compile(r"cpack --config (\S+)/CPackConfig\.cmake"), packaged),
    (re.compile(r"dpkg-buildpackage -us -uc"), source_package),
    (re.compile(r"(?:cd \S+ && )?apt install \./\S+\.deb"), apt_installed),
]


def main():
    source, name, version, page = arguments(4)
    source = os.path.abspath(source)
    with open(os.path.join(source, page)) as f:
        listed = commands(page, f.read())
    with tempfile.TemporaryDirectory() as scratch:
        clone = os.path.join(scratch, "a")
        fresh_clone(source, clone)
        state = {"name": name}
        for heading, command, skip in listed:
            command = re.sub(r"\bVERSION\b", version, command)
            if skip is not None:
                print(f"readme: not run: `{command}` ({page}): {skip}")
                continue
            for pattern, check in CHECKS:
                m = pattern.fullmatch(command)
                if m:
                    found = check(m, clone, scratch, state)
                    if isinstance(found, str):
                        print(f"readme: ok: `{command}` ({page}): {found}")
                    else:
                        problems.extend(f"`{command}` ({page} {heading}): {p}" for p in found)
                    break
            else:
                problems.append(f"`{command}` ({page} {heading}) has no check in "
                                f"tests/tree/readme.py: add one, or mark it "
                                f"`<!-- skip: WHY -->` in {page}")
        end_holders(scratch)
    skipped = sum(1 for *_, skip in listed if skip is not None)
    finish("readme", lambda: f"{len(listed) - skipped} commands of {page}, each as it says; "
           f"{skipped} not run, each saying why")


main()
