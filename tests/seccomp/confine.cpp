// Runs a program under a seccomp filter that allows exactly the system calls
// a list names and kills the process at any other.
// usage: seccomp ARCH LIST PROGRAM [ARGUMENT]...
// ARCH is the program's architecture as libseccomp names it (x86_64, x86),
// which the list's names are resolved for: an i386 program's calls are x86's,
// numbered apart from this launcher's own.
#include <cstdio>
#include <fstream>
#include <seccomp.h>
#include <string>
#include <unistd.h>

int main(int argc, char **argv)
{
	if (argc < 4) {
		std::fprintf(stderr, "usage: %s ARCH LIST PROGRAM [ARGUMENT]...\n", argv[0]);
		return 2;
	}
	const uint32_t arch = seccomp_arch_resolve_name(argv[1]);
	if (arch == 0) {
		std::fprintf(stderr,
		             "seccomp: no architecture %s (scmp_sys_resolver -a names them)\n",
		             argv[1]);
		return 2;
	}
	const bool foreign = arch != seccomp_arch_native();
	scmp_filter_ctx filter = seccomp_init(SCMP_ACT_KILL_PROCESS);
	std::ifstream list(argv[2]);
	if (filter == nullptr || !list) {
		std::fprintf(stderr, "seccomp: cannot read %s\n", argv[2]);
		return 2;
	}
	if (foreign && (seccomp_arch_add(filter, arch) != 0 ||
	                seccomp_arch_remove(filter, SCMP_ARCH_NATIVE) != 0)) {
		std::fprintf(stderr, "seccomp: cannot filter %s's system calls\n", argv[1]);
		return 2;
	}
	for (std::string line; std::getline(list, line);) {
		if (line.empty() || line[0] == '#')
			continue;
		// libseccomp takes this machine's number, or its stand-in for a call
		// this machine lacks, and puts in the architecture's own.
		const int call = seccomp_syscall_resolve_name(line.c_str());
		if (seccomp_syscall_resolve_name_arch(arch, line.c_str()) < 0 ||
		    seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0) != 0) {
			std::fprintf(stderr, "seccomp: no such system call on %s: %s\n", argv[1],
			             line.c_str());
			return 2;
		}
	}
	// Once the filter is loaded this launcher makes one call of its own, the
	// execve of the program, which is this machine's, not the architecture's.
	if (foreign) {
		scmp_filter_ctx own = seccomp_init(SCMP_ACT_KILL_PROCESS);
		if (own == nullptr ||
		    seccomp_rule_add(own, SCMP_ACT_ALLOW, SCMP_SYS(execve), 0) != 0 ||
		    seccomp_merge(filter, own) != 0) {
			std::fprintf(stderr, "seccomp: cannot allow this launcher's execve\n");
			return 2;
		}
	}
	if (seccomp_load(filter) != 0) {
		std::fprintf(stderr, "seccomp: the filter would not load\n");
		return 2;
	}
	execv(argv[3], argv + 3);
	return 127;
}
