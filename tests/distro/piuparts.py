#!/usr/bin/env python3
"""The .debs installed, upgraded and purged by piuparts in a minbase Debian
root, leaving nothing behind.

usage: piuparts.py CACHE UPLOAD_DIR (tests/lib/distro.py says more)
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))

import distro  # noqa: E402

distro.main(["piuparts", *sys.argv[1:]])
