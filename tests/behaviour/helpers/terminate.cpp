// Starts a Windows program with this process's standard handles, lets it run
// until a file appears, then ends it with TerminateProcess, as a supervisor or
// a task manager does, and exits with the code the program was left with.
// usage: terminate PROGRAM FILE EXIT_CODE
#include <cstdlib>
#include <string>
#include <windows.h>

int main(int argc, char **argv)
{
	if (argc != 4)
		return 2;
	std::string command = std::string("\"") + argv[1] + "\"";
	STARTUPINFOA start{};
	start.cb = sizeof start;
	PROCESS_INFORMATION child{};
	if (CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
	                   &start, &child) == 0)
		return 3;
	// The test makes the file when it has seen what it waits for, however long
	// the start took.
	while (GetFileAttributesA(argv[2]) == INVALID_FILE_ATTRIBUTES)
		Sleep(10);
	TerminateProcess(child.hProcess, static_cast<UINT>(std::strtoul(argv[3], nullptr, 10)));
	WaitForSingleObject(child.hProcess, INFINITE);
	DWORD code = 0;
	GetExitCodeProcess(child.hProcess, &code);
	return static_cast<int>(code);
}
