// Preloaded into the program (LD_PRELOAD), it stands in for the C library's
// printf and sleep, as an interposer of those who hook it does: it tells on
// standard error of each call and the thread it came on, then has the C
// library do it. Loaded before the program's code runs, it first tells which
// thread the start-up runs on.

#include "call.hpp"

#include <cstdarg>
#include <cstdio>
#include <dlfcn.h>
#include <unistd.h>

namespace {
void tell(const std::string &line) { write(2, line.data(), line.size()); }
void tell_call(const std::string &line) { tell(on_thread(line, gettid())); }
[[gnu::constructor]] void tell_start_up() { tell(start_up_on(gettid())); }
} // namespace

extern "C" int printf(const char *format, ...)
{
	tell_call(call("printf", literal(format)));
	va_list args;
	va_start(args, format);
	const int written = vprintf(format, args);
	va_end(args);
	return written;
}

extern "C" unsigned sleep(unsigned seconds)
{
	tell_call(call("sleep", std::to_string(seconds)));
	static auto *const real =
	        reinterpret_cast<unsigned (*)(unsigned)>(dlsym(RTLD_NEXT, "sleep"));
	return real(seconds);
}
