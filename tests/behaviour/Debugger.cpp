// What a debugger finds.

#include "behaviour.hpp"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <unistd.h>

namespace {

// A debugger that runs the program, stops in print_msg three times and ends.
struct Debugging {
	const char *name;
	bool windows;                     // the platform it is for
	std::function<std::string()> run; // what the debugger wrote
	const char *stop;                 // how it tells of a stop in print_msg
	std::string also;                 // what else it must say
	// How the program's lines end among the debugger's; unset where they don't come out.
	std::optional<std::string> output_eol = std::nullopt;
	const char *cannot = nullptr; // why this build cannot run it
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

std::string literal(const char *text)
{
	return std::regex_replace(text, std::regex(R"([.^$|()[\]{}*+?\\])"), R"(\$&)");
}

// The start-up line, as the text it is, and no `first` before it.
std::string start_before(const std::string &first, const std::string &after)
{
	return "^(?:(?!" + first + ")[^])*" + literal(start_text) + after;
}

// lldb, in batch mode with no init file and so no script of anyone's: it
// runs the program, or under qemu connects to qemu's gdb stub by its
// gdb-remote protocol.
std::string lldb_session()
{
	std::vector<std::string> lldb = {platform().lldb, "--batch", "--no-lldbinit", "-O",
	                                 "settings set target.load-script-from-symbol-file false"};
	if (!under_qemu) {
		lldb.insert(lldb.end(), {"-o", "b print_msg", "-o", "run", "-o", "continue", "-o",
		                         "continue", "-o", "kill", "--", platform().program});
		return output_of(one_output(lldb));
	}
	Scratch s;
	// The stub holds the program at its first instruction: the first continue is its run.
	lldb.insert(lldb.end(),
	            {"-o", "target create \"" + platform().program + "\"", "-o", "b print_msg",
	             "-o", "process connect --plugin gdb-remote unix-connect://" + s.file("gdb"),
	             "-o", "continue", "-o", "continue", "-o", "continue", "-o", "kill"});
	return output_of(one_output(beside_gdb_stub(s.file("gdb"), lldb)));
}

std::vector<Debugging> debuggers()
{
	std::vector<Debugging> rows = {
	        // Under qemu, gdb for the target's processor, through qemu's stub.
	        Debugging{"gdb", false,
	                  [] {
		                  Scratch s;
		                  return output_of(gdb_command(
		                          s.file("gdb"), {"-ex", "break print_msg", "-ex", gdb_go(),
		                                          "-ex", "continue", "-ex", "continue"}));
	                  },
	                  // The start-up line before the first stop.
	                  "Breakpoint 1, print_msg",
	                  start_before("Breakpoint 1,", "\n\nBreakpoint 1, print_msg"),
	                  platform().eol},
	        // At the source line, in the program's module; the start-up line before
	        // the first pass's. lldb relays the program's terminal in a thread of its
	        // own, so that its first stop may come before the line written ahead of it.
	        Debugging{"lldb", false, lldb_session,
	                  "stop reason = breakpoint 1\\.1\n +frame #0: "
	                  "0x[0-9a-f]+ a`::print_msg\\(\\) at a\\.cpp:\\d+",
	                  start_before(literal(pass_text), "\r?\n"),
	                  // Run by lldb, it writes to a terminal of lldb's.
	                  under_qemu ? platform().eol : "\r\n",
	                  cannot_run({{under_qemu && lldb_blind,
	                               "through qemu's stub lldb reads none of this processor's "
	                               "registers: it stops at 0xffffffffffffffff, never in "
	                               "print_msg"}})},
	        // At the source line, by the path relative to the tree the build records.
	        Debugging{"gdbserver", true, gdbserver_session, "Breakpoint 1, print_msg",
	                  "print_msg \\(\\) at \\./a\\.cpp:\\d+"},
	        // Windows' own way to find the symbols: the PDB beside the program.
	        Debugging{"winedbg", true, winedbg_session,
	                  "Stopped on breakpoint 1 at 0x[0-9a-f]+ print_msg", "\\bPDB +a\\b"}};
	return rows;
}

class Debugger : public Table<Debugging> {
protected:
	const char *left_out() const override
	{
		const Debugging &c = GetParam();
		return c.windows != for_windows ? other_platform(c.windows) : c.cannot;
	}
};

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
	// No Windows debugger shows the program's lines among its own.
	if constexpr (!for_windows) {
		if (c.output_eol) {
			EXPECT_EQ(count(out, pass_text + *c.output_eol), 2U)
			        << "one line between each two stops\n"
			        << out;
		}
	}
}

INSTANTIATE_TEST_SUITE_P(, Debugger, testing::ValuesIn(debuggers()),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
