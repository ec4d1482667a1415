# Links the static PIE against musl instead of the system's glibc, whose
# static start-up and stdio are twenty times the size of the program itself.
# Debian's musl-gcc wrapper always names a dynamic linker, so this is done by
# hand: musl's headers and start-up objects, the compiler's own headers and
# libgcc, and LLD, which lays a static PIE out without the padding to 64 KiB
# pages that GNU ld puts in the file. Not through GCC's -static-pie, which on
# some architectures (arm, mips64el) silently makes a PIE with an interpreter.
if(NOT A_ARCH_MUSL)
	message(FATAL_ERROR "No static build for ${A_ARCH}: Debian has no musl for it (cmake/architectures.txt)")
endif()
if(A_ARCH_MUSL MATCHES "^([a-z]+):(.+)$")
	# musl-dev of the Debian release named, which this machine's lacks, from
	# that release's archive, unpacked into the distro cache.
	set(musl_release ${CMAKE_MATCH_1})
	set(musl ${CMAKE_MATCH_2})
	include(${CMAKE_CURRENT_LIST_DIR}/distro-cache.cmake)
	require_tool(A_PYTHON python3)
	execute_process(COMMAND "${A_PYTHON}" "${CMAKE_CURRENT_LIST_DIR}/debian_roots.py" musl
		"${A_DISTRO_CACHE}" ${A_ARCH} ${musl_release}
		OUTPUT_VARIABLE musl_root OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
	set(A_MUSL_LIBC "${musl_root}/usr/lib/${musl}/libc.a")
else()
	set(musl ${A_ARCH_MUSL})
	set(musl_root)
	require_tool(A_MUSL_LIBC /usr/lib/${musl}/libc.a)
endif()
foreach(file include crtbeginS.o crtendS.o)
	execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${file}
		OUTPUT_VARIABLE compiler_${file} OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endforeach()
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-libgcc-file-name
	OUTPUT_VARIABLE libgcc OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
if(A_ARCH_LINKER STREQUAL "bfd")
	# Where LLD can't link the static PIE (the table's linker column): GNU ld can.
	set(linker -fuse-ld=bfd)
elseif(A_ARCH_LINKER STREQUAL "lld")
	require_tool(A_MUSL_LLD ld.lld-19)
	# GCC's -fuse-ld=lld runs the ld.lld it finds first in its -B directories.
	file(REAL_PATH "${A_MUSL_LLD}" lld)
	get_filename_component(lld_dir "${lld}" DIRECTORY)
	set(linker -B${lld_dir} -fuse-ld=lld)
else()
	message(FATAL_ERROR "${A_ARCH}'s linker is '${A_ARCH_LINKER}' in cmake/architectures.txt, not lld or bfd")
endif()

# SHELL: keeps the second -isystem, which CMake would drop as a duplicate.
target_compile_options(a PRIVATE -fPIE -nostdinc "SHELL:-isystem ${musl_root}/usr/include/${musl}"
	"SHELL:-isystem ${compiler_include}")
# The start-up objects before the program's, the libraries and the closing ones after.
set(musl_lib ${musl_root}/usr/lib/${musl})
target_link_options(a PRIVATE ${linker} -nostdlib -Wl,-Bstatic,-pie,--no-dynamic-linker,-z,text
	${musl_lib}/rcrt1.o ${musl_lib}/crti.o ${compiler_crtbeginS.o})
target_link_libraries(a PRIVATE ${A_MUSL_LIBC} ${libgcc} ${compiler_crtendS.o} ${musl_lib}/crtn.o)
