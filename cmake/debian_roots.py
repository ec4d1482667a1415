#!/usr/bin/env python3
"""The minbase Debian roots this machine's apt source makes, kept a week in a
cache that every build tree here shares: this machine's architecture's
(a minbase tarball, and a root with systemd), and each other architecture's,
with its C and C++ runtimes as a package's tree has them, which a cross-built
.deb's dpkg-shlibdeps reads. The release builds its .debs against them, and
the distro tests try the package in them; and Debian 13's build daemons'
roots, in which the release and the tests build its Debian 13 .debs. And beside them, the musl of
another release's archive, for a static build.

usage: debian_roots.py roots CACHE [ARCH|SUITE:ARCH...]
       debian_roots.py libs CACHE ARCH
       debian_roots.py build CACHE TREE OUT_DIR ARCH...
       debian_roots.py cache NAME
       debian_roots.py musl CACHE ARCH SUITE
       debian_roots.py wine CACHE
       debian_roots.py clean CACHE

roots makes the two roots with debootstrap, from the apt source this machine
is configured with, and for each ARCH, another Debian architecture, a
minbase root of its own (debootstrap's second stage run under qemu-user,
through binfmt_misc), of this machine's release, or with SUITE:, of that
one's, and keeps them in CACHE for a week, for the next runs; clean removes
them. build builds the source package at TREE for each ARCH, side by side,
as Debian 13's build daemons build it, in Debian 13's build roots, made as
the others and kept as long, and leaves the binary packages in OUT_DIR.
cache prints where the cache is for the package NAME. From each ARCH's root,
the libraries of its C and C++ runtimes with their symbols and shlibs, as a
package's tree has them, for dpkg-shlibdeps to read in a cross build (libs
prints where). musl prints where musl-dev:ARCH's files are, unpacked from
SUITE's archive at the same source for a static build where this machine's
release has none, and looks for a newer one after a week. wine makes, or
finds made within the week, a minbase Debian 13 root with its Wine, which
the Windows tests run under beside this machine's, and prints where. roots,
build, wine and clean need root.
"""
import fcntl
import glob
import hashlib
import json
import lzma
import os
import pwd
import re
import shutil
import sys
import tempfile
import time
import urllib.request
from concurrent.futures import ThreadPoolExecutor

from architectures import carried, row
from command import run, status

WEEK = 7 * 24 * 3600
# The releases the one source in debian/ is built for, and what debian/rules
# makes of each, from the building release's debhelper: the suffix of the
# binary packages' version, which sorts the older release's build below the
# newer's, as a backport's does, and where the unit lands.
RELEASES = {"bookworm": ("~deb12u1", "lib/systemd/system"),
            "trixie": ("", "usr/lib/systemd/system")}
# The C and C++ runtimes, whose libraries a cross build's program may need.
RUNTIMES = ("libc6", "libgcc-s1", "libstdc++6")
# Debian 13, whose archive carries what this machine's release lacks
# (riscv64), whose C library and systemd the package must survive, and whose
# Wine the Windows tests run under beside this machine's.
TRIXIE = "trixie"
# qemu-user's settings from its environment, by qemu's name. Its arm64 "max"
# CPU checks pointer authentication, which Debian 13 builds every arm64
# package with, by QARMA, some ten times slower than the implementation's own
# algorithm, which checks the same: apt and dpkg in its root take minutes.
QEMU_ENV = {"aarch64": {"QEMU_CPU": "max,pauth-impdef=on"}}
# What was made, or found cached, for the caller's summary.
figures = []


def own_suite():
    """This machine's release, by its codename."""
    with open("/etc/os-release") as f:
        return re.search(r"^VERSION_CODENAME=(\S+)$", f.read(), re.M).group(1)


def apt_source():
    """The URI, suite and keyring of this machine's own release, from its apt configuration."""
    suite = own_suite()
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


def release_of(foreign):
    """(suite, arch) of a foreign root's name: ARCH, of this machine's release,
    or SUITE:ARCH, of another's."""
    suite, _, arch = foreign.rpartition(":")
    return suite or own_suite(), arch


def roots(cache, foreign=()):
    """(the minbase tarball, the systemd root), made now unless a recent run
    made them; and each foreign architecture's root (ARCH, or SUITE:ARCH of
    another release), all at once: they mostly wait on the network, and each
    second stage on a CPU of its own."""
    uri, suite, keyring = apt_source()
    where = os.path.join(cache, cached())
    tarball, systemd = os.path.join(where, "minbase.tar.gz"), os.path.join(where, "systemd")
    lock = locked(cache)
    started = time.monotonic()
    wanted = [release_of(f) for f in foreign if not made_home(cache, *release_of(f)[::-1])]
    missing = {job: unserved(cache, *job) for job in wanted}
    short = [f"{a} of {s}" for s, a in wanted if missing[s, a]]
    jobs = [job for job in wanted if not missing[job]]
    if short:
        figures.append(f"no root of {', '.join(short)}: the archive serves no C library of it")
    if not fresh(os.path.join(where, "made")):
        jobs.insert(0, None)
    with ThreadPoolExecutor(max(len(jobs), 1)) as pool:
        made = list(pool.map(lambda job: foreign_root(cache, job[1], uri, job[0], keyring) if job
                             else native_roots(where, uri, suite, keyring), jobs))
    lock.close()
    figures.append(f"{', '.join(made)} made in {time.monotonic() - started:.0f} s from {uri} "
                   f"{suite}, kept in {where}" if jobs else f"roots from {where}, cached")
    return tarball, systemd


def native_roots(where, uri, suite, keyring):
    """The minbase tarball and the systemd root, this machine's architecture's."""
    os.makedirs(where, exist_ok=True)
    for name in ("minbase.tar.gz", "made"):
        if os.path.exists(os.path.join(where, name)):
            os.remove(os.path.join(where, name))
    # Both at once: they download much the same packages, and mostly wait on the network.
    specs = {"minbase": ("minbase", [], ""), "systemd": ("minbase", ["systemd-sysv"], "")}
    with ThreadPoolExecutor(len(specs)) as pool:
        failed = [why for why in pool.map(
            lambda name: bootstrapped(where, name, specs[name], suite, uri, keyring), specs) if why]
    if failed:
        for name in specs:
            shutil.rmtree(os.path.join(where, name), ignore_errors=True)
        sys.exit("distro: " + "\n".join(failed))
    open(os.path.join(where, "made"), "w").close()
    return "the minbase and systemd roots"


def bootstrapped(where, name, spec, suite, uri, keyring):
    """where/NAME, a root of suite that debootstrap makes as spec says
    (debootstrap's variant, the packages it includes, the dependencies
    apt-get satisfy then installs, as a build daemon installs a package's
    Build-Depends, and, where a fourth is given, the other architectures dpkg
    adds before, whose packages those may name as pkg:arch), without the
    packages downloaded, which apt would only fetch again; minbase as a
    tarball, where/minbase.tar.gz. None, or why it could not."""
    variant, include, satisfy, *added = spec
    root = os.path.join(where, name)
    shutil.rmtree(root, ignore_errors=True)
    keys = [f"--keyring={keyring}"] if keyring else []
    code, out = status("debootstrap", f"--variant={variant}",
                       *([f"--include={','.join(include)}"] if include else []), *keys,
                       suite, root, uri, timeout=1200)
    if code == 0 and satisfy:
        apt = ("chroot", root, "env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "-q")
        for arch in (added[0] if added else ()):
            run("chroot", root, "dpkg", "--add-architecture", arch)
        code, out = status(*apt, "update", timeout=600)
        if code == 0:
            code, out = status(*apt, "-y", "--no-install-recommends", "satisfy", satisfy,
                               timeout=1200)
    if code != 0:
        shutil.rmtree(root, ignore_errors=True)
        return f"debootstrap of {suite}'s {name} root from {uri} exited {code}:\n{out[-6000:]}"
    for deb in glob.glob(os.path.join(root, "var/cache/apt/archives/*.deb")):
        os.remove(deb)
    if name == "minbase":
        run("tar", "-C", root, "-czf", os.path.join(where, "minbase.tar.gz"), ".")
        shutil.rmtree(root)
    return None


def suite_roots(cache, suite, wanted):
    """Roots of another release than this machine's, from the same apt source:
    for each name of wanted, its spec (bootstrapped), each made now unless a
    run made it within the week with the same, all at once; minbase as a
    tarball, as roots keeps this machine's. {name: its path}."""
    uri, own, keyring = apt_source()
    where = os.path.join(cache, cached(suite))
    paths = {name: os.path.join(where, name + (".tar.gz" if name == "minbase" else ""))
             for name in wanted}
    if suite == own:  # this machine's release: its own roots, made as roots makes them
        tarball, systemd = roots(cache)
        paths.update({n: p for n, p in (("minbase", tarball), ("systemd", systemd)) if n in wanted})
    lock = locked(cache)
    started = time.monotonic()
    stale = [name for name, spec in wanted.items() if not (
        fresh(paths[name] + ".made") and read(paths[name] + ".made") == repr(spec))
        and not (suite == own and name in ("minbase", "systemd"))]

    def make(name):
        for stale_file in (paths[name] + ".made", paths[name]):
            if os.path.isfile(stale_file):
                os.remove(stale_file)
        why = bootstrapped(where, name, wanted[name], suite, uri, keyring)
        if not why:
            with open(paths[name] + ".made", "w") as f:
                f.write(repr(wanted[name]))
        return why

    os.makedirs(where, exist_ok=True)
    with ThreadPoolExecutor(max(len(stale), 1)) as pool:
        failed = [why for why in pool.map(make, stale) if why]
    lock.close()
    if failed:
        sys.exit("distro: " + "\n".join(failed))
    figures.append(f"{suite}'s {', '.join(stale)} roots made in {time.monotonic() - started:.0f} s "
                   f"from {uri}, kept in {where}" if stale
                   else f"{suite}'s {', '.join(wanted)} roots from {where}, cached")
    return paths


def archive_architectures(uri, suite):
    """The architectures the archive carries for the suite, as its Release file lists them."""
    with urllib.request.urlopen(f"{uri.rstrip('/')}/dists/{suite}/Release", timeout=60) as r:
        release = r.read().decode()
    return re.search(r"^Architectures: (.*)$", release, re.M).group(1).split()


def emulated(arch):
    """The environment in which qemu-user runs arch's programs, through binfmt_misc."""
    return dict(os.environ, **QEMU_ENV.get(row(arch)["qemu"], {}))


def foreign_root(cache, arch, uri, suite, keyring):
    """arch's minbase root of suite, HOME/root, and its runtimes' tree,
    HOME/libs, HOME arch's directory beside suite's other roots."""
    archive = archive_architectures(uri, suite)
    if arch not in archive:
        sys.exit(f"distro: {suite} at {uri} carries no {arch} ({' '.join(archive)}), which "
                 f"cmake/architectures.txt's releases column says it does: no root to make")
    home = os.path.join(cache, cached(suite), arch)
    shutil.rmtree(home, ignore_errors=True)
    os.makedirs(home)
    root, tree = os.path.join(home, "root"), os.path.join(home, "libs")
    multiarch = run("dpkg-architecture", "-a", arch, "-q", "DEB_HOST_MULTIARCH").strip()
    keys = [f"--keyring={keyring}"] if keyring else []
    # An architecture with no qemu ("-") this kernel runs itself; the others, qemu-user.
    qemu = row(arch)["qemu"]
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
                               env=emulated(arch), timeout=1200)
            break
    if code != 0:
        shutil.rmtree(home, ignore_errors=True)
        sys.exit(f"distro: debootstrap of {suite} for {arch} in {root} exited {code}:\n{out[-6000:]}")
    for deb in glob.glob(os.path.join(root, "var/cache/apt/archives/*.deb")):
        os.remove(deb)
    infos = [os.path.join(root, "var/lib/dpkg/info", f"{p}:{arch}") for p in RUNTIMES]
    libs = os.path.join(tree, "lib", multiarch)
    os.makedirs(libs)
    os.makedirs(os.path.join(tree, "DEBIAN"))
    for kind in ("shlibs", "symbols"):
        text = "".join(read(f"{i}.{kind}") for i in infos if os.path.exists(f"{i}.{kind}"))
        text = re.sub(rf"\b([a-z0-9+.-]+?):{arch}\b", r"\1", text)
        with open(os.path.join(tree, "DEBIAN", kind), "w") as f:
            f.write(text)
    for path in (root + line for i in infos for line in listed(i + ".list")):
        if re.search(r"/lib/(?:[^/]+/)?[^/]+\.so(\.\d+)*$", path) and os.path.isfile(path):
            shutil.copy(path, libs)
    open(os.path.join(home, "made"), "w").close()
    return f"{arch}'s root" + (f" of {suite}, in {home}" if suite != own_suite() else "")


def musl(cache, arch, suite):
    """The root of musl-dev:ARCH's files, unpacked from SUITE's archive at
    this machine's apt source, looked for again once a week: apt's own
    download, in a state of its own, which checks the archive's signature as
    this machine's apt would, and needs no root. Each version in a directory
    of its own, which stays: a build tree may still link against the last."""
    uri, _, keyring = apt_source()
    where = os.path.join(cache, cached(suite), f"musl-{arch}")
    stamp = os.path.join(where, "made")
    # A lock of its own: a static build waits on no root being made.
    lock = locked(cache, "musl.lock")
    if not (fresh(stamp) and os.path.isdir(os.path.join(where, read(stamp).strip()))):
        state = os.path.join(where, "apt")
        shutil.rmtree(state, ignore_errors=True)
        # Its own configuration directory: its one source, no other's
        # sources or preferences; the machine's logins for its archives, and
        # its keys where the source names none.
        for directory in ("lists/partial", "etc/sources.list.d", "etc/preferences.d"):
            os.makedirs(os.path.join(state, directory))
        shared = ["auth.conf", "auth.conf.d"] + ([] if keyring else ["trusted.gpg", "trusted.gpg.d"])
        for name in shared:
            if os.path.exists(os.path.join("/etc/apt", name)):
                os.symlink(os.path.join("/etc/apt", name), os.path.join(state, "etc", name))
        signed = f" [signed-by={keyring}]" if keyring else ""
        with open(os.path.join(state, "etc/sources.list"), "w") as f:
            f.write(f"deb{signed} {uri} {suite} main\n")
        options = [f"-oDir::Etc={state}/etc/",
                   f"-oDir::State::Lists={state}/lists", f"-oDir::Cache={state}",
                   "-oDir::State::status=/dev/null", f"-oAPT::Architecture={arch}",
                   f"-oAPT::Architectures={arch}", "-oAcquire::Languages=none",
                   # Root's own downloads stay in root's cache, which apt's sandbox user can't reach.
                   "-oAPT::Sandbox::User=" + pwd.getpwuid(os.geteuid()).pw_name, "-q"]
        for argv in (("update",), ("download", f"musl-dev:{arch}")):
            code, out = status("apt-get", *options, *argv, cwd=state, timeout=600)
            if code != 0:
                shutil.rmtree(state, ignore_errors=True)
                sys.exit(f"distro: apt-get {' '.join(argv)} of {suite} at {uri} for {arch} "
                         f"exited {code}, for a static build on its musl:\n{out[-3000:]}")
        [deb] = glob.glob(os.path.join(state, f"musl-dev_*_{arch}.deb"))
        version = os.path.basename(deb)[:-len(".deb")]
        if not os.path.isdir(os.path.join(where, version)):
            run("dpkg-deb", "-x", deb, os.path.join(state, "root"))
            os.rename(os.path.join(state, "root"), os.path.join(where, version))
        with open(stamp, "w") as f:
            f.write(version + "\n")
        shutil.rmtree(state)
    root = os.path.join(where, read(stamp).strip())
    lock.close()
    return root


def wine_root(cache):
    """Debian 13's root with its Wine (wine64: a 64-bit Wine alone, as a.exe is)."""
    return suite_roots(cache, TRIXIE, {"wine": ("minbase", ["wine64"], "")})["wine"]


# Debian 13's roots, made as this machine's are and kept as long: minbase
# (autopkgtest's and piuparts'), with systemd, with lintian; and two a build
# daemon's (build-essential and the package's Build-Depends, as an sbuild
# chroot holds them): "build" for this machine's architecture, and "cross",
# where dpkg knows every other architecture Debian 13 carries, with each one's
# cross compiler (crossbuild-essential-ARCH) and C library (libc6-dev:ARCH),
# whose symbols dpkg-shlibdeps reads as a build daemon's cross build does.
TRIXIE_ROOTS = {"minbase": ("minbase", [], ""), "systemd": ("minbase", ["systemd-sysv"], ""),
                "lintian": ("minbase", [], "lintian")}


def native():
    return run("dpkg", "--print-architecture").strip()


def trixie_roots(cache, *names, build_depends=""):
    wanted = {n: TRIXIE_ROOTS[n] for n in names if n in TRIXIE_ROOTS}
    if "build" in names:
        wanted["build"] = ("buildd", [], build_depends)
    if "cross" in names:
        foreign = [a for a in carried(TRIXIE) if a != native() and not unserved(cache, TRIXIE, a)]
        wanted["cross"] = ("buildd", [], ", ".join(
            [build_depends] + [f"crossbuild-essential-{a}, libc6-dev:{a}" for a in foreign]), foreign)
    return suite_roots(cache, TRIXIE, wanted)


def build_depends(tree):
    """What debian/control in the tree needs for a build of its source and binary packages."""
    with open(os.path.join(tree, "debian", "control")) as f:
        source = f.read().split("\n\n", 1)[0]
    fields = re.findall(r"^Build-Depends(?:-Arch|-Indep)?:((?:.*\n?)(?:[ \t].*\n?)*)", source, re.M)
    return ", ".join(" ".join(f.split()) for f in fields)


# What a root of an architecture, or a build for it, needs of its archive.
C_LIBRARY = ("libc6", "libc6-dev")


def unserved(cache, suite, arch):
    """The files of arch's C library that suite's index at this machine's apt
    source lists but the archive does not serve (a mirror short of them):
    no root of arch, nor a build for it, can be made there. Asked again
    after a week, as the roots are made again."""
    uri, _, _ = apt_source()
    stamp = os.path.join(cache, cached(suite), f"served-{arch}")
    if fresh(stamp):
        return json.loads(read(stamp))
    base = uri.rstrip("/")
    with urllib.request.urlopen(f"{base}/dists/{suite}/main/binary-{arch}/Packages.xz",
                                timeout=60) as r:
        index = lzma.decompress(r.read()).decode()
    missing = []
    for stanza in index.split("\n\n"):
        fields = dict(re.findall(r"^(Package|Filename): (\S+)$", stanza, re.M))
        if fields.get("Package") in C_LIBRARY:
            try:
                urllib.request.urlopen(urllib.request.Request(
                    f"{base}/{fields['Filename']}", method="HEAD"), timeout=60).close()
            except urllib.error.HTTPError as e:
                missing.append(f"{base}/{fields['Filename']} ({e.code} {e.reason})")
    os.makedirs(os.path.dirname(stamp), exist_ok=True)
    with open(stamp, "w") as f:
        json.dump(missing, f)
    return missing


def build(cache, tree, into, arch, source=False):
    """The source package at tree built for arch as Debian 13's build daemons
    build it: in Debian 13's build root, for another architecture its cross
    one (dpkg-buildpackage -a, the profiles sbuild gives a cross build), with
    no network, not as root; with source, the source package too. The root
    is an overlay of the cached one, thrown away after, so that builds side by
    side share it; what the build made is left in into. (the files made, the
    build's output, its seconds, the versions of what built it)"""
    kind = "build" if arch == native() else "cross"
    missing = unserved(cache, TRIXIE, arch)
    if missing:
        sys.exit(f"distro: no {TRIXIE} build for {arch} here: the archive serves none of "
                 f"{', '.join(missing)}, which {TRIXIE}'s index lists")
    root = trixie_roots(cache, kind, build_depends=build_depends(tree))[kind]
    options = (["-a", arch, "-B", "-Pcross,nocheck"] if kind == "cross"
               else [] if source else ["-b"])
    os.makedirs(into, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        upper, work, merged = (os.path.join(tmp, d) for d in ("upper", "work", "merged"))
        for d in (work, merged):
            os.makedirs(d)
        # The tree in the overlay's upper layer, where the build writes too,
        # under its own user, as sbuild's.
        os.makedirs(os.path.join(upper, "build"))
        os.chmod(upper, 0o755)
        run("cp", "-a", tree, os.path.join(upper, "build", "a"))
        run("chown", "-R", "65534:65534", os.path.join(upper, "build"))
        build_line = f"cd /build/a && dpkg-buildpackage -us -uc {' '.join(options)}"
        # The overlay in a mount namespace of its own, which takes it away as the build ends.
        mounted = (f"mount -t overlay overlay -o lowerdir={root},upperdir={upper},workdir={work} "
                   f"{merged} && exec chroot --userspec=65534:65534 {merged} env -i "
                   f"PATH=/usr/bin:/bin HOME=/nonexistent sh -c '{build_line}'")
        # The cached root stays as it is while the build reads it.
        with open(os.path.join(cache, "lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_SH)
            started = time.monotonic()
            code, out = status("unshare", "--mount", "--net", "sh", "-c", mounted, timeout=900)
            took = time.monotonic() - started
        if code != 0:
            sys.exit(f"distro: dpkg-buildpackage {' '.join(options)} in {TRIXIE}'s {kind} root "
                     f"exited {code}:\n{out[-6000:]}")
        made = sorted(f for f in os.listdir(os.path.join(upper, "build"))
                      if os.path.isfile(os.path.join(upper, "build", f)))
        for f in made:
            shutil.copy(os.path.join(upper, "build", f), into)
    query = ["dpkg-query", f"--admindir={root}/var/lib/dpkg", "-W", "-f", "${Package} ${Version}\n"]
    built_by = run(*query, "debhelper", "gcc", *([f"gcc-{triplet_of(arch)}", f"libc6-dev:{arch}"]
                                               if kind == "cross" else []))
    return made, out, took, ", ".join(built_by.split("\n")[:-1])


def triplet_of(arch):
    return row(arch)["triplet"]


def distro_cache(name):
    """The cache the release and the tests share, for the package name: the
    environment's A_DISTRO_CACHE, else XDG's cache directory's."""
    home = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.environ.get("A_DISTRO_CACHE") or os.path.join(home, name)


def release_debs(cache, name, version):
    """{the .deb the release carries: (its release, its architecture)}: this
    machine's release's build for each architecture it carries, and Debian
    13's for each of its, but where the archive serves no C library of it."""
    own = own_suite()
    debs = {}
    for suite in dict.fromkeys((own, TRIXIE)):
        for arch in carried(suite):
            if suite == own or not unserved(cache, suite, arch):
                debs[f"{name}_{version}{RELEASES[suite][0]}_{arch}.deb"] = (suite, arch)
    return debs


def listed(path):
    return [line.rstrip("\n") for line in open(path) if line.strip()]


def read(path):
    with open(path) as f:
        return f.read()


def made_home(cache, arch, suite=None):
    """arch's directory in the cache, with its root, if roots made it within
    the week: beside the roots of suite, or of this machine's release."""
    home = os.path.join(cache, cached(suite), arch)
    if fresh(os.path.join(home, "made")) and os.path.isdir(os.path.join(home, "root")):
        return home
    return None


def foreign_home(cache, arch, suite=None):
    """arch's directory in the cache, which roots made within the week."""
    home = made_home(cache, arch, suite)
    if not home:
        sys.exit(f"distro: no {arch} root of {suite or own_suite()} made this week in {cache}: "
                 f"run distro.debian/roots first (ctest -R distro.debian/roots)")
    return home


def clean(cache):
    shutil.rmtree(cache, ignore_errors=True)
    print(f"distro: removed {cache}")


if __name__ == "__main__":
    step, *rest = sys.argv[1:] or [None]
    if not (step == "roots" and rest or step == "libs" and len(rest) == 2
            or step == "musl" and len(rest) == 3 or step in ("wine", "clean") and len(rest) == 1
            or step == "build" and len(rest) >= 4 or step == "cache" and len(rest) == 1):
        sys.exit(__doc__.strip())
    if step == "cache":
        print(distro_cache(rest[0]))
        sys.exit()
    cache = os.path.abspath(rest[0])
    if step == "libs":
        print(os.path.join(foreign_home(cache, rest[1]), "libs"))
        sys.exit()
    if step == "musl":
        print(musl(cache, rest[1], rest[2]))
        sys.exit()
    if os.geteuid() != 0:
        sys.exit("distro: needs root, for debootstrap and its chroots")
    if step == "clean":
        clean(cache)
    elif step == "build":
        tree, into = map(os.path.abspath, rest[1:3])
        # Where the archive serves no C library of an architecture, it says so and goes on.
        arches = [a for a in rest[3:] if not unserved(cache, TRIXIE, a)]
        for arch in sorted(set(rest[3:]) - set(arches)):
            print(f"distro build: no {TRIXIE} build for {arch}: the archive serves none of "
                  f"{', '.join(unserved(cache, TRIXIE, arch))}", file=sys.stderr)
        with ThreadPoolExecutor(max(len(arches), 1)) as pool:
            builds = list(pool.map(lambda arch: build(cache, tree, into, arch), arches))
        print(f"distro build: {'; '.join(dict.fromkeys(figures))}; " + "; ".join(
            f"{arch} in {took:.0f} s by {by}: {' '.join(m for m in made if m.endswith('.deb'))}"
            for arch, (made, _, took, by) in zip(arches, builds)))
    elif step == "wine":
        root = wine_root(cache)
        print(f"distro roots: {'; '.join(figures)}", file=sys.stderr)
        print(root)
    else:
        roots(cache, rest[1:])
        print(f"distro roots: {'; '.join(figures)}")
