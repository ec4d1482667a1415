# Cross-compiles for 64-bit ARM Linux with Debian's GNU cross compiler, and
# runs what it builds under qemu-user, with the cross toolchain's glibc as the
# root it looks for the dynamic linker and libraries in; a missing tool stops
# the configure naming its package (tests/tools).
# Read before project(), and again by each of its checks.
include("${CMAKE_CURRENT_LIST_DIR}/tools.cmake")
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

require_tool(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

require_tool(A_QEMU qemu-aarch64-static)
set(CMAKE_CROSSCOMPILING_EMULATOR "${A_QEMU}" -L ${CMAKE_FIND_ROOT_PATH})
