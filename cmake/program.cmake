# What the program writes and how long it pauses, read from the one header
# that states them, dist/program.h (the suite holds a.cpp to it), for the
# words a user reads: the package descriptions and the manual page.
#   A_START_TEXT, A_PASS_TEXT   the two lines, without their line feeds
#   A_START_BYTES, A_PASS_BYTES their lengths, the line feed included
#   A_PAUSE_S                   the pause's seconds
#   A_PAUSE                     the pause in words: "N seconds"
set(header "${CMAKE_CURRENT_LIST_DIR}/../dist/program.h")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${header}")
file(READ "${header}" text)
function(a_define name value)
	if(NOT text MATCHES "(^|\n)[ \t]*#[ \t]*define[ \t]+${name}[ \t]+${value}[ \t]*(\n|$)")
		message(FATAL_ERROR "${header} has no line `#define ${name} ...` that "
			"cmake/program.cmake can read: a text in double quotes, the pause in whole seconds")
	endif()
	set(${name} "${CMAKE_MATCH_2}" PARENT_SCOPE)
endfunction()
set(quoted "\"([^\"\\\n]*)\"")
a_define(A_START_TEXT "${quoted}")
a_define(A_PASS_TEXT "${quoted}")
a_define(A_PAUSE_S "([1-9][0-9]*)")
string(LENGTH "${A_START_TEXT}\n" A_START_BYTES)
string(LENGTH "${A_PASS_TEXT}\n" A_PASS_BYTES)
if(A_PAUSE_S EQUAL 1)
	set(A_PAUSE "1 second")
else()
	set(A_PAUSE "${A_PAUSE_S} seconds")
endif()
