# How this machine runs a 64-bit ARM Linux program: under qemu-user, with the
# cross toolchain's glibc as the root it looks for the dynamic linker and
# libraries in. A missing qemu stops the configure naming its package.
include("${CMAKE_CURRENT_LIST_DIR}/tools.cmake")
require_tool(A_QEMU qemu-aarch64-static)
set(A_AARCH64_EMULATOR "${A_QEMU}" -L /usr/aarch64-linux-gnu)
