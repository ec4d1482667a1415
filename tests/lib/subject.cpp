#include "subject.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const std::string &what)
{
	throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::vector<std::string> split(const std::string &list, char sep)
{
	std::vector<std::string> pieces;
	std::stringstream in(list);
	for (std::string part; std::getline(in, part, sep);)
		if (!part.empty())
			pieces.push_back(part);
	return pieces;
}

int cloexec(int fd)
{
	if (fd < 0 || fcntl(fd, F_SETFD, FD_CLOEXEC) < 0)
		fail("fd");
	return fd;
}

std::vector<char *> pointers(std::vector<std::string> &strings)
{
	std::vector<char *> p(strings.size() + 1, nullptr);
	std::transform(strings.begin(), strings.end(), p.begin(), [](auto &s) { return s.data(); });
	return p;
}

} // namespace

namespace {
double seconds_of(clockid_t clock)
{
	timespec t{};
	clock_gettime(clock, &t);
	return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
// The clock a file's times are kept by.
double real_now() { return seconds_of(CLOCK_REALTIME); }
} // namespace

double now() { return seconds_of(CLOCK_MONOTONIC); }

namespace {
Platform target;
}

const Platform &platform() { return target; }

namespace {
// The Wine that A_WINE names, 8 unless it names one: an error, or "".
std::string choose_wine()
{
	if (const char *wine = std::getenv("A_WINE"); wine != nullptr) {
		const std::string named = wine;
		if (named != "8" && named != "10")
			return "A_WINE is " + named +
			       ": 8, this machine's Wine, or 10, Debian 13's";
		target.wine = named == "8" ? 8 : 10;
	}
	// The emulator is told which Wine in its own words, not by the environment
	// a row gives the program, which may be empty.
	if (!target.emulator.empty())
		target.emulator.insert(target.emulator.begin(),
		                       {"env", "A_WINE=" + std::to_string(target.wine)});
	return "";
}
} // namespace

std::string configure(int argc, char **argv)
{
	// The flags that set a value, and those that add one to a list each time.
	static const std::map<std::string, std::string Platform::*> values = {
	        {"--faketime", &Platform::faketime},
	        {"--gdbserver", &Platform::gdbserver},
	        {"--terminate", &Platform::terminate},
	        {"--inject", &Platform::inject},
	        {"--import-hook", &Platform::import_hook},
	        {"--interposer", &Platform::interposer},
	        {"--processor", &Platform::processor},
	        {"--gdb", &Platform::gdb},
	        {"--lldb", &Platform::lldb},
	        {"--first-argument", &Platform::first_argument},
	        {"--breakpoint", &Platform::breakpoint},
	        {"--sysroot", &Platform::sysroot},
	        {"--list", &Platform::list}};
	static const std::map<std::string, std::vector<std::string> Platform::*> lists = {
	        {"--emulator", &Platform::emulator},
	        {"--confine", &Platform::confine},
	        {"--gdb-stub", &Platform::gdb_stub}};
	for (int i = 1; i < argc; ++i) {
		const std::string arg = argv[i];
		const auto eq = arg.find('=');
		const std::string flag = arg.substr(0, eq);
		const std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
		if (eq == std::string::npos || value.empty())
			return "not a flag of the form --NAME=VALUE: " + arg;
		if (flag == "--program")
			// Absolute: the program starts in a working directory of its own.
			target.program = std::filesystem::absolute(value);
		else if (const auto one = values.find(flag); one != values.end())
			target.*(one->second) = value;
		else if (const auto each = lists.find(flag); each != lists.end())
			(target.*(each->second)).push_back(value);
		else
			return "unknown flag " + flag;
	}
	if (for_windows)
		if (std::string wrong = choose_wine(); !wrong.empty())
			return wrong;
	if (!target.list.empty() && target.list != "runnable" && target.list != "left-out")
		return "--list is runnable or left-out, not " + target.list;
	if (testing::GTEST_FLAG(list_tests) || !target.list.empty())
		return "";
	if (target.program.empty())
		return "no --program";
	if (under_qemu && target.gdb_stub.empty())
		return "no --gdb-stub for a program under qemu";
	return "";
}

const char *cannot_run(std::initializer_list<Unless> facts)
{
	const auto *fact =
	        std::find_if(facts.begin(), facts.end(), [](const Unless &f) { return f.holds; });
	return fact != facts.end() ? fact->why : nullptr;
}

std::vector<std::string> program_command(const std::vector<std::string> &args)
{
	std::vector<std::string> command = target.confine;
	command.insert(command.end(), target.emulator.begin(), target.emulator.end());
	command.push_back(target.program);
	command.insert(command.end(), args.begin(), args.end());
	return command;
}

std::vector<std::string> target_command(std::vector<std::string> command)
{
	command.insert(command.begin(), target.emulator.begin(), target.emulator.end());
	return command;
}

std::vector<std::string> under(std::vector<std::string> tool,
                               const std::vector<std::string> &command)
{
	tool.insert(tool.end(), command.begin(), command.end());
	return tool;
}

std::string shell_words(const std::vector<std::string> &words)
{
	std::string line;
	for (const std::string &word : words) {
		line += line.empty() ? "'" : " '";
		for (char c : word)
			line += c == '\'' ? std::string("'\\''") : std::string(1, c);
		line += "'";
	}
	return line;
}

std::vector<std::string> gdb_command(const std::string &socket,
                                     const std::vector<std::string> &args,
                                     const std::string &redirect)
{
	std::vector<std::string> gdb = {target.gdb, "-nx", "-batch"};
	if (!under_qemu) {
		gdb.insert(gdb.end(), args.begin(), args.end());
		return under(gdb, {"--args", target.program});
	}
	gdb.insert(gdb.end(),
	           // The C library by its name too: the loader finds it by the
	           // cross root's path (the emulator's LD_LIBRARY_PATH), under which
	           // the sysroot has no such path.
	           {"-ex", "set sysroot " + target.sysroot, "-ex",
	            "set solib-search-path " + target.sysroot + "/lib", "-ex",
	            "target remote " + socket});
	gdb.insert(gdb.end(), args.begin(), args.end());
	gdb.push_back(target.program);
	return beside_gdb_stub(socket, gdb, redirect);
}

std::vector<std::string> beside_gdb_stub(const std::string &socket,
                                         const std::vector<std::string> &debugger,
                                         const std::string &redirect)
{
	// The debugger connects once the stub listens, or fails to once it is
	// gone; at its end it kills the program.
	auto stub = target.gdb_stub;
	stub.insert(stub.end(), {socket, target.program});
	return under(
	        {"sh", "-c",
	         shell_words(stub) + " " + redirect +
	                 " & until [ -S \"$0\" ] || ! kill -0 $! 2>/dev/null; do sleep 0.01; done; "
	                 "exec \"$@\"",
	         socket},
	        debugger);
}

std::string gdb_go(const std::string &redirect)
{
	return under_qemu ? "continue" : redirect.empty() ? "run" : "run " + redirect;
}

Scratch::Scratch()
{
	const char *tmpdir = std::getenv("TMPDIR");
	std::string templ = std::string(tmpdir != nullptr ? tmpdir : "/tmp") + "/a-test.XXXXXX";
	if (mkdtemp(templ.data()) == nullptr)
		fail("mkdtemp");
	path = templ;
}

Scratch::~Scratch()
{
	std::error_code ignored;
	std::filesystem::remove_all(path, ignored);
}

std::string name_of(Stream s)
{
	switch (s) {
	case Stream::pipe: return "pipe";
	case Stream::file: return "file";
	case Stream::terminal: return "terminal";
	case Stream::closed: return "closed";
	case Stream::null: return "null";
	case Stream::full: return "full";
	case Stream::full_disk: return "full_disk";
	case Stream::broken: return "broken";
	case Stream::console: return "console";
	}
	return "unknown";
}

std::string which(const std::string &name)
{
	const char *path_list = std::getenv("PATH");
	for (auto path : split(path_list != nullptr ? path_list : "/usr/bin:/bin", ':')) {
		path += "/";
		path += name;
		if (access(path.c_str(), X_OK) == 0)
			return path;
	}
	throw std::runtime_error(name + " is not on PATH: install it (the test command does)");
}

std::vector<std::string> environment_with(const std::vector<std::string> &extra)
{
	std::vector<std::string> env;
	for (char **e = environ; *e != nullptr; ++e)
		env.emplace_back(*e);
	env.insert(env.end(), extra.begin(), extra.end());
	return env;
}

std::vector<std::string> fast_clock(int speed)
{
	if (target.faketime.empty())
		throw std::runtime_error("no --faketime=LIBFAKETIME given");
	// Preloaded straight into the program, not through the faketime command,
	// which would stand between the test and the program as its parent.
	return environment_with(
	        {"LD_PRELOAD=" + target.faketime, "FAKETIME=+0 x" + std::to_string(speed)});
}

std::string output_of(const std::vector<std::string> &command, double timeout)
{
	Subject s({.command = command});
	s.read_lines(SIZE_MAX, timeout); // until it closes its output
	s.wait(timeout);
	return s.bytes();
}

// The end of standard input the program gets, or -1 to leave it closed.
int Subject::input_end(const Options &o)
{
	int fds[2];
	switch (o.in) {
	case Stream::pipe:
		if (pipe2(fds, O_CLOEXEC) < 0)
			fail("pipe");
		if (write(fds[1], o.input.data(), o.input.size()) !=
		    static_cast<ssize_t>(o.input.size()))
			fail("write");
		close(fds[1]);
		// The test keeps a reading end too, to see later what is left unread.
		in = cloexec(dup(fds[0]));
		fcntl(in, F_SETFL, O_NONBLOCK);
		return fds[0];
	case Stream::null: return cloexec(open("/dev/null", O_RDONLY));
	default: return -1;
	}
}

// The end of standard output the program gets, or -1 to leave it closed.
int Subject::output_end(const Options &o)
{
	int fds[2];
	int end = -1;
	switch (o.out) {
	case Stream::pipe:
		if (pipe2(fds, O_CLOEXEC) < 0)
			fail("pipe");
		out = fds[0];
		end = fds[1];
		break;
	case Stream::file:
		end = cloexec(open(file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
		out = cloexec(open(file("stdout").c_str(), O_RDONLY));
		out_is_file = true;
		break;
	case Stream::terminal:
	case Stream::console: {
		termios raw{};
		cfmakeraw(&raw);
		if (openpty(&out, &end, nullptr, o.out == Stream::terminal ? &raw : nullptr,
		            nullptr) < 0)
			fail("openpty");
		cloexec(out);
		cloexec(end);
		break;
	}
	case Stream::broken:
		if (pipe2(fds, O_CLOEXEC) < 0)
			fail("pipe");
		close(fds[0]);
		end = fds[1];
		break;
	case Stream::null:
	case Stream::full:
		end = cloexec(open(o.out == Stream::full ? "/dev/full" : "/dev/null", O_WRONLY));
		break;
	case Stream::full_disk:
		// Made by the child, in a mount namespace of its own.
		if (mkdir(file("disk").c_str(), 0700) < 0)
			fail("mkdir");
		break;
	default: break;
	}
	if (out >= 0)
		fcntl(out, F_SETFL, O_NONBLOCK);
	return end;
}

namespace {
// A console is all three streams, as a shell at a terminal has them: its job
// control needs it so.
void console_on_all(int (&child)[3])
{
	for (int i : {0, 2}) {
		if (child[i] >= 0)
			close(child[i]);
		child[i] = cloexec(dup(child[1]));
	}
}

// In the child: its standard streams, a stream left out closed.
void standard_streams(const int (&child)[3])
{
	for (int i = 0; i < 3; ++i)
		if (child[i] >= 0)
			dup2(child[i], i);
		else
			close(i);
}

// In the child: a file on a tmpfs of a mount namespace of its own, filled,
// as its standard output; says why not and exits if it can't.
void full_disk_on_stdout(const char *dir, const char *path)
{
	static const char why[] = "cannot make a full file system for standard output: "
	                          "unshare and mount need root\n";
	static char block[4096];
	if (unshare(CLONE_NEWNS) < 0 ||
	    mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
	    mount("tmpfs", dir, "tmpfs", 0, "size=4k") < 0) {
		if (write(2, why, sizeof why - 1) < 0)
			_exit(127);
		_exit(126);
	}
	const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
	while (fd >= 0 && write(fd, block, sizeof block) > 0) {
	}
	if (fd < 0 || dup2(fd, 1) < 0)
		_exit(126);
	close(fd);
}

} // namespace

Subject::Subject(const Options &o) : watch(o.watch)
{
	if (!target.list.empty())
		throw std::logic_error("a test started a program while the suite only lists: "
		                       "derive its fixture from Case (behaviour.hpp)");
	const std::string workdir = dir();
	if (mkdir(workdir.c_str(), 0700) < 0)
		fail("mkdir");

	std::vector<std::string> argv = o.command;
	if (argv.empty())
		throw std::runtime_error("an empty command");
	if (argv[0].find('/') == std::string::npos)
		argv[0] = which(argv[0]);
	std::vector<std::string> env = o.env ? *o.env : environment_with({});
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) < 0)
		fail("pipe");
	err = fds[0];
	fcntl(err, F_SETFL, O_NONBLOCK);
	int child[3] = {input_end(o), output_end(o), fds[1]};
	if (o.out == Stream::console)
		console_on_all(child);

	auto args = pointers(argv);
	auto envp = pointers(env);
	const char *cwd = workdir.c_str();
	const std::string disk = file("disk");
	const std::string on_disk = file("disk/stdout");
	bool terminal = o.out == Stream::terminal || o.out == Stream::console;
	started_real = real_now();
	started = now();
	pid = fork();
	if (pid < 0)
		fail("fork");
	if (pid == 0) {
		// A session of its own: the terminal can be its controlling one, and
		// whatever a tool around it starts is killed with it as one group.
		setsid();
		standard_streams(child);
		if (o.out == Stream::full_disk)
			full_disk_on_stdout(disk.c_str(), on_disk.c_str());
		if (terminal)
			ioctl(1, TIOCSCTTY, 0);
		// Whoever started the tests may have ignored or blocked signals,
		// which exec would pass on; the program must meet the defaults.
		for (int sig = 1; sig < NSIG; ++sig)
			std::signal(sig, SIG_DFL);
		sigset_t none;
		sigemptyset(&none);
		sigprocmask(SIG_SETMASK, &none, nullptr);
		if (chdir(cwd) == 0)
			execve(args[0], args.data(), envp.data());
		_exit(127);
	}
	for (int fd : child)
		if (fd >= 0)
			close(fd);
}

namespace {
// The fields of /proc/PID/stat after the command name, which may hold spaces.
std::vector<std::string> stat_fields(pid_t pid)
{
	std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
	std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
	auto close = all.rfind(')');
	if (close == std::string::npos)
		throw std::runtime_error("no /proc entry for " + std::to_string(pid));
	return split(all.substr(close + 2), ' ');
}

// Whatever the process left behind in its session, even in process groups of
// their own, as a shell's jobs are, and the shared memory libfaketime made for
// it, which a killed process can't remove itself.
void end_session(pid_t session)
{
	std::error_code ignored;
	for (const char *name : {"/dev/shm/faketime_shm_", "/dev/shm/sem.faketime_sem_"})
		std::filesystem::remove(name + std::to_string(session), ignored);
	for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
		const std::string name = entry.path().filename();
		if (name.find_first_not_of("0123456789") != std::string::npos)
			continue;
		try {
			// The session is field 6 of the whole line, 4 here.
			if (std::stoi(stat_fields(std::stoi(name)).at(3)) == session)
				kill(std::stoi(name), SIGKILL);
		} catch (const std::exception &) { // gone meanwhile
		}
	}
}

// The call of that number on the target's processor, as libseccomp names it.
std::string syscall_name(int number)
{
	const std::string n = std::to_string(number);
	try {
		std::string name = output_of({"scmp_sys_resolver", "-a", target.processor, n}, 5);
		name.erase(name.find_last_not_of('\n') + 1);
		if (!name.empty() && name != "UNKNOWN")
			return name;
	} catch (const std::exception &e) { // called from a destructor: say why, don't throw
		return "number " + n + " (" + e.what() + ")";
	}
	return "number " + n;
}

// A process the kernel killed for a system call its seccomp filter forbids:
// which call, from the kernel's log.
void name_forbidden_call(pid_t pid, int status)
{
	if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGSYS)
		return;
	std::string call = "one the kernel log names (dmesg | grep syscall=)";
	std::istringstream log(output_of({"dmesg"}, 5));
	const std::string mark = " pid=" + std::to_string(pid) + " ";
	for (std::string line; std::getline(log, line);) {
		auto at = line.find(" syscall=");
		if (line.find(mark) != std::string::npos && at != std::string::npos)
			call = syscall_name(std::stoi(line.substr(at + 9)));
	}
	std::fprintf(stderr, "killed by SIGSYS for a system call its list does not allow: %s\n",
	             call.c_str());
}
} // namespace

Subject::~Subject()
{
	if (pid > 0 && !ended) {
		int status = 0;
		if (waitpid(pid, &status, WNOHANG) == pid)
			name_forbidden_call(pid, status);
		kill(pid, SIGKILL);
		end_session(pid);
		waitpid(pid, nullptr, 0);
	}
	for (int fd : {out, err, in})
		if (fd >= 0)
			close(fd);
}

void Subject::pump(double timeout)
{
	if (out < 0)
		return;
	if (!out_is_file) {
		pollfd p{out, POLLIN, 0};
		if (poll(&p, 1, static_cast<int>(timeout * 1000)) <= 0)
			return;
	}
	char buf[65536];
	ssize_t n = read(out, buf, sizeof buf);
	if (n <= 0) {
		// A regular file has no way to say more is coming: look again shortly.
		if (out_is_file)
			usleep(static_cast<useconds_t>(std::min(timeout, 0.01) * 1e6));
		else if (n == 0 || errno != EAGAIN)
			close_output(); // the writer is gone (a terminal reports EIO)
		return;
	}
	// A file keeps the kernel's time of the last write to it, which no delay
	// in reading it can move.
	double t = now() - started;
	struct stat written {};
	if (out_is_file && fstat(out, &written) == 0)
		t = static_cast<double>(written.st_mtim.tv_sec) +
		    static_cast<double>(written.st_mtim.tv_nsec) / 1e9 - started_real;
	received.append(buf, static_cast<size_t>(n));
	partial.append(buf, static_cast<size_t>(n));
	for (size_t end; (end = partial.find('\n')) != std::string::npos;) {
		got.push_back({partial.substr(0, end + 1), t});
		partial.erase(0, end + 1);
	}
}

const std::vector<Line> &Subject::read_lines(size_t n, double timeout)
{
	double deadline = now() + timeout;
	for (double left; got.size() < n && out >= 0 && (left = deadline - now()) > 0;)
		pump(left);
	return got;
}

void Subject::close_output()
{
	if (out < 0)
		return;
	if (out_is_file)
		pump(0);
	close(out);
	out = -1;
}

namespace {
// Whatever a non-blocking descriptor holds now.
std::string drain(int fd)
{
	std::string text;
	char buf[4096];
	for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
		text.append(buf, static_cast<size_t>(n));
	return text;
}
} // namespace

std::string Subject::error() const { return drain(err); }

std::string Subject::unread_input() const { return drain(in); }

void Subject::signal(int sig) const { kill(pid, sig); }

void Subject::type(const std::string &keys) const
{
	if (write(out, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
		fail("typing at the console");
}

Ending Subject::wait(double timeout)
{
	double deadline = now() + timeout;
	while (!ended) {
		int status = 0;
		pid_t r = waitpid(pid, &status, WNOHANG);
		if (r == pid) {
			name_forbidden_call(pid, status);
			ended = Ending{false, WIFEXITED(status) ? WEXITSTATUS(status) : -1,
			               WIFSIGNALED(status) ? WTERMSIG(status) : 0};
			end_session(pid);
		} else if (now() >= deadline) {
			return {true, -1, 0};
		} else {
			usleep(10000);
		}
	}
	return *ended;
}

long Subject::resident_kib() const
{
	std::ifstream f("/proc/" + std::to_string(watched()) + "/status");
	for (std::string key; f >> key;) {
		if (key == "VmRSS:") {
			long kib = 0;
			f >> kib;
			return kib;
		}
		f.ignore(SIZE_MAX, '\n');
	}
	throw std::runtime_error("no VmRSS for " + std::to_string(watched()));
}

size_t Subject::open_fds() const
{
	auto fds =
	        std::filesystem::directory_iterator("/proc/" + std::to_string(watched()) + "/fd");
	return static_cast<size_t>(std::distance(begin(fds), end(fds)));
}

char Subject::state() const { return stat_fields(watched()).at(0)[0]; }

double Subject::cpu_seconds() const
{
	auto f = stat_fields(watched());
	// utime and stime are fields 14 and 15 of the whole line, 12 and 13 here.
	return (std::stod(f.at(11)) + std::stod(f.at(12))) /
	       static_cast<double>(sysconf(_SC_CLK_TCK));
}

double Subject::awake_seconds() const
{
	std::ifstream f("/proc/" + std::to_string(watched()) + "/schedstat");
	double running = 0; // nanoseconds
	double waiting = 0;
	if (!(f >> running >> waiting))
		throw std::runtime_error("no schedstat for " + std::to_string(watched()));
	return (running + waiting) / 1e9;
}

pid_t Subject::watched() const
{
	if (watch.empty())
		return pid;
	// A launcher under Wine starts its program as a process of the same
	// session, though not its child.
	for (double deadline = now() + platform().start_wait; watched_pid < 0;) {
		for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
			const std::string name = entry.path().filename();
			if (name.find_first_not_of("0123456789") != std::string::npos)
				continue;
			try {
				std::ifstream comm(entry.path() / "comm");
				std::string command;
				// The kernel keeps the first 15 bytes of a name.
				if (std::getline(comm, command) && command == watch.substr(0, 15) &&
				    std::stoi(stat_fields(std::stoi(name)).at(3)) == pid)
					watched_pid = std::stoi(name);
			} catch (const std::exception &) { // gone meanwhile
			}
		}
		if (watched_pid < 0 && now() > deadline)
			throw std::runtime_error("no process " + watch + " in the session of " +
			                         std::to_string(pid));
		if (watched_pid < 0)
			usleep(10000);
	}
	return watched_pid;
}
