#!/usr/bin/env python3
"""The program as a Debian package builds it: dpkg-buildflags' flags, with
CPPFLAGS, and so FORTIFY, among CXXFLAGS as debhelper passes them to CMake.
Its shape must hold all the same, print_msg calling the plain printf.

usage: debian_flags.py SOURCE_DIR BUILD_DIR CXX
"""
import os
import subprocess
import sys

from check import arguments
from command import run

source, build, cxx = arguments(3)

flags = {f: run("dpkg-buildflags", "--get", f).strip() for f in ("CPPFLAGS", "CXXFLAGS", "LDFLAGS")}
run("cmake", "-S", source, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=None",
    f"-DCMAKE_CXX_COMPILER={cxx}", f"-DCMAKE_CXX_FLAGS={flags['CXXFLAGS']} {flags['CPPFLAGS']}",
    f"-DCMAKE_EXE_LINKER_FLAGS={flags['LDFLAGS']}")
run("cmake", "--build", build, "--target", "a")
shape = os.path.join(os.path.dirname(os.path.abspath(__file__)), "elf.py")
sys.exit(subprocess.run([sys.executable, shape, os.path.join(build, "a")]).returncode)
