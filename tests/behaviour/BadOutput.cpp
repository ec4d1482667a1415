// A closed, full, null or unread standard output stops nothing.

#include "behaviour.hpp"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

// Windows has no /dev/full of its own: Wine's C runtime writes to a character
// device unbuffered and hides its failure, so a program that checks never sees
// one; a file on a full disk is the honest counterpart. A pipe nobody reads
// ends a Linux program (BrokenPipe).
class BadOutput : public Case, public testing::WithParamInterface<Stream> {
protected:
	const char *left_out() const override
	{
		if (for_windows && GetParam() == Stream::full)
			return "Wine's C runtime hides a failed write to a device; full_disk is "
			       "Windows' full output";
		if (!for_windows && GetParam() == Stream::broken)
			return "an unread pipe ends a Linux program: BrokenPipe's";
		return nullptr;
	}
};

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

INSTANTIATE_TEST_SUITE_P(, BadOutput,
                         testing::Values(Stream::closed, Stream::full, Stream::full_disk,
                                         Stream::null, Stream::broken),
                         [](const auto &info) { return name_of(info.param); });

} // namespace
