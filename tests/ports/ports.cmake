# The ports: the program for every architecture of cmake/architectures.txt
# but this machine's and 64-bit ARM's (presets of their own), dynamic and
# static (on musl, riscv64's Debian 13's); each cross-built as this tree again,
# with its tests, and tested as a row ports.suite/<build> of this tree. The
# rows wait on the pause, not on the CPU: they run side by side. Beside them,
# the Debian package of every architecture but this machine's, 64-bit ARM's
# among them.
include(ExternalProject)
include(${CMAKE_CURRENT_LIST_DIR}/../lib/python.cmake)
include(${CMAKE_SOURCE_DIR}/cmake/distro-cache.cmake)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
enable_testing()
a_architectures(architectures)
list(REMOVE_ITEM architectures amd64 arm64)
set(A_PORTS_JOBS 8 CACHE STRING "How many tests each port's build runs at once")
set(emulators)
foreach(arch IN LISTS architectures)
	a_architecture(debian ${arch} port)
	set(builds ${arch})
	if(port_MUSL)
		list(APPEND builds ${arch}-static)
	endif()
	if(port_QEMU)
		list(APPEND emulators ${port_QEMU})
	endif()
	foreach(build IN LISTS builds)
		if(build MATCHES "-static$")
			set(static ON)
		else()
			set(static OFF)
		endif()
		ExternalProject_Add(port_${build}
			SOURCE_DIR "${CMAKE_SOURCE_DIR}"
			BINARY_DIR "${CMAKE_BINARY_DIR}/${build}"
			CMAKE_GENERATOR Ninja
			CMAKE_CACHE_ARGS
				-DCMAKE_TOOLCHAIN_FILE:FILEPATH=${CMAKE_SOURCE_DIR}/cmake/linux-cross.cmake
				-DA_ARCH:STRING=${arch}
				-DA_STATIC:BOOL=${static}
				-DCMAKE_BUILD_TYPE:STRING=${CMAKE_BUILD_TYPE}
				-DBUILD_TESTING:BOOL=ON
				-DA_PRESET:STRING=ports
				-DA_DISTRO_CACHE:PATH=${A_DISTRO_CACHE}
				-DCMAKE_COMPILE_WARNING_AS_ERROR:BOOL=ON
				# The behaviour suite's tables, compiled once for the builds that
				# have the same rows (tests/behaviour/shared.cmake).
				-DA_SUITE_SHARED:PATH=${CMAKE_BINARY_DIR}/suite
			# Two compilers at a time, in the builds nested in it too: each of
			# them a Ninja of every CPU's, they ran about a hundred at once,
			# more memory than a machine of 15 CPUs and 23 GB has.
			BUILD_COMMAND "${CMAKE_COMMAND}" -E env CMAKE_BUILD_PARALLEL_LEVEL=2
				"${CMAKE_COMMAND}" --build <BINARY_DIR>
			INSTALL_COMMAND ""
			BUILD_ALWAYS ON)
		# Under qemu each test costs CPU: on a small machine no more at once than
		# the CPUs; a program the kernel runs itself mostly waits on the pause.
		if(port_QEMU)
			set(per_cpu 1)
		else()
			set(per_cpu 4)
		endif()
		add_test(NAME ports.suite/${build} COMMAND /bin/sh "${CMAKE_SOURCE_DIR}/tests/ports/suite.sh"
			"${CMAKE_CTEST_COMMAND}" "${CMAKE_BINARY_DIR}/${build}" ${A_PORTS_JOBS} ${per_cpu})
		set_tests_properties(ports.suite/${build} PROPERTIES LABELS ports TIMEOUT 900)
		# i386's programs run as this machine's, without the emulators.
		if(port_QEMU)
			set_tests_properties(ports.suite/${build} PROPERTIES FIXTURES_REQUIRED binfmt)
		endif()
	endforeach()
endforeach()

# The kernel running every port's programs through qemu-user, for the rows
# that start one by its name: once for all of them, not by each build's
# tests; and the Debian packages of every architecture but this machine's,
# with their roots (tests/CMakeLists.txt).
list(REMOVE_DUPLICATES emulators)
set(A_PORTS_EMULATORS ${emulators})
add_subdirectory(tests)
