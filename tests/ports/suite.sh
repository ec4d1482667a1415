#!/bin/sh
# Runs the tests of one port's build tree, as many at once as given but no
# more than PER_CPU for each CPU it may use, with the kernel's qemu-user
# registrations left to the tree that runs them all. All the ports' trees run
# at once: on a small machine more would delay the lines the console's rows time.
# usage: suite.sh CTEST BUILD_DIR JOBS PER_CPU
set -eu
[ $# -eq 4 ] || { echo "usage: $0 CTEST BUILD_DIR JOBS PER_CPU" >&2; exit 2; }
[ -f "$2/CTestTestfile.cmake" ] || { echo "suite: $2 has no tests: build the ports preset first" >&2; exit 1; }
jobs=$3
most=$(($(nproc) * $4))
[ "$jobs" -le "$most" ] || jobs=$most
exec "$1" --test-dir "$2" -j "$jobs" --output-on-failure --no-tests=error \
	-E '^fixture[.]binfmt/' --fixture-exclude-any binfmt
