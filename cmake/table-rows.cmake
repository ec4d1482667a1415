# table_rows(VAR SCRIPT TABLE ARG...): what SCRIPT ARG... TABLE writes of the
# table's rows, a list of lines, each split into its words by the caller; the build
# configures again when the table or its reader changes.
function(table_rows var script table)
	set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${table}" "${script}")
	execute_process(COMMAND ${A_PYTHON_ENV} "${Python3_EXECUTABLE}" "${script}" ${ARGN} "${table}"
		OUTPUT_VARIABLE rows COMMAND_ERROR_IS_FATAL ANY)
	string(REPLACE "\n" ";" rows "${rows}")
	list(REMOVE_ITEM rows "")
	set(${var} "${rows}" PARENT_SCOPE)
endfunction()
