# The architectures of cmake/architectures.txt, to CMake.
set(A_ARCHITECTURES_FILE "${CMAKE_CURRENT_LIST_DIR}/architectures.txt")
# The columns, as the table's heading names them.
file(STRINGS "${A_ARCHITECTURES_FILE}" A_ARCHITECTURE_COLUMNS REGEX "^# debian[ \t]")
string(REGEX MATCHALL "[^ \t]+" A_ARCHITECTURE_COLUMNS "${A_ARCHITECTURE_COLUMNS}")
list(POP_FRONT A_ARCHITECTURE_COLUMNS)

# a_architectures(VAR): every architecture's Debian name, in the table's order.
function(a_architectures var)
	file(STRINGS "${A_ARCHITECTURES_FILE}" rows REGEX "^[a-z]")
	set(names)
	foreach(row IN LISTS rows)
		string(REGEX MATCH "^[^ \t]+" name "${row}")
		list(APPEND names ${name})
	endforeach()
	set(${var} ${names} PARENT_SCOPE)
endfunction()

# a_carried(VAR SUITE): the Debian names of those whose releases column names SUITE.
function(a_carried var suite)
	a_architectures(names)
	set(carried)
	foreach(name IN LISTS names)
		a_architecture(debian ${name} row)
		string(REPLACE "," ";" releases "${row_RELEASES}")
		if(suite IN_LIST releases)
			list(APPEND carried ${name})
		endif()
	endforeach()
	set(${var} ${carried} PARENT_SCOPE)
endfunction()

# a_architecture(COLUMN VALUE PREFIX): the row whose COLUMN is VALUE, as
# PREFIX_<COLUMN> for each column (PREFIX_MUSL and PREFIX_QEMU empty for a "-").
function(a_architecture column value prefix)
	list(FIND A_ARCHITECTURE_COLUMNS ${column} at)
	file(STRINGS "${A_ARCHITECTURES_FILE}" rows REGEX "^[a-z]")
	foreach(row IN LISTS rows)
		string(REGEX MATCHALL "[^ \t]+" words "${row}")
		list(GET words ${at} found)
		if(found STREQUAL value)
			foreach(name IN LISTS A_ARCHITECTURE_COLUMNS)
				list(POP_FRONT words word)
				string(TOUPPER ${name} name)
				if(word STREQUAL "-")
					set(word "")
				endif()
				set(${prefix}_${name} "${word}" PARENT_SCOPE)
			endforeach()
			return()
		endif()
	endforeach()
	message(FATAL_ERROR "No architecture with ${column} '${value}' in ${A_ARCHITECTURES_FILE}")
endfunction()

# a_emulator(DEBIAN VAR): how this machine runs that architecture's programs:
# qemu-user, finding the dynamic linker and its libraries in the cross
# toolchain's root (-L), and the libraries there first (LD_LIBRARY_PATH),
# not the multiarch ones of another build its loader would find; empty where
# it runs them itself. A missing qemu stops the configure naming its package.
function(a_emulator debian var)
	a_architecture(debian ${debian} arch)
	set(emulator)
	if(arch_QEMU)
		require_tool(A_QEMU_${arch_QEMU} qemu-${arch_QEMU}-static)
		set(emulator "${A_QEMU_${arch_QEMU}}" -L /usr/${arch_TRIPLET}
			-E LD_LIBRARY_PATH=/usr/${arch_TRIPLET}/lib)
	endif()
	set(${var} ${emulator} PARENT_SCOPE)
endfunction()
