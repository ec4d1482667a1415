#!/usr/bin/env python3
"""The minbase Debian roots this machine's apt source makes, kept a week in a
cache that every build tree here shares: this machine's architecture's
(a minbase tarball, and a root with systemd), and each other architecture's,
with its C and C++ runtimes as a package's tree has them, which a cross-built
.deb's dpkg-shlibdeps reads. The release builds its .debs against them, and
the distro tests try the package in them.

usage: debian_roots.py roots CACHE [ARCH...]
       debian_roots.py libs CACHE ARCH
       debian_roots.py wine CACHE
       debian_roots.py clean CACHE

roots makes the two roots with debootstrap, from the apt source this machine
is configured with, and for each ARCH, another Debian architecture, a minbase
root of its own (debootstrap's second stage run under qemu-user, through
binfmt_misc), and keeps them in CACHE for a week, for the next runs; clean
removes them. From each ARCH's root, the libraries of its C and C++ runtimes
with their symbols and shlibs, as a package's tree has them, for
dpkg-shlibdeps to read in a cross build (libs prints where); where the
archive carries no ARCH, from the cross compiler's. wine makes, or finds
made within the week, a minbase Debian 13 root with its Wine, which the
Windows tests run under beside this machine's, and prints where. roots, wine
and clean need root.
"""
import fcntl
import glob
import hashlib
import os
import re
import shutil
import subprocess
import sys
import time
import urllib.request
from concurrent.futures import ThreadPoolExecutor

from architectures import architectures
from command import run, status

WEEK = 7 * 24 * 3600
# Debian 13, the release after this machine's: the distro tests try the
# package under its C library and systemd, and the Windows tests run under its Wine.
TRIXIE = "trixie"
# The C and C++ runtimes, whose libraries a cross build's program may need.
RUNTIMES = ("libc6", "libgcc-s1", "libstdc++6")
# What was made, or found cached, for the caller's summary.
figures = []


def apt_source():
    """The URI, suite and keyring of this machine's own release, from its apt configuration."""
    with open("/etc/os-release") as f:
        suite = re.search(r"^VERSION_CODENAME=(\S+)$", f.read(), re.M).group(1)
    stanzas = []
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        with open(path) as f:
            for text in re.split(r"\n\s*\n", f.read()):
                fields = dict(re.findall(r"^([\w-]+):\s*(.*)$", text, re.M))
                stanzas.append((fields.get("Types", ""), fields.get("URIs", ""),
                                fields.get("Suites", ""), fields.get("Components", ""),
                                fields.get("Signed-By", "")))
    for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
        if os.path.exists(path):
            with open(path) as f:
                for line in f:
                    m = re.match(r"^\s*deb\s+(?:\[(.*?)\]\s+)?(\S+)\s+(\S+)\s+(.*)$", line)
                    if m:
                        signed = re.search(r"signed-by=(\S+)", m.group(1) or "")
                        stanzas.append(("deb", m.group(2), m.group(3), m.group(4),
                                        signed.group(1) if signed else ""))
    for types, uris, suites, components, keyring in stanzas:
        if "deb" in types.split() and suite in suites.split() and "main" in components.split():
            return uris.split()[0], suite, keyring
    sys.exit(f"distro: no apt source for {suite} main in /etc/apt: debootstrap needs one")


def cached(suite=None):
    """Where this machine's apt source's roots are kept, keyed by the source,
    which this machine's configuration names and the tree never does; those
    of another suite than this machine's, from the same source, beside them."""
    uri, own, _ = apt_source()
    return f"{suite or own}-{hashlib.sha256(uri.encode()).hexdigest()[:12]}"


def fresh(stamp):
    return os.path.exists(stamp) and time.time() - os.path.getmtime(stamp) < WEEK


def locked(cache, name="lock"):
    """The cache's lock, held until the file returned is closed: one maker at a
    time, since other build trees, on this machine, share the cache."""
    os.makedirs(cache, exist_ok=True)
    lock = open(os.path.join(cache, name), "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    return lock


def roots(cache, foreign=()):
    """(the minbase tarball, the systemd root), made now unless a recent run
    made them; and each foreign architecture's root, all at once: they
    mostly wait on the network, and each second stage on a CPU of its own."""
    uri, suite, keyring = apt_source()
    where = os.path.join(cache, cached())
    tarball, systemd = os.path.join(where, "minbase.tar.gz"), os.path.join(where, "systemd")
    lock = locked(cache)
    started = time.monotonic()
    jobs = [arch for arch in foreign if not fresh(os.path.join(where, arch, "made"))]
    if not fresh(os.path.join(where, "made")):
        jobs.insert(0, None)
    with ThreadPoolExecutor(max(len(jobs), 1)) as pool:
        made = list(pool.map(lambda arch: foreign_root(where, arch, uri, suite, keyring) if arch
                             else native_roots(where, uri, suite, keyring), jobs))
    lock.close()
    figures.append(f"{', '.join(made)} made in {time.monotonic() - started:.0f} s from {uri} "
                   f"{suite}, kept in {where}" if jobs else f"roots from {where}, cached")
    return tarball, systemd


def native_roots(where, uri, suite, keyring):
    """The minbase tarball and the systemd root, this machine's architecture's."""
    for name in ("minbase", "systemd"):
        shutil.rmtree(os.path.join(where, name), ignore_errors=True)
    os.makedirs(where, exist_ok=True)
    for name in ("minbase.tar.gz", "made"):
        if os.path.exists(os.path.join(where, name)):
            os.remove(os.path.join(where, name))
    keys = [f"--keyring={keyring}"] if keyring else []
    # Both at once: they download much the same packages, and mostly wait on the network.
    jobs = [subprocess.Popen(["debootstrap", "--variant=minbase", *include, *keys, suite,
                              os.path.join(where, name), uri], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True)
            for name, include in (("minbase", []), ("systemd", ["--include=systemd-sysv"]))]
    for job in jobs:
        out = job.communicate()[0]
        if job.returncode != 0:
            for name in ("minbase", "systemd"):
                shutil.rmtree(os.path.join(where, name), ignore_errors=True)
            sys.exit(f"distro: {' '.join(job.args)} exited {job.returncode}:\n{out}")
    # Without the packages debootstrap downloaded, which apt would only fetch again.
    for name in ("minbase", "systemd"):
        for deb in glob.glob(os.path.join(where, name, "var/cache/apt/archives/*.deb")):
            os.remove(deb)
    run("tar", "-C", os.path.join(where, "minbase"), "-czf", os.path.join(where, "minbase.tar.gz"), ".")
    shutil.rmtree(os.path.join(where, "minbase"))
    open(os.path.join(where, "made"), "w").close()
    return "the minbase and systemd roots"


def archive_architectures(uri, suite):
    """The architectures the archive carries for the suite, as its Release file lists them."""
    with urllib.request.urlopen(f"{uri.rstrip('/')}/dists/{suite}/Release", timeout=60) as r:
        release = r.read().decode()
    return re.search(r"^Architectures: (.*)$", release, re.M).group(1).split()


def foreign_root(where, arch, uri, suite, keyring):
    """arch's minbase root, where/ARCH/root, and its runtimes' tree, where/ARCH/libs;
    where the archive carries no arch, the tree alone, from the cross compiler's."""
    home = os.path.join(where, arch)
    shutil.rmtree(home, ignore_errors=True)
    os.makedirs(home)
    root, tree = os.path.join(home, "root"), os.path.join(home, "libs")
    multiarch = run("dpkg-architecture", "-a", arch, "-q", "DEB_HOST_MULTIARCH").strip()
    carried = archive_architectures(uri, suite)
    if arch in carried:
        keys = [f"--keyring={keyring}"] if keyring else []
        # An architecture with no qemu ("-") this kernel runs itself; the others, qemu-user.
        qemu = [a["qemu"] for a in architectures() if a["debian"] == arch][0]
        entry = f"/proc/sys/fs/binfmt_misc/qemu-{qemu}"
        if qemu != "-" and not (os.path.exists(entry) and read(entry).startswith("enabled")):
            sys.exit(f"distro: {arch}'s root runs its programs under qemu-{qemu}, which binfmt_misc "
                     f"lacks: as root, apt-get install qemu-user-static binfmt-support, then "
                     f"update-binfmts --enable qemu-{qemu}")
        first = ["debootstrap", "--foreign", f"--arch={arch}", "--variant=minbase", *keys,
                 suite, root, uri]
        # Twice at most: the mirror now and then cuts a download short.
        for _ in range(2):
            shutil.rmtree(root, ignore_errors=True)
            code, out = status(*first, timeout=1200)
            if code == 0:
                code, out = status("chroot", root, "/debootstrap/debootstrap", "--second-stage",
                                   timeout=1200)
                break
        if code != 0:
            shutil.rmtree(home, ignore_errors=True)
            sys.exit(f"distro: debootstrap for {arch} in {root} exited {code}:\n{out[-6000:]}")
        for deb in glob.glob(os.path.join(root, "var/cache/apt/archives/*.deb")):
            os.remove(deb)
        infos = [os.path.join(root, "var/lib/dpkg/info", f"{p}:{arch}") for p in RUNTIMES]
        prefix = root
    else:
        # Debian's cross libraries: they name themselves libc6-ARCH-cross and
        # libc6:ARCH, which a native build's Depends never would.
        infos = [f"/var/lib/dpkg/info/{p}-{arch}-cross" for p in RUNTIMES]
        prefix = ""
        missing = [os.path.basename(i) for i in infos if not os.path.exists(i + ".list")]
        if missing:
            sys.exit(f"distro: {suite} at {uri} carries no {arch} (only {' '.join(carried)}), "
                     f"and {', '.join(missing)} are not installed: apt-get install {' '.join(missing)}")
        with open(os.path.join(home, "no-root"), "w") as f:
            f.write(f"{suite} at {uri} carries no {arch}, only {' '.join(carried)}\n")
    libs = os.path.join(tree, "lib", multiarch)
    os.makedirs(libs)
    os.makedirs(os.path.join(tree, "DEBIAN"))
    for kind in ("shlibs", "symbols"):
        text = "".join(read(f"{i}.{kind}") for i in infos if os.path.exists(f"{i}.{kind}"))
        text = re.sub(rf"\b([a-z0-9+.-]+?)(?:-{arch}-cross|:{arch})\b", r"\1", text)
        with open(os.path.join(tree, "DEBIAN", kind), "w") as f:
            f.write(text)
    for path in (prefix + line for i in infos for line in listed(i + ".list")):
        if re.search(r"/lib/(?:[^/]+/)?[^/]+\.so(\.\d+)*$", path) and os.path.isfile(path):
            shutil.copy(path, libs)
    open(os.path.join(home, "made"), "w").close()
    return f"{arch}'s root" if arch in carried else f"{arch}'s libraries from the cross ones"


def debootstrapped(cache, suite, root, stamp, packages):
    """root, a minbase root of suite from this machine's apt source with the
    packages named (and what they depend on), made now unless stamp says a
    run made it within the week."""
    uri, _, keyring = apt_source()
    lock = locked(cache)
    if fresh(stamp):
        figures.append(f"{suite} root {root}, cached")
    else:
        started = time.monotonic()
        shutil.rmtree(root, ignore_errors=True)
        if os.path.exists(stamp):
            os.remove(stamp)
        os.makedirs(os.path.dirname(root), exist_ok=True)
        keys = [f"--keyring={keyring}"] if keyring else []
        code, out = status("debootstrap", "--variant=minbase", f"--include={','.join(packages)}",
                           *keys, suite, root, uri, timeout=1200)
        if code != 0:
            shutil.rmtree(root, ignore_errors=True)
            sys.exit(f"distro: debootstrap of {suite} from {uri} exited {code}:\n{out[-6000:]}")
        for deb in glob.glob(os.path.join(root, "var/cache/apt/archives/*.deb")):
            os.remove(deb)
        open(stamp, "w").close()
        figures.append(f"{suite} root made in {time.monotonic() - started:.0f} s from {uri}, "
                       f"kept in {root}")
    lock.close()
    return root


def wine_root(cache):
    """Debian 13's root with its Wine (wine64: a 64-bit Wine alone, as a.exe is)."""
    home = os.path.join(cache, cached(TRIXIE), "wine")
    return debootstrapped(cache, TRIXIE, os.path.join(home, "root"), os.path.join(home, "made"),
                          ["wine64"])


def listed(path):
    return [line.rstrip("\n") for line in open(path) if line.strip()]


def read(path):
    with open(path) as f:
        return f.read()


def foreign_home(cache, arch):
    """arch's directory in the cache, which roots made within the week."""
    home = os.path.join(cache, cached(), arch)
    if not fresh(os.path.join(home, "made")):
        sys.exit(f"distro: no {arch} root made this week in {cache}: run distro.debian/roots "
                 f"first (ctest -R distro.debian/roots)")
    return home



def clean(cache):
    shutil.rmtree(cache, ignore_errors=True)
    print(f"distro: removed {cache}")


if __name__ == "__main__":
    step, *rest = sys.argv[1:] or [None]
    if not (step == "roots" and rest or step == "libs" and len(rest) == 2
            or step in ("wine", "clean") and len(rest) == 1):
        sys.exit(__doc__.strip())
    cache = os.path.abspath(rest[0])
    if step == "libs":
        print(os.path.join(foreign_home(cache, rest[1]), "libs"))
        sys.exit()
    if os.geteuid() != 0:
        sys.exit("distro: needs root, for debootstrap and its chroots")
    if step == "clean":
        clean(cache)
    elif step == "wine":
        root = wine_root(cache)
        print(f"distro roots: {'; '.join(figures)}", file=sys.stderr)
        print(root)
    else:
        roots(cache, rest[1:])
        print(f"distro roots: {'; '.join(figures)}")
