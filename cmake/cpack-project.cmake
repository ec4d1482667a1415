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

# The .deb installs in /usr, and its unit runs /usr/bin/a. The .tar.gz holds
# the tree of an install, to unpack under /usr/local: its unit runs the
# program there, not where cpack put the tree for a moment.
if(CPACK_GENERATOR STREQUAL "TGZ")
	set(ENV{A_UNIT_PREFIX} /usr/local)
else()
	unset(ENV{A_UNIT_PREFIX})
endif()
