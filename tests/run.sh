#!/bin/sh
# Installs what the tests need (cmake/tools.txt), then runs the workflow of
# every tested preset (configure, build, test and, where it has one,
# package), one after another, the tree's checks last, each even when an
# earlier one failed, and ends with a line each.
#   usage: tests/run.sh
#          tests/run.sh --bench [BENCH_ARGS...]
# With --bench, it installs what the benchmark needs instead, its peers and
# its plot among them, and runs bench/run.py with BENCH_ARGS, or else with
# every stage and the plot.
set -eu
cd "$(dirname "$0")/.."

if [ "${1-}" = --bench ]; then
	shift
	presets=bench
else
	# All but the release, which tree.reproducible makes twice.
	presets=$(cmake --workflow --list-presets | sed -n 's/^ *"\(.*\)".*/\1/p' | grep -vx release)
	[ -n "$presets" ] || { echo "tests/run.sh: CMakePresets.json lists no workflow preset" >&2; exit 1; }
fi
# shellcheck disable=SC2086 # one word a preset
missing=$(python3 cmake/tools.py missing $presets | tr '\n' ' ')
if [ -n "${missing% }" ]; then
	# The other architectures' runtime and test libraries come beside this
	# machine's own: those the packages name (musl-dev:armhf), from cmake/architectures.txt.
	# shellcheck disable=SC2086 # one word a package
	foreign=$(python3 cmake/architectures.py foreign $missing | tr '\n' ' ')
	add=
	for arch in $foreign; do
		add="${add}dpkg --add-architecture $arch && "
	done
	line="${add}apt-get update && apt-get install -y --no-install-recommends $missing"
	if [ "$(id -u)" -ne 0 ]; then
		echo "tests/run.sh: missing packages; as root, run: $line" >&2
		exit 1
	fi
	echo "tests/run.sh: installing $missing"
	for arch in $foreign; do
		dpkg --add-architecture "$arch"
	done
	apt-get update -q
	# shellcheck disable=SC2086 # one word a package
	DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing
fi

if [ "$presets" = bench ]; then
	[ $# -gt 0 ] || set -- --fleet --container --windows --plot build/bench/bench.svg
	exec bench/run.py "$@"
fi

# The tests mostly wait on the program, so as many at once as the machine has CPUs.
CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL

summary='' failed=0
for preset in $presets; do
	started=$(date +%s)
	if cmake --workflow --preset "$preset"; then
		result=passed
	else
		result=FAILED failed=1
	fi
	summary="$summary$(printf '%-18s %s in %s s' "$preset" "$result" $(($(date +%s) - started)))
"
done
printf '\ntests/run.sh:\n%s' "$summary"
exit $failed
