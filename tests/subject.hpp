#pragma once
// The program under test, started as a process of its own with the standard
// streams, arguments and environment a test chooses, and watched from outside.

#include <optional>
#include <ostream>
#include <string>
#include <sys/types.h>
#include <vector>

// The program under test and what it runs on, from the command line.
struct Platform {
	std::string program;
	std::vector<std::string> launcher; // what runs it there, e.g. an emulator
	std::string eol;                   // how a line written with "\n" arrives
	bool dies_of_sigpipe;              // whether writing into a pipe nobody reads ends it
	double start_limit;                // seconds from exec to the first two lines
	std::string faketime;              // libfaketime, to run its clock fast
	bool windows;                      // a Windows program, run under Wine
	std::string gdbserver;             // Windows: gdb's server, run beside the program
	std::string terminate;             // Windows: a launcher that ends it by TerminateProcess
	std::vector<std::string>
	        confine; // what every run of it goes through, e.g. a seccomp filter
};
const Platform &platform();

enum class Stream {
	pipe,     // stdin: a pipe holding Options::input; stdout/stderr: read by the test
	file,     // stdout: a regular file
	terminal, // stdout: a pseudo-terminal in raw mode, so bytes pass unchanged
	closed,   // not open at all in the program
	null,     // /dev/null
	full,     // /dev/full: every write fails with ENOSPC
	console,  // all three streams: a pseudo-terminal as a person has it (cooked, with
	          // job control), which the test types into; a line feed arrives as CR LF
};

std::string name_of(Stream s);
// Named in test output rather than dumped as bytes.
inline void PrintTo(Stream s, std::ostream *os) { *os << name_of(s); }

struct Options {
	std::vector<std::string> args{};               // after the program's name
	std::optional<std::vector<std::string>> env{}; // unset: the test's own
	Stream in = Stream::null;
	std::string input{}; // what a stdin pipe holds
	Stream out = Stream::pipe;
	std::vector<std::string> wrapper{}; // a command that runs the program, e.g. strace
	std::vector<std::string> command{}; // replaces the whole command line when set
};

struct Line {
	std::string text; // with its line end
	double at;        // seconds since the program was started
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

	// Waits until at least n whole lines have arrived on standard output,
	// or the timeout has passed; returns every line so far.
	const std::vector<Line> &lines(size_t n, double timeout);
	// Everything read from standard output so far, byte for byte.
	const std::string &bytes() const { return received; }
	// Reads whatever has arrived by now, then stops reading: a pipe loses its reader.
	void close_output();
	std::string error() const;                // what reached standard error so far
	std::string unread_input() const;         // what is left of the data in a stdin pipe
	void signal(int sig) const;               // to the process itself, not its group
	void type(const std::string &keys) const; // at the console, as if typed
	pid_t id() const { return pid; }
	Ending wait(double timeout); // until it ends or the timeout passes
	double cpu_seconds() const;  // user and system time so far
	long resident_kib() const;   // resident memory now
	size_t open_fds() const;
	char state() const; // as in /proc/PID/stat: S sleeping, R running...
	const std::string &dir() const { return workdir; } // its empty working directory
	std::string file(const std::string &name) const;   // a file in the test's scratch space

private:
	int input_end(const Options &o);
	int output_end(const Options &o);
	void pump(double timeout);
	pid_t pid = -1;
	std::optional<Ending> ended;
	int out = -1, err = -1, in = -1;
	bool out_is_file = false;
	double started = 0;
	std::string tmp, workdir, received, partial;
	std::vector<Line> got;
};

double now();                               // seconds on a monotonic clock
std::string which(const std::string &name); // a program's path from PATH
std::vector<std::string> environment_with(const std::vector<std::string> &extra);
// The test's environment with the program's clock, and so its pause, running `speed` times fast.
std::vector<std::string> fast_clock(int speed);
// Runs a command to its end and returns what it wrote on standard output.
std::string output_of(const std::vector<std::string> &command, double timeout = 30);
