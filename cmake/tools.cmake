# What a preset needs, from cmake/tools.txt: its configure stops at the first
# thing missing, naming the Debian package to install.
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/tools.txt" tool_rows REGEX "^[^#]")

# Finds a command, or a file by its absolute path, as cmake/tools.txt lists it,
# into var, or var-NOTFOUND; and its Debian package into var_PACKAGE.
function(find_tool var what)
	set(package)
	foreach(row IN LISTS tool_rows)
		string(REGEX MATCHALL "[^ \t]+" words "${row}")
		list(GET words 0 name)
		if(name STREQUAL what)
			list(GET words 1 package)
		endif()
	endforeach()
	if(NOT package)
		message(FATAL_ERROR "${what} is not in cmake/tools.txt: add it, with its Debian package")
	endif()
	set(${var}_PACKAGE ${package} PARENT_SCOPE)
	if(IS_ABSOLUTE "${what}")
		if(EXISTS "${what}")
			set(${var} "${what}" PARENT_SCOPE)
		else()
			set(${var} ${var}-NOTFOUND PARENT_SCOPE)
		endif()
	else()
		find_program(${var} ${what} NO_CMAKE_FIND_ROOT_PATH)
	endif()
endfunction()

# The same, and stops naming its package when it isn't there.
function(require_tool var what)
	find_tool(${var} "${what}")
	if(NOT ${var})
		message(FATAL_ERROR "${what} is missing: apt-get install ${${var}_PACKAGE} (tests/run.sh does)")
	endif()
	set(${var} "${${var}}" PARENT_SCOPE)
endfunction()

# Everything cmake/tools.txt lists for a preset: for the tree, whose checks
# build every tested preset again, every row that names one (tools.py alike).
function(require_tools_of preset)
	foreach(row IN LISTS tool_rows)
		string(REGEX MATCHALL "[^ \t]+" words "${row}")
		list(POP_FRONT words name)
		list(POP_FRONT words package)
		set(tested ${words})
		list(REMOVE_ITEM tested bench release)
		if(preset IN_LIST words OR (preset STREQUAL "tree" AND tested))
			string(MAKE_C_IDENTIFIER "TOOL_${name}" var)
			require_tool(${var} "${name}")
		endif()
	endforeach()
endfunction()
