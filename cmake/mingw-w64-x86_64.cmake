# Cross-compiles for 64-bit Windows with MinGW-w64 and runs what it builds
# under Wine; a missing tool stops the configure naming its package (tests/tools).
# Read before project(), and again by each of its checks.
include("${CMAKE_CURRENT_LIST_DIR}/tools.cmake")
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

require_tool(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
require_tool(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

require_tool(WINE /usr/lib/wine/wine64)
require_tool(WINESERVER /usr/lib/wine/wineserver64)
# A Wine prefix of the build tree's own, so that its runs share nothing with the user's,
# and Wine's own messages kept off the program's standard error.
set(WINE_PREFIX "${CMAKE_BINARY_DIR}/wine")
set(CMAKE_CROSSCOMPILING_EMULATOR env "WINEPREFIX=${WINE_PREFIX}" WINEDEBUG=-all "${WINE}")
