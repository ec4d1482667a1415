// A DLL that hooks a Windows program's calls as an import-table hook of those
// who hook it does: loaded into the program before it runs (inject.cpp),
// it points the program's import-table entries for msvcrt's printf and
// fflush and KERNEL32's Sleep, and msvcrt's own for WriteFile, at wrappers
// that tell of each call with its result and the thread it ran on, then
// return what the C runtime and the kernel did. It tells on standard error, or,
// if IMPORT_HOOK_LOG names a file, there, so that standard error stays the
// program's. It also hooks msvcrt's __getmainargs, which the start-up code
// calls just before main, to tell which thread that is.
//
// IMPORT_HOOK_SKIP=N: after the first pause, which the program really takes,
// the next N return at once, and the clocks the program and its C runtime
// import move on by each as if it had been taken: days of passes in seconds.
// It then tells how many handles the process holds at the first pause and at
// the first it takes again, which a handle kept a pass makes grow.

#include "call.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <windows.h>

namespace {

using Vprintf = int(__cdecl *)(const char *, va_list);
using Flusher = int(__cdecl *)(FILE *);
using Sleeper = void(WINAPI *)(DWORD);
using Writer = BOOL(WINAPI *)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
using MainArgs = int(__cdecl *)(int *, char ***, char ***, int, void *);
Vprintf real_vprintf;
Flusher real_fflush;
Sleeper real_sleep;
Writer real_write;
MainArgs real_main_args;
HANDLE log_file = INVALID_HANDLE_VALUE;
unsigned long long to_skip = 0;
bool first_pause = true;
bool skipping = false;      // pauses to skip were asked for
bool counted_after = false; // the handles, after the skipped pauses
ULONGLONG ahead_ms = 0;     // the pauses skipped so far

void tell(const std::string &line)
{
	DWORD written = 0;
	const DWORD error = GetLastError(); // the program's, which our write must not change
	WriteFile(log_file != INVALID_HANDLE_VALUE ? log_file : GetStdHandle(STD_ERROR_HANDLE),
	          line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
	SetLastError(error);
}

// A call's line with what it returned, and on which thread.
std::string returned(const std::string &line, const std::string &result)
{
	return on_thread(line.substr(0, line.size() - 1) + " = " + result + "\n",
	                 GetCurrentThreadId());
}

// The handles the process holds, each found by asking for its flags. Wine's
// GetProcessHandleCount says 0 whatever it holds, and its system-wide list of
// handles (NtQuerySystemInformation) crashes wineserver, and with it every
// process of the session, while a debugger holds a process. Wine gives a new
// handle the lowest free slot of the process's table, the value 4 × (slot + 1),
// so the slots in use lie close together: the probing ends after a run of free
// ones longer than any the program leaves.
unsigned long handles()
{
	constexpr ULONG_PTR free_run = 1024;
	const DWORD error = GetLastError(); // the program's, which a failed probe sets
	unsigned long n = 0;
	DWORD flags = 0;
	for (ULONG_PTR value = 4, free = 0; free < free_run; value += 4) {
		// NOLINTNEXTLINE(performance-no-int-to-ptr): a handle is a number, typed a pointer
		auto *const handle = reinterpret_cast<HANDLE>(value);
		const bool held = GetHandleInformation(handle, &flags) != 0;
		n += held ? 1 : 0;
		free = held ? 0 : free + 1;
	}
	SetLastError(error);
	return n;
}

void tell_handles() { tell("handles " + std::to_string(handles()) + "\n"); }

int __cdecl hooked_main_args(int *argc, char ***argv, char ***env, int wildcards, void *info)
{
	tell(start_up_on(GetCurrentThreadId()));
	return real_main_args(argc, argv, env, wildcards, info);
}

// NOLINTNEXTLINE(cert-dcl50-cpp): it stands in for printf, so it takes what printf does.
int __cdecl hooked_printf(const char *format, ...)
{
	va_list args;
	va_start(args, format);
	const int written = real_vprintf(format, args);
	va_end(args);
	tell(returned(call("printf", literal(format)), std::to_string(written)));
	return written;
}

int __cdecl hooked_fflush(FILE *stream)
{
	const int result = real_fflush(stream);
	tell(returned(call("fflush", stream == stdout ? "stdout" : "a stream"),
	              std::to_string(result)));
	return result;
}

BOOL WINAPI hooked_write(HANDLE file, LPCVOID data, DWORD size, LPDWORD written,
                         LPOVERLAPPED overlapped)
{
	const BOOL ok = real_write(file, data, size, written, overlapped);
	const DWORD error = GetLastError();
	tell(returned(call("WriteFile", literal({static_cast<const char *>(data), size})),
	              std::to_string(ok) + ", error " + std::to_string(ok != FALSE ? 0 : error)));
	SetLastError(error);
	return ok;
}

void WINAPI hooked_sleep(DWORD milliseconds)
{
	tell(on_thread(call("Sleep", std::to_string(milliseconds)), GetCurrentThreadId()));
	if (first_pause || to_skip == 0) {
		// The handles, at the first pause and at the first after the skipped ones.
		if (skipping && !counted_after) {
			counted_after = !first_pause;
			tell_handles();
		}
		first_pause = false;
		real_sleep(milliseconds);
		return;
	}
	--to_skip;
	ahead_ms += milliseconds;
}

// The clocks, each moved on by the pauses skipped.
DWORD WINAPI ahead_tick_count() { return GetTickCount() + static_cast<DWORD>(ahead_ms); }
ULONGLONG WINAPI ahead_tick_count64() { return GetTickCount64() + ahead_ms; }
BOOL WINAPI ahead_performance_counter(LARGE_INTEGER *count)
{
	LARGE_INTEGER frequency{};
	QueryPerformanceFrequency(&frequency);
	const BOOL ok = QueryPerformanceCounter(count);
	count->QuadPart += static_cast<LONGLONG>(ahead_ms) * frequency.QuadPart / 1000;
	return ok;
}
void ahead(FILETIME *t)
{
	ULARGE_INTEGER u{{t->dwLowDateTime, t->dwHighDateTime}};
	u.QuadPart += ahead_ms * 10000; // in 100 ns
	t->dwLowDateTime = u.LowPart;
	t->dwHighDateTime = u.HighPart;
}
void WINAPI ahead_file_time(FILETIME *t)
{
	GetSystemTimeAsFileTime(t);
	ahead(t);
}
void WINAPI ahead_precise_file_time(FILETIME *t)
{
	GetSystemTimePreciseAsFileTime(t);
	ahead(t);
}
void WINAPI ahead_system_time(SYSTEMTIME *t)
{
	FILETIME f{};
	ahead_file_time(&f);
	FileTimeToSystemTime(&f, t);
}
void WINAPI ahead_local_time(SYSTEMTIME *t)
{
	GetLocalTime(t);
	FILETIME f{};
	SystemTimeToFileTime(t, &f);
	ahead(&f);
	FileTimeToSystemTime(&f, t);
}

template <typename T> T at(HMODULE base, DWORD offset)
{
	return reinterpret_cast<T>(reinterpret_cast<BYTE *>(base) + offset);
}

// Points the import of `function` from `dll` by `module` at `hook`; false if
// it has none.
bool hook(HMODULE module, const char *dll, const char *function, void *hook)
{
	const auto *nt = at<const IMAGE_NT_HEADERS *>(
	        module, at<const IMAGE_DOS_HEADER *>(module, 0)->e_lfanew);
	const DWORD imports =
	        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT].VirtualAddress;
	for (const auto *d = at<const IMAGE_IMPORT_DESCRIPTOR *>(module, imports); d->Name != 0;
	     ++d) {
		if (lstrcmpiA(at<const char *>(module, d->Name), dll) != 0)
			continue;
		const auto *name = at<const IMAGE_THUNK_DATA *>(module, d->OriginalFirstThunk);
		auto *entry = at<IMAGE_THUNK_DATA *>(module, d->FirstThunk);
		for (; name->u1.AddressOfData != 0; ++name, ++entry) {
			if (IMAGE_SNAP_BY_ORDINAL(name->u1.Ordinal) ||
			    lstrcmpA(
			            at<const IMAGE_IMPORT_BY_NAME *>(module, name->u1.AddressOfData)
			                    ->Name,
			            function) != 0)
				continue;
			DWORD was = 0;
			VirtualProtect(entry, sizeof *entry, PAGE_READWRITE, &was);
			entry->u1.Function = reinterpret_cast<ULONG_PTR>(hook);
			VirtualProtect(entry, sizeof *entry, was, &was);
			return true;
		}
	}
	return false;
}

// The same, for an import the program must have; says so if it has none.
void hook_or_tell(HMODULE module, const char *dll, const char *function, void *hook_fn)
{
	if (!hook(module, dll, function, hook_fn))
		tell(std::string("import-hook: no import of ") + function + " from " + dll + "\n");
}

template <typename T> T function(const char *dll, const char *name)
{
	return reinterpret_cast<T>(
	        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA(dll), name)));
}

void hook_clocks(HMODULE module)
{
	const struct {
		const char *name;
		void *hook;
	} clocks[] = {
	        {"GetTickCount", reinterpret_cast<void *>(ahead_tick_count)},
	        {"GetTickCount64", reinterpret_cast<void *>(ahead_tick_count64)},
	        {"QueryPerformanceCounter", reinterpret_cast<void *>(ahead_performance_counter)},
	        {"GetSystemTimeAsFileTime", reinterpret_cast<void *>(ahead_file_time)},
	        {"GetSystemTimePreciseAsFileTime",
	         reinterpret_cast<void *>(ahead_precise_file_time)},
	        {"GetSystemTime", reinterpret_cast<void *>(ahead_system_time)},
	        {"GetLocalTime", reinterpret_cast<void *>(ahead_local_time)},
	};
	// Those it imports: whichever a program reads its time by.
	for (const auto &c : clocks)
		hook(module, "kernel32.dll", c.name, c.hook);
}

} // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE /*dll*/, DWORD reason, LPVOID /*reserved*/)
{
	if (reason == DLL_PROCESS_ATTACH) {
		if (const char *log = std::getenv("IMPORT_HOOK_LOG"))
			log_file = CreateFileA(log, FILE_APPEND_DATA,
			                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
			                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
		if (const char *skip = std::getenv("IMPORT_HOOK_SKIP"))
			to_skip = std::strtoull(skip, nullptr, 10);
		skipping = to_skip > 0;
		// msvcrt's, as the program's printf is: through MinGW-w64's C++
		// headers, vprintf would be MinGW's own.
		real_vprintf = function<Vprintf>("msvcrt.dll", "vprintf");
		real_fflush = function<Flusher>("msvcrt.dll", "fflush");
		real_sleep = function<Sleeper>("kernel32.dll", "Sleep");
		real_write = function<Writer>("kernel32.dll", "WriteFile");
		real_main_args = function<MainArgs>("msvcrt.dll", "__getmainargs");
		HMODULE exe = GetModuleHandleA(nullptr);
		HMODULE crt = GetModuleHandleA("msvcrt.dll");
		hook_or_tell(exe, "msvcrt.dll", "printf", reinterpret_cast<void *>(hooked_printf));
		hook_or_tell(exe, "msvcrt.dll", "fflush", reinterpret_cast<void *>(hooked_fflush));
		hook_or_tell(exe, "KERNEL32.dll", "Sleep", reinterpret_cast<void *>(hooked_sleep));
		hook_or_tell(exe, "msvcrt.dll", "__getmainargs",
		             reinterpret_cast<void *>(hooked_main_args));
		// The C runtime's own write of what printf and fflush hand it.
		hook_or_tell(crt, "kernel32.dll", "WriteFile",
		             reinterpret_cast<void *>(hooked_write));
		if (skipping)
			for (HMODULE module : {exe, crt})
				hook_clocks(module);
	}
	return TRUE;
}
