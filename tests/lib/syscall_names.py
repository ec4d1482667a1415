"""The system calls of a machine, as libseccomp names and numbers them."""
import shutil
import subprocess
import sys

from tools import package


def resolve(arch, name_or_number):
    """The system call's number from its name, or its name from its number, on
    arch (x86_64, aarch64); None for one arch lacks, for which
    scmp_sys_resolver prints a negative number."""
    if not shutil.which("scmp_sys_resolver"):
        sys.exit("scmp_sys_resolver is missing: apt-get install "
                 f"{package('scmp_sys_resolver')} (tests/run.sh does)")
    out = subprocess.run(["scmp_sys_resolver", "-a", arch, str(name_or_number)],
                         capture_output=True, text=True).stdout.strip()
    return None if not out or out.startswith("-") or out == "UNKNOWN" else out


def foreign(arch, names):
    """Those of the names that are no system call of arch."""
    return [n for n in names if resolve(arch, n) is None]
