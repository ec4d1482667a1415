// What reaches standard output and standard error, byte for byte, and how soon.

#include "behaviour.hpp"

#include <gtest/gtest.h>

namespace {

class ExactOutput : public Case, public testing::WithParamInterface<Stream> {
protected:
	// A raw pseudo-terminal is what Linux has; Wine's console is the Console table's.
	const char *left_out() const override
	{
		return for_windows && GetParam() == Stream::terminal
		               ? "a raw pseudo-terminal is Linux's; Wine's console is Console's"
		               : nullptr;
	}
};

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

INSTANTIATE_TEST_SUITE_P(, ExactOutput,
                         testing::Values(Stream::pipe, Stream::file, Stream::terminal),
                         [](const auto &info) { return name_of(info.param); });

} // namespace
