// What tracers and hooks see of it: its calls of the C library, its passes
// through print_msg, its memory.

#include "behaviour.hpp"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <unistd.h>

namespace {

// A call as a tool told of it, and when, in ms of the tool's clock, where it says.
struct Call {
	std::string what;
	double ms = -1;
};

// Where what a tool told of `lines` lines differs from what it must, or nothing.
using Verdict = std::function<std::string(const std::string &log, size_t lines)>;
std::string calls_as_c(const std::string &log, size_t lines);
std::string calls_on_one_thread(const std::string &log, size_t lines);

// A tool that watches the program from outside, as those who trace or hook
// it use, and tells of it on its standard error: of each call of the C
// library's printf and of its pause, as C writes the call, whatever it adds
// around it; or of each pass through print_msg; or of its memory at the end.
struct Hooking {
	const char *name;
	bool windows;                                  // the platform it is for
	std::function<Options(const Scratch &)> start; // the program under the tool
	const char *cannot = nullptr;                  // why this build cannot run it
	Verdict differs = calls_as_c;
	// What the row says when the program never ran under it: the kernel refused it.
	const char *refused = "";
	bool tells_at_end = false;            // of the whole run, once the program has ended
	std::function<void()> undo = nullptr; // what the tool left in the system
};
void PrintTo(const Hooking &c, std::ostream *os) { *os << c.name; }

// Where a call's first argument is on entry, on the target's processor: a
// register, or on 32-bit x86 the stack above the return address.
std::string first_argument()
{
	if (platform().first_argument.empty())
		throw std::runtime_error("no --first-argument: the argument column of "
		                         "cmake/architectures.txt gives it");
	return platform().first_argument;
}

// Where a breakpoint on a C library function goes: mostly at its very entry,
// not past its prologue, by which the C library may have moved the argument
// already (glibc on ARM, POWER, RISC-V, i386; musl on ARM); each
// architecture's, dynamic and static, is its row's breakpoint column, F the function.
std::string entry_of(const std::string &function)
{
	std::string at = platform().breakpoint;
	if (at.find('F') == std::string::npos)
		throw std::runtime_error("--breakpoint=" + at +
		                         " names no F: the breakpoint column "
		                         "of cmake/architectures.txt gives it");
	for (size_t f = at.find('F'); f != std::string::npos; f = at.find('F', f + function.size()))
		at.replace(f, 1, function);
	return at;
}

// Breakpoints on both, which tell of the format printf was given and of the
// seconds of sleep, from where a call's first argument is.
std::string gdb_hooks()
{
	const std::string first = first_argument();
	return "break " + entry_of("printf") +
	       "\ncommands\nsilent\necho printf(\noutput (const char *) " + first +
	       "\necho )\\n\ncontinue\nend\n"
	       "break " +
	       entry_of("sleep") + "\ncommands\nsilent\nprintf \"sleep(%u)\\n\", (unsigned) " +
	       first + "\ncontinue\nend\n";
}

// A bpftrace probe's line: the time in ms, as perf trace gives it, and what
// it saw. A uprobe fires in every process that runs the file, whatever -p
// says: each is filtered on the pid of the program bpftrace runs.
std::string probe(const std::string &where, const std::string &what, const std::string &also = "")
{
	return where + " /pid == cpid/ { printf(\"%lld.%06lld " + what +
	       "\\n\", nsecs / 1000000, nsecs % 1000000" + also + "); }\n";
}

// A copy of a file of the program's in the test's own directory, which the
// uprobes go on: a uprobe puts its breakpoint in every process that maps the
// file, where gdb's on the same instruction stops nothing and memcheck takes
// it for the program's own.
std::string own_copy(const Scratch &s, const std::string &file)
{
	std::string copy = s.file(std::filesystem::path(file).filename());
	std::filesystem::copy_file(file, copy);
	return copy;
}

// The C library the program loads, as it has it mapped once it has written:
// its architecture's, which for an i386 program is not this suite's own.
std::string c_library()
{
	Subject a;
	a.read_lines(1, platform().start_wait);
	const std::string maps_of = "/proc/" + std::to_string(a.id()) + "/maps";
	std::ifstream maps(maps_of);
	for (std::string line; std::getline(maps, line);)
		if (line.ends_with("/libc.so.6"))
			return line.substr(line.find('/'));
	throw std::runtime_error("no libc.so.6 in " + maps_of);
}

// bpftrace runs the program (its -c) once its probes are in, loading its
// libraries from `libraries` first where given; the program writes to the
// test's standard output, bpftrace to its standard error.
Options bpftrace(const Scratch &s, const std::string &program, const std::string &probes,
                 const std::string &libraries = "")
{
	std::ofstream run(s.file("run"));
	if (!libraries.empty())
		run << "export LD_LIBRARY_PATH=" << shell_words({libraries}) << "\n";
	run << "exec " << shell_words({program}) << " >&3 3>&-\n";
	return Options{.command = {"sh", "-c", "exec \"$@\" 3>&1 >&2", "sh", "bpftrace", "-c",
	                           "/bin/sh " + s.file("run"), "-e", probes}};
}

// perf's probes on print_msg, in a group of this test process's own, which
// another test's at the same time doesn't clash with; perf 6.1 also refuses an
// event named as one in any other group, so the events carry the number too.
std::string perf_group() { return "a_hooked_" + std::to_string(getpid()); }
std::string perf_event() { return "print_msg_" + std::to_string(getpid()); }

// The return of a printf of a line: all its bytes.
std::string printf_returned(const char *text)
{
	return "printf__return = " +
	       std::to_string(std::string(text).size() + platform().eol.size());
}

const char *bpf_refused = "bpftrace ran nothing: does the kernel refuse BPF or uprobes here?";

// Why a uprobe on the program never fires under qemu.
const char *no_uprobe = "qemu runs the program's code as its own, where no uprobe fires";

// The hits a tracer told of, in the order it saw them: bpftrace's lines as
// probe() prints them; perf trace's, "TIME COMM/PID GROUP_N:EVENT_N(FIELDS)",
// each its function's name but for the _N of its group.
std::vector<Call> hits_in(const std::string &log)
{
	const std::regex hit(R"(^\s*(\d+\.\d+) (?:\S+/\d+ \w+?(_\d+):)?(\w+(?: = -?\d+)?))");
	std::vector<Call> seen;
	std::istringstream in(log);
	std::smatch m;
	for (std::string line; std::getline(in, line);)
		if (std::regex_search(line, m, hit)) {
			std::string name = m.str(3);
			if (const size_t n = name.find(m.str(2));
			    m[2].matched && n != std::string::npos)
				name.erase(n, m.length(2));
			seen.push_back({name, std::stod(m.str(1))});
		}
	return seen;
}

// The hits `start` of the start-up line, then `pass` of each pass, each
// pass's first a pause after the one before.
Verdict hits(const std::vector<std::string> &start, const std::vector<std::string> &pass);

// memcheck's summary: no error, and of the blocks left when it ended none
// lost, the one still reachable stdout's buffer.
std::string memcheck_clean(const std::string &log, size_t /*lines*/)
{
	if (log.find("All heap blocks were freed -- no leaks are possible") != std::string::npos &&
	    log.find("ERROR SUMMARY: 0 errors") != std::string::npos)
		return "";
	for (const char *wanted :
	     {"definitely lost: 0 bytes", "indirectly lost: 0 bytes", "ERROR SUMMARY: 0 errors "})
		if (log.find(wanted) == std::string::npos)
			return std::string("no \"") + wanted + "\" in memcheck's summary";
	return "";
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
	                                         "preload a library into it"}}),
	                calls_on_one_thread},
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
	        // tells of them, and of their threads, on standard error.
	        Hooking{"import_table", true,
	                [](const Scratch &) {
		                return Options{.command = target_command(
		                                       {platform().inject,
		                                        windows_path(platform().import_hook),
		                                        platform().program})};
	                },
	                nullptr, calls_on_one_thread},
	        // uprobe and uretprobe on print_msg: in and out once a pass.
	        Hooking{.name = "bpftrace_print_msg",
	                .windows = false,
	                .start =
	                        [](const Scratch &s) {
		                        const std::string own = own_copy(s, platform().program);
		                        return bpftrace(
		                                s, own,
		                                probe("uprobe:" + own + ":print_msg", "print_msg") +
		                                        probe("uretprobe:" + own + ":print_msg",
		                                              "print_msg__return"));
	                        },
	                .cannot = cannot_run({{under_qemu, no_uprobe}}),
	                .differs = hits({}, {"print_msg", "print_msg__return"}),
	                .refused = bpf_refused},
	        // The C library's printf, and what it returned: each line whole in one call.
	        Hooking{.name = "bpftrace_printf",
	                .windows = false,
	                .start =
	                        [](const Scratch &s) {
		                        const std::string libc = own_copy(s, c_library());
		                        return bpftrace(
		                                s, platform().program,
		                                probe("uprobe:" + libc + ":printf", "printf") +
		                                        probe("uretprobe:" + libc + ":printf",
		                                              "printf__return = %d", ", retval"),
		                                std::filesystem::path(libc).parent_path());
	                        },
	                .cannot = cannot_run(
	                        {{for_static, "a static program makes no calls into a shared C "
	                                      "library for a uprobe on it to see"},
	                         {under_qemu, no_uprobe},
	                         {sanitized, "AddressSanitizer's printf does not call the C "
	                                     "library's"}}),
	                .differs = hits({"printf", printf_returned(start_text)},
	                                {"printf", printf_returned(pass_text)}),
	                .refused = bpf_refused},
	        // perf probe's events on print_msg's entry and return, perf trace
	        // telling of those of the program it runs as they come.
	        Hooking{.name = "perf_probe",
	                .windows = false,
	                .start =
	                        [](const Scratch &s) {
		                        const std::string group = perf_group();
		                        const std::string own = own_copy(s, platform().program);
		                        const std::string event = group + ":" + perf_event();
		                        output_of({"perf", "probe", "-q", "-x", own, "-a",
		                                   event + "=print_msg", "-a",
		                                   event + "=print_msg%return"});
		                        return Options{.command = under({"perf", "trace", "-e",
		                                                         group + ":*", "--", own},
		                                                        {})};
	                        },
	                .cannot = cannot_run({{under_qemu, no_uprobe}}),
	                .differs = hits({}, {"print_msg", "print_msg__return"}),
	                .refused =
	                        "perf ran nothing: does the kernel refuse perf events or uprobes "
	                        "here?",
	                .undo =
	                        [] {
		                        output_of(
		                                {"perf", "probe", "-q", "-d", perf_group() + ":*"});
	                        }},
	        // Its summary comes when the program ends, killed as it always is.
	        Hooking{.name = "valgrind",
	                .windows = false,
	                .start =
	                        [](const Scratch &) {
		                        return Options{
		                                .command = under({"valgrind", "--leak-check=full",
		                                                  "--errors-for-leak-kinds="
		                                                  "definite,indirect"},
		                                                 program_command())};
	                        },
	                .cannot = cannot_run(
	                        {{for_static, "memcheck cannot stand in for the allocator a static "
	                                      "program has built in"},
	                         {under_qemu, "memcheck would check qemu, a program of this "
	                                      "machine's"},
	                         {sanitized, "memcheck cannot run a program AddressSanitizer "
	                                     "checks"}}),
	                .differs = memcheck_clean,
	                .tells_at_end = true}};
	return rows;
}

// Where the calls seen differ from those of the start-up line and then of each
// pass; where the tool timed them, each pass's first a pause after the one before.
std::string differs_from(const std::vector<Call> &seen, size_t lines,
                         const std::vector<std::string> &start,
                         const std::vector<std::string> &pass)
{
	std::vector<std::string> wanted = start;
	std::vector<std::string> whats(seen.size());
	for (size_t i = 1; i < lines; ++i)
		wanted.insert(wanted.end(), pass.begin(), pass.end());
	std::transform(seen.begin(), seen.end(), whats.begin(),
	               [](const Call &c) { return c.what; });
	if (std::string difference = first_difference(whats, wanted); !difference.empty())
		return difference;
	for (size_t i = start.size() + pass.size(); i < seen.size(); i += pass.size()) {
		const double gap = (seen[i].ms - seen[i - pass.size()].ms) / 1000;
		if (seen[i].ms >= 0 &&
		    (gap < platform().pause - early || gap > platform().pause + late))
			return "call " + std::to_string(i) + ", " + seen[i].what + ", came " +
			       std::to_string(gap) + " s after the pass before's, not " +
			       std::to_string(platform().pause);
	}
	return "";
}

std::string printf_of(const char *text) { return "printf(\"" + std::string(text) + "\\n\")"; }

// Each line the one printf of its text, as its format with nothing more, and
// each pass's pause one call.
std::string calls_as_c(const std::string &log, size_t lines)
{
	const std::vector<std::string> whats = calls_in(log);
	std::vector<Call> calls(whats.size());
	std::transform(whats.begin(), whats.end(), calls.begin(),
	               [](const std::string &what) { return Call{what}; });
	return differs_from(calls, lines, {printf_of(start_text)},
	                    {printf_of(pass_text), platform().pause_call});
}

// As calls_as_c, each call on the one thread the program's start-up ran on,
// as a hook that tells of the threads has it.
std::string calls_on_one_thread(const std::string &log, size_t lines)
{
	static const std::regex start_up("^start-up on thread (\\d+)$");
	static const std::regex call_thread(" on thread (\\d+)$");
	std::string start;
	std::istringstream in(log);
	std::smatch m;
	for (std::string line; std::getline(in, line);) {
		if (start.empty() && std::regex_match(line, m, start_up)) {
			start = m.str(1);
		} else if (std::regex_search(line, m, call_thread) && m.str(1) != start) {
			if (start.empty())
				return "a call before the start-up: " + line;
			return line.append(", not the start-up's thread ").append(start);
		}
	}
	if (start.empty())
		return "no thread of the start-up told of";
	return calls_as_c(log, lines);
}

Verdict hits(const std::vector<std::string> &start, const std::vector<std::string> &pass)
{
	return [=](const std::string &log, size_t lines) {
		return differs_from(hits_in(log), lines, start, pass);
	};
}

class Hooked : public Table<Hooking> {
protected:
	const char *left_out() const override
	{
		const Hooking &c = GetParam();
		return c.windows != for_windows ? other_platform(c.windows) : c.cannot;
	}
};

// Undoes what a row's tool left in the system, once the program under it has ended.
class Undo {
public:
	explicit Undo(const std::function<void()> &undo) : undo(undo) {}
	Undo(const Undo &) = delete;
	Undo &operator=(const Undo &) = delete;
	~Undo()
	{
		if (undo)
			undo();
	}

private:
	const std::function<void()> &undo;
};

TEST_P(Hooked, TellsOfEachLineAndPassAsTheyAre)
{
	const Hooking &c = GetParam();
	Scratch scratch;
	const Undo undo{c.undo};
	Subject a(c.start(scratch));
	ASSERT_EQ(a.read_lines(4, 5 * platform().pause + platform().start_wait).size(), 4U)
	        << (a.lines().empty() ? c.refused : "") << "\n"
	        << a.bytes() << a.error();
	a.read_lines(5, platform().pause / 2.0); // into the pause: the tool has told of its call
	const size_t lines = a.lines().size();
	if (c.tells_at_end) {
		a.signal(SIGTERM);
		a.wait(platform().start_wait);
	}
	const std::string log = a.error();
	const std::string difference = c.differs(log, lines);
	EXPECT_TRUE(difference.empty())
	        << difference << ", for " << lines << " lines; " << c.name << " told of:\n"
	        << log;
	EXPECT_EQ(a.bytes(), first_passes(lines - 1));
}

INSTANTIATE_TEST_SUITE_P(, Hooked, testing::ValuesIn(hookings()),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
