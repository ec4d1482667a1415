"""The container row: podman starting and stopping the OCI image of a, and a
FROM scratch image of busybox's shell running the same loop, the way
Kubernetes' logging example is written; interleaved, in a store of this run's
own (cmake/podman.py) that is removed at the end."""
import glob
import json
import os
import random
import re
import shutil
import subprocess
import tempfile
import time

from common import START, die, progress
from elf import debian_of
from programs import ROOT, SH_LOOP
from oci import Layout
from podman import Podman

BUSYBOX_IMAGE = "localhost/busybox-loop:bench"
# Its shell is PID 1 and ignores SIGTERM, so podman stop waits out the grace period.
BUSYBOX_CONTAINERFILE = f"""FROM scratch
COPY busybox /bin/busybox
ENTRYPOINT ["/bin/busybox", "sh", "-c", {json.dumps(SH_LOOP)}]
"""


def image_size(archive, arch="amd64"):
    """The bytes of one architecture's image in an OCI archive, as its
    descriptors give them: manifest, config and layers. Where the archive is
    an index of several architectures, that one's own blobs alone."""
    found = {image["descriptor"]["digest"]: image for image in Layout(archive).images()
             if image["architecture"] == arch}
    if len(found) != 1:
        die(f"{archive} holds {len(found)} {arch} images, not one")
    [image] = found.values()
    manifest = image["manifest"]
    blobs = {"manifest": image["descriptor"]["size"], "config": manifest["config"]["size"],
             "layers": sum(layer["size"] for layer in manifest["layers"])}
    return {**blobs, "total": image["size"], "archive": os.path.getsize(archive)}


def images(podman, static, tmp):
    """Builds both images into the store; the tag of each, and the size of a's image."""
    # The name, version and summary the build gave its packages.
    with open(os.path.join(os.path.dirname(static), "CPackConfig.cmake")) as f:
        config = f.read()
    name, version, summary = (re.search(rf'^set\(CPACK_{v} "(.*)"\)$', config, re.M).group(1)
                              for v in ("PACKAGE_NAME", "PACKAGE_VERSION", "PACKAGE_DESCRIPTION_SUMMARY"))
    # Stripped, as the image the build ships carries it.
    program = os.path.join(tmp, "a")
    subprocess.run(["strip", "-o", program, static], check=True)
    p = subprocess.run([os.path.join(ROOT, "cmake", "oci-image.sh"), name, version, summary,
                        os.path.join(tmp, "packages"), f"{debian_of(program)}={program}"],
                       capture_output=True, text=True)
    if p.returncode:
        die(f"cmake/oci-image.sh failed:\n{p.stdout}{p.stderr}")
    archives = glob.glob(os.path.join(tmp, "packages", "*.tar"))
    if len(archives) != 1:
        die(f"cmake/oci-image.sh left {len(archives)} archives, not one: {archives}")
    size = image_size(archives[0])
    podman("load", "--quiet", "--input", archives[0])
    tags = {"a, static": f"localhost/{name}:{version}"}
    if not shutil.which("busybox"):
        return tags, size  # left out, as bench/run.py said
    context = os.path.join(tmp, "busybox")
    os.mkdir(context)
    shutil.copy(shutil.which("busybox"), os.path.join(context, "busybox"))
    with open(os.path.join(context, "Containerfile"), "w") as f:
        f.write(BUSYBOX_CONTAINERFILE)
    podman("build", "--quiet", "--network", "none", "--tag", BUSYBOX_IMAGE, context)
    return {**tags, "busybox sh loop": BUSYBOX_IMAGE}, size


def first_line(log, started, timeout=30):
    """Seconds from `started` until the log file holds the first line."""
    want = START.decode().rstrip("\n")
    deadline = time.monotonic() + timeout
    while True:
        try:
            with open(log) as f:
                if want in f.read():
                    return time.monotonic() - started
        except FileNotFoundError:
            pass
        if time.monotonic() > deadline:
            die(f"no first line in {log} after {timeout} s")
        time.sleep(0.001)


def container(static, count):
    """For each image: seconds from `podman run -d` to its first line in the
    log, and seconds `podman stop` took, `count` of each, interleaved; and the
    bytes of a's amd64 image."""
    out = {}
    with tempfile.TemporaryDirectory(prefix="a-bench.") as tmp:
        podman = Podman(tmp)
        try:
            progress("container: building the images")
            tags, size = images(podman, static, tmp)
            out = {name: {"start": [], "stop": []} for name in tags}
            for i in range(count):
                order = list(tags)
                random.shuffle(order)
                for name in order:
                    progress("container: start and stop, interleaved", i + 1, count)
                    box = f"bench-{i}-{len(out[name]['start'])}-{name.split()[0].strip(',')}"
                    log = os.path.join(tmp, f"{box}.log")
                    started = time.monotonic()
                    podman("run", "--detach", "--name", box, "--network", "none",
                           "--log-driver", "k8s-file", "--log-opt", f"path={log}", tags[name])
                    out[name]["start"].append(first_line(log, started))
                    out[name]["stop"].append(podman.timed("stop", box))
                    podman("rm", "--force", "--time", "0", box)
        finally:
            podman.remove_all()
    return out, size
