// The behaviour suite's command line: GoogleTest's flags, then its own.

#include "subject.hpp"

#include <cstdio>
#include <gtest/gtest.h>

int main(int argc, char **argv)
{
	testing::InitGoogleTest(&argc, argv);
	if (std::string problem = configure(argc, argv); !problem.empty()) {
		std::fprintf(
		        stderr,
		        "%s: %s\nusage: %s --program=PATH [--emulator=WORD]... [--confine=WORD]... "
		        "[--processor=NAME] [--faketime=LIBFAKETIME] [--interposer=LIBRARY] "
		        "[--gdb=GDB] [--lldb=LLDB] [--gdb-stub=WORD]... [--sysroot=DIR] "
		        "[--first-argument=GDB_EXPRESSION] [--breakpoint=GDB_LOCATION_OF_F] "
		        "[--gdbserver=EXE] "
		        "[--terminate=EXE] [--inject=EXE] [--import-hook=DLL] "
		        "[--list=runnable|left-out] [gtest options]\n",
		        argv[0], problem.c_str(), argv[0]);
		return 2;
	}
	// Listing, each test prints its own line (Case::SetUp): GoogleTest's are left out.
	if (!platform().list.empty()) {
		auto &listeners = testing::UnitTest::GetInstance()->listeners();
		delete listeners.Release(listeners.default_result_printer());
	}
	return RUN_ALL_TESTS();
}
