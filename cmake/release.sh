#!/bin/sh
# Builds every artifact of a release, each in a build tree of its own under
# WORK_DIR, and puts them in OUT_DIR with SHA256SUMS beside them; with a GnuPG
# key (its id, or the environment's A_RELEASE_KEY), SHA256SUMS.asc too.
# NAME and VERSION are the project's (CMakeLists.txt), the packages' names.
# usage: release.sh SOURCE_DIR OUT_DIR WORK_DIR NAME VERSION [KEY]
set -eu
[ $# -ge 5 ] || { echo "usage: $0 SOURCE_DIR OUT_DIR WORK_DIR NAME VERSION [KEY]" >&2; exit 2; }
src=$1 out=$2 work=$3 name=$4 version=$5 key=${6:-${A_RELEASE_KEY:-}}
cd "$src"
rm -rf "$out"
mkdir -p "$out" "$work"

# The static programs' tarballs and .rpms, the OCI image, the zip and the MSI:
# the presets' own builds, without their tests. The ports' oci_image target
# builds the static program of every architecture with musl, this machine's
# among them, each a tree of its own in ports/<architecture>-static, which
# cpack packs as the presets' (their dynamic trees are not built).
cmake --preset windows-x64 -B "$work/windows-x64" -DBUILD_TESTING=OFF
cmake --build "$work/windows-x64"
cmake --preset ports -B "$work/ports" -DBUILD_TESTING=OFF
cmake --build "$work/ports" --target oci_image
cp "$work/ports/packages/$name-$version-oci.tar" "$out/"
rm -rf "$work"/ports/*-static/packages "$work/windows-x64/packages"
cpack --config "$work/windows-x64/CPackConfig.cmake"
cp "$work/windows-x64/packages/$name-$version-win64.zip" "$work/windows-x64/packages/$name-$version-win64.msi" "$out/"
rpm_machines=$(python3 cmake/architectures.py column rpm)
for tree in "$work"/ports/*-static/; do
	[ -e "$tree/CPackConfig.cmake" ] || continue
	# The image took the program alone: the rest of what the tree installs.
	cmake --build "$tree"
	cpack --config "$tree/CPackConfig.cmake"
	cp "$tree/packages/$name-$version"-Linux-*.tar.gz "$out/"
	# The .rpm only of the machines the table's rpm column names.
	for rpm in "$tree"/packages/*.rpm; do
		machine=${rpm%.rpm}
		if printf '%s\n' "$rpm_machines" | grep -qxF "${machine##*.}"; then
			cp "$rpm" "$out/"
		fi
	done
done

# The .debs from debian/, in a copy of the tree: dpkg-buildpackage writes in
# the tree and beside it. This machine's release's, for every architecture
# cmake/architectures.txt gives it: the others cross-built against the C and
# C++ runtimes of their own Debian roots, which cmake/debian_roots.py makes
# (as root, with qemu-user in binfmt_misc) and keeps a week in the distro
# cache, the tests' too. Then Debian 13's, for every architecture it carries,
# built as its build daemons build them, in its build roots from the same
# cache (for another architecture, the cross-build root, its own libc6-dev).
rm -rf "$work/debian" "$work/debian-trixie"
mkdir -p "$work/debian/$name"
git ls-files -z --cached --others --exclude-standard |
	tar --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -xf - -C "$work/debian/$name"
native=$(dpkg --print-architecture)
release=$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release)
arches=$(python3 cmake/architectures.py carried "$release")
distro() { python3 "$src/cmake/debian_roots.py" "$@"; }
cache=$(distro cache "$name")
# shellcheck disable=SC2046 # one word an architecture
distro roots "$cache" $(printf '%s\n' "$arches" | grep -vx "$native")
for arch in $arches; do
	libs=
	[ "$arch" = "$native" ] || libs=$(distro libs "$cache" "$arch")
	(cd "$work/debian/$name" && A_HOST_LIBS=$libs dpkg-buildpackage -us -uc -b -a "$arch")
	# Named for this machine's release's build (debian/rules): Debian 12's ~deb12u1.
	cp "$work/debian/${name}_${version}"*"_$arch.deb" "$work/debian/$name-dbgsym_${version}"*"_$arch.deb" "$out/"
done
if [ "$release" != trixie ]; then
	# shellcheck disable=SC2046 # one word an architecture
	distro build "$cache" "$work/debian/$name" "$work/debian-trixie" $(python3 cmake/architectures.py carried trixie)
	cp "$work"/debian-trixie/*.deb "$out/"
fi

cd "$out"
# shellcheck disable=SC2035 # every name here is the release's own
LC_ALL=C sha256sum * >SHA256SUMS
if [ -n "$key" ]; then
	command -v gpg >/dev/null 2>&1 || {
		echo "release.sh: gpg is missing: apt-get install $(python3 "$src/cmake/tools.py" package gpg)" >&2
		exit 1
	}
	gpg --batch --yes --local-user "$key" --armor --detach-sign --output SHA256SUMS.asc SHA256SUMS
fi
echo "release.sh: $(($(wc -l <SHA256SUMS))) files and SHA256SUMS${key:+, signed by $key,} in $out"
