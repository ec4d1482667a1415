// The C header, not <cstdio>: through MinGW-w64's C++ headers, printf would
// be an inline function of theirs instead of the C runtime's own.
#include <stdio.h>
#include <unistd.h>

// C linkage keeps the symbol a plain "print_msg" that debuggers and tracers
// find by name; noinline keeps it a real call, so a breakpoint fires each pass.
extern "C" [[gnu::noinline]] void print_msg()
{
	printf("Inside print_msg\n");
	// The process only ever ends by being killed, so a line left in the
	// buffer of a pipe or a file would never arrive: hand each one over now.
	fflush(stdout);
}

int main()
{
	printf("Inside main function\n");
	fflush(stdout);
	for (;;) {
		print_msg();
		sleep(2);
	}
}
