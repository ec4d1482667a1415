#include "behaviour.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <regex>

std::string first_passes(size_t passes, const std::string &eol)
{
	std::string s = start_text + eol;
	for (size_t i = 0; i < passes; ++i)
		s += pass_text + eol;
	return s;
}

std::string read_file(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

size_t count(const std::string &text, const std::string &what)
{
	size_t n = 0;
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
		++n;
	return n;
}

void expect_pausing(const Subject &a)
{
	EXPECT_EQ(a.state(), 'S');
	EXPECT_LT(a.cpu_seconds(), 0.3);
}

std::optional<Written> written(const std::string &call)
{
	static const std::regex write(R"re(write\(1, "((?:[^"\\]|\\.)*)", \d+\) += (.+))re");
	static const std::regex writev(R"re(writev\(1, \[(.*)\], \d+\) += (.+))re");
	static const std::regex piece(
	        R"re(\{iov_base=(?:NULL|"((?:[^"\\]|\\.)*)"), iov_len=\d+\})re");
	std::smatch m;
	if (std::regex_match(call, m, write))
		return Written{m.str(1), m.str(2)};
	if (!std::regex_match(call, m, writev))
		return std::nullopt;
	Written w{"", m.str(2)};
	const std::string pieces = m.str(1);
	for (auto p = std::sregex_iterator(pieces.begin(), pieces.end(), piece);
	     p != std::sregex_iterator(); ++p)
		w.text += p->str(1);
	return w;
}

std::string quoted(const char *text) { return text + std::string("\\n"); }

std::string windows_path(const std::string &path) { return "Z:" + path; }
