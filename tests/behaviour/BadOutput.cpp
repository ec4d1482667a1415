// A closed, full or null standard output stops nothing.

#include "behaviour.hpp"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace {

// The writes it makes over a while, as strace sees them once attached.
std::string writes_over(const Subject &a, double seconds)
{
	Scratch scratch;
	Subject strace({.command = {"strace", "-qq", "-e", "trace=write,writev", "-o",
	                            scratch.file("trace"), "-p", std::to_string(a.id())},
	                .out = Stream::null});
	usleep(static_cast<useconds_t>(seconds * 1e6));
	strace.signal(SIGINT);
	// A tracer stuck attached is the tool's failure, not a fault of the program's.
	if (strace.wait(5).running)
		throw std::runtime_error("strace did not let go");
	return read_file(scratch.file("trace"));
}

class BadOutput : public testing::TestWithParam<Stream> {};

TEST_P(BadOutput, KeepsWritingAndPausing)
{
	Subject a({.out = GetParam()});
	if constexpr (for_windows) {
		a.wait(2 * platform().pause + late); // two passes
	} else {
		// Each pass still tries its write, whatever became of the ones before.
		const std::string trace = writes_over(a, 2 * platform().pause + late);
		std::istringstream calls(trace);
		size_t passes = 0;
		for (std::string call; std::getline(calls, call);) {
			const auto w = written(call);
			passes += w && w->text == quoted(pass_text) ? 1 : 0;
		}
		EXPECT_GE(passes, 2U) << "fewer than a write a pass:\n" << trace;
	}
	EXPECT_TRUE(a.wait(0).running) << "it ended";
	expect_pausing(a);
	EXPECT_EQ(a.error(), "");
	EXPECT_TRUE(std::filesystem::is_empty(a.dir())) << "it created a file";
}

INSTANTIATE_TEST_SUITE_P(, BadOutput, testing::Values(Stream::closed, Stream::full, Stream::null),
                         [](const auto &info) { return name_of(info.param); });

} // namespace
