// Ended from outside, with every line it wrote kept.

#include "behaviour.hpp"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// How the program is ended from outside, and how each platform reports that
// end. Each row has a scratch directory of its own for what it needs.
struct Stop {
	const char *name;
	std::function<void(const Subject &, const Scratch &)> stop; // done after its third line
	std::optional<Ending> on_linux;                             // unset: no such way there
	std::optional<Ending> on_windows; // as Windows ends it, seen through Wine
	// Why Wine 8 cannot show how Windows ends it, or nullptr.
	const char *not_under_wine_8 = nullptr;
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

std::vector<Stop> stops()
{
	std::vector<Stop> rows = {
	        // Wine turns SIGINT into the console's Ctrl+C event, whose default
	        // handling ends it as Windows does in Wine 10, not in Wine 8.
	        Stop{"INT", send(SIGINT), by_signal(SIGINT), exit_status(control_c_exit),
	             wine_8_ctrl_c},
	        Stop{"TERM", send(SIGTERM), by_signal(SIGTERM), by_signal(SIGTERM)},
	        Stop{"HUP", send(SIGHUP), by_signal(SIGHUP), by_signal(SIGHUP)},
	        // Ctrl+\'s signal; Windows has none such. Nor are there Ctrl+Break or
	        // console-close rows: neither Wine ends it as Windows does (Console.cpp).
	        Stop{"QUIT", send(SIGQUIT), by_signal(SIGQUIT), std::nullopt},
	        Stop{"KILL", send(SIGKILL), by_signal(SIGKILL), by_signal(SIGKILL)},
	        Stop{"taskkill",
	             [](const Subject &, const Scratch &) {
		             output_of(target_command({"taskkill", "/F", "/IM", own_name()}));
	             },
	             std::nullopt, exit_status(0), nullptr,
	             [](const Scratch &s) {
		             std::filesystem::copy_file(platform().program, s.file(own_name()));
		             return Options{.command = target_command({s.file(own_name())}),
		                            .out = Stream::file};
	             }},
	        // The launcher ends it once the file it waits for is there.
	        Stop{"TerminateProcess",
	             [](const Subject &, const Scratch &s) { std::ofstream(s.file("terminate")); },
	             std::nullopt, exit_status(42), nullptr,
	             [](const Scratch &s) {
		             return Options{.command = target_command(
		                                    {platform().terminate, platform().program,
		                                     windows_path(s.file("terminate")), "42"}),
		                            .out = Stream::file};
	             }}};
	return rows;
}

class Stopped : public Case, public testing::WithParamInterface<Stop> {
protected:
	const char *left_out() const override
	{
		const Stop &c = GetParam();
		if (for_windows && !c.on_windows)
			return "no such way to stop a program on Windows";
		if (!for_windows && !c.on_linux)
			return "a way to stop a Windows program";
		if (for_windows && platform().wine == 8)
			return c.not_under_wine_8;
		return nullptr;
	}
};

TEST_P(Stopped, WithEveryLineKept)
{
	const Stop &c = GetParam();
	const Ending expected = *(for_windows ? c.on_windows : c.on_linux);
	Scratch scratch;
	Subject a(c.start(scratch));
	ASSERT_EQ(a.read_lines(3, 3 * platform().pause + platform().start_wait).size(), 3U)
	        << a.bytes() << a.error();
	double from = now();
	c.stop(a, scratch);
	Ending e = a.wait(1);
	RecordProperty("stop_s", std::to_string(now() - from));
	ASSERT_FALSE(e.running) << "still running 1 s after it was stopped";
	EXPECT_EQ(e.exit_status, expected.exit_status);
	EXPECT_EQ(e.signal, expected.signal);
	// Whole lines, nothing partial: a pass's text, cut or not, counts as a line.
	std::string all = read_file(a.file("stdout"));
	EXPECT_EQ(all, first_passes(count(all, pass_text)));
}

INSTANTIATE_TEST_SUITE_P(, Stopped, testing::ValuesIn(stops()),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
