# Read by cpack before each package it makes.

# Every archive takes its file times from SOURCE_DATE_EPOCH, which defaults
# here to the time of the commit built, so that two packagings of one commit
# agree with nothing set by hand.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
	execute_process(COMMAND git -C "${CPACK_A_SOURCE_DIR}" log -1 --format=%ct
		OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
		RESULT_VARIABLE failed ERROR_QUIET)
	if(NOT failed AND commit_time)
		set(ENV{SOURCE_DATE_EPOCH} "${commit_time}")
	endif()
endif()

# Each package takes the program and its documents, and of the rest its own
# component: the .rpm the unit made for its packaging prefix, the .tar.gz its
# unit for /usr/local, where it is meant to be unpacked. Still one package each.
if(CPACK_GENERATOR STREQUAL "RPM")
	set(CPACK_COMPONENTS_ALL Unspecified unit)
	set(CPACK_RPM_COMPONENT_INSTALL ON)
elseif(CPACK_GENERATOR STREQUAL "TGZ")
	set(CPACK_COMPONENTS_ALL Unspecified tgz)
	set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
	set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
endif()
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)

# Signs a file in place with the code-signing certificate and key the build
# was configured with (A_SIGN_CERT, A_SIGN_KEY), if any, as of
# SOURCE_DATE_EPOCH, so that a signing gives the same bytes again.
function(a_sign file)
	if(NOT CPACK_A_SIGN_CERT)
		return()
	endif()
	set(time)
	if(DEFINED ENV{SOURCE_DATE_EPOCH})
		set(time -time $ENV{SOURCE_DATE_EPOCH})
	endif()
	execute_process(COMMAND "${CPACK_A_OSSLSIGNCODE}" sign -certs "${CPACK_A_SIGN_CERT}"
		-key "${CPACK_A_SIGN_KEY}" -n a ${time} -in "${file}" -out "${file}.signed"
		OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
	file(RENAME "${file}.signed" "${file}")
	message(STATUS "Signed ${file}")
endfunction()
