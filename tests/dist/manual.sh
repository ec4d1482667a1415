#!/bin/sh
# Checks the manual page with the tools its readers use: each must be silent.
# usage: manual PAGE
set -eu
[ $# -eq 1 ] || { echo "usage: $0 PAGE" >&2; exit 2; }
page=$1
failed=0
check() {
	if ! out=$("$@" 2>&1) || [ -n "$out" ]; then
		printf 'manual: %s says:\n%s\n' "$*" "$out" >&2
		failed=1
	fi
}
check groff -mandoc -ww -z "$page"
# Warnings and errors; mandoc's style notes also judge which other pages
# this machine happens to have installed.
check mandoc -Tlint -W warning "$page"
if ! MANWIDTH=80 man -l "$page" 2>&1 >/dev/null | { ! grep .; }; then
	echo "manual: man -l $page wrote the above on standard error" >&2
	failed=1
fi
[ "$(MANWIDTH=80 man -l "$page" 2>/dev/null | grep -c .)" -gt 20 ] ||
	{ echo "manual: man -l $page rendered next to nothing" >&2; failed=1; }
[ $failed -eq 0 ] && echo "manual: $page is clean for groff, mandoc and man"
exit $failed
