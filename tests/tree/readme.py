#!/usr/bin/env python3
"""Runs every command README.md shows, in order, in a fresh clone of the tree,
and checks that each does what the README says of it.

usage: readme SOURCE_DIR NAME

NAME is the package's, as CMakeLists.txt and debian/control give it.

A fenced block with no language (or `sh`) holds commands, one a line; any
other, such as ```text, shows output. A block that cannot run in a test has
`<!-- skip: WHY -->` on the line before it: this says why and runs none of
it, but for the build of the run command, which the commands after it need.

Nothing of this machine is changed: `cmake --install` goes into a DESTDIR of
this check's own, `apt install` into private copies of /usr, /var and /etc
(overlays in a mount namespace of its own, which needs root), and `podman
load` into a store of its own.
"""
import glob
import os
import re
import sys
import tempfile

from check import arguments, finish, problems
from command import status as command_status
from elf import OCI_ARCH
from fresh_clone import fresh_clone
from podman import Podman
from program import PASS_TEXT

SKIP = re.compile(r"^<!-- skip: (.*?) -->$")
FENCE = re.compile(r"^( *)```(\S*)$")
TIMEOUT = 600


def commands(readme):
    """(heading, command, why it is skipped or None) for each command, in order."""
    out, heading, skip = [], "", None
    block, output, indent = None, False, ""  # the fenced block being read, if any
    for line in readme.split("\n"):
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
            problems.append(f"`<!-- skip: {skip} -->` is not right before a fenced block")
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
    """`cmake --preset P && cmake --build --preset P --target oci_image`: the OCI archive
    in P's packages."""
    status, out = sh(m.group(0), clone)
    if status:
        return [f"exited {status}:\n{out}"]
    where = os.path.join("build", m.group(1), "packages")
    made = glob.glob(os.path.join(clone, where, f"{state['name']}-*-oci.tar"))
    if len(made) != 1:
        return [f"made no single {state['name']}-*-oci.tar in {where}/, but {made}"]
    return f"{os.path.basename(made[0])} in {where}/"


def podman_loaded(m, clone, scratch, state):
    """`podman load -i ARCHIVE`: this machine's image of a, tagged, in a podman
    store of this check's own, which its environment names."""
    tmp = os.path.join(scratch, "podman")
    podman = Podman(tmp)
    storage = os.path.join(tmp, "storage.conf")
    with open(storage, "w") as f:
        f.write(f'[storage]\ndriver = "vfs"\ngraphroot = "{tmp}/root"\n'
                f'runroot = "{tmp}/run"\n')
    env = {**podman.env, "CONTAINERS_STORAGE_CONF": storage}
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
    (re.compile(r"cmake --preset (\S+) && cmake --build --preset \1 --target oci_image"),
     oci_image),
    (re.compile(r"podman load -i \S+"), podman_loaded),
    (re.compile(r"cmake --install (\S+) --prefix (/\S+)"), installed),
    (re.compile(r"man a"), manual),
    (re.compile(r"cpack --config (\S+)/CPackConfig\.cmake"), packaged),
    (re.compile(r"dpkg-buildpackage -us -uc"), source_package),
    (re.compile(r"(?:cd \S+ && )?apt install \./\S+\.deb"), apt_installed),
]


def main():
    source, name = arguments(2)
    source = os.path.abspath(source)
    with open(os.path.join(source, "README.md")) as f:
        listed = commands(f.read())
    if not listed:
        sys.exit("readme: README.md shows no commands")
    with tempfile.TemporaryDirectory() as scratch:
        clone = os.path.join(scratch, "a")
        fresh_clone(source, clone)
        state = {"name": name}
        for heading, command, skip in listed:
            if skip is not None:
                print(f"readme: not run: `{command}`: {skip}")
                # The run command builds, then starts the program, which never
                # ends; what follows it needs the build.
                if heading == "## Run it" and " && " in command:
                    build = command.rsplit(" && ", 1)[0]
                    status, out = sh(build, clone)
                    if status:
                        problems.append(f"`{build}`, the run command's build, exited "
                                        f"{status}:\n{out}")
                        break
                    print(f"readme: ran its build, `{build}`")
                continue
            for pattern, check in CHECKS:
                m = pattern.fullmatch(command)
                if m:
                    found = check(m, clone, scratch, state)
                    if isinstance(found, str):
                        print(f"readme: ok: `{command}`: {found}")
                    else:
                        problems.extend(f"`{command}` ({heading}): {p}" for p in found)
                    break
            else:
                problems.append(f"`{command}` ({heading}) has no check in tests/tree/readme.py: add one, "
                                f"or mark it `<!-- skip: WHY -->` in README.md")
    finish("readme", lambda: f"{len(listed)} commands of README.md, each as it says")


main()
