/* The least any program can do for this job, the benchmark's yardstick: no C
 * library and no start-up code, only the kernel's entry point and two system
 * calls, write(2) and nanosleep(2), made by hand. Built with -nostdlib. */
#include <asm/unistd.h>
#include <linux/time_types.h>

/* The texts and the pause: plain macros, which need no C library. */
#include "../dist/program.h"

static long system_call(long number, long arg1, long arg2, long arg3)
{
#if defined(__x86_64__)
	long ret = 0;
	__asm__ volatile("syscall"
	                 : "=a"(ret)
	                 : "a"(number), "D"(arg1), "S"(arg2), "d"(arg3)
	                 : "rcx", "r11", "memory");
	return ret;
#elif defined(__aarch64__)
	register long x8 __asm__("x8") = number;
	register long x0 __asm__("x0") = arg1;
	register long x1 __asm__("x1") = arg2;
	register long x2 __asm__("x2") = arg3;
	__asm__ volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2) : "memory");
	return x0;
#else
#error "the limit is written for x86_64 and aarch64"
#endif
}

/* Static, not on the stack, which the kernel hands over aligned unlike a call's. */
static const char start[] = A_START_TEXT "\n";
static const char pass[] = A_PASS_TEXT "\n";
static const struct __kernel_timespec pause = {A_PAUSE_S, 0};

/* The linker's default entry point: with no C library, the name is free. */
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
__attribute__((noreturn)) void _start(void)
{
	system_call(__NR_write, 1, (long)start, sizeof start - 1);
	for (;;) {
		system_call(__NR_write, 1, (long)pass, sizeof pass - 1);
		system_call(__NR_nanosleep, (long)&pause, 0, 0);
	}
}
