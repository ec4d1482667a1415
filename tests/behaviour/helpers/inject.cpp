// Starts a Windows program suspended, with this process's standard handles,
// loads a DLL into it by a thread of its own that runs LoadLibraryA, as a
// hooking tool does, then lets it run, and exits with the code it ends with.
// usage: inject DLL PROGRAM
#include "launch.hpp"

#include <cstdio>
#include <string>

int main(int argc, char **argv)
{
	if (argc != 3) {
		std::fprintf(stderr, "usage: inject DLL PROGRAM\n");
		return 2;
	}
	const std::string dll = argv[1];
	PROCESS_INFORMATION child{};
	if (!launch(argv[2], CREATE_SUSPENDED, child)) {
		std::fprintf(stderr, "inject: cannot start %s\n", argv[2]);
		return 3;
	}
	void *name = VirtualAllocEx(child.hProcess, nullptr, dll.size() + 1,
	                            MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
	// KERNEL32 lies at the same address in every process: its LoadLibraryA is the child's too.
	auto *load = reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void *>(
	        GetProcAddress(GetModuleHandleA("kernel32.dll"), "LoadLibraryA")));
	HANDLE thread = nullptr;
	DWORD loaded = 0;
	if (name != nullptr &&
	    WriteProcessMemory(child.hProcess, name, dll.c_str(), dll.size() + 1, nullptr) != 0)
		thread = CreateRemoteThread(child.hProcess, nullptr, 0, load, name, 0, nullptr);
	if (thread != nullptr && WaitForSingleObject(thread, INFINITE) == WAIT_OBJECT_0)
		GetExitCodeThread(thread, &loaded);
	if (loaded == 0) {
		std::fprintf(stderr, "inject: %s did not load into %s\n", argv[1], argv[2]);
		TerminateProcess(child.hProcess, 4);
		return 4;
	}
	ResumeThread(child.hThread);
	return wait_for(child);
}
