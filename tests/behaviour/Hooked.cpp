// What tracers and hooks see of its calls of the C library.

#include "behaviour.hpp"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>

namespace {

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
	        // entries for msvcrt's printf and KERNEL32's Sleep at its own; it
	        // tells of them on standard error.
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

class Hooked : public testing::TestWithParam<Hooking> {};

TEST_P(Hooked, SeesOnePrintfALineAndOnePauseAPass)
{
	Scratch scratch;
	Subject a(GetParam().start(scratch));
	ASSERT_EQ(a.read_lines(4, 5 * platform().pause + platform().start_wait).size(), 4U)
	        << a.bytes() << a.error();
	a.read_lines(5, platform().pause / 2.0); // into the pause: the tool has told of its call
	const size_t lines = a.lines().size();
	const std::string log = a.error();
	// Each line the one printf of its text, as its format with nothing more, and
	// each pass's pause one call.
	const std::string difference = first_difference(calls_in(log), calls_of(lines - 1));
	EXPECT_TRUE(difference.empty())
	        << difference << ", for " << lines << " lines; " << GetParam().name << " told of:\n"
	        << log;
	EXPECT_EQ(a.bytes(), first_passes(lines - 1));
}

INSTANTIATE_TEST_SUITE_P(, Hooked, testing::ValuesIn(hookings()),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
