#!/bin/sh
# Builds the OCI image of the static program with podman, offline, for each
# platform of each architecture it is given a program of (its Debian name,
# whose platforms cmake/architectures.txt gives), and saves them as one OCI
# archive holding their image index, which is a docker-save archive too: its manifest.json tags each
# image for `docker load` (cmake/oci.py). Its times are SOURCE_DATE_EPOCH's, or else the commit's, so that the
# same commit gives the same archive. NAME, VERSION and SUMMARY are the
# project's (CMakeLists.txt): the image's tag and the archive's name, and its labels.
# usage: oci-image NAME VERSION SUMMARY OUT_DIR DEBIAN=PROGRAM...
set -eu
[ $# -ge 5 ] || { echo "usage: $0 NAME VERSION SUMMARY OUT_DIR DEBIAN=PROGRAM..." >&2; exit 2; }
name=$1 version=$2 summary=$3 out=$4
shift 4
here=$(cd "$(dirname "$0")/.." && pwd)
export PYTHONPATH="$here/cmake${PYTHONPATH:+:$PYTHONPATH}"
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
for given; do
	arch=${given%%=*} program=${given#*=}
	platforms=$(python3 "$here/cmake/architectures.py" get "$arch" oci) ||
		{ echo "oci-image: $given: no architecture $arch in cmake/architectures.txt" >&2; exit 1; }
	found=$(python3 "$here/cmake/elf.py" debian "$program") || exit 1
	[ "$found" = "$arch" ] ||
		{ echo "oci-image: $program is a program for $found, not $arch" >&2; exit 1; }
	for platform in $(echo "$platforms" | tr , ' '); do
		dir=$work/$(echo "$platform" | tr / -)
		mkdir "$dir" 2>/dev/null ||
			{ echo "oci-image: two programs for linux/$platform, the second $program" >&2; exit 1; }
		sed "s|@SUMMARY@|$(printf '%s\n' "$summary" | sed 's/[\\|&]/\\&/g')|" \
			"$here/dist/Containerfile" >"$dir/Containerfile"
		cp "$program" "$dir/a"
		# Its mode in the image, whatever the umask of the build.
		chmod 0755 "$dir/a"
		# No emulator needed: a FROM scratch image runs nothing while it is built.
		# Each platform's image on its own, named by it in a layout of them all:
		# podman 4.3 writes no variant in the config, so ARMv5's and v6's would
		# be one image, which its manifest list keeps once.
		ref=$tag-$(echo "$platform" | tr / -)
		own_podman build --quiet --platform "linux/$platform" --timestamp "$SOURCE_DATE_EPOCH" \
			--build-arg VERSION="$version" --network none --tag "$ref" "$dir" >/dev/null
		own_podman push --quiet --format oci "$ref" "oci:$work/images:linux/$platform"
	done
done
# The index of them, each config naming its variant too, the reference naming
# it for podman load.
python3 "$here/cmake/oci.py" index "$work/images" "$work/oci" "$tag"
# Docker 20.10 takes an archive without one for its pre-1.10 format, and fails.
python3 "$here/cmake/oci.py" docker-manifest "$work/oci"
# Packed with the times and owners fixed: podman's own archive takes the time
# of the save.
mkdir -p "$out"
archive=$(cd "$out" && pwd)/$name-$version-oci.tar
tar --create --file "$archive" --directory "$work/oci" --format=ustar --sort=name \
	--mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner --mode=go-w \
	blobs index.json manifest.json oci-layout
echo "$archive"
