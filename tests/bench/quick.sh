#!/bin/sh
# A short run of the benchmark, every stage of it once and at its smallest,
# the Windows row under Wine among them, so that its code cannot rot between
# full runs. No target is judged: at this size the figures mean nothing, and
# a test is no place for them.
# usage: quick.sh SOURCE_DIR SCRATCH_DIR
set -eu
[ $# -eq 2 ] || { echo "usage: $0 SOURCE_DIR SCRATCH_DIR" >&2; exit 2; }
src=$1 scratch=$2
mkdir -p "$scratch"
out=$scratch/quick.md
# Built in the scratch directory: the tree's build/bench may be a full run's.
set -- --build-dir "$scratch/build" --rounds 1 --starts 3 --copies 2 --passes 3 --traced 2 \
	--fleet 10 --container 1 --windows --csv "$scratch/quick.csv" --plot "$scratch/quick.svg"
if ! "$src/bench/run.py" "$@" >"$out"; then
	echo "quick.sh: bench/run.py failed, as it says above: fix bench/, then run $src/bench/run.py $* to see it pass" >&2
	exit 1
fi
# The table of figures: its heading, then under the rule its first row, a's.
if ! grep -A 2 '^| program | first two lines' "$out" | grep -q '^| a | [0-9]'; then
	echo "quick.sh: bench/run.py ended well but wrote no table of figures to standard output (in $out): fix its report()" >&2
	exit 1
fi
# And the Windows row's, under Wine: its first row, a.exe's.
if ! grep -A 2 '^| program | binary size (bytes) | imports' "$out" | grep -q '^| a\.exe | [0-9]'; then
	echo "quick.sh: bench/run.py ended well but wrote no Windows table to standard output (in $out): fix its report_windows()" >&2
	exit 1
fi
echo "quick.sh: bench/run.py ran every stage and wrote its tables: $out"
