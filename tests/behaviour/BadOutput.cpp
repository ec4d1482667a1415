// A closed, full, null or unread standard output stops nothing.

#include "behaviour.hpp"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

class BadOutput : public testing::TestWithParam<Stream> {};

TEST_P(BadOutput, KeepsWritingAndPausing)
{
	Calls calls;
	Subject a(calls.under({.out = GetParam()}));
	expect_passes_go_on(calls, a);
	EXPECT_TRUE(a.wait(0).running) << "it ended";
	expect_pausing(a);
	EXPECT_EQ(a.error(), "");
	EXPECT_TRUE(std::filesystem::is_empty(a.dir())) << "it created a file";
}

// Windows has no /dev/full of its own: Wine's C runtime writes to a character
// device unbuffered and hides its failure, so a program that checks never sees
// one; a file on a full disk is the honest counterpart. A pipe nobody reads
// ends a Linux program (BrokenPipe).
std::vector<Stream> bad_outputs()
{
	if constexpr (for_windows)
		return {Stream::closed, Stream::full_disk, Stream::null, Stream::broken};
	return {Stream::closed, Stream::full, Stream::full_disk, Stream::null};
}

INSTANTIATE_TEST_SUITE_P(, BadOutput, testing::ValuesIn(bad_outputs()),
                         [](const auto &info) { return name_of(info.param); });

} // namespace
