# Mutants built as a is, for a build whose tests can't build them themselves:
# each row's variant of a.cpp in place of it, with every other source, option
# and library of the target a, as the target mutant_<row>, in
# A_MUTANTS_DIR/<row> under a's own name.
set(table "${CMAKE_CURRENT_LIST_DIR}/mutants.txt")
set(mutants "${CMAKE_CURRENT_LIST_DIR}/mutants.py")
set(A_MUTANTS_DIR "${CMAKE_CURRENT_BINARY_DIR}/mutants")

function(mutants_built_as_a)
	get_target_property(sources a SOURCES)
	list(FILTER sources EXCLUDE REGEX "(^|/)a\\.cpp$")
	foreach(name IN LISTS ARGN)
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
		set_target_properties(${target} PROPERTIES OUTPUT_NAME a RUNTIME_OUTPUT_DIRECTORY "${dir}")
	endforeach()
endfunction()
