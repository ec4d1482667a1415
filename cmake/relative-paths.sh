#!/bin/sh
# Runs a compiler with a directory's absolute path written as a relative one
# wherever an argument names it, as a path or as an option's value: Clang
# records its command line as given (-grecord-command-line), and the program
# must be the same bytes from any checkout.
# usage: relative-paths.sh DIR RELATIVE COMMAND [ARGUMENT]...
set -eu
[ $# -ge 3 ] || { echo "usage: $0 DIR RELATIVE COMMAND [ARGUMENT]..." >&2; exit 2; }
dir=$1 relative=$2
shift 2
for arg; do
	shift
	case $arg in
	*"$dir"*)
		head=${arg%%"$dir"*} tail=${arg#*"$dir"}
		# DIR itself or a path under it, not another that begins with its name.
		case $head in '' | *=)
			case $tail in '' | /* | =*) arg=$head$relative$tail ;; esac ;;
		esac
		;;
	esac
	set -- "$@" "$arg"
done
exec "$@"
