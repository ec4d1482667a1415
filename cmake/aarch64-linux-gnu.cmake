# Cross-compiles for 64-bit ARM Linux with Debian's GNU cross compiler, and
# runs what it builds under qemu-user (cmake/qemu-aarch64.cmake); a missing
# tool stops the configure naming its package (cmake/tools.txt).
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

include("${CMAKE_CURRENT_LIST_DIR}/qemu-aarch64.cmake")
set(CMAKE_CROSSCOMPILING_EMULATOR ${A_AARCH64_EMULATOR})
