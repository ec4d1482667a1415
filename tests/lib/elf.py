#!/usr/bin/env python3
"""The machine an ELF file's code is for, from its header.

usage: elf.py machine FILE   as uname -m, rpm and CMake name it (x86_64, aarch64, armv7l...)
       elf.py oci-arch FILE  as OCI images and podman name it (amd64, arm64, arm...)
"""
import struct
import sys

from architectures import architectures
from check import arguments

# ELF's machine numbers and classes (32 or 64 bits), by the names rpm, CMake
# and the kernel give them (cmake/architectures.txt).
MACHINES = {tuple(int(n) for n in a["elf"].split("/")): a["processor"] for a in architectures()}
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
    header = exe[:20] if isinstance(exe, bytes) else exe.read(20)
    if len(header) < 20 or header[:4] != b"\x7fELF":
        return None
    (number,) = struct.unpack_from("<H" if header[5] == 1 else ">H", header, 18)
    bits = {1: 32, 2: 64}.get(header[4])
    return MACHINES.get((number, bits), f"ELF machine {number}, {bits}-bit")


def oci_arch(exe):
    """The OCI architecture of an ELF file's machine; None for one OCI_ARCH lacks."""
    return OCI_ARCH.get(machine_of(exe))


if __name__ == "__main__":
    what, path = arguments(2, first=("machine", "oci-arch"))
    found = (machine_of if what == "machine" else oci_arch)(path)
    if found is None or found not in (*MACHINES.values(), *OCI_ARCH.values()):
        sys.exit(f"elf: {path} is no program of cmake/architectures.txt ({found})")
    print(found)
