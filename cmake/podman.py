"""A podman of a caller's own: its storage, configuration, scratch files,
events, locks, network configuration and runc's state all in one directory,
so that nothing lands in the machine's shared podman directories. What
podman 4.3 keeps elsewhere whatever it is told: `podman build`'s cache of
blob digests, in /var/lib/containers/cache."""
import json
import os
import resource
import shlex
import shutil
import time

from command import end_holders, run


class Podman:
    def __init__(self, tmp):
        # Limits within the hard ones this machine gives (podman asks for more by default),
        # and runc where it is there: crun cannot run on a hybrid cgroup hierarchy.
        limits = [f"{name}={min(hard, 1024)}:{min(hard, 1024)}" for name, hard in
                  (("nofile", resource.getrlimit(resource.RLIMIT_NOFILE)[1]),
                   ("nproc", resource.getrlimit(resource.RLIMIT_NPROC)[1]))]
        engine = {"tmp_dir": os.path.join(tmp, "libpod"), "events_logger": "file",
                  "events_logfile_path": os.path.join(tmp, "events.log"), "lock_type": "file"}
        runtimes = {}
        runc = shutil.which("runc") or shutil.which("runc", path="/usr/sbin")
        if runc:
            # runc keeps its state in /run/runc unless given --root, which
            # podman's cleanup after a container ends does not pass on.
            wrapper = os.path.join(tmp, "bin", "runc")
            os.makedirs(os.path.dirname(wrapper))
            with open(wrapper, "w") as f:
                f.write(f"#!/bin/sh\nexec {shlex.quote(runc)} --root "
                        f'{shlex.quote(os.path.join(tmp, "runc"))} "$@"\n')
            os.chmod(wrapper, 0o755)
            engine["runtime"], runtimes["runc"] = "runc", [wrapper]
        if not os.path.isdir("/run/systemd/system"):
            engine["cgroup_manager"] = "cgroupfs"
        conf = os.path.join(tmp, "containers.conf")
        with open(conf, "w") as f:
            for table, keys in (("containers", {"default_ulimits": limits}),
                                ("network", {"network_config_dir": os.path.join(tmp, "networks")}),
                                ("engine", engine), ("engine.runtimes", runtimes)):
                # JSON's strings and lists are TOML's too.
                f.write(f"[{table}]\n")
                f.writelines(f"{key} = {json.dumps(value)}\n" for key, value in keys.items())
        self.tmp = tmp
        self.env = dict(os.environ, CONTAINERS_CONF=conf, TMPDIR=tmp)
        self.options = ["--root", os.path.join(tmp, "root"), "--runroot",
                        os.path.join(tmp, "run"), "--storage-driver", "vfs"]

    def remove_all(self):
        """Every container removed at once, and its directory let go: podman's
        clean-up of a container goes on after podman rm, writing there."""
        self("rm", "--all", "--force", "--time", "0", check=False)
        end_holders(self.tmp)

    def __call__(self, *args, check=True, timeout=120):
        """podman's standard output; with check, a failure ends the script, naming it."""
        return run("podman", *self.options, *args, check=check, env=self.env, timeout=timeout)

    def logs_with(self, name, lines, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            log = self("logs", name, check=False)
            if log.count("\n") >= lines or time.monotonic() > deadline:
                return log
            time.sleep(0.1)

    def timed(self, *args):
        t = time.monotonic()
        self(*args)
        return time.monotonic() - t
