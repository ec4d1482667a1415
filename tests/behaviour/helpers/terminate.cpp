// Starts a Windows program with this process's standard handles, lets it run
// until a file appears, then ends it with TerminateProcess, as a supervisor or
// a task manager does, and exits with the code the program was left with.
// usage: terminate PROGRAM FILE EXIT_CODE
#include "launch.hpp"

#include <cstdlib>

int main(int argc, char **argv)
{
	if (argc != 4)
		return 2;
	PROCESS_INFORMATION child{};
	if (!launch(argv[1], 0, child))
		return 3;
	// The test makes the file when it has seen what it waits for, however long
	// the start took.
	while (GetFileAttributesA(argv[2]) == INVALID_FILE_ATTRIBUTES)
		Sleep(10);
	TerminateProcess(child.hProcess, static_cast<UINT>(std::strtoul(argv[3], nullptr, 10)));
	return wait_for(child);
}
