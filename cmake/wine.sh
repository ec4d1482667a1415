#!/bin/sh
# Runs a Windows program here, or with --server Wine's server, under the Wine
# that A_WINE names: 8 (or unset) this machine's, Debian 12's Wine 8; 10
# Debian 13's Wine 10, in the minbase root that DIR/10.root links to, where
# WINE and WINESERVER have the same paths. Each Wine has a prefix of its own,
# DIR/8 or DIR/10, and so a server of its own. The process its caller started
# stays Wine's own (each step execs the next), so that a signal sent to it
# reaches Wine.
# usage: wine.sh DIR WINE WINESERVER [--server] ARG...
#        wine.sh DIR WINE WINESERVER --where   the prefix, then the root's link (empty for 8)
set -eu
if [ $# -lt 4 ]; then
	echo "usage: $0 DIR WINE WINESERVER [--server] ARG... | DIR WINE WINESERVER --where" >&2
	exit 2
fi
dir=$1 program=$2 server=$3
shift 3
case $dir in
/*) ;;
*)
	echo "wine.sh: DIR is '$dir', not an absolute path" >&2
	exit 2
	;;
esac
case ${A_WINE:=8} in
8) root= ;;
10) root=$dir/10.root ;;
*)
	echo "wine.sh: A_WINE is '$A_WINE': 8, this machine's Wine, or 10, Debian 13's" >&2
	exit 2
	;;
esac
export WINEPREFIX="$dir/$A_WINE" WINEDEBUG=-all
if [ "$1" = --where ]; then
	printf '%s\n%s\n' "$WINEPREFIX" "$root"
	exit
fi
# The server keeps to the prefix, which it does not make.
mkdir -p "$WINEPREFIX"
if [ "$1" = --server ]; then
	shift
	program=$server
fi
[ -n "$root" ] || exec "$program" "$@"
if [ ! -x "$root$program" ]; then
	echo "wine.sh: no Wine 10 at $root$program: fixture.wine/start makes its root (ctest -R fixture.wine)" >&2
	exit 1
fi
# Inside the root, at their own paths: the top directory of DIR's path (the
# build tree: the programs, the prefix), /tmp (the tests' files, the server's
# socket), the devices and terminals, /proc, /sys, and gdb's server for
# Windows; in a mount namespace of the process's own, gone with it, and in
# the directory it was started in.
rest=${dir#/}
top=/${rest%%/*}
case $top in
/usr | /etc | /var | /bin | /sbin | /lib | /lib64 | /opt)
	echo "wine.sh: $dir is under $top, which Debian 13's root has of its own: build elsewhere" >&2
	exit 1
	;;
esac
# shellcheck disable=SC2016 # the inner shell expands its own arguments
exec unshare --mount sh -ec '
root=$1 program=$2
shift 2
for path in "$0" /tmp /dev /proc /sys /usr/share/win64; do
	if [ -e "$path" ]; then
		mkdir -p "$root$path"
		mount --rbind "$path" "$root$path"
	fi
done
exec unshare --root="$root" --wd="$PWD" "$program" "$@"' "$top" "$root" "$program" "$@"
