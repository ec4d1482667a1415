# Under qemu: the Linux rows of the table of mutants that name Trace, whose
# reading of qemu's log is this build's own, built as a is
# (A_MUTANTS_DIR/<row>/a), the rows in A_MUTANTS.
include("${CMAKE_CURRENT_LIST_DIR}/built.cmake")
table_rows(rows "${mutants}" "${table}" --list linux)
set(A_MUTANTS)
foreach(row IN LISTS rows)
	if(row MATCHES "^Trace/([a-z0-9_]+) ")
		list(APPEND A_MUTANTS ${CMAKE_MATCH_1})
	endif()
endforeach()
mutants_built_as_a(${A_MUTANTS})
