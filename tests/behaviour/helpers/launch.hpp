#pragma once
// The launchers' (inject.cpp, terminate.cpp) start and end of a Windows
// program: started with no arguments and this process's standard handles,
// waited for, and its exit code passed on as the launcher's own.

#include <string>
#include <windows.h>

// Starts `program` with CreateProcess's `flags` (CREATE_SUSPENDED, say);
// false if it cannot.
inline bool launch(const char *program, DWORD flags, PROCESS_INFORMATION &child)
{
	std::string command = std::string("\"") + program + "\"";
	STARTUPINFOA start{};
	start.cb = sizeof start;
	// Handles inherited, and no STARTF_USESTDHANDLES: the child gets ours.
	return CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, flags, nullptr,
	                      nullptr, &start, &child) != 0;
}

// Waits for the child to end; the code it ended with.
inline int wait_for(const PROCESS_INFORMATION &child)
{
	WaitForSingleObject(child.hProcess, INFINITE);
	DWORD code = 0;
	GetExitCodeProcess(child.hProcess, &code);
	return static_cast<int>(code);
}
