// Windows hands a program one command line, which the program splits into its arguments by the rules
// of CommandLineToArgvW (the C runtime's are the same). Pure text work, so it is built and tested on
// every platform.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace threadle {

// arg as one argument of a command line: as it is when nothing in it needs quoting, else in double
// quotes with every quote and the backslashes before it (or before the closing quote) escaped.
std::string quoteArgument(std::string_view arg);
// The program and its arguments as one command line that splits back into exactly them.
std::string commandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace threadle
