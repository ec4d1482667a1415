// Arguments, environment and standard input change nothing.

#include "behaviour.hpp"

#include <gtest/gtest.h>
#include <optional>

namespace {

struct Input {
	const char *name;
	std::vector<std::string> args;
	// An unset value and an empty vector are different cases: most rows leave it unset, while
	// empty_environment passes a list with no entries.
	std::optional<std::vector<std::string>> env;
	Stream in;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Input.
void PrintTo(const Input &c, std::ostream *os) { *os << c.name; }

// many(3) gives arg0, arg1, arg2.
std::vector<std::string> many(size_t n)
{
	std::vector<std::string> args;
	for (size_t i = 0; i < n; ++i)
		args.push_back("arg" + std::to_string(i));
	return args;
}

class InputIgnored : public Case, public testing::WithParamInterface<Input> {};

TEST_P(InputIgnored, SameBytesEveryTime)
{
	const Input &c = GetParam();
	const std::string data = "some input\nthe program never reads\n";
	Subject a({.command = program_command(c.args), .env = c.env, .in = c.in, .input = data});
	// Two lines are the start-up line and one pass, hence first_passes(1) below.
	a.read_lines(2, 2 + platform().start_wait);
	// The count is a total, so this waits for a third line; one arriving within 0.3 s would make
	// the bytes below differ.
	a.read_lines(3, 0.3); // nothing more may follow straight away
	EXPECT_EQ(a.bytes(), first_passes(1));
	EXPECT_EQ(a.error(), "");
	if (c.in == Stream::pipe) {
		// Equality with the whole of the data means that even one byte consumed fails the row.
		EXPECT_EQ(a.unread_input(), data);
	}
}

// Row names become test name suffixes, so each must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
        , InputIgnored,
        testing::Values(
                Input{"no_arguments", {}, std::nullopt, Stream::null},
                Input{"help", {"--help"}, std::nullopt, Stream::null},
                Input{"h", {"-h"}, std::nullopt, Stream::null},
                Input{"version", {"--version"}, std::nullopt, Stream::null},
                Input{"empty_argument", {""}, std::nullopt, Stream::null},
                Input{"thousand_arguments", many(1000), std::nullopt, Stream::null},
                Input{"not_utf8", {"\xff\xfe", "caf\xe9", "\xc3("}, std::nullopt, Stream::null},
                Input{"empty_environment", {}, std::vector<std::string>{}, Stream::null},
                Input{"locale_set",
                      {},
                      environment_with({"LANG=tr_TR.UTF-8", "LC_ALL=ja_JP.eucJP"}),
                      Stream::null},
                Input{"stdin_closed", {}, std::nullopt, Stream::closed},
                Input{"stdin_pipe_with_data", {}, std::nullopt, Stream::pipe}),
        [](const auto &info) { return std::string(info.param.name); });

} // namespace
