# The Windows rows of the table of mutants, each built as a.exe is: the row's
# variant of a.cpp in place of it, with every other source, option and
# library of the target a, as a.exe in a directory of its own with its a.pdb
# beside it, as the debuggers' rows find it. A_MUTANTS_DIR/<row>/a.exe.
set(table "${CMAKE_CURRENT_LIST_DIR}/mutants.txt")
set(mutants "${CMAKE_CURRENT_LIST_DIR}/mutants.py")
set(A_MUTANTS_DIR "${CMAKE_CURRENT_BINARY_DIR}/mutants")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${table}" "${mutants}")
execute_process(COMMAND ${A_PYTHON_ENV} "${Python3_EXECUTABLE}" "${mutants}" --names windows "${table}"
	OUTPUT_VARIABLE names OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\n" ";" names "${names}")

get_target_property(sources a SOURCES)
list(FILTER sources EXCLUDE REGEX "(^|/)a\\.cpp$")
foreach(name IN LISTS names)
	set(dir "${A_MUTANTS_DIR}/${name}")
	add_custom_command(OUTPUT "${dir}/a.cpp"
		COMMAND ${A_PYTHON_ENV} "${Python3_EXECUTABLE}" "${mutants}" --write "${table}" ${name}
			"${CMAKE_SOURCE_DIR}/a.cpp" "${dir}/a.cpp"
		DEPENDS "${table}" "${mutants}" "${CMAKE_SOURCE_DIR}/a.cpp" VERBATIM)
	set(target mutant_${name})
	add_executable(${target} "${dir}/a.cpp" ${sources})
	foreach(property COMPILE_DEFINITIONS COMPILE_FEATURES COMPILE_OPTIONS CXX_EXTENSIONS
			CXX_STANDARD INCLUDE_DIRECTORIES LINK_LIBRARIES LINK_OPTIONS)
		get_target_property(value a ${property})
		if(NOT value STREQUAL "value-NOTFOUND")
			set_property(TARGET ${target} PROPERTY ${property} "${value}")
		endif()
	endforeach()
	# Its debug information names the tree's a.cpp, and its PDB is its own: the
	# linker runs at the top of the build tree.
	target_compile_options(${target} PRIVATE "-fdebug-prefix-map=${dir}=.")
	file(RELATIVE_PATH pdb_dir "${CMAKE_BINARY_DIR}" "${dir}")
	get_target_property(options ${target} LINK_OPTIONS)
	list(TRANSFORM options REPLACE "^-Wl,--pdb=" "-Wl,--pdb=${pdb_dir}/")
	set_target_properties(${target} PROPERTIES LINK_OPTIONS "${options}" OUTPUT_NAME a
		RUNTIME_OUTPUT_DIRECTORY "${dir}" ARCHIVE_OUTPUT_DIRECTORY "${dir}")
endforeach()
