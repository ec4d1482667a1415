// Under a clock that runs fast: it never ends, keeps its pace and gains nothing.

#include "behaviour.hpp"

#include <gtest/gtest.h>

namespace {

#if !A_SUITE_FOR_WINDOWS

// Under a clock that runs `speed` times fast, waits for `passes` passes and
// checks that their number fits the program time that went by, and that the
// process goes on; its first two lines already read.
void run_fast(Subject &a, int speed, size_t passes, double timeout)
{
	double from = now();
	a.read_lines(passes + 2, timeout);
	double program_time = (now() - from) * speed;
	auto done = static_cast<double>(a.lines().size() - 2);
	// Each pass costs a little real time on top of its pause, and the fast
	// clock magnifies that: the program may fall behind it, never ahead. A
	// pause a quarter longer would fall below the bound.
	EXPECT_LE(done, program_time / platform().pause + 2);
	EXPECT_GE(done, program_time / platform().pause * 0.8);
	EXPECT_GE(done, static_cast<double>(passes));
	EXPECT_EQ(a.bytes().substr(0, a.bytes().rfind('\n') + 1),
	          first_passes(a.lines().size() - 1));
	EXPECT_TRUE(a.wait(0).running);
	EXPECT_EQ(a.error(), "");
}

struct FastRun {
	const char *name;
	size_t passes;                // how many at least, on a clock a thousand times fast
	double timeout;               // seconds
	bool no_memory_gained;        // no resident memory gained since the start
	const char *cannot = nullptr; // why this build has no such row
};
void PrintTo(const FastRun &c, std::ostream *os) { *os << c.name; }

// The soak is a day of the program's time in a minute or two, labelled on its own.
std::vector<FastRun> fast_runs()
{
	const char *no_preload =
	        cannot_run({{for_static, "a static program has no dynamic loader to preload "
	                                 "libfaketime into it"}});
	std::vector<FastRun> rows = {{"thousands_of_passes", 3000, 10, false, no_preload},
	                             {"soak_a_day", 43200, 300, true, no_preload}};
	std::erase_if(rows, [](const FastRun &c) { return c.cannot != nullptr; });
	return rows;
}

class FastClock : public testing::TestWithParam<FastRun> {};
// A static build has none.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FastClock);

TEST_P(FastClock, NeverEndsAndKeepsPace)
{
	const FastRun &c = GetParam();
	Subject a({.env = fast_clock(1000)});
	ASSERT_GE(a.read_lines(2, 5).size(), 2U) << a.error();
	const long resident = a.resident_kib();
	const size_t fds = a.open_fds();
	run_fast(a, 1000, c.passes, c.timeout);
	if (c.no_memory_gained) {
		EXPECT_LE(a.resident_kib(), resident + platform().resident_slack_kib);
	}
	EXPECT_EQ(a.open_fds(), fds);
}

INSTANTIATE_TEST_SUITE_P(, FastClock, testing::ValuesIn(fast_runs()),
                         [](const auto &info) { return std::string(info.param.name); });

#endif

} // namespace
