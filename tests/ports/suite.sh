#!/bin/sh
# Runs the tests of one port's build tree, as many at once as given but no
# more than PER_CPU for each CPU it may use, with the kernel's qemu-user
# registrations left to the tree that runs them all. All the ports' trees run
# at once: on a small machine more would delay the lines the console's rows time.
# A failing tree shows its failures first, then the whole run: a log that
# keeps only the head of a long one still says why.
# usage: suite.sh CTEST BUILD_DIR JOBS PER_CPU
set -eu
[ $# -eq 4 ] || { echo "usage: $0 CTEST BUILD_DIR JOBS PER_CPU" >&2; exit 2; }
[ -f "$2/CTestTestfile.cmake" ] || { echo "suite: $2 has no tests: build the ports preset first" >&2; exit 1; }
jobs=$3
most=$(($(nproc) * $4))
[ "$jobs" -le "$most" ] || jobs=$most
log=$2/Testing/suite.log
mkdir -p "$2/Testing"
if "$1" --test-dir "$2" -j "$jobs" --output-on-failure --no-tests=error \
	-E '^fixture[.]binfmt/' --fixture-exclude-any binfmt >"$log" 2>&1; then
	cat "$log"
	exit 0
fi
echo "suite: the failures in $2:"
# A failed row's line and its output, up to the next row's line.
awk '/^ *[0-9]+\/[0-9]+ Test +#/ { show = /\*\*\*(Failed|Timeout|Exception|Not Run)/ }
	/^ +Start +[0-9]+: / { show = 0 } show' "$log"
echo "suite: the whole run:"
cat "$log"
exit 1
