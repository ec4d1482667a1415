#!/usr/bin/env python3
"""Loads the OCI archive that the oci_image target makes into Docker, as a
docker-save archive, and runs each architecture's image by its tag, locked
down: the exact lines in `docker logs`, the program as nobody with no
capability, no new privileges and a seccomp filter in the host's /proc, and
`docker stop` ending it at once by the image's own stop signal; every
platform's side by side. The other architectures' images run through
qemu-user registered with binfmt_misc (the binfmt fixture), but those this
machine's kernel runs itself.

usage: docker ARCHIVE NAME VERSION DOCKERD CONTAINERD DOCKER

NAME and VERSION: the project's, which cmake/oci-image.sh was given.
DOCKERD, CONTAINERD and DOCKER: Debian's docker.io, as cmake/tools.txt lists it.
The daemons are this check's own: containerd and dockerd with their roots,
sockets and cgroups in a directory removed at the end, no iptables rules and
no bridge; the machine's Docker, if any, is left alone.
"""
import glob
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

from check import arguments, expect, finish, problems
from command import run, status
from confinement import emulated, locked_down
from oci import Layout, blob_path, docker_tag
from program import PAUSE_S, first_passes

LOCKED_DOWN = ["--network", "none", "--read-only", "--cap-drop", "ALL",
               "--security-opt", "no-new-privileges", "--user", "65534:65534"]
# What Docker 20.10 and containerd 1.6 make outside the roots they are given
# (the plugins' socket directory, the shims' sockets); removed after if this
# check made them.
SHARED = ["/run/docker/plugins", "/run/docker", "/run/containerd/s", "/run/containerd",
          "/etc/docker/key.json", "/var/lib/docker", "/var/lib/containerd", "/opt/containerd"]
# How long the containers' shims may outlive containerd.
SHIMS_END_WITHIN = 10
figures = []


def tagged(archive, name, version):
    """Reads the archive's manifest.json: an entry for each image of the
    index, its config and layers the layout's blobs, tagged for its
    platform. The platforms, architecture[/variant], and their configs'
    digests, by the tags they should have."""
    layout = Layout(archive)
    tag = f"localhost/{name}:{version}"
    images = layout.images()
    want = sorted(({"Config": blob_path(image["manifest"]["config"]),
                    "RepoTags": [docker_tag(tag, image, images)],
                    "Layers": [blob_path(d) for d in image["manifest"]["layers"]]}
                   for image in images), key=json.dumps)
    if expect("manifest.json" in layout.files,
              f"{archive} has no manifest.json: `docker load` takes it for Docker's pre-1.10 "
              "format (cmake/oci-image.sh writes one)"):
        entries = json.loads(layout.files["manifest.json"])
        expect(sorted(entries, key=json.dumps) == want,
               f"manifest.json is {json.dumps(entries)}, not {json.dumps(want)}")
    return {docker_tag(tag, image, images): (
        "/".join(image[k] for k in ("architecture", "variant") if image[k]),
        image["manifest"]["config"]["digest"]) for image in images}


class Daemons:
    """containerd and dockerd of this check's own, in `root`."""
    def __init__(self, root, dockerd, containerd, docker):
        self.root, self.docker = root, docker
        self.cgroup = os.path.basename(root)
        self.logs = {}
        conf = os.path.join(root, "containerd.toml")
        c = os.path.join(root, "containerd")
        with open(conf, "w") as f:
            # JSON's strings are TOML's too.
            f.write(f"version = 2\nroot = {json.dumps(c + '/root')}\n"
                    f"state = {json.dumps(c + '/state')}\n"
                    'disabled_plugins = ["io.containerd.grpc.v1.cri"]\n'
                    f"[grpc]\naddress = {json.dumps(c + '.sock')}\n"
                    f"[ttrpc]\naddress = {json.dumps(c + '.sock.ttrpc')}\n"
                    f"[debug]\naddress = {json.dumps(c + '-debug.sock')}\n"
                    '[plugins."io.containerd.internal.v1.opt"]\n'
                    f'path = {json.dumps(c + "/opt")}\n')
        daemon_json = os.path.join(root, "daemon.json")
        with open(daemon_json, "w") as f:
            # Else it writes /etc/docker/key.json.
            json.dump({"deprecated-key-path": os.path.join(root, "key.json")}, f)
        self.socket = os.path.join(root, "docker.sock")
        self.started = []
        self.start("containerd", [containerd, "--config", conf], c + ".sock")
        self.start("dockerd", [
            dockerd, "--config-file", daemon_json, "--containerd", c + ".sock",
            "--data-root", os.path.join(root, "data"), "--exec-root", os.path.join(root, "exec"),
            "--pidfile", os.path.join(root, "dockerd.pid"), "-H", f"unix://{self.socket}",
            "--iptables=false", "--ip6tables=false", "--ip-masq=false", "--ip-forward=false",
            "--bridge=none", "--storage-driver", "vfs", "--cgroup-parent", f"/{self.cgroup}"],
            self.socket)

    def start(self, name, argv, socket):
        log = open(os.path.join(self.root, f"{name}.log"), "w")
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log,
                                   stderr=subprocess.STDOUT, cwd=self.root)
        self.started.append((name, process))
        t = time.monotonic()
        while not os.path.exists(socket) or (name == "dockerd" and status(
                self.docker, "-H", f"unix://{socket}", "version")[0]):
            if process.poll() is not None or time.monotonic() - t > 30:
                self.stop()
                sys.exit(f"docker: {name} did not start:\n{self.log(name)}")
            time.sleep(0.1)
        figures.append(f"{name} up in {(time.monotonic() - t) * 1000:.0f} ms")

    def log(self, name):
        with open(os.path.join(self.root, f"{name}.log")) as f:
            return f.read()[-4000:]

    def __call__(self, *args, check=True):
        return run(self.docker, "--config", os.path.join(self.root, "client"),
                   "-H", f"unix://{self.socket}", *args, check=check, timeout=120)

    def status(self, *args):
        return status(self.docker, "--config", os.path.join(self.root, "client"),
                      "-H", f"unix://{self.socket}", *args, timeout=120)

    def stop(self):
        """Ends dockerd, then containerd, and removes the cgroups dockerd made."""
        for name, process in reversed(self.started):
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
                problems.append(f"{name} was still running 30 s after SIGTERM")
        self.started = []
        # Its hierarchies, cgroup v1's and v2's; the containers' own are gone with them.
        for parent in glob.glob(f"/sys/fs/cgroup/*/{self.cgroup}") + glob.glob(
                f"/sys/fs/cgroup/{self.cgroup}"):
            try:
                os.rmdir(parent)
            except OSError as e:
                problems.append(f"dockerd's cgroup {parent} is left: {e}")


def logged(docker, container, arch, started, lines):
    """The container's log once it has `lines` lines (standard error among
    them), which must be the program's first lines exactly: no more passes
    than the time since `docker run` allows."""
    deadline = time.monotonic() + PAUSE_S * lines + 10
    while True:
        code, log = docker.status("logs", container)
        if code or log.count("\n") >= lines or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    took = time.monotonic() - started
    passes = max(log.count("\n") - 1, 0)
    expect(code == 0 and log == first_passes(passes) and passes >= lines - 1,
           f"{arch}: docker logs {container} gave {log!r}")
    expect(passes <= took // PAUSE_S + 1,
           f"{arch}: {passes} passes logged {took:.1f} s after docker run")
    return log


def run_tag(docker, tag, arch, image_id):
    """Runs the image `tag` names, locked down, then stops it: the image of
    the platform `arch`, its config's digest `image_id`."""
    container = f"a-{arch.replace('/', '-')}"
    started = time.monotonic()
    docker("run", "--detach", "--pull", "never", "--platform", f"linux/{arch}", "--name",
           container, *LOCKED_DOWN, tag)
    try:
        ran = docker("inspect", "--format", "{{.Image}}", container).strip()
        expect(ran == image_id, f"{arch}: {container} runs the image {ran[7:19]}, not the "
               f"{arch} one {image_id[7:19]}")
        log = logged(docker, container, arch, started, 3)
        pid = docker("inspect", "--format", "{{.State.Pid}}", container).strip()
        locked_down(tag, pid, arch)
        since = time.time()
        t = time.monotonic()
        docker("stop", container)
        took = time.monotonic() - t
        expect(took < 1, f"{arch}: docker stop took {took:.2f} s")
        # The signals Docker sent it: the image's STOPSIGNAL, once.
        kills = docker("events", "--since", f"{since:.3f}", "--until", f"{time.time():.3f}",
                       "--filter", f"container={container}", "--filter", "event=kill",
                       "--format", "{{.Actor.Attributes.signal}}").split()
        expect(kills == [str(int(signal.SIGKILL))],
               f"{arch}: docker stop sent the signals {kills}, not SIGKILL alone")
        after = docker("logs", container)
        expect(after.startswith(log) and after == first_passes(after.count("\n") - 1),
               f"{arch}: after the stop the logs hold {after!r}")
        figures.append(f"{tag}: pid {pid} {len(log)} bytes logged, docker stop "
                       f"{took * 1000:.0f} ms, kill signal={','.join(kills)}")
    finally:
        docker("rm", "--force", container, check=False)


def side_by_side(docker, tag, arch, image_id):
    """run_tag in a thread of its own: a command that fails ends this
    platform's run, noted as a problem."""
    try:
        run_tag(docker, tag, arch, image_id)
    except SystemExit as e:
        problems.append(f"{arch}: {e}")


def running_from(root):
    """The processes whose command lines name the daemons' directory."""
    running = []
    for cmdline in glob.glob("/proc/[0-9]*/cmdline"):
        try:
            with open(cmdline, "rb") as f:
                if root.encode() in f.read():
                    running.append(cmdline.split("/")[2])
        except OSError:
            pass
    return running


def left_behind(root, shared_before):
    """What the daemons left: processes and mounts naming their directory,
    and what they made outside it, which goes if it is empty."""
    # Each container's shim ends a moment after containerd, and only then
    # takes its socket out of /run/containerd/s.
    deadline = time.monotonic() + SHIMS_END_WITHIN
    while running_from(root) and time.monotonic() < deadline:
        time.sleep(0.1)
    for path in SHARED:
        if path not in shared_before and os.path.isdir(path):
            try:
                os.rmdir(path)
            except OSError:
                pass
    made = [p for p in SHARED if os.path.lexists(p) and p not in shared_before]
    expect(not made, f"left outside its roots: {made}")
    running = running_from(root)
    expect(not running, f"processes still running from {root} {SHIMS_END_WITHIN} s after "
           f"the daemons: {running}")
    with open("/proc/self/mountinfo") as f:
        mounts = [line.split()[4] for line in f if root in line]
    expect(not mounts, f"mounts left under {root}: {mounts}")
    # Undone all the same, innermost first, so that the directory can go.
    for mount in reversed(mounts):
        run("umount", "--lazy", mount, check=False)


def main():
    archive, name, version, dockerd, containerd, docker = arguments(6)
    archive = os.path.abspath(archive)
    if os.geteuid() != 0:
        sys.exit("docker: dockerd needs root")
    begun = time.monotonic()
    tags = tagged(archive, name, version)
    shared_before = {p for p in SHARED if os.path.lexists(p)}
    root = tempfile.mkdtemp(prefix="a-docker-")
    daemons = None
    try:
        daemons = Daemons(root, dockerd, containerd, docker)
        try:
            t = time.monotonic()
            loaded = daemons("load", "--input", archive).splitlines()
            want = [f"Loaded image: {tag}" for tag in tags]
            expect(sorted(loaded) == sorted(want), f"docker load said {loaded}, not {want}")
            figures.append(f"docker load {(time.monotonic() - t) * 1000:.0f} ms")
            threads = [threading.Thread(target=side_by_side, args=(daemons, tag, arch, image_id))
                       for tag, (arch, image_id) in tags.items() if emulated(arch)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            left = daemons("ps", "--all", "--quiet")
            expect(not left, f"containers still there: {left}")
        finally:
            daemons.stop()
    except SystemExit:
        # A command that failed ends the check: what was found before it too.
        for p in problems:
            print(f"docker: {p}", file=sys.stderr)
        if daemons:
            print(f"docker: dockerd's last words:\n{daemons.log('dockerd')[-1500:]}",
                  file=sys.stderr)
        raise
    finally:
        left_behind(root, shared_before)
        subprocess.run(["rm", "-rf", root], check=False)
    figures.append(f"{time.monotonic() - begun:.1f} s in all")
    finish("docker", lambda: "; ".join(figures))


main()
