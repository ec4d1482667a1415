#!/usr/bin/env python3
"""The Debian package's own tests (debian/tests) run by autopkgtest against
the .debs installed in a minbase Debian root.

usage: autopkgtest.py CACHE UPLOAD_DIR (tests/lib/distro.py says more)
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))

import distro  # noqa: E402

distro.main(["autopkgtest", *sys.argv[1:]])
