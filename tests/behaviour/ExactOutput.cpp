// What reaches standard output and standard error, byte for byte, and how soon.

#include "behaviour.hpp"

#include <gtest/gtest.h>

namespace {

class ExactOutput : public testing::TestWithParam<Stream> {};

TEST_P(ExactOutput, IsTheTwoTextsByteForByte)
{
	Subject a({.out = GetParam()});
	const auto &lines = a.read_lines(3, 3 * platform().pause + platform().start_limit);
	ASSERT_EQ(lines.size(), 3U) << a.bytes() << a.error();
	EXPECT_EQ(a.bytes(), first_passes(2));
	EXPECT_LT(lines[1].at, platform().start_limit) << "first two lines too late";
	RecordProperty("first_two_lines_s", std::to_string(lines[1].at));
	EXPECT_LT(lines[1].at - lines[0].at, 0.1) << "a pause before the first pass";
	EXPECT_EQ(a.error(), "");
}

std::vector<Stream> exact_outputs()
{
	// A raw pseudo-terminal is what Linux has; Wine's console is the Console row's.
	if constexpr (for_windows)
		return {Stream::pipe, Stream::file};
	return {Stream::pipe, Stream::file, Stream::terminal};
}

INSTANTIATE_TEST_SUITE_P(, ExactOutput, testing::ValuesIn(exact_outputs()),
                         [](const auto &info) { return name_of(info.param); });

} // namespace
