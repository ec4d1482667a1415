// At a console, as a person has it.

#include "behaviour.hpp"

#include <csignal>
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
		EXPECT_GE(shown[i].latest - shown[i - 1].earliest, platform().pause - early)
		        << "line " << i << " too soon";
		EXPECT_LE(shown[i].earliest - shown[i - 1].latest, platform().pause + late)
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

} // namespace
