#!/usr/bin/env python3
"""Checks that a Linux executable is hardened, from the binary alone: its
headers, its symbols, and the options its compiler recorded in its DWARF; and
that print_msg calls the C library's own printf, which tracers and hooks find
by name.

usage: elf-shape EXECUTABLE [--static] [--readelf=READELF] [--objdump=OBJDUMP]

--static: a static PIE, with no interpreter and no shared library.
READELF, OBJDUMP: the build's binutils, which can read its machine's code
(the host's readelf and objdump by default).
"""
import importlib.util
import os
import re
import shutil
import sys

import architectures
from check import expect, finish
from command import run
from tools import package

# cmake/elf.py, the reader of ELF headers, whose name this file's hides.
spec = importlib.util.spec_from_file_location(
    "elf_header", os.path.join(os.path.dirname(architectures.__file__), "elf.py"))
elf_header = importlib.util.module_from_spec(spec)
spec.loader.exec_module(elf_header)

tools = {"readelf": "readelf", "objdump": "objdump"}
args = []
for arg in sys.argv[1:]:
    flag, _, value = arg.partition("=")
    if flag.lstrip("-") in tools and value:
        tools[flag.lstrip("-")] = value
    elif arg != "--static":
        args.append(arg)
if len(args) != 1:
    sys.exit(__doc__.strip())
exe = args[0]
static = "--static" in sys.argv
for tool in tools.values():
    if not shutil.which(tool):
        sys.exit(f"elf-shape: {tool} is missing: apt-get install {package(os.path.basename(tool))}")


def binutils(tool, *flags):
    return run(tools[tool], *flags, exe)


def readelf(*flags):
    return binutils("readelf", "-W", *flags)


header, segments, dynamic = readelf("-h"), readelf("-l"), readelf("-d")

expect(re.search(r"Type:\s+DYN", header), "not position-independent (ELF type is not DYN)")
expect(re.search(r"^\s+GNU_RELRO\s", segments, re.M), "no GNU_RELRO segment (link with -z relro)")
expect(re.search(r"\(FLAGS\)\s+.*\bBIND_NOW\b", dynamic) or
       re.search(r"\(FLAGS_1\)\s+.*\bNOW\b", dynamic), "no BIND_NOW (link with -z now)")
# The flags, then the alignment: LLD writes 0 where GNU ld writes 0x10.
stack = re.search(r"^\s+GNU_STACK\s.*\s(R?W?E?)\s+(?:0x)?[0-9a-f]+$", segments, re.M)
expect(stack and "E" not in stack.group(1), "executable stack (link with -z noexecstack)")
interp = re.search(r"^\s+INTERP\s", segments, re.M)
if static:
    expect(not interp and "(NEEDED)" not in dynamic,
           "not static: it has a program interpreter or needs shared libraries")
    expect(re.search(r"\(FLAGS_1\)\s+.*\bPIE\b", dynamic),
           "not a static PIE: no PIE flag (link with -static-pie)")
else:
    expect(interp, "no program interpreter: not the dynamic build")
# Where a debugger finds print_msg once the packages have stripped the rest.
dynsyms = readelf("--dyn-syms")
# 64-bit POWER's symbols say where their local entry point is.
LOCALENTRY = r"(?:\[<localentry>: \d+\]\s+)?"
expect(re.search(r"^\s*\d+:\s+0*[1-9a-f][0-9a-f]*\s+\d+\s+FUNC\s+GLOBAL\s+DEFAULT\s+" + LOCALENTRY
                 + r"\d+\s+print_msg$", dynsyms, re.M),
       "print_msg is not among the dynamic symbols, which stripping keeps "
       "(link with -Wl,--export-dynamic-symbol=print_msg)")

# print_msg and main have no array, so the stack protector puts no canary in
# them: only the compiler's record of its options shows it was on, which GCC
# keeps in DW_AT_producer, and Clang only with -grecord-command-line.
units = re.split(r"DW_TAG_compile_unit", readelf("--debug-dump=info", "--dwarf-depth=1"))[1:]
producers = [re.search(r"DW_AT_producer\s*: (?:\(.*?\): )?(.*)", u) for u in units
             if re.search(r"DW_AT_name\s*: .*\ba\.cpp$", u, re.M)]
producer = producers[0].group(1).strip() if producers and producers[0] else ""
expect(producer, "no DWARF compile unit with a producer for a.cpp: build with -g (RelWithDebInfo)")
recorded = re.findall(r"(?<!\S)-\S+", producer)
# The last one is in force.
options = [o for o in recorded if re.fullmatch(r"-f(no-)?stack-protector(-\w+)?", o)]
protector = options[-1] if options else "none"
if not recorded:
    expect(not producer, f"a.cpp's producer records no options, so no stack protector can be "
           f"seen ({producer}): build with -grecord-gcc-switches (GCC) or -grecord-command-line "
           "(Clang)")
else:
    expect(protector in ("-fstack-protector-strong", "-fstack-protector-all"),
           f"a.cpp compiled with stack protector {protector}, not -fstack-protector-strong "
           f"({producer})")

# print_msg's call of printf: the C library's own, through the PLT, or linked
# in from libc.a by the static build, where printf has aliases; not FORTIFY's
# __printf_chk, nor a puts. Neither is any other call of the program fortified.
symbols = readelf("--syms") if static else dynsyms
entries = re.findall(r"^[ \t]*\d+:[ \t]+([0-9a-f]+)(?:[ \t]+\S+){5}[ \t]+" + LOCALENTRY
                     + r"(?:\d+[ \t]+)?([^@\s]+)$", symbols, re.M)
names_at = {}
for value, name in entries:
    names_at.setdefault(int(value, 16), set()).add(name)
code = binutils("objdump", "--no-show-raw-insn", "--disassemble=print_msg")
# The calls and tail calls to an address objdump names, by the instructions of
# the program's architecture (its row's calls column): some with the return
# address's register first; on POWER to a PLT stub, or past a function's first
# two instructions, its local entry point.
arch = elf_header.debian_of(exe)
rows = [a for a in architectures.architectures() if a["debian"] == arch]
if not rows:
    sys.exit(f"elf-shape: {exe} is of no architecture of cmake/architectures.txt")
BRANCH = "|".join(re.escape(i) for i in rows[0]["calls"].split(","))
calls = [{re.sub(r"^[0-9a-f]+\.plt_call\.|@.*$", "", name)} | names_at.get(int(at, 16), set())
         for at, name in re.findall(r"^\s*[0-9a-f]+:\s+(?:" + BRANCH + r")\s+(?:%r\d+,)?([0-9a-f]+) "
                                    r"<([^>+]+)(?:\+0x8)?>", code, re.M)]
# A dynamic MIPS program calls through the GOT: the slot loaded into t9, named
# by readelf -A.
mips = re.search(r"Machine:\s+MIPS", header)
got = dict(re.findall(r"^\s*[0-9a-f]+\s+(-?\d+)\(gp\)(?:\s+\S+){3}\s+UND\s+(\S+)$",
                      readelf("-A"), re.M)) if mips else {}
calls += [{got[slot]} for slot in
          re.findall(r"\bl[dw]\s+t9,(-?\d+)\(gp\)(?=(?:(?!\bt9,).)*?\bjalr\s+t9\b)", code, re.S)
          if slot in got]
expect(calls, f"no call in print_msg (objdump --disassemble=print_msg {exe}):\n{code}")
printfs = [c for c in calls if "printf" in c]
expect(len(printfs) == 1, "print_msg calls " + ", ".join("/".join(sorted(c)) for c in calls)
       + ", not the C library's printf once: FORTIFY (undone by -U_FORTIFY_SOURCE) and "
       "GCC's builtin printf (-fno-builtin-printf) each make it another call")
expect("__printf_chk" not in {name for _, name in entries},
       "a call of __printf_chk: built with FORTIFY (undone by -U_FORTIFY_SOURCE)")

finish(f"elf-shape: {exe}", lambda: (
    f"{'static ' if static else ''}PIE, full RELRO, non-executable stack, "
    f"stack protector {protector}, print_msg in the dynamic symbols and calling the C "
    "library's printf"))
