# Links the static PIE against musl instead of the system's glibc, whose
# static start-up and stdio are twenty times the size of the program itself.
# Debian's musl-gcc wrapper always names a dynamic linker, so this is done by
# hand: musl's headers and start-up objects, the compiler's own headers and
# libgcc, and LLD, which lays a static PIE out without the padding to 64 KiB
# pages that GNU ld puts in the file.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
	OUTPUT_VARIABLE machine OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
string(REGEX REPLACE "-gnu$" "-musl" musl ${machine})
require_tool(A_MUSL_LIBC /usr/lib/${musl}/libc.a)
require_tool(A_MUSL_LLD ld.lld-19)
foreach(file include crtbeginS.o crtendS.o)
	execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${file}
		OUTPUT_VARIABLE compiler_${file} OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endforeach()
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-libgcc-file-name
	OUTPUT_VARIABLE libgcc OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
# GCC's -fuse-ld=lld runs the ld.lld it finds first in its -B directories.
file(REAL_PATH "${A_MUSL_LLD}" lld)
get_filename_component(lld_dir "${lld}" DIRECTORY)

# SHELL: keeps the second -isystem, which CMake would drop as a duplicate.
target_compile_options(a PRIVATE -nostdinc "SHELL:-isystem /usr/include/${musl}"
	"SHELL:-isystem ${compiler_include}")
# The start-up objects before the program's, the libraries and the closing ones after.
set(musl_lib /usr/lib/${musl})
target_link_options(a PRIVATE -B${lld_dir} -fuse-ld=lld -nostdlib
	${musl_lib}/rcrt1.o ${musl_lib}/crti.o ${compiler_crtbeginS.o})
target_link_libraries(a PRIVATE ${A_MUSL_LIBC} ${libgcc} ${compiler_crtendS.o} ${musl_lib}/crtn.o)
