"""How a container's program runs, as the host sees it: nobody, with no
capability and no way to gain one, under a seccomp filter; and whether the
kernel runs 64-bit ARM programs through qemu, for another architecture's image."""
import os
import platform

from check import expect
from elf import OCI_ARCH

# The architecture container engines name for this machine.
HOST = OCI_ARCH[platform.machine()]
BINFMT = "/proc/sys/fs/binfmt_misc/qemu-aarch64"
NOBODY = " ".join(["65534"] * 4)
NO_CAPABILITY = "0" * 16


def locked_down(name, pid, arch):
    """Notes what is wrong with process `pid` of a container running the image
    of `arch`: the program (or, for another architecture, the host's qemu,
    which binfmt_misc opened), its real, effective, saved and file-system IDs
    nobody's, every capability set empty, no new privileges, a seccomp filter."""
    with open(f"/proc/{pid}/status") as f:
        found = {k: " ".join(v.split()) for k, v in (line.split(":", 1) for line in f)}
    exe = os.path.basename(os.readlink(f"/proc/{pid}/exe"))
    expect(exe == "a" if arch == HOST else exe.startswith("qemu-aarch64"),
           f"{name}: the {arch} program runs as {exe}")
    want = {"Name": "a", "Uid": NOBODY, "Gid": NOBODY, "NoNewPrivs": "1", "Seccomp": "2",
            **{f"Cap{s}": NO_CAPABILITY for s in ("Inh", "Prm", "Eff", "Bnd", "Amb")}}
    wrong = [f"{k} {found.get(k)} (not {v})" for k, v in want.items() if found.get(k) != v]
    expect(not wrong, f"{name}: the program runs with " + ", ".join(wrong))


def emulated():
    """Whether the kernel runs 64-bit ARM programs through qemu, opened when it
    was registered (flag F): an empty image has no qemu of its own."""
    try:
        with open(BINFMT) as f:
            entry = f.read().split("\n")
    except FileNotFoundError:
        entry = []
    flags = next((line.split(":", 1)[1] for line in entry if line.startswith("flags:")), "")
    return expect(entry[:1] == ["enabled"] and "F" in flags,
                  f"{BINFMT} is {entry[:1] or 'missing'}, flags '{flags.strip()}', not enabled "
                  "with F: the binfmt fixture (tests/fixture/binfmt.sh on) registers "
                  "qemu-user-static's")
