#include "base/command_line.h"

namespace threadle {

std::string quoteArgument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // backslashes are literal unless a quote follows them: then each one is doubled
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');  // before the closing quote
  out.push_back('"');
  return out;
}

std::string commandLine(std::string_view program, const std::vector<std::string>& args) {
  // The program's own name ends at the next quote or space, with no escapes; Windows paths
  // cannot hold a quote.
  const bool plain = !program.empty() && program.find_first_of(" \t") == std::string_view::npos;
  std::string line;
  if (!plain) line += '"';
  line += program;
  if (!plain) line += '"';
  for (const auto& a : args) {
    line += ' ';
    line += quoteArgument(a);
  }
  return line;
}

}  // namespace threadle
