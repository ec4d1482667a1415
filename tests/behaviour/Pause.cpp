// The pause after each line.

#include "behaviour.hpp"

#include <gtest/gtest.h>

namespace {

class Pause : public Case {};

// Timed by the kernel's stamp on each write to a file, which no delay of the
// test's own in reading it can move.
TEST_F(Pause, IsThePauseAfterEachLine)
{
	Subject a({.out = Stream::file});
	const auto &lines = a.read_lines(4, 5 * platform().pause + platform().start_limit);
	ASSERT_EQ(lines.size(), 4U) << a.bytes();
	for (size_t i = 2; i < lines.size(); ++i) {
		double gap = lines[i].at - lines[i - 1].at;
		EXPECT_GE(gap, platform().pause - early) << "gap " << i;
		EXPECT_LE(gap, platform().pause + late) << "gap " << i;
		RecordProperty("gap" + std::to_string(i - 1), std::to_string(gap));
	}
	EXPECT_EQ(a.bytes(), first_passes(3));
}

} // namespace
