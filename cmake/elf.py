#!/usr/bin/env python3
"""The machine an ELF file's code is for, from its header.

usage: elf.py machine FILE   as uname -m, rpm and CMake name it (x86_64, aarch64, armv7l...)
       elf.py oci-arch FILE  as OCI images and podman name it (amd64, arm64, arm...)
       elf.py debian FILE    as Debian names it (amd64, arm64, armel, armhf...)
"""
import struct
import sys

from architectures import architectures


def header_key(elf):
    """A row's machine number, class and, for ARM, its float ABI's flag bit (0 if none)."""
    numbers = [int(n, 0) for n in elf.split("/")]
    return (*numbers[:2], numbers[2] if len(numbers) > 2 else 0)


# ELF's machine numbers, classes (32 or 64 bits) and flags, by the names rpm,
# CMake and the kernel give them (cmake/architectures.txt); and by Debian's.
MACHINES = {header_key(a["elf"]): a["processor"] for a in architectures()}
DEBIAN = {a["processor"]: a["debian"] for a in architectures()}
# The flag bits that tell apart two rows of one machine and class.
FLAG_BITS = 0
for key in MACHINES:
    FLAG_BITS |= key[2]
# The same machines as OCI's platforms (and Go) name them, without a variant.
OCI_ARCH = {}
for a in architectures():
    OCI_ARCH.setdefault(a["processor"], a["oci"].split("/")[0])


def machine_of(exe):
    """The machine of an ELF file, given by its path, open, or as its bytes;
    None for what is no ELF file."""
    if isinstance(exe, str):
        with open(exe, "rb") as f:
            return machine_of(f)
    header = exe[:64] if isinstance(exe, bytes) else exe.read(64)
    if len(header) < 52 or header[:4] != b"\x7fELF":
        return None
    order = "<" if header[5] == 1 else ">"
    (number,) = struct.unpack_from(order + "H", header, 18)
    bits = {1: 32, 2: 64}.get(header[4])
    # e_flags, after the entry point and the two table offsets, each a word of the class.
    (flags,) = struct.unpack_from(order + "I", header, 24 + 3 * bits // 8)
    found = MACHINES.get((number, bits, flags & FLAG_BITS)) or MACHINES.get((number, bits, 0))
    return found or f"ELF machine {number}, {bits}-bit, flags {flags:#x}"


def oci_arch(exe):
    """The OCI architecture of an ELF file's machine; None for one OCI_ARCH lacks."""
    return OCI_ARCH.get(machine_of(exe))


def debian_of(exe):
    """The Debian architecture of an ELF file; None for one of no row."""
    return DEBIAN.get(machine_of(exe))


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("machine", "oci-arch", "debian"):
        sys.exit(__doc__.strip())
    what, path = sys.argv[1:]
    found = {"machine": machine_of, "oci-arch": oci_arch, "debian": debian_of}[what](path)
    if found is None or found not in (*MACHINES.values(), *OCI_ARCH.values(), *DEBIAN.values()):
        sys.exit(f"elf: {path} is no program of cmake/architectures.txt ({found})")
    print(found)
