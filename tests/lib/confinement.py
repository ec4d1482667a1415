"""How a container's program runs, as the host sees it: nobody, with no
capability and no way to gain one, under a seccomp filter; and whether the
kernel runs another architecture's programs through qemu, for its image."""
import os
import platform

from architectures import architectures
from check import expect
from elf import OCI_ARCH

# The architecture container engines name for this machine.
HOST = OCI_ARCH[platform.machine()]
# Each OCI platform of cmake/architectures.txt, architecture[/variant], and
# the qemu-user that runs its programs; none for those this machine's kernel
# runs itself: the table's are an x86-64 machine's, whose kernel runs i386's too.
QEMU = {p: a["qemu"] for a in architectures() for p in a["oci"].split(",")}
NATIVE = ({p.split("/")[0] for p, qemu in QEMU.items() if qemu == "-"} if HOST == "amd64"
          else {HOST})
BINFMT = "/proc/sys/fs/binfmt_misc/qemu-"
NOBODY = " ".join(["65534"] * 4)
NO_CAPABILITY = "0" * 16


def native(platform_name):
    """Whether this machine runs the programs of an OCI platform itself."""
    return platform_name.split("/")[0] in NATIVE


def locked_down(name, pid, platform_name):
    """Notes what is wrong with process `pid` of a container running the image
    of an OCI platform: the program (or, for another architecture, the host's
    qemu, which binfmt_misc opened), its real, effective, saved and file-system IDs
    nobody's, every capability set empty, no new privileges, a seccomp filter."""
    with open(f"/proc/{pid}/status") as f:
        found = {k: " ".join(v.split()) for k, v in (line.split(":", 1) for line in f)}
    exe = os.path.basename(os.readlink(f"/proc/{pid}/exe"))
    qemu = f"qemu-{QEMU[platform_name]}"
    expect(exe == "a" if native(platform_name) else exe.startswith(qemu),
           f"{name}: the {platform_name} program runs as {exe}, not " +
           ("a" if native(platform_name) else qemu))
    want = {"Name": "a", "Uid": NOBODY, "Gid": NOBODY, "NoNewPrivs": "1", "Seccomp": "2",
            **{f"Cap{s}": NO_CAPABILITY for s in ("Inh", "Prm", "Eff", "Bnd", "Amb")}}
    wrong = [f"{k} {found.get(k)} (not {v})" for k, v in want.items() if found.get(k) != v]
    expect(not wrong, f"{name}: the program runs with " + ", ".join(wrong))


def emulated(platform_name):
    """Whether the kernel runs the programs of an OCI platform, if not itself,
    through qemu, opened when it was registered (flag F): an empty image has
    no qemu of its own."""
    if native(platform_name):
        return True
    binfmt = BINFMT + QEMU[platform_name]
    try:
        with open(binfmt) as f:
            entry = f.read().split("\n")
    except FileNotFoundError:
        entry = []
    flags = next((line.split(":", 1)[1] for line in entry if line.startswith("flags:")), "")
    return expect(entry[:1] == ["enabled"] and "F" in flags,
                  f"{binfmt} is {entry[:1] or 'missing'}, flags '{flags.strip()}', not enabled "
                  "with F: the binfmt fixture (tests/fixture/binfmt.py on) registers "
                  "qemu-user-static's")
