# The Windows rows of the table of mutants, each built as a.exe is
# (A_MUTANTS_DIR/<row>/a.exe), with its a.pdb beside it, as the debuggers'
# rows find it.
include("${CMAKE_CURRENT_LIST_DIR}/built.cmake")
table_rows(names "${mutants}" "${table}" --names windows)
mutants_built_as_a(${names})
foreach(name IN LISTS names)
	set(dir "${A_MUTANTS_DIR}/${name}")
	set(target mutant_${name})
	# Its debug information names the tree's a.cpp, and its PDB is its own: the
	# linker runs at the top of the build tree.
	target_compile_options(${target} PRIVATE "-fdebug-prefix-map=${dir}=.")
	file(RELATIVE_PATH pdb_dir "${CMAKE_BINARY_DIR}" "${dir}")
	get_target_property(options ${target} LINK_OPTIONS)
	list(TRANSFORM options REPLACE "^-Wl,--pdb=" "-Wl,--pdb=${pdb_dir}/")
	set_target_properties(${target} PROPERTIES LINK_OPTIONS "${options}"
		ARCHIVE_OUTPUT_DIRECTORY "${dir}")
endforeach()
