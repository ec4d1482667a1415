#!/usr/bin/env python3
"""The machine an ELF file's code is for, from its header.

usage: elf.py machine FILE   as uname -m, rpm and CMake name it (x86_64, aarch64)
       elf.py oci-arch FILE  as OCI images and podman name it (amd64, arm64)
"""
import struct
import sys

from check import arguments

# ELF's machine numbers, by the names rpm, CMake and the kernel give them.
MACHINES = {62: "x86_64", 183: "aarch64"}
# The same machines as OCI's platforms (and Go) name them.
OCI_ARCH = {"x86_64": "amd64", "aarch64": "arm64"}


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
    return MACHINES.get(number, f"ELF machine {number}")


def oci_arch(exe):
    """The OCI architecture of an ELF file's machine; None for one OCI_ARCH lacks."""
    return OCI_ARCH.get(machine_of(exe))


if __name__ == "__main__":
    what, path = arguments(2, first=("machine", "oci-arch"))
    found = (machine_of if what == "machine" else oci_arch)(path)
    if found is None or found not in (*MACHINES.values(), *OCI_ARCH.values()):
        sys.exit(f"elf: {path} is no x86-64 or 64-bit ARM program ({found})")
    print(found)
