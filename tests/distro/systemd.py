#!/usr/bin/env python3
"""The packaged unit started by systemd itself, as PID 1 in a podman container
made from a Debian root: locked down as the unit says, and stopped.

usage: systemd.py CACHE UPLOAD_DIR (tests/lib/distro.py says more)
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))

import distro  # noqa: E402

distro.main(["systemd", *sys.argv[1:]])
