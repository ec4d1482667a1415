#!/usr/bin/env python3
"""Checks the OCI archive that the oci_image target makes: an image index of
an image for each platform, each carrying its architecture's stripped
program; the same bytes when built again; and each image run under podman,
locked down, stopped, under an init, and as the repository's Pod, every
platform's side by side. This machine's image is loaded with `podman load`;
the others are run from the archive with `podman run --platform`, through
qemu-user registered with binfmt_misc (the binfmt fixture) where this
machine's kernel does not run them itself.

usage: container SOURCE_DIR ARCHIVE NAME VERSION SUMMARY DEBIAN=PROGRAM...

NAME, VERSION and SUMMARY: the project's, which cmake/oci-image.sh was given.
DEBIAN=PROGRAM...: the programs the archive was made from, by architecture,
each with the platforms cmake/architectures.txt gives it. Podman gets a
store and a configuration of this test's own for each platform
(cmake/podman.py), removed at the end.
"""
import glob
import gzip
import hashlib
import io
import os
import re
import shutil
import sys
import tarfile
import tempfile
import threading

from architectures import architectures
from check import MANY, arguments, expect, finish, problems
from confinement import HOST, emulated, locked_down
from command import run as run_command
from elf import debian_of, machine_of
from oci import INDEX, REF_NAME, Layout
from podman import Podman
from program import PASS_TEXT, START_TEXT, wait_for
from tools import package

START, PASS = f"{START_TEXT}\n", f"{PASS_TEXT}\n"
LOCKED_DOWN = ["--read-only", "--cap-drop=all", "--security-opt=no-new-privileges",
               "--network=none"]
figures = []
# The machine of each OCI platform's program, as the ELF header tells it.
MACHINE = {p: a["processor"] for a in architectures() for p in a["oci"].split(",")}


def whole_lines(log):
    """Whether a log is the program's lines, in order, none partial."""
    n = log.count("\n")
    return n >= 1 and log == START + PASS * (n - 1)


def stripped_with_print_msg(path):
    """What is wrong with a program that should have no symbol table but
    print_msg among its dynamic symbols."""
    def readelf(*args):
        return run_command("readelf", "--wide", *args, path)
    wrong = []
    if re.search(r"\] \.symtab\s", readelf("--section-headers")):
        wrong.append("is not stripped: it has a .symtab")
    # POWER's ELFv2 shows the local entry point's offset among them.
    if not re.search(r"\sFUNC\s+GLOBAL\s+DEFAULT\s+(\[<localentry>: \d+\]\s+)?\d+\s+print_msg$",
                     readelf("--dyn-syms"), re.M):
        wrong.append("has no print_msg among its dynamic symbols")
    return wrong


def platform_of(entry):
    """An index entry's platform, architecture[/variant], as cmake/architectures.txt has it."""
    p = entry["platform"]
    return p["architecture"] + (f"/{p['variant']}" if p.get("variant") else "")


def images(archive, name, version, summary, programs, tmp):
    """Reads the archive's layout: one index, named for podman load, of one
    image a platform, each under 64 KiB, its config naming its platform,
    labelled with the summary, whose layer is /a alone, the given program of
    its architecture. Its tag, its digest and each platform's config digest,
    the image's ID."""
    layout = Layout(archive)
    problems.extend(f"{blob} holds other bytes than its digest names"
                    for blob in layout.mismatched())
    top = layout.top
    tag = f"localhost/{name}:{version}"
    expect(len(top) == 1 and top[0]["mediaType"] == INDEX[0] and
           top[0].get("annotations", {}).get(REF_NAME) == tag,
           f"index.json names {top}, not one image index named {tag}")
    index = layout.document(top[0])["manifests"]
    platforms = sorted(f"{m['platform']['os']}/{platform_of(m)}" for m in index)
    want = sorted(f"linux/{platform}" for platform in programs)
    expect(platforms == want, f"the index holds images for {platforms}, not {want}")
    ids = {}
    for image in layout.images(top[:1]):
        entry, manifest, config, size = (image[k] for k in ("descriptor", "manifest", "config",
                                                            "size"))
        arch = platform_of(entry)
        ids[arch] = manifest["config"]["digest"]
        configured = "/".join(config.get(k) for k in ("architecture", "variant") if config.get(k))
        expect(configured == arch, f"the {arch} image is configured as {configured}")
        labelled = config.get("config", {}).get("Labels", {}).get(
            "org.opencontainers.image.description")
        expect(labelled == summary, f"the {arch} image's description is {labelled!r}, "
               f"not {summary!r}")
        expect(size < 64 << 10, f"the {arch} image's blobs are {size} bytes, not under 64 KiB")
        [layer] = manifest["layers"]
        with tarfile.open(fileobj=io.BytesIO(gzip.decompress(layout.blob(layer)))) as t:
            members = {m.name: m for m in t.getmembers()}
            expect(list(members) == ["a"] and members["a"].isfile() and
                   members["a"].mode & 0o7777 == 0o755,
                   f"the {arch} image's layer holds {list(members)}, not /a alone, executable")
            carried = t.extractfile(members["a"]).read() if "a" in members else b""
        expect(carried == programs.get(arch, b"-"),
               f"the {arch} image's /a is not the {arch} program given")
        path = os.path.join(tmp, f"a-{arch.replace('/', '-')}")
        with open(path, "wb") as f:
            f.write(carried)
        found = machine_of(carried)
        expect(found == MACHINE.get(arch), f"the {arch} image's /a is a program for {found}")
        problems.extend(f"the {arch} image's /a {w}" for w in stripped_with_print_msg(path))
        figures.append(f"{arch} image {size} bytes of blobs (/a {len(carried)})")
    return tag, top[0]["digest"], ids


def rebuilt(source, archive, name, version, summary, programs, tmp):
    """Builds it again from the same programs, in a store of its own: the same bytes."""
    out = os.path.join(tmp, "again")
    run_command(os.path.join(source, "cmake", "oci-image.sh"), name, version, summary, out,
                *programs)
    hashes = []
    for path in (archive, os.path.join(out, os.path.basename(archive))):
        with open(path, "rb") as f:
            hashes.append(hashlib.sha256(f.read()).hexdigest())
    expect(hashes[0] == hashes[1], f"built again it is another archive: sha256 {hashes}")
    return hashes[0]


def confined(name, podman, container, arch, image_id):
    """Whether the program in a running container is the image's of `arch`
    (its config's digest, `image_id`), nobody, with no capability, no way to
    gain one, and a seccomp filter, as the host's /proc shows it."""
    image = podman("inspect", "--format", "{{.Image}}", container).strip()
    expect(f"sha256:{image}" == image_id,
           f"{name}: the container runs the image {image[:12]}, not the {arch} one {image_id[7:19]}")
    pids, status = [podman("inspect", "--format", "{{.State.Pid}}", container).strip()], {}
    # Under --init it is a child of the container's first process.
    while pids and status.get("Name") != "a":
        pid = pids.pop(0)
        with open(f"/proc/{pid}/status") as f:
            status = {k: " ".join(v.split()) for k, v in (line.split(":", 1) for line in f)}
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            pids += f.read().split()
    locked_down(name, pid, arch)


def stops(podman, arch, image_id, run):
    cases = [("its own stop signal", [], 1.0), ("--init", ["--init"], 1.0),
             # Without it, PID 1 ignores SIGTERM (qemu, as PID 1, catches it, then
             # cannot end itself by it) and podman waits out its grace period.
             ("SIGTERM instead", ["--stop-signal", "SIGTERM", "--stop-timeout", "2"], None)]
    def case(given):
        name, extra, limit = given
        container = "a-" + re.sub(r"\W", "", name)
        name = f"{arch}, {name}"
        podman("run", "--detach", "--name", container, *LOCKED_DOWN, *extra, *run)
        try:
            log = podman.logs_with(container, 3, timeout=wait_for(2))
            expect(whole_lines(log) and log.count("\n") >= 3,
                   f"{name}: the logs hold {log!r}")
            confined(name, podman, container, arch, image_id)
            took = podman.timed("stop", container)
            if limit:
                expect(took < limit, f"{name}: podman stop took {took:.2f} s")
            else:
                expect(took >= 1.9, f"{name}: it ended after {took:.2f} s, before the grace period")
            log = podman("logs", container)
            expect(whole_lines(log), f"{name}: after the stop the logs hold {log!r}")
            figures.append(f"{name}: podman stop {took * 1000:.0f} ms")
        finally:
            podman("rm", "--force", "--time", "0", container, check=False)

    # The first puts the image in the store; the others, which find it there, side by side.
    case(cases[0])
    each_side_by_side(cases[1:], case, lambda given: f"{arch}, {given[0]}")


def pod(source, podman, name, tag, arch, image_id):
    manifest = os.path.join(source, "dist", "a-pod.yaml")
    with open(manifest) as f:
        expect(f"image: {tag}\n" in f.read(), f"{manifest} does not run {tag}")
    podman("kube", "play", "--network", "none", manifest)
    # The Pod is named for the package, and its one container a (dist/a-pod.yaml).
    pod_id = podman("pod", "inspect", "--format", "{{.Id}}", name).strip()
    try:
        log = podman.logs_with(f"{name}-a", 2, timeout=wait_for(1))
        expect(whole_lines(log) and log.count("\n") >= 2, f"the {arch} Pod's logs hold {log!r}")
        confined(f"the {arch} Pod", podman, f"{name}-a", arch, image_id)
        # Less than the 10 s grace period a stop signal the program ignores would
        # cost: podman's own cleanup takes up to 3 s alone, and 7 beside the
        # other presets.
        took = podman.timed("kube", "down", manifest)
        expect(took < 9, f"{arch}: podman kube down took {took:.2f} s")
        left = podman("ps", "--all", "--quiet")
        expect(not left, f"{arch}: containers left after kube down: {left}")
        figures.append(f"{arch}, podman kube down {took * 1000:.0f} ms")
    finally:
        podman("pod", "rm", "--force", "--all", "--time", "0", check=False)
        # Without systemd, podman leaves the Pod's empty cgroups behind on a
        # cgroup v1 machine, in the named systemd and the unified hierarchies.
        for left in glob.glob(f"/sys/fs/cgroup/*/libpod_parent/{pod_id}"):
            try:
                os.rmdir(left)
            except OSError:
                pass


def run(source, archive, name, tag, arch, image_id, tmp):
    """Runs the archive's image of `arch` in a store of its own: this
    machine's loaded, another's straight from the archive, as README.md shows."""
    podman = Podman(os.path.join(tmp, arch.replace("/", "-")))
    try:
        if arch == HOST:
            podman("load", "--input", archive)
            image = [tag]
        else:
            image = ["--platform", f"linux/{arch}", f"oci-archive:{archive}"]
        stops(podman, arch, image_id, image)
        # The Pod names the tag, which the run above left on the image of `arch`.
        pod(source, podman, name, tag, arch, image_id)
    finally:
        podman("pod", "rm", "--all", "--force", "--time", "0", check=False)
        podman.remove_all()
        left = podman("ps", "--all", "--quiet", check=False)
        if left:
            problems.append(f"{arch}: containers still there: {left}")


def each_side_by_side(items, check, named=str):
    """check(item) for every item at once, each in a thread: the runs wait on
    the program's pause, not on the CPU. A command that fails ends its item's
    run, noted as a problem under its name."""
    def guarded(item):
        try:
            check(item)
        except SystemExit as e:
            problems.append(f"{named(item)}: {e}")
    threads = [threading.Thread(target=guarded, args=(item,)) for item in items]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def main():
    source, archive, name, version, summary, *given = arguments(6, MANY)
    source, archive = os.path.abspath(source), os.path.abspath(archive)
    if not shutil.which("podman"):
        sys.exit("container: podman is missing: apt-get install "
                 + " ".join(package(tool) for tool in ("podman", "runc", "catatonit")))
    oci = {a["debian"]: a["oci"].split(",") for a in architectures()}
    programs, paths = {}, []
    for pair in given:
        arch, _, path = pair.partition("=")
        if arch not in oci or not path:
            sys.exit(f"container: {pair} is no DEBIAN=PROGRAM of cmake/architectures.txt")
        with open(path, "rb") as f:
            data = f.read()
        if debian_of(data) != arch:
            sys.exit(f"container: {path} is a program for {debian_of(data)}, not {arch}")
        programs.update((platform, data) for platform in oci[arch])
        paths.append(pair)
    with tempfile.TemporaryDirectory() as tmp:
        tag, index, ids = images(archive, name, version, summary, programs, tmp)

        def again(_):
            sha = rebuilt(source, archive, name, version, summary, paths, tmp)
            figures.append(f"{os.path.basename(archive)} {os.path.getsize(archive)} bytes, "
                           f"sha256 {sha[:16]}, index {index[7:23]}")
        # Built again beside the runs, in a store of its own.
        each_side_by_side([None] + [arch for arch in ids if emulated(arch)],
                          lambda arch: run(source, archive, name, tag, arch, ids[arch], tmp)
                          if arch else again(arch), lambda arch: arch or "built again")
    finish("container", lambda: "; ".join(figures))


main()
