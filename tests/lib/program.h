/* What the program under test must write, and how long it pauses: the suite's
 * own figures, against which it checks the program (never read from it). The
 * C and C++ checks include this; the Python and shell ones read it. */
#define A_START_TEXT "Inside main function"
#define A_PASS_TEXT "Inside print_msg"
#define A_PAUSE_S 2
