# Where the Python of the checks finds the modules they share: this
# directory, then cmake/, whose modules the build and the benchmark use too
# (program.py, elf.py, oci.py, tools.py...). CTest gives it to each check in
# its environment; what runs a script while configuring or building puts
# A_PYTHON_ENV before it.
get_filename_component(A_PYTHONPATH "${CMAKE_CURRENT_LIST_DIR}" ABSOLUTE)
get_filename_component(build_modules "${CMAKE_CURRENT_LIST_DIR}/../../cmake" ABSOLUTE)
string(APPEND A_PYTHONPATH ":${build_modules}")
set(A_PYTHON_ENV "${CMAKE_COMMAND}" -E env "PYTHONPATH=${A_PYTHONPATH}")
