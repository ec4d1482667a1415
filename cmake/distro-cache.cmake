# Where cmake/debian_roots.py keeps what it takes from Debian's archive (the
# distro tests' roots, and the musl a static build takes where this machine's
# release has none), between runs and between build trees: the machine's,
# not the build tree's.
if(DEFINED ENV{XDG_CACHE_HOME})
	set(cache_home "$ENV{XDG_CACHE_HOME}")
else()
	set(cache_home "$ENV{HOME}/.cache")
endif()
set(A_DISTRO_CACHE "${cache_home}/${A_PACKAGE_NAME}" CACHE PATH
	"Where the distro tests keep the roots they make with debootstrap, and static builds another release's musl, between runs")
# This machine's Debian release, by its codename: the release whose .debs
# debian.package builds here, for the architectures cmake/architectures.txt's
# releases column gives it.
file(STRINGS /etc/os-release A_DEBIAN_RELEASE REGEX "^VERSION_CODENAME=")
string(REGEX REPLACE "^VERSION_CODENAME=" "" A_DEBIAN_RELEASE "${A_DEBIAN_RELEASE}")
