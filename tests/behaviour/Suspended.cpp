// Stopped in the middle of a pause, then let go.

#include "behaviour.hpp"

#include <algorithm>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <stdexcept>

namespace {

// How long a row holds the program still: longer than a pause.
int hold_s() { return platform().pause + 1; }

// Goes on reading what the program writes, for a while.
void watch(Subject &a, double seconds) { a.read_lines(SIZE_MAX, seconds); }

struct Suspension {
	const char *name;
	bool at_console; // run as a job of a shell at a console, not straight from the test
	bool held;       // kept still for the while, not just looked into
	// Done in the middle of a pause; returns once the program runs freely again.
	std::function<void(Subject &)> suspend;
	const char *cannot = nullptr; // why this build cannot run it
};
void PrintTo(const Suspension &c, std::ostream *os) { *os << c.name; }

// A tool that attaches to the program, then lets go: by itself, or when
// sent `end_by` after a while.
void attach(Subject &a, const std::vector<std::string> &tool, int end_by)
{
	Subject t({.command = tool, .out = Stream::null});
	if (end_by != 0) {
		watch(a, hold_s());
		t.signal(end_by);
	}
	Ending e{};
	for (double deadline = now() + 30; (e = t.wait(0)).running && now() < deadline;)
		watch(a, 0.05);
	// A tool stuck attached is its own failure, not a fault of the program's.
	if (e.running)
		throw std::runtime_error(tool[0] + " did not let go");
	EXPECT_TRUE(e.exit_status == 0 || e.signal == end_by) << tool[0] << ": " << t.error();
}

class Suspended : public Table<Suspension> {};

TEST_P(Suspended, GoesOnWithNothingLostAndTheSamePause)
{
	const Suspension &c = GetParam();
	// At the console the shell holds the program as a job: Ctrl+Z stops it,
	// and once the test presses Enter, `fg` lets it go on. Elsewhere a file,
	// whose write times no delay of the test's own can move.
	const std::string job = "set -m; \"$0\"; read -r _; fg";
	// Under qemu, the kernel's qemu finds the target's loader and libraries in
	// the cross root only when told, as the suite's own emulator command tells it.
	const auto console_env =
	        under_qemu
	                ? std::optional(environment_with(
	                          {"QEMU_LD_PREFIX=" + platform().sysroot,
	                           "QEMU_SET_ENV=LD_LIBRARY_PATH=" + platform().sysroot + "/lib"}))
	                : std::nullopt;
	Subject a(c.at_console ? Options{.command = {"bash", "--norc", "--noprofile", "-c", job,
	                                             platform().program},
	                                 .env = console_env,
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
	watch(a, platform().pause / 2.0);
	c.suspend(a);
	size_t before = program_lines().size();
	// Then three lines of it running freely again.
	for (double deadline = now() + 4 * platform().pause;
	     program_lines().size() < before + 3 && now() < deadline;)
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
		EXPECT_GE(gap, platform().pause - early) << "gap " << i;
		RecordProperty("gap" + std::to_string(i - 1), std::to_string(gap));
	}
	for (size_t i = own.size() - 2; i < own.size(); ++i)
		EXPECT_LE(own[i].at - own[i - 1].at, platform().pause + late)
		        << "not back to its pause: gap " << i - 1;
	if (c.held) {
		EXPECT_GE(longest, hold_s() + late) << "it was never held still";
	}
	EXPECT_TRUE(a.wait(0).running);
	EXPECT_EQ(a.error(), "");
}

// At the console the shell starts the program by its name: under qemu, the
// kernel must run it through qemu itself (binfmt_misc, the tests' fixture).
std::vector<Suspension> suspensions()
{
	const char *no_windows = "Windows has no job control, no SIGSTOP and no ptrace";
	const char *linux_only = cannot_run({{for_windows, no_windows}});
	const char *attaches_to_qemu = cannot_run(
	        {{for_windows, no_windows},
	         {under_qemu, "it would attach to qemu, a program of this machine's, not to the "
	                      "program qemu runs"}});
	return {Suspension{"ctrl_z_then_fg", true, true,
	                   [](Subject &a) {
		                   a.type("\x1a");
		                   watch(a, hold_s());
		                   a.type("\n");
	                   },
	                   linux_only},
	        Suspension{"sigstop_then_sigcont", false, true,
	                   [](Subject &a) {
		                   a.signal(SIGSTOP);
		                   watch(a, hold_s());
		                   a.signal(SIGCONT);
	                   },
	                   linux_only},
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
		                           std::to_string(a.id()), "-ex",
		                           "shell sleep " + std::to_string(hold_s()), "-ex",
		                           "detach"},
		                          0);
	                   },
	                   attaches_to_qemu}};
}

INSTANTIATE_TEST_SUITE_P(, Suspended, testing::ValuesIn(suspensions()),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
