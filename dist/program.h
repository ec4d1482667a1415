/* What the program under test must write, and how long it pauses: the suite's
 * own figures, against which it checks the program (never read from it). The
 * C and C++ checks include this; the Python and shell ones read it, and the
 * build, for the words of the package descriptions and the manual page
 * (cmake/program.cmake). */
#define A_START_TEXT "Inside main function"
#define A_PASS_TEXT "Inside print_msg"
#define A_PAUSE_S 2
