// Each pass as the kernel sees it.

#include "behaviour.hpp"

#include <cstring>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>

namespace {

#if !A_SUITE_FOR_WINDOWS

// Whether a call wrote a whole line of `text`, and nothing else, in one go.
bool writes_line(const std::string &call, const char *text)
{
	const std::optional<Written> w = written(call);
	if (!w)
		return false;
	const Written &got = *w;
	return got.text == quoted(text) && got.result == std::to_string(std::strlen(text) + 1);
}

TEST(Trace, EachPassIsOneWriteAndOneSleep)
{
	// The trace goes to standard error, which the program itself never writes.
	Subject a({.command = under({"strace", "-e", "signal=none"}, program_command())});
	ASSERT_EQ(a.read_lines(4, 4 * platform().pause).size(), 4U);
	a.signal(SIGTERM); // strace lets go of the program and says so
	a.wait(5);
	const std::string trace = a.error();
	// From the start-up line on; strace's own notes and a call it was cut off in are left out.
	std::istringstream in(trace);
	std::vector<std::string> calls;
	for (std::string line; std::getline(in, line);)
		if ((!calls.empty() || writes_line(line, start_text)) &&
		    line.find("strace: ") == std::string::npos &&
		    line.find("<unfinished") == std::string::npos &&
		    line.find("<detached") == std::string::npos)
			calls.push_back(line);
	ASSERT_FALSE(calls.empty()) << "no write of the start-up line:\n" << trace;
	ASSERT_GE(calls.size(), 6U) << trace; // three passes at least
	// glibc's sleep is clock_nanosleep, musl's nanosleep.
	const std::regex pause("(clock_nanosleep\\(CLOCK_REALTIME, 0, |nanosleep\\()\\{tv_sec=" +
	                       std::to_string(platform().pause) +
	                       ", "
	                       "tv_nsec=0\\}, [^)]*\\) += 0");
	for (size_t i = 1; i < calls.size(); ++i)
		EXPECT_TRUE(i % 2 == 1 ? writes_line(calls[i], pass_text)
		                       : std::regex_match(calls[i], pause))
		        << "call " << i << ": " << calls[i] << "\n"
		        << trace;
	EXPECT_EQ(trace.find("read(0"), std::string::npos) << "it read standard input";
}

#endif

} // namespace
