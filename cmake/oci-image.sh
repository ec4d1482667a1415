#!/bin/sh
# Builds the OCI image of the static program with podman, offline, for each
# architecture it is given a program of (x86-64, 64-bit ARM: read from the
# program itself), and saves them as one OCI archive holding their image
# index, which is a docker-save archive too: its manifest.json tags each
# image for `docker load` (tests/lib/oci.py). Its times are SOURCE_DATE_EPOCH's, or else the commit's, so that the
# same commit gives the same archive. NAME, VERSION and SUMMARY are the
# project's (CMakeLists.txt): the image's tag and the archive's name, and its labels.
# usage: oci-image NAME VERSION SUMMARY OUT_DIR PROGRAM...
set -eu
[ $# -ge 5 ] || { echo "usage: $0 NAME VERSION SUMMARY OUT_DIR PROGRAM..." >&2; exit 2; }
name=$1 version=$2 summary=$3 out=$4
shift 4
here=$(cd "$(dirname "$0")/.." && pwd)
command -v podman >/dev/null 2>&1 || {
	echo "oci-image: podman is missing: apt-get install $(python3 "$here/cmake/tools.py" package podman)" >&2
	exit 1
}
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
	SOURCE_DATE_EPOCH=$(git -C "$here" log -1 --format=%ct 2>/dev/null) ||
		{ echo "oci-image: set SOURCE_DATE_EPOCH: $here is no git checkout" >&2; exit 1; }
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A store of its own, thrown away: the machine's podman is left as it was, and
# no store is left holding the manifest list, which podman 4.3's `podman
# images` fails on.
own_podman() {
	env TMPDIR="$work" podman --root "$work/store" --runroot "$work/run" --storage-driver vfs \
		--tmpdir "$work/libpod" --events-backend none "$@"
}
tag=localhost/$name:$version
for program; do
	# Its machine, from its ELF header, as OCI names it.
	arch=$(python3 "$here/tests/lib/elf.py" oci-arch "$program")
	mkdir "$work/$arch" 2>/dev/null ||
		{ echo "oci-image: two programs for $arch, the second $program" >&2; exit 1; }
	sed "s|@SUMMARY@|$(printf '%s\n' "$summary" | sed 's/[\\|&]/\\&/g')|" \
		"$here/dist/Containerfile" >"$work/$arch/Containerfile"
	cp "$program" "$work/$arch/a"
	# Its mode in the image, whatever the umask of the build.
	chmod 0755 "$work/$arch/a"
	# No emulator needed: a FROM scratch image runs nothing while it is built.
	own_podman build --quiet --platform "linux/$arch" --timestamp "$SOURCE_DATE_EPOCH" \
		--build-arg VERSION="$version" --network none --manifest "$tag" "$work/$arch" >/dev/null
done
# The reference names the index in the layout, for podman load.
own_podman manifest push --quiet --all --format oci "$tag" "oci:$work/oci:$tag"
# Docker 20.10 takes an archive without one for its pre-1.10 format, and fails.
python3 "$here/tests/lib/oci.py" docker-manifest "$work/oci"
# Packed with the times and owners fixed: podman's own archive takes the time
# of the save.
mkdir -p "$out"
archive=$(cd "$out" && pwd)/$name-$version-oci.tar
tar --create --file "$archive" --directory "$work/oci" --format=ustar --sort=name \
	--mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner --mode=go-w \
	blobs index.json manifest.json oci-layout
echo "$archive"
