#pragma once
// How the suite's hooks tell of each call of the program's they catch: a line
// on standard error, the call as C would write it, its text as a string
// literal: printf("a line\n"), sleep(1); then on which thread it
// ran, and once, first, which thread the program's start-up ran on.

#include <string>
#include <string_view>

inline std::string call(const char *function, const std::string &argument)
{
	return std::string(function) + "(" + argument + ")\n";
}

inline std::string literal(std::string_view text)
{
	std::string s = "\"";
	for (const char c : text) {
		const auto byte = static_cast<unsigned char>(c);
		switch (c) {
		case '\n': s += "\\n"; break;
		case '\r': s += "\\r"; break;
		case '\t': s += "\\t"; break;
		case '"': s += "\\\""; break;
		case '\\': s += "\\\\"; break;
		default:
			if (byte >= 0x20 && byte < 0x7f) {
				s += c;
			} else {
				s += '\\';
				for (int shift : {6, 3, 0})
					s += static_cast<char>('0' + ((byte >> shift) & 7));
			}
		}
	}
	return s + "\"";
}

inline std::string on_thread(const std::string &line, unsigned long thread)
{
	return line.substr(0, line.size() - 1) + " on thread " + std::to_string(thread) + "\n";
}

inline std::string start_up_on(unsigned long thread)
{
	return "start-up on thread " + std::to_string(thread) + "\n";
}
