# The ports: the program for every architecture of cmake/architectures.txt
# but this machine's, or those A_PORTS_ARCHITECTURES names, dynamic and
# static (on musl, riscv64's Debian 13's); each cross-built as this tree again,
# with its tests, and tested as a row ports.suite/<build> of this tree. The
# rows wait on the pause, not on the CPU: they run side by side. Beside them,
# the Debian package of each, and the OCI image of every static program,
# this machine's among them, made of the same builds the suites test.
include(ExternalProject)
include(${CMAKE_CURRENT_LIST_DIR}/../lib/python.cmake)
include(${CMAKE_SOURCE_DIR}/cmake/distro-cache.cmake)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
a_architectures(foreign)
list(REMOVE_ITEM foreign ${A_ARCH})
set(A_PORTS_ARCHITECTURES "" CACHE STRING
	"The architectures the ports build and test, a list of Debian names (arm64;riscv64); empty for every one but this machine's")
if(A_PORTS_ARCHITECTURES)
	set(architectures ${A_PORTS_ARCHITECTURES})
	foreach(arch IN LISTS architectures)
		if(NOT arch IN_LIST foreign)
			list(JOIN foreign ", " names)
			message(FATAL_ERROR "A_PORTS_ARCHITECTURES: no port ${arch}; the ports are ${names}")
		endif()
	endforeach()
else()
	set(architectures ${foreign})
endif()
if(BUILD_TESTING)
	enable_testing()
endif()
set(A_PORTS_JOBS 8 CACHE STRING "How many tests each port's build runs at once")
set(emulators)
# The OCI image's programs: this machine's, in a tree of its own without
# tests (linux-static tests it), and each port's static one.
set(A_IMAGE_PROGRAMS ${A_ARCH}=${CMAKE_BINARY_DIR}/${A_ARCH}-static/a.stripped)
ExternalProject_Add(image_${A_ARCH}
	SOURCE_DIR "${CMAKE_SOURCE_DIR}"
	BINARY_DIR "${CMAKE_BINARY_DIR}/${A_ARCH}-static"
	CMAKE_GENERATOR Ninja
	CMAKE_CACHE_ARGS
		-DA_STATIC:BOOL=ON
		-DCMAKE_BUILD_TYPE:STRING=${CMAKE_BUILD_TYPE}
		-DBUILD_TESTING:BOOL=OFF
		-DCMAKE_COMPILE_WARNING_AS_ERROR:BOOL=ON
	BUILD_COMMAND "${CMAKE_COMMAND}" --build <BINARY_DIR> --target all stripped_program
	BUILD_BYPRODUCTS "${CMAKE_BINARY_DIR}/${A_ARCH}-static/a.stripped"
	INSTALL_COMMAND ""
	BUILD_ALWAYS ON
	EXCLUDE_FROM_ALL ON)
set(image_steps image_${A_ARCH})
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
		set(targets all)
		if(build MATCHES "-static$")
			set(static ON)
			list(APPEND targets stripped_program)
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
				-DBUILD_TESTING:BOOL=${BUILD_TESTING}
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
				"${CMAKE_COMMAND}" --build <BINARY_DIR> --target ${targets}
			INSTALL_COMMAND ""
			BUILD_ALWAYS ON
			STEP_TARGETS configure)
		if(static)
			# The image takes the program the suite tests: its tree configured,
			# and the stripped program built there, not the whole tree again.
			list(APPEND A_IMAGE_PROGRAMS ${arch}=${CMAKE_BINARY_DIR}/${build}/a.stripped)
			add_custom_target(image_${arch}
				COMMAND "${CMAKE_COMMAND}" --build "${CMAKE_BINARY_DIR}/${build}" --target stripped_program
				DEPENDS port_${build}-configure VERBATIM)
			list(APPEND image_steps image_${arch})
		endif()
		if(NOT BUILD_TESTING)
			continue()
		endif()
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

# The OCI image, beside the packages, for every platform of the architectures
# with a static program (cmake/architectures.txt's oci column): cmake --build
# --preset ports --target oci_image; the release makes its own so.
add_custom_target(oci_image
	COMMAND "${CMAKE_SOURCE_DIR}/cmake/oci-image.sh" ${A_PACKAGE_NAME} ${PROJECT_VERSION}
		"${PROJECT_DESCRIPTION}" "${CMAKE_BINARY_DIR}/packages" ${A_IMAGE_PROGRAMS}
	DEPENDS ${image_steps} VERBATIM)

# The kernel running every port's programs through qemu-user, for the rows
# that start one by its name: once for all of them, not by each build's
# tests; the image's checks; and the Debian packages of the ports, with
# their roots (tests/CMakeLists.txt).
list(REMOVE_DUPLICATES emulators)
set(A_PORTS_EMULATORS ${emulators})
set(A_PORTS_ARCHES ${architectures})
if(BUILD_TESTING)
	add_subdirectory(tests)
else()
	message(STATUS "Tests are off in this build: the ports' programs and the image alone")
endif()
