/* What the program writes, and how long it pauses, stated once: the words of
 * the package descriptions and the manual page (cmake/program.cmake), and the
 * figures the checks and the benchmark hold the program to (never read from
 * it). The C and C++ include this; the Python reads it through
 * cmake/program.py, the autopkgtest with sed. */
#define A_START_TEXT "Inside main function"
#define A_PASS_TEXT "Inside print_msg"
#define A_PAUSE_S 2
