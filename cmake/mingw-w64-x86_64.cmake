# Cross-compiles for 64-bit Windows with Clang and LLD against MinGW-w64's
# headers and runtime, and runs what it builds under Wine; a missing tool
# stops the configure naming its package (cmake/tools.txt). LLD writes a PDB
# with procedures and line tables, the same from any checkout.
# Read before project(), and again by each of its checks.
include("${CMAKE_CURRENT_LIST_DIR}/tools.cmake")
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

require_tool(CMAKE_CXX_COMPILER clang++-19)
set(CMAKE_CXX_COMPILER_TARGET x86_64-w64-mingw32)
# Clang's own LLD, from the same release; and winpthreads, which the posix
# flavour of MinGW-w64's libstdc++ needs and only its g++ links by itself.
require_tool(A_LLD ld.lld-19)
foreach(kind EXE SHARED MODULE)
	set(CMAKE_${kind}_LINKER_FLAGS_INIT "-fuse-ld=lld -pthread")
endforeach()
require_tool(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
# GNU's, not LLVM's: it writes the PE checksum again when it strips (signing needs it right).
require_tool(CMAKE_OBJCOPY x86_64-w64-mingw32-objcopy)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

require_tool(WINE /usr/lib/wine/wine64)
require_tool(WINESERVER /usr/lib/wine/wineserver64)
# Wine's prefixes of the build tree's own, so that its runs share nothing with
# the user's, a prefix for each Wine that A_WINE chooses in the environment
# (cmake/wine.sh), and Wine's own messages kept off the program's standard error.
set(WINE_DIR "${CMAKE_BINARY_DIR}/wine")
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine.sh" "${WINE_DIR}" "${WINE}" "${WINESERVER}")
