#pragma once
// The program under test, started as a process of its own with the standard
// streams, arguments and environment a test chooses, and watched from outside.

#include "program.h"

#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// What the program under test is, which decides which rows there are: built
// in, as GoogleTest lists the tests before any argument is read.
// A Windows program, run under Wine.
constexpr bool for_windows = A_SUITE_FOR_WINDOWS != 0;
// A static program: no dynamic loader, so nothing preloaded into it, and no
// calls into a shared C library to trace.
constexpr bool for_static = A_SUITE_STATIC != 0;
// A program whose processor's registers lldb reads none of through qemu's
// gdb stub (cmake/architectures.txt's lldb column): the processor is an
// argument (--processor), but a row that its case leaves out is decided here.
constexpr bool lldb_blind = A_SUITE_LLDB_BLIND != 0;
// A dynamic program with no libfaketime of its architecture to preload.
constexpr bool no_faketime = A_SUITE_FAKETIME == 0 && !for_static;
// A Linux program of another processor's, run by qemu-user: whatever attaches
// to its process attaches to qemu, a program of this machine's.
constexpr bool under_qemu = A_SUITE_UNDER_QEMU != 0;
// Built with AddressSanitizer, whose runtime stands in for the C library's
// allocator and printf.
constexpr bool sanitized = A_SUITE_SANITIZED != 0;

// A fact about the program that leaves a row out, and why.
struct Unless {
	bool holds;
	const char *why;
};
// Why a row has no place in this build: the first fact that holds, or nullptr.
const char *cannot_run(std::initializer_list<Unless> facts);

// The program under test and what it runs on, from the command line.
struct Platform {
	std::string program;
	std::vector<std::string> emulator; // what runs the target's programs here, e.g. Wine
	std::vector<std::string>
	        confine;         // what the program alone runs under, e.g. a seccomp filter
	std::string faketime;    // libfaketime, to run its clock fast
	std::string gdbserver;   // Windows: gdb's server, run beside the program
	std::string terminate;   // Windows: a launcher that ends it by TerminateProcess
	std::string inject;      // Windows: a launcher that loads a DLL into it before it runs
	std::string import_hook; // Windows: a DLL that hooks and counts its calls (import_hook.cpp)
	std::string interposer;  // Linux: a library that interposes printf and sleep
	std::string processor = "x86_64"; // the target's, as CMake names it
	std::string gdb = "gdb";          // the debugger of the target's programs
	std::string lldb = "lldb-19";     // Linux: LLVM's debugger, for any processor
	// Linux: where a call's first argument is on entry, as gdb reads it, and
	// where gdb breaks on a C library function F to read it (cmake/architectures.txt).
	std::string first_argument;
	std::string breakpoint;
	// Under qemu: what, given a socket's path and then the program, holds the
	// program at its first instruction until gdb connects there.
	std::vector<std::string> gdb_stub;
	std::string sysroot; // under qemu: where the target's libraries are
	// Windows: the Wine that runs it, 8 (this machine's) or 10 (Debian 13's), as
	// A_WINE in the environment chooses it, and the emulator (cmake/wine.sh) is told.
	int wine = 8;
	// "runnable" or "left-out": the tests of the filter this build runs, or
	// those it leaves out and why, a line each, running none.
	std::string list;
	// How a line written with "\n" arrives.
	std::string eol = for_windows ? "\r\n" : "\n";
	// Seconds of each pause, after each line.
	int pause = A_PAUSE_S;
	// The call that makes each pause, as a hook of the C library's or the kernel's sees it.
	std::string pause_call = for_windows ? "Sleep(" + std::to_string(pause * 1000) + ")"
	                                     : "sleep(" + std::to_string(pause) + ")";
	// Whether writing into a pipe nobody reads ends it.
	bool dies_of_sigpipe = !for_windows;
	// Seconds from exec to the first two lines; Wine adds its own start-up.
	double start_limit = for_windows ? 2.0 : 0.5;
	// How much longer than its lines take a row waits for them before it gives
	// up, timing nothing: on a loaded machine Wine can take seconds to start one.
	double start_wait = for_windows ? 10.0 : 2.0;
	// Resident memory a long run may gain that is not the program's: under qemu
	// the process is qemu's, whose own allocations take a page now and then
	// (76 KiB in a day's soak on a loaded machine); under Wine, Wine's own and
	// the import hook's, 64 KiB more now and then with other Wine processes
	// running beside it. A leak of the least allocation a pass still gains
	// over 1 MiB in the soak.
	long resident_slack_kib = under_qemu || for_windows ? 256 : 0;
};
const Platform &platform();
// Takes the suite's own flags from a command line GoogleTest has had its
// flags taken from; says what is wrong with it, or nothing.
std::string configure(int argc, char **argv);

// How a test runs anything: a command line, its first word looked up on PATH.
// The program under test as the platform runs it, with these arguments.
std::vector<std::string> program_command(const std::vector<std::string> &args = {});
// Another program of the target's, e.g. a Windows tool: under the emulator.
std::vector<std::string> target_command(std::vector<std::string> command);
// A tool that runs a command given after its own words, e.g. strace.
std::vector<std::string> under(std::vector<std::string> tool,
                               const std::vector<std::string> &command);
// Words as sh reads them back, each quoted.
std::string shell_words(const std::vector<std::string> &words);
// gdb on the program under test from its first instruction, doing `args` (its
// -ex and -x) once it holds it there, gdb_go() among them to let it go:
// natively gdb starts the program itself; under qemu it connects to qemu's gdb
// stub, which holds the program at `socket` until then. `redirect`, e.g.
// ">&3 3>&-", is what sh does to the program's output, else gdb's own.
std::vector<std::string> gdb_command(const std::string &socket,
                                     const std::vector<std::string> &args,
                                     const std::string &redirect = "");
// Under qemu: the debugger, a command ending with the program, started once
// qemu's gdb stub holds the program at `socket`, `redirect` being what sh does
// to the program's output.
std::vector<std::string> beside_gdb_stub(const std::string &socket,
                                         const std::vector<std::string> &debugger,
                                         const std::string &redirect = "");
// The gdb command that lets the program go: natively "run", with `redirect`;
// under qemu "continue", the stub having taken it.
std::string gdb_go(const std::string &redirect = "");

// A directory of the test's own, removed with all it holds.
class Scratch {
public:
	Scratch();
	~Scratch();
	Scratch(const Scratch &) = delete;
	Scratch &operator=(const Scratch &) = delete;
	std::string file(const std::string &name) const { return path + "/" + name; }

private:
	std::string path;
};

enum class Stream {
	pipe,      // stdin: a pipe holding Options::input; stdout/stderr: read by the test
	file,      // stdout: a regular file
	terminal,  // stdout: a pseudo-terminal in raw mode, so bytes pass unchanged
	closed,    // not open at all in the program
	null,      // /dev/null
	full,      // /dev/full: every write fails with ENOSPC
	full_disk, // stdout: a file on a file system with no room left, a tmpfs in a mount
	           // namespace of the program's own (needs root); every write that reaches
	           // it fails with ENOSPC
	broken,    // stdout: a pipe whose reading end is closed before the program starts
	console,   // all three streams: a pseudo-terminal as a person has it (cooked, with
	           // job control), which the test types into; a line feed arrives as CR LF
};

std::string name_of(Stream s);
// Named in test output rather than dumped as bytes.
inline void PrintTo(Stream s, std::ostream *os) { *os << name_of(s); }

struct Options {
	std::vector<std::string> command = program_command();
	std::optional<std::vector<std::string>> env{}; // unset: the test's own
	Stream in = Stream::null;
	std::string input{}; // what a stdin pipe holds
	Stream out = Stream::pipe;
	// The process the readers of /proc look at: by its name (its comm), the
	// program a launcher of the session started, e.g. "a.exe"; empty: the one started.
	std::string watch{};
};

struct Line {
	std::string text; // with its line end
	// Seconds from the start to when it was written, as well as the output
	// tells: the kernel's time of the write for a file, else when it was read.
	double at;
};

struct Ending {
	bool running;
	int exit_status; // valid when it exited
	int signal;      // the signal that ended it, or 0
};

class Subject {
public:
	explicit Subject(const Options &options = {});
	~Subject();
	Subject(const Subject &) = delete;
	Subject &operator=(const Subject &) = delete;

	// Every whole line of standard output read so far.
	const std::vector<Line> &lines() const { return got; }
	// Reads until at least n whole lines have arrived, or the timeout has passed.
	const std::vector<Line> &read_lines(size_t n, double timeout);
	// Everything read from standard output so far, byte for byte.
	const std::string &bytes() const { return received; }
	// Reads whatever has arrived by now, then stops reading: a pipe loses its reader.
	void close_output();
	// Whether standard output is still read: not once its end has come (the
	// program, and whatever shared it, closed it) nor after close_output().
	bool reading() const { return out >= 0; }
	std::string error() const;                // what reached standard error so far
	std::string unread_input() const;         // what is left of the data in a stdin pipe
	void signal(int sig) const;               // to the process itself, not its group
	void type(const std::string &keys) const; // at the console, as if typed
	pid_t id() const { return pid; }
	Ending wait(double timeout); // until it ends or the timeout passes
	double cpu_seconds() const;  // user and system time so far
	// Its main thread's time on a CPU and waiting for one, so far: what the
	// machine's load adds to its passes shows here, not in its sleeps.
	double awake_seconds() const;
	long resident_kib() const; // resident memory now
	size_t open_fds() const;
	char state() const; // as in /proc/PID/stat: S sleeping, R running...
	std::string dir() const { return scratch.file("cwd"); } // its empty working directory
	std::string file(const std::string &name) const { return scratch.file(name); }

private:
	pid_t watched() const; // the process the readers of /proc look at
	int input_end(const Options &o);
	int output_end(const Options &o);
	void pump(double timeout);
	Scratch scratch;
	pid_t pid = -1;
	std::string watch;
	mutable pid_t watched_pid = -1;
	std::optional<Ending> ended;
	int out = -1, err = -1, in = -1;
	bool out_is_file = false;
	double started = 0, started_real = 0;
	std::string received, partial;
	std::vector<Line> got;
};

double now();                               // seconds on a monotonic clock
std::string which(const std::string &name); // a program's path from PATH
std::vector<std::string> environment_with(const std::vector<std::string> &extra);
// The test's environment with the program's clock, and so its pause, running `speed` times fast.
std::vector<std::string> fast_clock(int speed);
// Runs a command to its end and returns what it wrote on standard output.
std::string output_of(const std::vector<std::string> &command, double timeout = 30);
