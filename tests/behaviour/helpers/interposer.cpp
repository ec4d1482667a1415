// Preloaded into the program (LD_PRELOAD), it stands in for the C library's
// printf and sleep, as an interposer of those who hook it does: it tells of
// each call on standard error, then has the C library do it.

#include "call.hpp"

#include <cstdarg>
#include <cstdio>
#include <dlfcn.h>
#include <unistd.h>

namespace {
void tell(const std::string &line) { write(2, line.data(), line.size()); }
} // namespace

extern "C" int printf(const char *format, ...)
{
	tell(call("printf", literal(format)));
	va_list args;
	va_start(args, format);
	const int written = vprintf(format, args);
	va_end(args);
	return written;
}

extern "C" unsigned sleep(unsigned seconds)
{
	tell(call("sleep", std::to_string(seconds)));
	static auto *const real =
	        reinterpret_cast<unsigned (*)(unsigned)>(dlsym(RTLD_NEXT, "sleep"));
	return real(seconds);
}
