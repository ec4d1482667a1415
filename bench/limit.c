/* The least any program can do for this job: two texts, raw write(2) and
 * nanosleep(2), nothing else. Linked statically, it is the benchmark's yardstick. */
#include <time.h>
#include <unistd.h>

int main(void)
{
	static const char start[] = "Inside main function\n";
	static const char pass[] = "Inside print_msg\n";
	const struct timespec pause = {2, 0};

	write(1, start, sizeof start - 1);
	for (;;) {
		write(1, pass, sizeof pass - 1);
		nanosleep(&pause, NULL);
	}
}
