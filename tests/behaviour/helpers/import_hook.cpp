// A DLL that hooks a Windows program's calls as an import-table hook of those
// who hook it does: loaded into the program before it runs (inject.cpp),
// it points the program's import-table entries for msvcrt's printf and
// KERNEL32's Sleep at wrappers that tell of each call on standard error, then
// have the C runtime and the kernel do it.

#include "call.hpp"

#include <cstdarg>
#include <windows.h>

namespace {

using Vprintf = int(__cdecl *)(const char *, va_list);
using Sleeper = void(WINAPI *)(DWORD);
Vprintf real_vprintf;
Sleeper real_sleep;

void tell(const std::string &line)
{
	DWORD written = 0;
	WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()),
	          &written, nullptr);
}

// NOLINTNEXTLINE(cert-dcl50-cpp): it stands in for printf, so it takes what printf does.
int __cdecl hooked_printf(const char *format, ...)
{
	tell(call("printf", literal(format)));
	va_list args;
	va_start(args, format);
	const int written = real_vprintf(format, args);
	va_end(args);
	return written;
}

void WINAPI hooked_sleep(DWORD milliseconds)
{
	tell(call("Sleep", std::to_string(milliseconds)));
	real_sleep(milliseconds);
}

template <typename T> T at(HMODULE base, DWORD offset)
{
	return reinterpret_cast<T>(reinterpret_cast<BYTE *>(base) + offset);
}

// Points the program's import of `function` from `dll` at `hook`; says so if
// it has none.
void hook(HMODULE exe, const char *dll, const char *function, void *hook)
{
	const auto *nt =
	        at<const IMAGE_NT_HEADERS *>(exe, at<const IMAGE_DOS_HEADER *>(exe, 0)->e_lfanew);
	const DWORD imports =
	        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT].VirtualAddress;
	for (const auto *d = at<const IMAGE_IMPORT_DESCRIPTOR *>(exe, imports); d->Name != 0; ++d) {
		if (lstrcmpiA(at<const char *>(exe, d->Name), dll) != 0)
			continue;
		const auto *name = at<const IMAGE_THUNK_DATA *>(exe, d->OriginalFirstThunk);
		auto *entry = at<IMAGE_THUNK_DATA *>(exe, d->FirstThunk);
		for (; name->u1.AddressOfData != 0; ++name, ++entry) {
			if (IMAGE_SNAP_BY_ORDINAL(name->u1.Ordinal) ||
			    lstrcmpA(at<const IMAGE_IMPORT_BY_NAME *>(exe, name->u1.AddressOfData)
			                     ->Name,
			             function) != 0)
				continue;
			DWORD was = 0;
			VirtualProtect(entry, sizeof *entry, PAGE_READWRITE, &was);
			entry->u1.Function = reinterpret_cast<ULONG_PTR>(hook);
			VirtualProtect(entry, sizeof *entry, was, &was);
			return;
		}
	}
	tell(std::string("import-hook: the program imports no ") + function + " from " + dll +
	     "\n");
}

template <typename T> T function(const char *dll, const char *name)
{
	return reinterpret_cast<T>(
	        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA(dll), name)));
}

} // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE /*dll*/, DWORD reason, LPVOID /*reserved*/)
{
	if (reason == DLL_PROCESS_ATTACH) {
		// msvcrt's, as the program's printf is: through MinGW-w64's C++
		// headers, vprintf would be MinGW's own.
		real_vprintf = function<Vprintf>("msvcrt.dll", "vprintf");
		real_sleep = function<Sleeper>("kernel32.dll", "Sleep");
		HMODULE exe = GetModuleHandleA(nullptr);
		hook(exe, "msvcrt.dll", "printf", reinterpret_cast<void *>(hooked_printf));
		hook(exe, "KERNEL32.dll", "Sleep", reinterpret_cast<void *>(hooked_sleep));
	}
	return TRUE;
}
