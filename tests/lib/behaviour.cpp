#include "behaviour.hpp"

#include "call.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

void Case::SetUp()
{
	const char *why = left_out();
	const testing::TestInfo &test = *testing::UnitTest::GetInstance()->current_test_info();
	// A skip that says nothing is as good as a row erased. Said on stderr too:
	// a listing prints no failure.
	if (why != nullptr && *why == '\0') {
		std::fprintf(stderr, "%s.%s: left out without a reason: say why in its row\n",
		             test.test_suite_name(), test.name());
		throw std::logic_error("left out without a reason: say why in its row");
	}
	const std::string &list = platform().list;
	if (list.empty()) {
		if (why != nullptr)
			GTEST_SKIP() << why;
		return;
	}
	if (list == "runnable" && why == nullptr)
		std::printf("%s.%s\n", test.test_suite_name(), test.name());
	if (list == "left-out" && why != nullptr)
		std::printf("%s.%s: %s\n", test.test_suite_name(), test.name(), why);
	GTEST_SKIP();
}

const char *other_platform(bool windows_row)
{
	return windows_row ? "a Windows program's row: this build's program is Linux's"
	                   : "a Linux program's row: this build's program is Windows'";
}

// Zero passes still give the start-up line, so `first_passes(2)` is three lines.
std::string first_passes(size_t passes, const std::string &eol)
{
	std::string s = start_text + eol;
	for (size_t i = 0; i < passes; ++i)
		s += pass_text + eol;
	return s;
}

std::string read_file(const std::string &path)
{
	// Binary mode keeps CR LF as written, which comparisons with the platform's line ending rely
	// on.
	std::ifstream f(path, std::ios::binary);
	return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

size_t count(const std::string &text, const std::string &what)
{
	size_t n = 0;
	// Moving on by one character counts overlapping matches too: "aa" is found twice in "aaa".
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
		++n;
	return n;
}

void expect_pausing(const Subject &a)
{
	EXPECT_EQ(a.state(), 'S');
	EXPECT_LT(a.cpu_seconds(), 0.3);
}

std::optional<Written> written(const std::string &call)
{
	static const std::regex write(R"re(write\(1, "((?:[^"\\]|\\.)*)", \d+\) += (.+))re");
	static const std::regex writev(R"re(writev\(1, \[(.*)\], \d+\) += (.+))re");
	static const std::regex write_file(
	        R"re(WriteFile\("((?:[^"\\]|\\.)*)"\) = (.+?)(?: on thread \d+)?)re");
	static const std::regex piece(
	        R"re(\{iov_base=(?:NULL|"((?:[^"\\]|\\.)*)"), iov_len=\d+\})re");
	std::smatch m;
	if (std::regex_match(call, m, write) || std::regex_match(call, m, write_file))
		return Written{m.str(1), m.str(2)};
	if (!std::regex_match(call, m, writev))
		return std::nullopt;
	Written w{"", m.str(2)};
	const std::string pieces = m.str(1);
	for (auto p = std::sregex_iterator(pieces.begin(), pieces.end(), piece);
	     p != std::sregex_iterator(); ++p)
		w.text += p->str(1);
	return w;
}

std::string quoted(const char *text)
{
	// `literal` adds the surrounding quotes that the patterns in `written` leave outside their
	// group, so both are cut off here.
	const std::string q = literal(text + platform().eol);
	return q.substr(1, q.size() - 2);
}

Options Calls::under(Options o, unsigned long skip) const
{
	if constexpr (!for_windows) {
		// Refused rather than ignored, since without the hook every pause would really be taken.
		if (skip != 0)
			throw std::logic_error("no pause is skipped but under the import hook");
		return o;
	}
	o.command = target_command(
	        {platform().inject, windows_path(platform().import_hook), platform().program});
	o.env = environment_with({"IMPORT_HOOK_LOG=" + windows_path(scratch.file("calls")),
	                          "IMPORT_HOOK_SKIP=" + std::to_string(skip)});
	o.watch = std::filesystem::path(platform().program).filename();
	return o;
}

std::string Calls::over(const Subject &a, double seconds) const
{
	if constexpr (for_windows) {
		const std::string log = scratch.file("calls");
		std::error_code none;
		for (double end = now() + platform().start_wait;
		     std::filesystem::file_size(log, none) == 0 && now() < end;)
			usleep(10000);
		// The hook appends to its log, so the size now marks where the watched stretch begins, and
		// earlier calls are left out.
		const size_t from = all().size();
		usleep(static_cast<useconds_t>(seconds * 1e6));
		return all().substr(from);
	}
	Scratch trace;
	Subject strace({.command = {"strace", "-qq", "-e", "trace=write,writev", "-o",
	                            trace.file("trace"), "-p", std::to_string(a.id())},
	                .out = Stream::null});
	usleep(static_cast<useconds_t>(seconds * 1e6));
	// SIGINT makes strace detach and leave the program running; its trace is read only once it has
	// ended.
	strace.signal(SIGINT);
	// A tracer stuck attached is the tool's failure, not a fault of the program's.
	if (strace.wait(5).running)
		throw std::runtime_error("strace did not let go");
	return read_file(trace.file("trace"));
}

void expect_passes_go_on(const Calls &calls, const Subject &a)
{
	const std::string seen = calls.over(a, 2 * platform().pause + late);
	std::istringstream lines(seen);
	size_t writes = 0;
	for (std::string line; std::getline(lines, line);) {
		const auto w = written(line);
		writes += w && w->text == quoted(pass_text) ? 1 : 0;
	}
	// Each pass still tries its write, whatever became of the ones before.
	EXPECT_GE(writes, 2U) << "fewer than a write a pass:\n" << seen;
	if constexpr (for_windows) {
		EXPECT_GE(count(seen, "printf(" + literal(pass_text + std::string("\n")) + ") = "),
		          2U)
		        << "fewer than a printf a pass:\n"
		        << seen;
		const std::vector<std::string> made = calls_in(seen);
		EXPECT_GE(std::count(made.begin(), made.end(), platform().pause_call), 2)
		        << "fewer than a pause a pass:\n"
		        << seen;
	}
}

// Results are dropped, so `printf("x") = 1` becomes `printf("x")` and compares equal to an entry
// of `calls_of`. Lines of other calls are skipped.
std::vector<std::string> calls_in(const std::string &log)
{
	const std::regex printf_call(R"((?:^|->)printf\((?:0x[0-9a-f]+ )?("(?:[^"\\]|\\.)*"))");
	const std::regex pause_call(R"((?:^|->)(sleep|Sleep)\((\d+))");
	std::vector<std::string> calls;
	std::istringstream in(log);
	std::smatch m;
	for (std::string line; std::getline(in, line);)
		if (std::regex_search(line, m, printf_call))
			calls.push_back("printf(" + m.str(1) + ")");
		else if (std::regex_search(line, m, pause_call))
			calls.push_back(m.str(1) + "(" + m.str(2) + ")");
	return calls;
}

// Two passes give five calls: the start-up printf, then a printf and a pause twice.
std::vector<std::string> calls_of(size_t passes)
{
	auto printf_of = [](const char *text) {
		return "printf(" + literal(text + std::string("\n")) + ")";
	};
	std::vector<std::string> calls = {printf_of(start_text)};
	for (size_t i = 0; i < passes; ++i)
		calls.insert(calls.end(), {printf_of(pass_text), platform().pause_call});
	return calls;
}

std::string first_difference(const std::vector<std::string> &seen,
                             const std::vector<std::string> &wanted)
{
	// Running to the longer length reports a missing tail too: three calls seen of five wanted
	// gives "call 3 missing".
	for (size_t i = 0; i < std::max(seen.size(), wanted.size()); ++i)
		if (i >= seen.size())
			return "call " + std::to_string(i) + " missing: " + wanted[i];
		else if (i >= wanted.size())
			return "call " + std::to_string(i) + " one too many: " + seen[i];
		else if (seen[i] != wanted[i])
			return "call " + std::to_string(i) + " is " + seen[i] + ", not " +
			       wanted[i];
	return "";
}

// Wine maps drive Z: to the root directory, so the path must be absolute: /tmp/x becomes Z:/tmp/x.
std::string windows_path(const std::string &path) { return "Z:" + path; }
