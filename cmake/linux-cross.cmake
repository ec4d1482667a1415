# Cross-compiles for another Linux architecture, A_ARCH (its Debian name, a
# row of cmake/architectures.txt), with Debian's GNU cross compiler, and runs
# what it builds under qemu-user, or natively where this machine can; a
# missing tool stops the configure naming its package (cmake/tools.txt).
# Read before project(), and again by each of its checks.
include("${CMAKE_CURRENT_LIST_DIR}/tools.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/architectures.cmake")
if(NOT A_ARCH)
	message(FATAL_ERROR "cmake/linux-cross.cmake builds for A_ARCH, a Debian architecture of "
		"cmake/architectures.txt: configure with -DA_ARCH=<it>")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES A_ARCH)
a_architecture(debian ${A_ARCH} A_ARCH)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${A_ARCH_PROCESSOR})

require_tool(CMAKE_CXX_COMPILER ${A_ARCH_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${A_ARCH_MULTIARCH})
set(CMAKE_FIND_ROOT_PATH /usr/${A_ARCH_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

a_emulator(${A_ARCH} CMAKE_CROSSCOMPILING_EMULATOR)
