# The suite's tables compiled once for every build with the same facts, in
# SHARED: the first build that asks builds them, the others wait for it and
# find them built. Run by cmake -P with SOURCE (tests/behaviour), SHARED,
# DEFINITIONS (the A_SUITE_* facts, a list), BUILD_TYPE, WARNING_AS_ERROR and CXX.
foreach(name SOURCE SHARED DEFINITIONS CXX)
	if(NOT DEFINED ${name})
		message(FATAL_ERROR "shared.cmake: no -D${name}=; run it as tests/behaviour/CMakeLists.txt does")
	endif()
endforeach()
file(MAKE_DIRECTORY "${SHARED}")
file(LOCK "${SHARED}.lock" RESULT_VARIABLE locked)
if(locked)
	message(FATAL_ERROR "shared.cmake: cannot lock ${SHARED}.lock: ${locked}")
endif()
if(NOT EXISTS "${SHARED}/CMakeCache.txt")
	execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${SHARED}" -G Ninja
			-DA_SUITE_ONLY:BOOL=ON "-DA_SUITE_DEFINITIONS:STRING=${DEFINITIONS}"
			"-DCMAKE_BUILD_TYPE:STRING=${BUILD_TYPE}" "-DCMAKE_CXX_COMPILER:FILEPATH=${CXX}"
			"-DCMAKE_COMPILE_WARNING_AS_ERROR:BOOL=${WARNING_AS_ERROR}"
		RESULT_VARIABLE failed)
	if(failed)
		file(REMOVE "${SHARED}/CMakeCache.txt")
		message(FATAL_ERROR "shared.cmake: the shared suite in ${SHARED} did not configure")
	endif()
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${SHARED}" --target behaviour_suite
	RESULT_VARIABLE failed)
if(failed)
	message(FATAL_ERROR "shared.cmake: the shared suite in ${SHARED} did not build")
endif()
