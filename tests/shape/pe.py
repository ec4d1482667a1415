#!/usr/bin/env python3
"""Checks a Windows executable's shape, as it ships, from its own headers and
its resources, and the debug information beside it: the PDB, and the DWARF
in the file its .gnu_debuglink names.

usage: pe.py OBJDUMP LLVM_PDBUTIL EXE VERSION SUMMARY

OBJDUMP is GNU objdump for the target (x86_64-w64-mingw32-objdump); VERSION
and SUMMARY the project's, which its version resource must carry.
"""
import os
import re
import zlib

from check import arguments, expect, finish, problems
from command import run

objdump, pdbutil, exe, version, summary = arguments(5)

headers = run(objdump, "-p", exe)

expect(re.search(r"^Magic\s+020b\s+\(PE32\+\)", headers, re.M), "not PE32+ (64-bit)")
expect("file format pei-x86-64" in headers, "not x86-64")
expect(re.search(r"^Subsystem\s+00000003\s+\(Windows CUI\)", headers, re.M),
       "not a console (CUI) program")
m = re.search(r"^DllCharacteristics\s+([0-9a-f]+)", headers, re.M)
flags = int(m.group(1), 16) if m else 0
for bit, name in ((0x20, "HIGH_ENTROPY_VA"), (0x40, "DYNAMIC_BASE (ASLR)"), (0x100, "NX_COMPAT (DEP)")):
    expect(flags & bit, f"{name} is off")
expect(flags == 0x160, f"DllCharacteristics {flags:#x}, not 0x160")

# Imports, by DLL: each "DLL Name:" line starts a list of hint/ordinal/name rows.
imports = {}
for block in re.split(r"^\s*DLL Name: ", headers, flags=re.M)[1:]:
    dll, rest = block.split("\n", 1)
    imports[dll.strip()] = set(re.findall(r"^\s*[0-9a-f]+\s+\d+\s+(\S+)$", rest, re.M))
expect(sorted(imports) == ["KERNEL32.dll", "msvcrt.dll"],
       f"imports {sorted(imports)}, not just KERNEL32.dll and msvcrt.dll")
# The two calls hooks and tracers look for, each imported by name: the C
# runtime's printf (not MinGW-w64's own, linked in), and the kernel's Sleep.
expect("printf" in imports.get("msvcrt.dll", set()), "printf is not imported from msvcrt.dll: "
       "is it MinGW-w64's own (__USE_MINGW_ANSI_STDIO, <cstdio>)?")
expect("Sleep" in imports.get("KERNEL32.dll", set()), "Sleep is not imported from KERNEL32.dll")

# Stripped: no DWARF, only the link to the file that holds it.
sections = re.findall(r"^\s*\d+ (\S+) +([0-9a-f]+) ", run(objdump, "-h", exe), re.M)
debug = [name for name, _ in sections if name.startswith(".debug")]
expect(not debug, f"{exe} is not stripped: it holds {', '.join(debug)}")

# gdb's way in: a.debug beside it, named by .gnu_debuglink with its CRC-32,
# and in it the DWARF of a.cpp, named as in the tree (from any checkout), in
# version 4, with both functions.
link = re.search(r"^Contents of section \.gnu_debuglink:\n((?: [0-9a-f]+ .*\n)+)",
                 run(objdump, "-s", "-j", ".gnu_debuglink", exe, check=False) + "\n", re.M)
# Each row: the address, up to four words in hex, two spaces, the same as text.
words = bytes.fromhex("".join("".join(row.strip().split("  ")[0].split()[1:])
                              for row in link.group(1).splitlines())) if link else b""
named, _, rest = words.partition(b"\0")
crc = int.from_bytes(rest.lstrip(b"\0")[:4], "little") if rest else None
linked = expect(named == b"a.debug", f"{exe} has no .gnu_debuglink naming a.debug"
                + (f": it names {named!r}" if named else ""))
separate = os.path.join(os.path.dirname(exe), "a.debug")
dwarf = ""
if not os.path.isfile(separate):
    problems.append(f"no a.debug beside {exe}")
else:
    with open(separate, "rb") as f:
        expect(not linked or zlib.crc32(f.read()) == crc, f"{separate} is not the one {exe} "
           "links to: their CRC-32s differ")
    dwarf = run(objdump, "--dwarf=info", separate)
# Each attribute's value, after the note of where its string lies.
attribute = r"^\s*<[0-9a-f]+>\s+DW_AT_{} +:(?: \(indirect (?:line )?string, offset: 0x[0-9a-f]+\):)? (.*)$"
ours = []
for unit in re.split(r"^\s*Compilation Unit @ offset", dwarf, flags=re.M)[1:]:
    # The unit's own attributes come before its first child.
    name = re.search(attribute.format("name"), unit.split(" <1>", 1)[0], re.M)
    if name and name.group(1) == "./a.cpp":
        ours.append(unit)
expect(len(ours) == 1, f"{len(ours)} DWARF compilation units named ./a.cpp in {separate}, not one"
       " (DWARF 4, with the path relative to the tree)")
for unit in ours[:1]:
    expect(re.search(r"^\s*Version:\s+4$", unit, re.M), "a.cpp's DWARF is not version 4")
    named = set(re.findall(attribute.format("name"), unit, re.M))
    expect({"print_msg", "main"} <= named, f"a.cpp's DWARF lacks print_msg or main: {sorted(named)}")

# Windows' debuggers find a.pdb beside the program by the bare name in its
# CodeView entry, and in it the procedures and their source lines.
cv = re.search(r"^\(format RSDS signature ([0-9a-f]+) age \d+ pdb (.*)\)$", headers, re.M)
expect(cv and cv.group(2) == "a.pdb", f"the CodeView entry names {cv and cv.group(2)!r}, not a.pdb")
pdb = os.path.join(os.path.dirname(exe), "a.pdb")
publics, procedures = set(), {}
if not os.path.isfile(pdb):
    problems.append(f"no a.pdb beside {exe}")
else:
    dump = run(pdbutil, "dump", "--summary", "--publics", "--symbols", "-l", pdb)
    guid = re.search(r"GUID: \{([0-9A-F-]+)\}", dump)
    expect(cv and guid and guid.group(1).replace("-", "").lower() == cv.group(1),
           f"{pdb} is not the PDB of {exe}: their GUIDs differ")
    # Its sections, each under a title underlined with "=".
    titled = re.split(r"^ +(\S.*?) *\n=+\n", dump, flags=re.M)
    section = dict(zip(titled[1::2], titled[2::2]))
    publics = set(re.findall(r"S_PUB32 \[size = \d+\] `([^`]+)`", section.get("Public Symbols", "")))
    expect({"print_msg", "main"} <= publics, f"{pdb} lacks print_msg or main among its publics")
    # Defined in the program, not an import's thunk.
    expect("sleep" in publics and "__imp_sleep" not in publics,
           "sleep is not the MinGW-w64 runtime's own")
    # The procedures: where each begins, and how long it is.
    for name, seg, at, size in re.findall(
            r"S_GPROC32 \[size = \d+\] `([^`]+)`\n.*addr = (\d+):(\d+), code size = (\d+)",
            section.get("Symbols", "")):
        procedures[name] = (int(seg), int(at), int(size))
    # The line tables: for each source file, the address ranges it covers.
    lines = {}
    for file, ranges in re.findall(r"^(\S.*?) \(MD5: [0-9A-F]+\)\n((?:  .*\n)*)",
                                   section.get("Lines", ""), re.M):
        lines.setdefault(file, []).extend(
            (int(seg), int(lo, 16), int(hi, 16))
            for seg, lo, hi in re.findall(r"^  (\d+):([0-9A-F]+)-([0-9A-F]+),", ranges, re.M))
    # The one path the PDB gives the source, whatever the checkout's.
    source = "C:\\a\\a.cpp"
    expect(source in lines, f"{pdb} has no line table for {source}: it has {sorted(lines)}")
    for name in ("print_msg", "main"):
        if not expect(name in procedures, f"{pdb} has no procedure (S_GPROC32) {name}"):
            continue
        seg, at, size = procedures[name]
        expect(any(s == seg and lo <= at and at + size <= hi for s, lo, hi in lines.get(source, [])),
               f"{pdb}: no line table of {source} covers {name}")

# The version resource, whose strings are UTF-16, and the manifest, in UTF-8.
with open(exe, "rb") as f:
    image = f.read()
for key, value in (("FileVersion", version), ("ProductVersion", version), ("ProductName", "a"),
                   ("OriginalFilename", "a.exe"), ("FileDescription", summary)):
    field = f"{key}\0".encode("utf-16-le")
    at = image.find(field)
    text = image[at + len(field):at + len(field) + 200].decode("utf-16-le", "replace") if at >= 0 else ""
    # Each value ends in a NUL.
    expect(text.lstrip("\0").split("\0", 1)[0] == value,
           f"the version resource has no {key} {value!r}")
manifest = re.search(rb"<assembly .*?</assembly>", image, re.S)
expect(manifest and b'level="asInvoker"' in manifest.group(0), "no manifest asking for asInvoker")
expect(manifest and b"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}" in manifest.group(0),
       "the manifest does not declare Windows 10 and 11")

finish(f"pe-shape: {exe}", lambda: (
    f"PE32+ x86-64 console program, {len(image)} bytes; imports "
    + "; ".join(f"{d}: {len(f)} functions" for d, f in sorted(imports.items()))
    + "; version resource and manifest; stripped, the DWARF of a.cpp in a.debug"
    + f" ({os.path.getsize(separate)} bytes); a.pdb with {len(publics)} public symbols"
    + f" and {len(procedures)} procedures, {', '.join(sorted(procedures))} among them"))
