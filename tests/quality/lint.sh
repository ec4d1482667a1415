#!/bin/sh
# The code-quality gates, one at a time, each over every file of the tree it
# applies to: tracked, or new and not ignored, wherever it lies.
# usage: lint format|tidy|cppcheck|python|shell SOURCE_DIR BUILD_DIR
set -eu
usage="usage: $0 format|tidy|cppcheck|python|shell SOURCE_DIR BUILD_DIR"
[ $# -eq 3 ] || { echo "$usage" >&2; exit 2; }
gate=$1 build=$3
cd -P "$2"
# Lists hold a file a line: split at line feeds alone, never globbed.
IFS='
'
set -f

need() {
	command -v "$1" >/dev/null 2>&1 || {
		echo "lint: $1 is missing: apt-get install $(python3 cmake/tools.py package "$1")" >&2
		exit 1
	}
}

# The files of the tree that match the patterns given (all of them without one).
files() {
	need git
	git ls-files --cached --others --exclude-standard -- "$@" | while read -r f; do
		if [ -f "$f" ]; then echo "$f"; fi
	done
}

# The scripts of the tree in a language, python or sh, by their name or first line.
scripts() {
	files | while read -r f; do
		case $1:$f in python:*.py | sh:*.sh) echo "$f" && continue ;; esac
		case $1:$(head -n 1 "$f") in
		"python:#!"*python*|"sh:#!/bin/sh"*|"sh:#!/bin/bash"*|"sh:#!/usr/bin/env "*sh) echo "$f" ;;
		esac
	done
}

case $gate in
format) list=$(files '*.c' '*.cpp' '*.h' '*.hpp') ;;
# Headers are checked as the sources that include them see them.
tidy|cppcheck) list=$(files '*.c' '*.cpp') ;;
python) list=$(scripts python) ;;
shell) list=$(scripts sh) ;;
*) echo "$usage" >&2; exit 2 ;;
esac
# shellcheck disable=SC2086 # a file a line, split at line feeds (IFS above)
set -- $list
[ $# -gt 0 ] || { echo "lint: found no file for the $gate gate in $PWD" >&2; exit 1; }

case $gate in
format)
	need clang-format
	if ! clang-format --dry-run -Werror "$@"; then
		echo "lint: not formatted as .clang-format says; run clang-format -i on the files above" >&2
		exit 1
	fi
	;;
tidy)
	# Each source as it is built: what the native build compiles, from its
	# compile commands; any other C by bench/run with this machine's cc, or
	# for Windows with Clang for MinGW; any other C++ by the MinGW cross build.
	need clang-tidy
	need x86_64-w64-mingw32-g++-posix
	db=$build/compile_commands.json
	[ -f "$db" ] || { echo "lint: no $db: configure a preset that exports it (linux does)" >&2; exit 1; }
	# MinGW's C++ headers, which clang looks for under a directory name Debian doesn't use.
	mingw=$(x86_64-w64-mingw32-g++-posix -E -x c++ -v - </dev/null 2>&1 |
		sed -n 's|^ \(/.*/include/c++.*\)$|-isystem\1|p')
	failed=
	for f in "$@"; do
		if grep -qxF "  \"file\": \"$PWD/$f\"" "$db"; then
			clang-tidy --quiet -p "$build" "$f"
		elif [ "${f%.c}" != "$f" ] && grep -q '^#include <windows\.h>' "$f"; then
			clang-tidy --quiet "$f" -- --target=x86_64-w64-mingw32
		elif [ "${f%.c}" != "$f" ]; then
			clang-tidy --quiet "$f" --
		else
			# shellcheck disable=SC2086 # a flag a line, split at line feeds (IFS above)
			clang-tidy --quiet "$f" -- --target=x86_64-w64-mingw32 -std=c++17 -Itests/lib $mingw
		fi || failed="$failed $f"
	done
	if [ -n "$failed" ]; then
		echo "lint: clang-tidy found the problems above in$failed: fix them, or turn the check off in .clang-tidy with the reason" >&2
		exit 1
	fi
	;;
cppcheck)
	need cppcheck
	if ! cppcheck --quiet --error-exitcode=1 --inline-suppr --std=c++20 \
		--enable=warning,style,performance,portability --suppress=missingIncludeSystem \
		--library=googletest --library=tests/quality/gtest.cfg --library=windows "$@"; then
		echo "lint: cppcheck found the problems above: fix them" >&2
		exit 1
	fi
	;;
python)
	need pyflakes3
	if ! pyflakes3 "$@"; then
		echo "lint: pyflakes found the problems above: fix them" >&2
		exit 1
	fi
	;;
shell)
	need shellcheck
	if ! shellcheck "$@"; then
		echo "lint: shellcheck found the problems above: fix them, or disable the one check on its line with the reason" >&2
		exit 1
	fi
	;;
esac
echo "lint: $gate: clean:" "$@"
