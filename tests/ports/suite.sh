#!/bin/sh
# Runs the tests of one port's build tree, as many at once as given, with the
# kernel's qemu-user registrations left to the tree that runs them all.
# usage: suite.sh CTEST BUILD_DIR JOBS
set -eu
[ $# -eq 3 ] || { echo "usage: $0 CTEST BUILD_DIR JOBS" >&2; exit 2; }
[ -f "$2/CTestTestfile.cmake" ] || { echo "suite: $2 has no tests: build the ports preset first" >&2; exit 1; }
exec "$1" --test-dir "$2" -j "$3" --output-on-failure --no-tests=error \
	-E '^fixture[.]binfmt/' --fixture-exclude-any binfmt
