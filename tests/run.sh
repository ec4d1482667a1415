#!/bin/sh
# Installs what the tests need (cmake/tools.txt), then runs the workflow of
# every tested preset (configure, build, test and, where it has one,
# package), in two lanes side by side, the tree's checks last, each even
# when an earlier one failed, and ends with a line each.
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

# The presets run in two lanes side by side, each lane's one after another,
# and the tree's checks last, alone, with every CPU. Each lane has CPUs of
# its own (taskset), so that the rows timed in one keep their margins
# whatever the other does, and what counts the CPUs (CTest, Ninja, the ports'
# suites) counts its lane's; below four CPUs, a lane of one would starve its
# own timed rows, and the lanes run one after the other. The other
# architectures' preset, whose programs qemu-user runs, and the clang and
# sanitized builds are one lane, about as long as the rest.
second_lane="ports clang asan"
logs=build/run
rm -rf "$logs"
mkdir -p "$logs"
# shellcheck disable=SC2046 # one word a CPU
set -- $(python3 -c 'import os; print(" ".join(map(str, sorted(os.sched_getaffinity(0)))))')
half=$(($# / 2))
all='' first='' second='' n=0
for cpu; do
	all="$all${all:+,}$cpu"
	if [ $n -lt $half ]; then first="$first${first:+,}$cpu"; else second="$second${second:+,}$cpu"; fi
	n=$((n + 1))
done
lane_a='' lane_b='' last=''
for preset in $presets; do
	case $preset:" $second_lane " in
	tree:*) last=tree ;;
	*:*" $preset "*) lane_b="$lane_b $preset" ;;
	*) lane_a="$lane_a $preset" ;;
	esac
done
# A preset's workflow on the CPUs given (a list for taskset), its output in
# build/run/PRESET.log and its line in build/run/PRESET.result.
workflow() {
	preset=$1 cpus=$2
	# The tests mostly wait out the program's pauses: four at once a CPU. Those
	# that keep CPUs busy take them from CTest's resource cpus, as many as the
	# lane has (tests/CMakeLists.txt).
	jobs=$(($(echo "$cpus" | tr , '\n' | wc -l) * 4))
	started=$(date +%s)
	echo "tests/run.sh: $preset started on CPUs $cpus"
	if CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$jobs} taskset -c "$cpus" \
		cmake --workflow --preset "$preset" >"$logs/$preset.log" 2>&1; then
		result=passed
	else
		result=FAILED
	fi
	line=$(printf '%-18s %s in %s s' "$preset" "$result" $(($(date +%s) - started)))
	echo "$line" >"$logs/$preset.result"
	echo "tests/run.sh: $line"
}
lane() {
	cpus=$1
	shift
	for preset; do
		workflow "$preset" "$cpus"
	done
}

if [ $# -ge 4 ]; then
	# shellcheck disable=SC2086 # one word a preset
	lane "$first" $lane_a &
	a=$!
	# shellcheck disable=SC2086 # one word a preset
	lane "$second" $lane_b &
	b=$!
	wait $a || true
	wait $b || true
else
	# shellcheck disable=SC2086 # one word a preset
	lane "$all" $lane_a $lane_b
fi
[ -z "$last" ] || workflow "$last" "$all"

summary='' failed=0
for preset in $lane_a $lane_b $last; do
	printf '\n==== %s (%s)\n' "$preset" "$logs/$preset.log"
	cat "$logs/$preset.log"
	summary="$summary$(cat "$logs/$preset.result")
"
	grep -q ' passed in ' "$logs/$preset.result" || failed=1
done
printf '\ntests/run.sh:\n%s' "$summary"
exit $failed
