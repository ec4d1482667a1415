#pragma once
// What the behaviour tables share: the lines the program must write, how
// long it must pause, and ways of looking at what it did.

#include "program.h"
#include "subject.hpp"

#include <optional>
#include <string>

constexpr const char *start_text = A_START_TEXT;
constexpr const char *pass_text = A_PASS_TEXT;
// How far a pause timed from outside may stray from platform().pause: a
// little short, as times are stamped; longer by what a loaded machine adds.
constexpr double early = 0.05;
constexpr double late = 0.5;

// Exactly what the program writes in its first `passes` passes.
std::string first_passes(size_t passes, const std::string &eol = platform().eol);
std::string read_file(const std::string &path);
size_t count(const std::string &text, const std::string &what);
// Asleep and costing nothing: blocked in its pause rather than polling.
void expect_pausing(const Subject &a);

// A write to standard output as strace shows it: glibc's write, or musl's
// writev of its buffer and the rest in one call. The bytes, as strace quotes
// them, and what the call returned.
struct Written {
	std::string text;
	std::string result;
};
std::optional<Written> written(const std::string &call);
// A line as strace quotes it.
std::string quoted(const char *text);

// Where a Windows program under Wine finds a file of ours: Wine's drive Z: is /.
std::string windows_path(const std::string &path);
