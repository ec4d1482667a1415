// The program as its users meet it: started from outside, through real pipes,
// files and terminals, and stopped from outside.

#include "subject.hpp"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <unistd.h>

namespace {

constexpr const char *start_text = "Inside main function";
constexpr const char *pass_text = "Inside print_msg";

// Exactly what the program writes in its first `passes` passes.
std::string first_passes(size_t passes, const std::string &eol = platform().eol)
{
	std::string s = start_text + eol;
	for (size_t i = 0; i < passes; ++i)
		s += pass_text + eol;
	return s;
}

std::string read_file(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

size_t count(const std::string &text, const std::string &what)
{
	size_t n = 0;
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
		++n;
	return n;
}

// Asleep and costing nothing: blocked in its pause rather than polling.
void expect_pausing(const Subject &a)
{
	EXPECT_EQ(a.state(), 'S');
	EXPECT_LT(a.cpu_seconds(), 0.3);
}

// ---------------------------------------------------------------- output

class ExactOutput : public testing::TestWithParam<Stream> {};

TEST_P(ExactOutput, IsTheTwoTextsByteForByte)
{
	Subject a({.out = GetParam()});
	const auto &lines = a.read_lines(3, 6 + platform().start_limit);
	ASSERT_EQ(lines.size(), 3U) << a.bytes();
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

INSTANTIATE_TEST_SUITE_P(Through, ExactOutput, testing::ValuesIn(exact_outputs()),
                         [](const auto &info) { return name_of(info.param); });

// Timed by the kernel's stamp on each write to a file, which no delay of the
// test's own in reading it can move.
TEST(Pause, IsTwoSecondsAfterEachLine)
{
	Subject a({.out = Stream::file});
	const auto &lines = a.read_lines(4, 10 + platform().start_limit);
	ASSERT_EQ(lines.size(), 4U) << a.bytes();
	for (size_t i = 2; i < lines.size(); ++i) {
		double gap = lines[i].at - lines[i - 1].at;
		EXPECT_GE(gap, 1.95) << "gap " << i;
		EXPECT_LE(gap, 2.5) << "gap " << i;
		RecordProperty("gap" + std::to_string(i - 1), std::to_string(gap));
	}
	EXPECT_EQ(a.bytes(), first_passes(3));
}

// ---------------------------------------------------------------- input

struct Input {
	const char *name;
	std::vector<std::string> args;
	std::optional<std::vector<std::string>> env;
	Stream in;
};
void PrintTo(const Input &c, std::ostream *os) { *os << c.name; }

std::vector<std::string> many(size_t n)
{
	std::vector<std::string> args;
	for (size_t i = 0; i < n; ++i)
		args.push_back("arg" + std::to_string(i));
	return args;
}

class InputIgnored : public testing::TestWithParam<Input> {};

TEST_P(InputIgnored, SameBytesEveryTime)
{
	const Input &c = GetParam();
	const std::string data = "some input\nthe program never reads\n";
	Subject a({.command = program_command(c.args), .env = c.env, .in = c.in, .input = data});
	a.read_lines(2, 2 + platform().start_wait);
	a.read_lines(3, 0.3); // nothing more may follow straight away
	EXPECT_EQ(a.bytes(), first_passes(1));
	EXPECT_EQ(a.error(), "");
	if (c.in == Stream::pipe) {
		EXPECT_EQ(a.unread_input(), data);
	}
}

INSTANTIATE_TEST_SUITE_P(
        Cases, InputIgnored,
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

// ---------------------------------------------------------------- failures

// A write to standard output as strace shows it: glibc's write, or musl's
// writev of its buffer and the rest in one call. The bytes, as strace quotes
// them, and what the call returned.
struct Written {
	std::string text;
	std::string result;
};
std::optional<Written> written(const std::string &call)
{
	static const std::regex write(R"re(write\(1, "((?:[^"\\]|\\.)*)", \d+\) += (.+))re");
	static const std::regex writev(R"re(writev\(1, \[(.*)\], \d+\) += (.+))re");
	static const std::regex piece(
	        R"re(\{iov_base=(?:NULL|"((?:[^"\\]|\\.)*)"), iov_len=\d+\})re");
	std::smatch m;
	if (std::regex_match(call, m, write))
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

// A line as strace quotes it.
std::string quoted(const char *text) { return text + std::string("\\n"); }

// The writes it makes over a while, as strace sees them once attached.
std::string writes_over(const Subject &a, double seconds)
{
	Scratch scratch;
	Subject strace({.command = {"strace", "-qq", "-e", "trace=write,writev", "-o",
	                            scratch.file("trace"), "-p", std::to_string(a.id())},
	                .out = Stream::null});
	usleep(static_cast<useconds_t>(seconds * 1e6));
	strace.signal(SIGINT);
	EXPECT_FALSE(strace.wait(5).running) << "strace did not let go";
	return read_file(scratch.file("trace"));
}

class BadOutput : public testing::TestWithParam<Stream> {};

TEST_P(BadOutput, KeepsWritingAndPausing)
{
	Subject a({.out = GetParam()});
	if constexpr (for_windows) {
		a.wait(4.5); // two passes
	} else {
		// Each pass still tries its write, whatever became of the ones before.
		const std::string trace = writes_over(a, 4.5);
		std::istringstream calls(trace);
		size_t passes = 0;
		for (std::string call; std::getline(calls, call);) {
			const auto w = written(call);
			passes += w && w->text == quoted(pass_text) ? 1 : 0;
		}
		EXPECT_GE(passes, 2U) << "fewer than a write a pass:\n" << trace;
	}
	EXPECT_TRUE(a.wait(0).running) << "it ended";
	expect_pausing(a);
	EXPECT_EQ(a.error(), "");
	EXPECT_TRUE(std::filesystem::is_empty(a.dir())) << "it created a file";
}

INSTANTIATE_TEST_SUITE_P(Stdout, BadOutput,
                         testing::Values(Stream::closed, Stream::full, Stream::null),
                         [](const auto &info) { return name_of(info.param); });

TEST(BrokenPipe, EndsAsThePlatformDoes)
{
	Subject a;
	ASSERT_EQ(a.read_lines(2, 2 + platform().start_wait).size(), 2U);
	a.close_output();
	Ending e = a.wait(2.5);
	if (platform().dies_of_sigpipe) {
		EXPECT_FALSE(e.running) << "still running after a pass into a broken pipe";
		EXPECT_EQ(e.signal, SIGPIPE);
	} else {
		EXPECT_TRUE(e.running);
		expect_pausing(a);
	}
	EXPECT_EQ(a.error(), "");
}

// How the program is ended from outside, and how each platform reports that
// end. Each row has a scratch directory of its own for what it needs.
struct Stop {
	const char *name;
	std::function<void(const Subject &, const Scratch &)> stop; // done after its third line
	std::optional<Ending> on_linux;                             // unset: no such way there
	std::optional<Ending> on_windows;                           // as Wine reports it
	std::function<Options(const Scratch &)> start = [](const Scratch &) {
		return Options{.out = Stream::file};
	};
};
void PrintTo(const Stop &c, std::ostream *os) { *os << c.name; }

Ending by_signal(int sig) { return {false, -1, sig}; }
Ending exit_status(int status) { return {false, status, 0}; }
std::function<void(const Subject &, const Scratch &)> send(int sig)
{
	return [sig](const Subject &a, const Scratch &) { a.signal(sig); };
}

// A copy of the program under a name of this test's own, for what finds it by name.
std::string own_name() { return "a-stop-" + std::to_string(getpid()) + ".exe"; }

// Where a Windows program under Wine finds a file of ours: Wine's drive Z: is /.
std::string windows_path(const std::string &path) { return "Z:" + path; }

std::vector<Stop> stops()
{
	std::vector<Stop> rows = {
	        // Wine turns SIGINT into the console's Ctrl+C event, and its default
	        // handler exits with 0; Windows itself leaves 0xC000013A.
	        Stop{"INT", send(SIGINT), by_signal(SIGINT), exit_status(0)},
	        Stop{"TERM", send(SIGTERM), by_signal(SIGTERM), by_signal(SIGTERM)},
	        Stop{"HUP", send(SIGHUP), by_signal(SIGHUP), by_signal(SIGHUP)},
	        Stop{"KILL", send(SIGKILL), by_signal(SIGKILL), by_signal(SIGKILL)},
	        Stop{"taskkill",
	             [](const Subject &, const Scratch &) {
		             output_of(target_command({"taskkill", "/F", "/IM", own_name()}));
	             },
	             std::nullopt, exit_status(0),
	             [](const Scratch &s) {
		             std::filesystem::copy_file(platform().program, s.file(own_name()));
		             return Options{.command = target_command({s.file(own_name())}),
		                            .out = Stream::file};
	             }},
	        // The launcher ends it once the file it waits for is there.
	        Stop{"TerminateProcess",
	             [](const Subject &, const Scratch &s) { std::ofstream(s.file("terminate")); },
	             std::nullopt, exit_status(42),
	             [](const Scratch &s) {
		             return Options{.command = target_command(
		                                    {platform().terminate, platform().program,
		                                     windows_path(s.file("terminate")), "42"}),
		                            .out = Stream::file};
	             }}};
	std::erase_if(rows,
	              [](const Stop &c) { return !(for_windows ? c.on_windows : c.on_linux); });
	return rows;
}

class Stopped : public testing::TestWithParam<Stop> {};

TEST_P(Stopped, WithEveryLineKept)
{
	const Stop &c = GetParam();
	const Ending expected = *(for_windows ? c.on_windows : c.on_linux);
	Scratch scratch;
	Subject a(c.start(scratch));
	ASSERT_EQ(a.read_lines(3, 5 + platform().start_wait).size(), 3U) << a.bytes() << a.error();
	double from = now();
	c.stop(a, scratch);
	Ending e = a.wait(1);
	RecordProperty("stop_s", std::to_string(now() - from));
	ASSERT_FALSE(e.running) << "still running 1 s after it was stopped";
	EXPECT_EQ(e.exit_status, expected.exit_status);
	EXPECT_EQ(e.signal, expected.signal);
	std::string all = read_file(a.file("stdout"));
	size_t lines = count(all, "\n");
	EXPECT_GE(lines, 3U);
	EXPECT_EQ(all, first_passes(lines - 1)); // whole lines, nothing partial
}

INSTANTIATE_TEST_SUITE_P(From, Stopped, testing::ValuesIn(stops()),
                         [](const auto &info) { return std::string(info.param.name); });

// A tmux server of a test's own, running one command in a window of 80 by
// 30, and ended with whatever it runs however the test ends.
class Tmux {
public:
	explicit Tmux(const std::vector<std::string> &command)
	{
		std::vector<std::string> start = {"new-session", "-d", "-x", "80",
		                                  "-y",          "30", "-c", scratch.file("")};
		start.insert(start.end(), command.begin(), command.end());
		start.insert(start.end(), {";", "set-option", "remain-on-exit", "on"});
		run(start);
		pane = std::stoi(run({"display-message", "-p", "#{pane_pid}"}));
	}
	~Tmux()
	{
		if (pane > 0)
			kill(pane, SIGKILL);
		run({"kill-server"});
	}
	Tmux(const Tmux &) = delete;
	Tmux &operator=(const Tmux &) = delete;

	std::string run(std::vector<std::string> args) const
	{
		args.insert(args.begin(),
		            {"tmux", "-S", scratch.file("socket"), "-f", "/dev/null"});
		return output_of(args, 10);
	}
	// What the screen shows, blank lines left out.
	std::string screen() const
	{
		std::istringstream shown(run({"capture-pane", "-p"}));
		std::string text;
		for (std::string line; std::getline(shown, line);)
			if (!line.empty())
				text += line + "\n";
		return text;
	}

private:
	Scratch scratch;
	pid_t pane = -1;
};

// At a console, as a person has it: in tmux, read from the screen, which is
// what a terminal shows whatever escape sequences reach it.
TEST(Console, ShowsEachLineAsWrittenUntilCtrlC)
{
	const double started = now();
	Tmux tmux(program_command());
	// Each line came on the screen after the last sample that lacked it began,
	// and before the first that showed it ended: that is all the samples can
	// prove, however long each took.
	struct Shown {
		double earliest, latest;
	};
	std::vector<Shown> shown;
	double lacking = started;
	while (shown.size() < 4 && now() - started < 8 + platform().start_wait) {
		const double from = now();
		const size_t n = count(tmux.screen(), "\n");
		const double to = now();
		while (shown.size() < n)
			shown.push_back({lacking, to});
		lacking = from;
		usleep(20000);
	}
	// A console may draw a line in pieces: read it again once the last is whole.
	usleep(200000);
	std::string text = tmux.screen();
	ASSERT_GE(shown.size(), 4U) << text;
	EXPECT_EQ(text, first_passes(count(text, "\n") - 1, "\n"));
	for (size_t i = 2; i < shown.size(); ++i) {
		EXPECT_GE(shown[i].latest - shown[i - 1].earliest, 1.95)
		        << "line " << i << " too soon";
		EXPECT_LE(shown[i].earliest - shown[i - 1].latest, 2.5)
		        << "line " << i << " too late";
	}
	tmux.run({"send-keys", "C-c"});
	std::string state;
	double from = now();
	for (; now() - from < 1; usleep(20000))
		if ((state = tmux.run({"display-message", "-p", "#{pane_dead}"})) == "1\n")
			break;
	RecordProperty("ctrl_c_s", std::to_string(now() - from));
	EXPECT_EQ(state, "1\n") << "still running 1 s after Ctrl+C";
}

// ---------------------------------------------------------------- tools

// A debugger that runs the program, stops in print_msg three times and ends.
struct Debugging {
	const char *name;
	bool windows;                      // the platform it is for
	std::function<std::string()> run;  // what the debugger wrote
	const char *stop;                  // how it tells of a stop in print_msg
	const char *also;                  // what else it must say
	bool shows_program_output = false; // the program's lines come out among the debugger's
};
void PrintTo(const Debugging &c, std::ostream *os) { *os << c.name; }

// A command whose standard error goes where its standard output does.
std::vector<std::string> one_output(const std::vector<std::string> &command)
{
	return under({"sh", "-c", "exec \"$@\" 2>&1", "sh"}, command);
}

std::string gdbserver_session()
{
	const std::string port = std::to_string(20000 + getpid() % 20000);
	Subject server({.command = one_output(target_command(
	                        {platform().gdbserver, "127.0.0.1:" + port, platform().program}))});
	for (double from = now();
	     server.bytes().find("Listening on port") == std::string::npos && now() - from < 30;)
		server.read_lines(server.lines().size() + 1, 1);
	return output_of(one_output({"x86_64-w64-mingw32-gdb", "-nx", "-batch", "-ex",
	                             "target remote 127.0.0.1:" + port, "-ex", "break print_msg",
	                             "-ex", "continue", "-ex", "continue", "-ex", "continue", "-ex",
	                             "kill", platform().program}));
}

std::string winedbg_session()
{
	Scratch scratch;
	std::ofstream(scratch.file("commands"))
	        << "break print_msg\ncont\ncont\ncont\ninfo share\nkill\nquit\n";
	return output_of(target_command(
	        {"winedbg", "--file", scratch.file("commands"), platform().program}));
}

std::vector<Debugging> debuggers()
{
	std::vector<Debugging> rows = {
	        // Under qemu, gdb for the target's processor, through qemu's stub.
	        Debugging{
	                "gdb", false,
	                [] {
		                Scratch s;
		                return output_of(gdb_command(
		                        s.file("gdb"), {"-ex", "break print_msg", "-ex", gdb_go(),
		                                        "-ex", "continue", "-ex", "continue"}));
	                },
	                // The start-up line before the first stop.
	                "Breakpoint 1, print_msg",
	                "^(?:(?!Breakpoint 1,)[^])*Inside main function\n\nBreakpoint 1, print_msg",
	                true},
	        // At the source line, by the path relative to the tree the build records.
	        Debugging{"gdbserver", true, gdbserver_session, "Breakpoint 1, print_msg",
	                  "print_msg \\(\\) at \\./a\\.cpp:\\d+"},
	        // Windows' own way to find the symbols: the PDB beside the program.
	        Debugging{"winedbg", true, winedbg_session,
	                  "Stopped on breakpoint 1 at 0x[0-9a-f]+ print_msg", "\\bPDB +a\\b"}};
	std::erase_if(rows, [](const Debugging &c) { return c.windows != for_windows; });
	return rows;
}

class Debugger : public testing::TestWithParam<Debugging> {};

TEST_P(Debugger, StopsInPrintMsgOncePerPass)
{
	const Debugging &c = GetParam();
	const std::string out = c.run();
	const std::regex stop(c.stop);
	EXPECT_EQ(std::distance(std::sregex_iterator(out.begin(), out.end(), stop),
	                        std::sregex_iterator()),
	          3)
	        << out;
	EXPECT_TRUE(std::regex_search(out, std::regex(c.also))) << c.also << "\n" << out;
	if (c.shows_program_output) {
		EXPECT_EQ(count(out, std::string(pass_text) + platform().eol), 2U)
		        << "one line between each two stops\n"
		        << out;
	}
}

INSTANTIATE_TEST_SUITE_P(Of, Debugger, testing::ValuesIn(debuggers()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- hooked

// A tool that catches the program's calls of the C library's printf and of its
// pause, as those who trace or hook it use, and tells of each on its standard
// error: the call as C writes it, whatever it adds around it.
struct Hooking {
	const char *name;
	bool windows;                                  // the platform it is for
	std::function<Options(const Scratch &)> start; // the program under the tool
	const char *cannot = nullptr;                  // why this build has no such row
};
void PrintTo(const Hooking &c, std::ostream *os) { *os << c.name; }

// Breakpoints on both, which tell of the format printf was given and of the
// seconds of sleep, from the register a call's first argument is in.
std::string gdb_hooks()
{
	const std::string first = platform().processor == "aarch64" ? "$x0" : "$rdi";
	return "break printf\ncommands\nsilent\necho printf(\noutput (const char *) " + first +
	       "\necho )\\n\ncontinue\nend\n"
	       "break sleep\ncommands\nsilent\nprintf \"sleep(%u)\\n\", (unsigned) " +
	       first + "\ncontinue\nend\n";
}

std::vector<Hooking> hookings()
{
	std::vector<Hooking> rows = {
	        Hooking{"ltrace", false,
	                [](const Scratch &) {
		                return Options{.command = under({"ltrace", "-e", "printf+sleep"},
		                                                program_command())};
	                },
	                cannot_run({{for_static, "a static program makes no calls into a shared "
	                                         "C library for ltrace to catch"},
	                            {under_qemu, "ltrace would trace qemu, a static program of "
	                                         "this machine's"}})},
	        // Under qemu, the target's build of it, which qemu passes to the
	        // program in the environment it runs it with.
	        Hooking{"interposer", false,
	                [](const Scratch &) {
		                return Options{.env = environment_with(
		                                       {"LD_PRELOAD=" + platform().interposer})};
	                },
	                cannot_run({{for_static, "a static program has no dynamic loader to "
	                                         "preload a library into it"}})},
	        // The program gets the test's standard output as fd 3, gdb's goes to
	        // standard error.
	        Hooking{"gdb", false,
	                [](const Scratch &s) {
		                const std::string redirect = ">&3 3>&-";
		                std::ofstream(s.file("commands"))
		                        << gdb_hooks() << gdb_go(redirect) << "\n";
		                return Options{
		                        .command = under({"sh", "-c", "exec \"$@\" 3>&1 >&2", "sh"},
		                                         gdb_command(s.file("gdb"),
		                                                     {"-x", s.file("commands")},
		                                                     redirect))};
	                }},
	        // The DLL loaded into the program before it runs points its import-table
	        // entries for msvcrt's printf and KERNEL32's Sleep at its own.
	        Hooking{"import_table", true, [](const Scratch &) {
		                return Options{.command = target_command(
		                                       {platform().inject,
		                                        windows_path(platform().import_hook),
		                                        platform().program})};
	                }}};
	std::erase_if(rows, [](const Hooking &c) {
		return c.windows != for_windows || c.cannot != nullptr;
	});
	return rows;
}

// The calls a tool told of: ltrace names the caller (a->printf), gdb gives the
// format's address too.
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

// Where the calls seen first differ from those wanted, or nothing.
std::string first_difference(const std::vector<std::string> &seen,
                             const std::vector<std::string> &wanted)
{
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

class Hooked : public testing::TestWithParam<Hooking> {};

TEST_P(Hooked, SeesOnePrintfALineAndOnePauseAPass)
{
	Scratch scratch;
	Subject a(GetParam().start(scratch));
	ASSERT_EQ(a.read_lines(4, 10 + platform().start_wait).size(), 4U) << a.bytes() << a.error();
	a.read_lines(5, 1); // into the pause: the tool has told of its call
	const size_t lines = a.lines().size();
	const std::string log = a.error();
	// Each line the one printf of its text, as its format with nothing more, and
	// each pass's pause one call.
	auto printf_of = [](const char *text) {
		return "printf(\"" + std::string(text) + "\\n\")";
	};
	std::vector<std::string> wanted = {printf_of(start_text)};
	for (size_t i = 1; i < lines; ++i)
		wanted.insert(wanted.end(), {printf_of(pass_text), platform().pause_call});
	const std::string difference = first_difference(calls_in(log), wanted);
	EXPECT_TRUE(difference.empty())
	        << difference << ", for " << lines << " lines; " << GetParam().name << " told of:\n"
	        << log;
	EXPECT_EQ(a.bytes(), first_passes(lines - 1));
}

INSTANTIATE_TEST_SUITE_P(By, Hooked, testing::ValuesIn(hookings()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- Linux's own

// What only Linux has to look in with: a clock that libfaketime runs fast,
// job control at a console, strace and gdb attached to a running process.
#if !A_SUITE_FOR_WINDOWS

// Under a clock that runs `speed` times fast, waits for `passes` passes and
// checks that their number fits the program time that went by, and that the
// process goes on.
void run_fast(Subject &a, int speed, size_t passes, double timeout)
{
	ASSERT_GE(a.read_lines(2, 5).size(), 2U) << a.error();
	double from = now();
	a.read_lines(passes + 2, timeout);
	double program_time = (now() - from) * speed;
	auto done = static_cast<double>(a.lines().size() - 2);
	// Each pass costs a little real time on top of its pause, and the fast
	// clock magnifies that: the program may fall behind it, never ahead. A
	// pause of 2.5 s or more would fall below the bound.
	EXPECT_LE(done, program_time / 2 + 2);
	EXPECT_GE(done, program_time / 2 * 0.8);
	EXPECT_GE(done, static_cast<double>(passes));
	EXPECT_EQ(a.bytes().substr(0, a.bytes().rfind('\n') + 1),
	          first_passes(a.lines().size() - 1));
	EXPECT_TRUE(a.wait(0).running);
	EXPECT_EQ(a.error(), "");
}

struct FastRun {
	const char *name;
	size_t passes;                // how many at least, on a clock a thousand times fast
	double timeout;               // seconds
	bool nothing_gained;          // no resident memory or descriptors gained since the start
	const char *cannot = nullptr; // why this build has no such row
};
void PrintTo(const FastRun &c, std::ostream *os) { *os << c.name; }

// The soak is a day of the program's time in a minute or two, labelled on its own.
std::vector<FastRun> fast_runs()
{
	const char *no_preload =
	        cannot_run({{for_static, "a static program has no dynamic loader to preload "
	                                 "libfaketime into it"}});
	std::vector<FastRun> rows = {{"thousands_of_passes", 3000, 10, false, no_preload},
	                             {"soak_a_day", 43200, 300, true, no_preload}};
	std::erase_if(rows, [](const FastRun &c) { return c.cannot != nullptr; });
	return rows;
}

class FastClock : public testing::TestWithParam<FastRun> {};
// A static build has none.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FastClock);

TEST_P(FastClock, NeverEndsAndKeepsPace)
{
	const FastRun &c = GetParam();
	Subject a({.env = fast_clock(1000)});
	ASSERT_GE(a.read_lines(2, 5).size(), 2U) << a.error();
	const long resident = a.resident_kib();
	const size_t fds = a.open_fds();
	run_fast(a, 1000, c.passes, c.timeout);
	if (c.nothing_gained) {
		EXPECT_LE(a.resident_kib(), resident + platform().resident_slack_kib);
		EXPECT_EQ(a.open_fds(), fds);
	}
}

INSTANTIATE_TEST_SUITE_P(Runs, FastClock, testing::ValuesIn(fast_runs()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- suspended

// Goes on reading what the program writes, for a while.
void watch(Subject &a, double seconds) { a.read_lines(SIZE_MAX, seconds); }

struct Suspension {
	const char *name;
	bool at_console; // run as a job of a shell at a console, not straight from the test
	bool held;       // kept still for the while, not just looked into
	// Done in the middle of a pause; returns once the program runs freely again.
	std::function<void(Subject &)> suspend;
	const char *cannot = nullptr; // why this build has no such row
};
void PrintTo(const Suspension &c, std::ostream *os) { *os << c.name; }

// A tool that attaches to the program, then lets go: by itself, or when
// sent `end_by` after a while.
void attach(Subject &a, const std::vector<std::string> &tool, int end_by)
{
	Subject t({.command = tool, .out = Stream::null});
	if (end_by != 0) {
		watch(a, 3);
		t.signal(end_by);
	}
	Ending e{};
	for (double deadline = now() + 30; (e = t.wait(0)).running && now() < deadline;)
		watch(a, 0.05);
	ASSERT_FALSE(e.running) << tool[0] << " did not let go";
	EXPECT_TRUE(e.exit_status == 0 || e.signal == end_by) << tool[0] << ": " << t.error();
}

class Suspended : public testing::TestWithParam<Suspension> {};

TEST_P(Suspended, GoesOnWithNothingLostAndTheSamePause)
{
	const Suspension &c = GetParam();
	// At the console the shell holds the program as a job: Ctrl+Z stops it,
	// and once the test presses Enter, `fg` lets it go on. Elsewhere a file,
	// whose write times no delay of the test's own can move.
	const std::string job = "set -m; \"$0\"; read -r _; fg";
	Subject a(c.at_console ? Options{.command = {"bash", "--norc", "--noprofile", "-c", job,
	                                             platform().program},
	                                 .out = Stream::console}
	                       : Options{.out = Stream::file});
	// A console writes a line feed as CR LF, and shows the keys and the shell's
	// own lines: ^Z, the job stopped, Enter, and the job named as fg resumes it.
	const std::string eol = c.at_console ? "\r\n" : platform().eol;
	const std::regex shell(R"((\^Z|\[1\]\+ +Stopped +"\$0"|"\$0"|)\r\n)");
	auto program_lines = [&] {
		std::vector<Line> own;
		for (const Line &l : a.lines())
			if (!c.at_console || !std::regex_match(l.text, shell))
				own.push_back(l);
		return own;
	};
	ASSERT_EQ(a.read_lines(2, 2 + platform().start_wait).size(), 2U) << a.bytes();
	watch(a, 1);
	c.suspend(a);
	size_t before = program_lines().size();
	// Then three lines of it running freely again.
	for (double deadline = now() + 8; program_lines().size() < before + 3 && now() < deadline;)
		a.read_lines(a.lines().size() + 1, deadline - now());
	auto own = program_lines();
	ASSERT_GE(own.size(), before + 3) << a.bytes();
	std::string bytes;
	for (const Line &l : own)
		bytes += l.text;
	EXPECT_EQ(bytes, first_passes(own.size() - 1, eol)) << "lost, doubled or cut:\n"
	                                                    << a.bytes();
	double longest = 0;
	for (size_t i = 2; i < own.size(); ++i) {
		double gap = own[i].at - own[i - 1].at;
		longest = std::max(longest, gap);
		EXPECT_GE(gap, 1.95) << "gap " << i;
		RecordProperty("gap" + std::to_string(i - 1), std::to_string(gap));
	}
	for (size_t i = own.size() - 2; i < own.size(); ++i)
		EXPECT_LE(own[i].at - own[i - 1].at, 2.5) << "not back to its pause: gap " << i - 1;
	if (c.held) {
		EXPECT_GE(longest, 3.5) << "it was never held still";
	}
	EXPECT_TRUE(a.wait(0).running);
	EXPECT_EQ(a.error(), "");
}

// At the console the shell starts the program by its name: under qemu, the
// kernel must run it through qemu itself (binfmt_misc, the tests' fixture).
std::vector<Suspension> suspensions()
{
	const char *attaches_to_qemu = cannot_run(
	        {{under_qemu, "it would attach to qemu, a program of this machine's, not to the "
	                      "program qemu runs"}});
	std::vector<Suspension> rows = {
	        Suspension{"ctrl_z_then_fg", true, true,
	                   [](Subject &a) {
		                   a.type("\x1a");
		                   watch(a, 3);
		                   a.type("\n");
	                   }},
	        Suspension{"sigstop_then_sigcont", false, true,
	                   [](Subject &a) {
		                   a.signal(SIGSTOP);
		                   watch(a, 3);
		                   a.signal(SIGCONT);
	                   }},
	        Suspension{"strace_attached", false, false,
	                   [](Subject &a) {
		                   attach(a,
		                          {"strace", "-qq", "-o", "/dev/null", "-p",
		                           std::to_string(a.id())},
		                          SIGINT);
	                   },
	                   attaches_to_qemu},
	        Suspension{"gdb_attached", false, true,
	                   [](Subject &a) {
		                   attach(a,
		                          {platform().gdb, "-nx", "-batch", "-p",
		                           std::to_string(a.id()), "-ex", "shell sleep 3", "-ex",
		                           "detach"},
		                          0);
	                   },
	                   attaches_to_qemu}};
	std::erase_if(rows, [](const Suspension &c) { return c.cannot != nullptr; });
	return rows;
}

INSTANTIATE_TEST_SUITE_P(MidPause, Suspended, testing::ValuesIn(suspensions()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- traced

// Whether a call wrote a whole line of `text`, and nothing else, in one go.
bool writes_line(const std::string &call, const char *text)
{
	const std::optional<Written> w = written(call);
	if (!w)
		return false;
	const Written &got = *w;
	return got.text == quoted(text) && got.result == std::to_string(std::strlen(text) + 1);
}

TEST(Trace, EachPassIsOneWriteAndOneSleep)
{
	// The trace goes to standard error, which the program itself never writes.
	Subject a({.command = under({"strace", "-e", "signal=none"}, program_command())});
	ASSERT_EQ(a.read_lines(4, 8).size(), 4U);
	a.signal(SIGTERM); // strace lets go of the program and says so
	a.wait(5);
	const std::string trace = a.error();
	// From the start-up line on; strace's own notes and a call it was cut off in are left out.
	std::istringstream in(trace);
	std::vector<std::string> calls;
	for (std::string line; std::getline(in, line);)
		if ((!calls.empty() || writes_line(line, start_text)) &&
		    line.find("strace: ") == std::string::npos &&
		    line.find("<unfinished") == std::string::npos &&
		    line.find("<detached") == std::string::npos)
			calls.push_back(line);
	ASSERT_FALSE(calls.empty()) << "no write of the start-up line:\n" << trace;
	ASSERT_GE(calls.size(), 6U) << trace; // three passes at least
	// glibc's sleep is clock_nanosleep, musl's nanosleep.
	const std::regex pause("(clock_nanosleep\\(CLOCK_REALTIME, 0, |nanosleep\\()\\{tv_sec=2, "
	                       "tv_nsec=0\\}, [^)]*\\) += 0");
	for (size_t i = 1; i < calls.size(); ++i)
		EXPECT_TRUE(i % 2 == 1 ? writes_line(calls[i], pass_text)
		                       : std::regex_match(calls[i], pause))
		        << "call " << i << ": " << calls[i] << "\n"
		        << trace;
	EXPECT_EQ(trace.find("read(0"), std::string::npos) << "it read standard input";
}

#endif

} // namespace
