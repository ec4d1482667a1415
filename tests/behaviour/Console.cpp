// At a console, as a person has it.

#include "behaviour.hpp"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

namespace {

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
		// Held open, so that tmux learns of the pane's end from its process's
		// exit, status and all, rather than from the terminal's end of file,
		// which can come first and leave it never knowing how it ended.
		std::string tty = run({"display-message", "-p", "#{pane_tty}"});
		tty.pop_back();
		held = open(tty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
	}
	~Tmux()
	{
		if (pane > 0)
			kill(pane, SIGKILL);
		run({"kill-server"});
		if (held >= 0)
			close(held);
	}
	Tmux(const Tmux &) = delete;
	Tmux &operator=(const Tmux &) = delete;

	std::string run(std::vector<std::string> args) const
	{
		args.insert(args.begin(),
		            {"tmux", "-S", scratch.file("socket"), "-f", "/dev/null"});
		return output_of(args, 10);
	}
	// The process the pane runs: the program, or under Wine the program's Wine process.
	pid_t pid() const { return pane; }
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
	int held = -1;
};

// How a person at the console stops it, and how tmux then reports its end:
// "STATUS SIGNAL", each empty where it does not apply; "" for a row whose pane
// goes with it, leaving only the process, gone, to see. No Ctrl+Break row:
// a console in a terminal has no key for it, and sent by
// GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT) to the program's process group,
// it fails under Wine 8 (ERROR_INVALID_HANDLE), and under Wine 10 ends the
// program with 1, its handlers never run, where Windows gives 0xC000013A.
struct Key {
	const char *name;
	const char *what;                                // as a person names it
	std::vector<std::string> tmux;                   // what tmux is told to do
	std::optional<std::string> on_linux, on_windows; // unset: no such stop there
	// Why Wine 8 cannot show how Windows ends it, or nullptr.
	const char *not_under_wine_8 = nullptr;
};
void PrintTo(const Key &c, std::ostream *os) { *os << c.name; }

std::vector<Key> keys()
{
	std::vector<Key> rows = {
	        // Wine's console turns it into the Ctrl+C event, whose default
	        // handling ends it as Windows does in Wine 10, not in Wine 8.
	        Key{"ctrl_c",
	            "Ctrl+C",
	            {"send-keys", "C-c"},
	            " 2",
	            std::to_string(control_c_exit) + " ",
	            wine_8_ctrl_c},
	        // Wine's console has the terminal raw: there it is a key like any other.
	        Key{"ctrl_backslash", "Ctrl+\\", {"send-keys", "C-\\"}, " 3", std::nullopt},
	        // The window closed: its process group has SIGHUP as the terminal goes
	        // away. Wine's process dies of it too, no CTRL_CLOSE_EVENT sent first.
	        Key{"closed", "its window closed", {"kill-pane"}, "", ""}};
	return rows;
}

// Gone, or a zombie its parent has yet to reap.
bool gone(pid_t pid)
{
	std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
	std::string line;
	return !std::getline(stat, line) || line.find(") Z ") != std::string::npos;
}

class Console : public Case, public testing::WithParamInterface<Key> {
protected:
	const char *left_out() const override
	{
		const Key &c = GetParam();
		if (for_windows && !c.on_windows)
			return "no such stop at a console on Windows";
		if (!for_windows && !c.on_linux)
			return "a stop at a Windows console";
		if (for_windows && platform().wine == 8)
			return c.not_under_wine_8;
		return nullptr;
	}
};

// At a console, as a person has it: in tmux, read from the screen, which is
// what a terminal shows whatever escape sequences reach it.
TEST_P(Console, ShowsEachLineAsWrittenUntilStopped)
{
	const Key &c = GetParam();
	const std::string expected = *(for_windows ? c.on_windows : c.on_linux);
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
		EXPECT_GE(shown[i].latest - shown[i - 1].earliest, platform().pause - early)
		        << "line " << i << " too soon";
		EXPECT_LE(shown[i].earliest - shown[i - 1].latest, platform().pause + late)
		        << "line " << i << " too late";
	}
	tmux.run(c.tmux);
	// tmux knows how the pane's process ended once it has reaped it, a little
	// after it shows the pane dead.
	const std::string alive = " \n";
	std::string end = alive;
	auto ended = [&] {
		if (expected.empty())
			return gone(tmux.pid());
		end = tmux.run(
		        {"display-message", "-p", "#{pane_dead_status} #{pane_dead_signal}"});
		return end != alive;
	};
	bool stopped = false;
	const double from = now();
	while (!(stopped = ended()) && now() - from < 1)
		usleep(20000);
	RecordProperty("stop_s", std::to_string(now() - from));
	ASSERT_TRUE(stopped) << "still running 1 s after " << c.what;
	if (!expected.empty()) {
		EXPECT_EQ(end, expected + "\n")
		        << "ended otherwise than the platform ends a program at " << c.what;
	}
}

INSTANTIATE_TEST_SUITE_P(, Console, testing::ValuesIn(keys()),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
