/* The least a Windows program can do for this job, a.exe's yardstick: no C
 * runtime and no start-up code, only the entry point the loader calls and
 * three calls into KERNEL32: GetStdHandle, WriteFile and Sleep. Built with
 * -nostdlib and the entry point named. */
#include <windows.h>

/* The texts and the pause: plain macros, which need no C runtime. */
#include "../dist/program.h"

/* The line ends a.exe's text-mode stdout writes. */
static const char start[] = A_START_TEXT "\r\n";
static const char pass[] = A_PASS_TEXT "\r\n";

__attribute__((noreturn)) void limit(void)
{
	HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
	DWORD written = 0;
	WriteFile(out, start, sizeof start - 1, &written, NULL);
	for (;;) {
		WriteFile(out, pass, sizeof pass - 1, &written, NULL);
		Sleep(A_PAUSE_S * 1000);
	}
}
