#pragma once
// What the behaviour tables share: the lines the program must write, how
// long it must pause, and ways of looking at what it did.

#include "program.h"
#include "subject.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

constexpr const char *start_text = A_START_TEXT;
constexpr const char *pass_text = A_PASS_TEXT;
// How far a pause timed from outside may stray from platform().pause: a
// little short, as times are stamped; longer by what a loaded machine adds.
constexpr double early = 0.05;
constexpr double late = 0.5;
// STATUS_CONTROL_C_EXIT: how Windows ends a console program on Ctrl+C or
// Ctrl+Break when it has no handler of its own; through Wine, Linux sees the
// low byte as the exit status.
constexpr int control_c_exit = 0xC000013A & 0xFF;
// Why a row of the end Ctrl+C gives is left out under Wine 8.
constexpr const char *wine_8_ctrl_c = "under Wine 8, Ctrl+C ends it with 0 where Windows gives "
                                      "0xC000013A; the windows-x64-wine10 test preset runs this "
                                      "row under Wine 10";

// Every test of the suite. One this build cannot run, a row of another
// platform's or one its program or tools rule out, is still listed: it is
// skipped before it starts, saying why, and CTest shows it skipped. With
// --list (the suite's own flag) each test only says whether it would run.
class Case : public testing::Test {
protected:
	void SetUp() override;
	// Why this build cannot run the test, or nullptr.
	virtual const char *left_out() const { return nullptr; }
};

// A table, its rows the values of Row: a row says why a build leaves it out
// in its `cannot`.
template <class Row> class Table : public Case, public testing::WithParamInterface<Row> {
protected:
	const char *left_out() const override { return this->GetParam().cannot; }
};

// Why a row of one platform's is left out of the other's.
const char *other_platform(bool windows_row);

// Exactly what the program writes in its first `passes` passes.
std::string first_passes(size_t passes, const std::string &eol = platform().eol);
std::string read_file(const std::string &path);
size_t count(const std::string &text, const std::string &what);
// Asleep and costing nothing: blocked in its pause rather than polling.
void expect_pausing(const Subject &a);

// A write to standard output as strace shows it: glibc's write, or musl's
// writev of its buffer and the rest in one call; or as the import hook logs
// the C runtime's WriteFile. The bytes, as they quote them, and what the call
// returned.
struct Written {
	std::string text;
	std::string result;
};
std::optional<Written> written(const std::string &call);
// A line, with the platform's line end, as strace and the hook quote it.
std::string quoted(const char *text);

// The calls the program makes, seen from outside: on Linux its writes, by
// strace attached to it for a while; on Windows the import hook loaded into
// it, which logs each call of printf, fflush and Sleep, and the C runtime's
// WriteFile, with its result and its thread, to a file of its own.
class Calls {
public:
	// The program as `o` starts it, on Windows under the hook, which skips
	// `skip` pauses after the first, moving the clocks on by each.
	Options under(Options o, unsigned long skip = 0) const;
	// Its calls over the next `seconds`, a line each: on Windows once it has
	// made its first.
	std::string over(const Subject &a, double seconds) const;
	// Windows: every call so far.
	std::string all() const { return read_file(scratch.file("calls")); }

private:
	Scratch scratch;
};
// Over two passes' time, still a write of a pass's line a pass; on Windows
// a printf of it and a pause a pass too.
void expect_passes_go_on(const Calls &calls, const Subject &a);

// The calls of printf and of the pause a tool told of, as C writes them:
// ltrace names the caller (a->printf), gdb gives the format's address too.
std::vector<std::string> calls_in(const std::string &log);
// The calls of `passes` passes: the start line's printf, then each pass's printf and pause.
std::vector<std::string> calls_of(size_t passes);
// Where the calls seen first differ from those wanted, or nothing.
std::string first_difference(const std::vector<std::string> &seen,
                             const std::vector<std::string> &wanted);

// Where a Windows program under Wine finds a file of ours: Wine's drive Z: is /.
std::string windows_path(const std::string &path);
