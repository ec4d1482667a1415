// A reader that goes away.

#include "behaviour.hpp"

#include <csignal>
#include <gtest/gtest.h>

namespace {

class BrokenPipe : public Case {};

TEST_F(BrokenPipe, EndsAsThePlatformDoes)
{
	Calls calls;
	Subject a(calls.under({}));
	ASSERT_EQ(a.read_lines(2, 2 + platform().start_wait).size(), 2U);
	a.close_output();
	Ending e = a.wait(platform().pause + late);
	EXPECT_EQ(e.running, !platform().dies_of_sigpipe)
	        << (e.running ? "still running after a pass into a broken pipe" : "it ended");
	// Under Wine what ends the program is Wine's, not the program's.
	if constexpr (!for_windows) {
		EXPECT_EQ(e.signal, platform().dies_of_sigpipe ? SIGPIPE : 0);
	}
	if (e.running) {
		expect_pausing(a);
		expect_passes_go_on(calls, a);
	}
	EXPECT_EQ(a.error(), "");
}

} // namespace
