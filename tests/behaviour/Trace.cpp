// Each pass as the kernel sees it.

#include "behaviour.hpp"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>

namespace {

// Whether a call is a whole line's write of a text, and whether it is a pause.
using Writes = std::function<bool(const std::string &call, const char *text)>;
using Sleeps = std::function<bool(const std::string &call)>;

// Whether a call wrote a whole line of `text`, and nothing else, in one go.
bool writes_line(const std::string &call, const char *text)
{
	const std::optional<Written> w = written(call);
	if (!w)
		return false;
	const Written &got = *w;
	return got.text == quoted(text) && got.result == std::to_string(std::strlen(text) + 1);
}

// glibc's sleep is clock_nanosleep, musl's nanosleep.
bool sleeps(const std::string &call)
{
	static const std::regex pause(
	        "(clock_nanosleep\\(CLOCK_REALTIME, 0, |nanosleep\\()\\{tv_sec=" +
	        std::to_string(platform().pause) +
	        ", "
	        "tv_nsec=0\\}, [^)]*\\) += 0");
	return std::regex_match(call, pause);
}

// As qemu's -strace tells the program's own calls, which shows no text: a
// write to standard output of a line's length, all of it written.
bool writes_length(const std::string &call, const char *text)
{
	static const std::regex write(R"re(writev?\(1,0x[0-9a-f]+,(?:0x)?[0-9a-f]+\) = (\d+))re");
	std::smatch m;
	return std::regex_match(call, m, write) &&
	       m.str(1) == std::to_string(std::strlen(text) + 1);
}

bool sleeps_as_qemu_tells(const std::string &call)
{
	static const std::regex pause(R"re((clock_nanosleep(_time64)?|nanosleep)\(.*\) = 0)re");
	return std::regex_match(call, pause);
}

// From the start-up line's write on, each pass one whole-line write and one
// sleep, and no read of standard input anywhere: `calls` a line each, of `trace`.
void expect_passes(const std::vector<std::string> &calls, const std::string &trace,
                   const Writes &writes, const Sleeps &sleep)
{
	ASSERT_FALSE(calls.empty()) << "no write of the start-up line:\n" << trace;
	ASSERT_GE(calls.size(), 6U) << trace; // three passes at least
	for (size_t i = 1; i < calls.size(); ++i)
		EXPECT_TRUE(i % 2 == 1 ? writes(calls[i], pass_text) : sleep(calls[i]))
		        << "call " << i << ": " << calls[i] << "\n"
		        << trace;
	EXPECT_EQ(trace.find("read(0"), std::string::npos) << "it read standard input";
}

// The calls strace saw, from the start-up line on; strace's own notes and a
// call it was cut off in are left out, and under qemu what qemu does for
// itself: its log's writes, and every call of its own strace was not told to trace.
std::vector<std::string> traced(const std::string &trace)
{
	static const std::regex qemus_own(R"re(writev?\((?!1,).*)re");
	std::istringstream in(trace);
	std::vector<std::string> calls;
	for (std::string line; std::getline(in, line);)
		if ((!calls.empty() || writes_line(line, start_text)) &&
		    line.find("strace: ") == std::string::npos &&
		    line.find("<unfinished") == std::string::npos &&
		    line.find("<detached") == std::string::npos &&
		    !(under_qemu && std::regex_match(line, qemus_own)))
			calls.push_back(line);
	return calls;
}

// The calls of the program's first thread as qemu's -strace logs them, each
// "PID CALL = RESULT", from the start-up line's write on, until the one that
// strace letting go of qemu cut short; the signals it got left out.
std::vector<std::string> logged(const std::string &log)
{
	static const std::regex call(R"re((\d+) (.* = .*))re");
	static const std::regex cut_short(R"re(.* = -1 errno=(4|512) .*)re");
	std::istringstream in(log);
	std::string first;
	std::vector<std::string> calls;
	for (std::string line; std::getline(in, line);) {
		std::smatch m;
		if (!std::regex_match(line, m, call))
			continue;
		if (first.empty())
			first = m.str(1);
		if (m.str(1) == first && std::regex_match(m.str(2), cut_short))
			break;
		if (m.str(1) == first && (!calls.empty() || writes_length(m.str(2), start_text)))
			calls.push_back(m.str(2));
	}
	return calls;
}

class Trace : public Case {
protected:
	const char *left_out() const override
	{
		return for_windows ? "strace traces Linux's system calls; BadOutput's import hook "
		                     "counts Windows' calls"
		                   : nullptr;
	}
};

TEST_F(Trace, EachPassIsOneWriteAndOneSleep)
{
	// Under qemu, strace traces qemu, whose own calls come between the
	// program's: it is told to trace only those the program's passes make,
	// and qemu's log of the program's own calls shows there are no others.
	Scratch s;
	// The trace goes to a file: under qemu it tells of qemu's writes of its
	// log as well, more than a pipe holds. Writing to one, strace would ignore
	// SIGTERM but for -I 2.
	std::vector<std::string> tracer{"strace",        "-I", "2",          "-o",
	                                s.file("trace"), "-e", "signal=none"};
	std::vector<std::string> command = program_command();
	if (under_qemu) {
		tracer.insert(tracer.end(), {"-e", "trace=write,writev,nanosleep,clock_nanosleep"});
		command = platform().emulator;
		command.insert(command.end(), {"-D", s.file("log"), "-strace", platform().program});
	}
	Subject a({.command = under(tracer, command)});
	ASSERT_EQ(a.read_lines(4, 4 * platform().pause).size(), 4U) << read_file(s.file("trace"));
	a.signal(SIGTERM); // strace lets go of the program and says so
	a.wait(5);
	const std::string trace = read_file(s.file("trace"));
	expect_passes(traced(trace), trace, writes_line, sleeps);
	if (under_qemu) {
		const std::string log = read_file(s.file("log"));
		expect_passes(logged(log), log, writes_length, sleeps_as_qemu_tells);
	}
}

} // namespace
