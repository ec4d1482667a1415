// Under a clock that runs fast: it never ends, keeps its pace and gains nothing.

#include "behaviour.hpp"

#include <gtest/gtest.h>
#include <regex>
#include <sstream>

namespace {

struct FastRun {
	const char *name;
	size_t passes;                // how many at least
	double timeout;               // seconds
	bool no_memory_gained;        // no resident memory gained since the first pass
	const char *cannot = nullptr; // why this build cannot run it
};
void PrintTo(const FastRun &c, std::ostream *os) { *os << c.name; }

#if A_SUITE_FOR_WINDOWS

// What the handles the import hook counted at the first pause and at the last
// say: that the process gained some on the way, or nothing. Wine keeps a
// kernel object's handle in wineserver, where neither the process's memory nor
// its descriptors show it.
std::string handles_gained(const std::string &log, size_t passes)
{
	static const std::regex counted("^handles (\\d+)$");
	std::vector<unsigned long> counts;
	std::istringstream in(log);
	std::smatch m;
	for (std::string line; std::getline(in, line);)
		if (std::regex_match(line, m, counted))
			counts.push_back(std::stoul(m.str(1)));
	if (counts.size() != 2 || counts[0] == 0)
		return "the hook counted the handles " + std::to_string(counts.size()) +
		       " times, not at the first pause and the last";
	if (counts[1] != counts[0])
		return "handles went from " + std::to_string(counts[0]) +
		       " at the first pause to " + std::to_string(counts[1]) + " after " +
		       std::to_string(passes) + " passes";
	return "";
}

// Wine has no clock to run fast: the import hook skips the pauses after the
// first instead, moving the clocks on by each. Waits for them and checks that
// each was one call of the pause, one a pass, and that no handle was kept.
void run_fast(Subject &a, const Calls &calls, const FastRun &c)
{
	// The first pause and the last, after the skipped ones, are taken.
	a.read_lines(c.passes + 3, c.timeout);
	a.read_lines(c.passes + 4, platform().pause / 2.0); // into that pause
	const std::string log = calls.all();
	const std::string difference =
	        first_difference(calls_in(log), calls_of(a.lines().size() - 1));
	EXPECT_TRUE(difference.empty()) << difference << ", for " << a.lines().size() << " lines";
	const std::string gained = handles_gained(log, a.lines().size() - 1);
	EXPECT_TRUE(gained.empty()) << gained;
}

// 10,000 passes, and a day of the program's time, in seconds.
std::vector<FastRun> fast_runs()
{
	return {{"thousands_of_passes", 10000, 30, false}, {"soak_a_day", 43200, 40, true}};
}

#else

// Under a clock that runs `speed` times fast, waits for `c.passes` passes and
// checks that their number fits the program time that went by.
void run_fast(Subject &a, int speed, const FastRun &c)
{
	const double from = now();
	const double awake_from = a.awake_seconds();
	a.read_lines(c.passes + 2, c.timeout);
	const double real = now() - from;
	const double awake = a.awake_seconds() - awake_from;
	auto done = static_cast<double>(a.lines().size() - 2);
	// It may fall behind the clock, never ahead. Each pass costs a little
	// time awake, more on a busy machine where it waits for a CPU, and the
	// fast clock magnifies that: the passes are paced by the time it slept.
	// A pause a quarter longer would fall below the bound.
	EXPECT_LE(done, real * speed / platform().pause + 2);
	EXPECT_GE(done, (real - awake) * speed / platform().pause * 0.8)
	        << "awake " << awake << " s of " << real << " s";
}

// On a clock a thousand times fast. The soak is a day of the program's time in
// a minute or two, labelled on its own.
std::vector<FastRun> fast_runs()
{
	const char *no_preload =
	        cannot_run({{for_static, "a static program has no dynamic loader to preload "
	                                 "libfaketime into it"},
	                    {no_faketime, "no libfaketime of this architecture here: its libc6 "
	                                  "does not install beside this machine's"}});
	return {{"thousands_of_passes", 3000, 10, false, no_preload},
	        {"soak_a_day", 43200, 300, true, no_preload}};
}

#endif

class FastClock : public Table<FastRun> {};

TEST_P(FastClock, NeverEndsAndKeepsPace)
{
	const FastRun &c = GetParam();
	Calls calls;
	Subject a(for_windows ? calls.under({}, c.passes) : Options{.env = fast_clock(1000)});
	ASSERT_GE(a.read_lines(2, platform().start_wait + platform().pause).size(), 2U)
	        << a.error();
	const long resident = a.resident_kib();
	const size_t fds = a.open_fds();
#if A_SUITE_FOR_WINDOWS
	run_fast(a, calls, c);
#else
	run_fast(a, 1000, c);
#endif
	const size_t done = a.lines().size() - 2;
	EXPECT_GE(done, c.passes) << "fewer passes than " << c.passes;
	EXPECT_EQ(a.bytes().substr(0, a.bytes().rfind('\n') + 1),
	          first_passes(a.lines().size() - 1));
	EXPECT_EQ(a.error(), "");
	// What an ended process holds is gone with it. An output that has come to
	// its end is a process ending, seen to have ended only a moment later: under
	// Wine, a launcher's output closes before its process has ended.
	ASSERT_TRUE(a.wait(a.reading() ? 0 : platform().start_wait).running) << "it ended";
	if (c.no_memory_gained) {
		EXPECT_LE(a.resident_kib(), resident + platform().resident_slack_kib);
	}
	EXPECT_EQ(a.open_fds(), fds);
}

INSTANTIATE_TEST_SUITE_P(, FastClock, testing::ValuesIn(fast_runs()),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
