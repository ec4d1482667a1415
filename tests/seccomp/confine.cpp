// Runs a program under a seccomp filter that allows exactly the system calls
// a list names and kills the process at any other.
// usage: seccomp LIST PROGRAM [ARGUMENT]...
#include <cstdio>
#include <fstream>
#include <seccomp.h>
#include <string>
#include <unistd.h>

int main(int argc, char **argv)
{
	if (argc < 3) {
		std::fprintf(stderr, "usage: %s LIST PROGRAM [ARGUMENT]...\n", argv[0]);
		return 2;
	}
	scmp_filter_ctx filter = seccomp_init(SCMP_ACT_KILL_PROCESS);
	std::ifstream list(argv[1]);
	if (filter == nullptr || !list) {
		std::fprintf(stderr, "seccomp: cannot read %s\n", argv[1]);
		return 2;
	}
	for (std::string line; std::getline(list, line);) {
		if (line.empty() || line[0] == '#')
			continue;
		int call = seccomp_syscall_resolve_name(line.c_str());
		if (call == __NR_SCMP_ERROR ||
		    seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0) != 0) {
			std::fprintf(stderr, "seccomp: no such system call: %s\n", line.c_str());
			return 2;
		}
	}
	if (seccomp_load(filter) != 0) {
		std::fprintf(stderr, "seccomp: the filter would not load\n");
		return 2;
	}
	execv(argv[2], argv + 2);
	return 127;
}
