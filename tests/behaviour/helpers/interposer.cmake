# The interposer of the C library's printf and sleep (interposer.cpp), built
# with the compiler of the program it is preloaded into.
add_library(interposer MODULE ${CMAKE_CURRENT_LIST_DIR}/interposer.cpp)
target_compile_features(interposer PRIVATE cxx_std_20)
# It defines printf itself, which FORTIFY would have as an inline function of its own.
target_compile_options(interposer PRIVATE -Wall -Wextra -Wpedantic -U_FORTIFY_SOURCE)
target_link_libraries(interposer PRIVATE ${CMAKE_DL_LIBS})
target_include_directories(interposer PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../../lib)
