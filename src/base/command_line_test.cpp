/*
 * Checks quoteArgument against a table of expected quotings. It also checks that commandLine
 * splits back into the same program and arguments, using the system's own CommandLineToArgvW on
 * Windows. On other platforms the round trip is skipped.
 */
#include "base/command_line.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include "base/win32.h"
//
#include <shellapi.h>
#endif

namespace threadle {
namespace {

TEST(CommandLine, QuotesWhatTheReaderWouldSplitOrStrip) {
  struct Case {
    std::string arg, want;
  };
  // "C:\\dir\\" holds no space, so it stays unquoted with its trailing backslash literal. "C:\\my
  // dir\\" is quoted, so its trailing backslash is doubled before the closing quote.
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"\"", "\"\\\"\""},
      // backslashes are literal unless a quote follows, also the closing one
      {"C:\\Program Files\\x", "\"C:\\Program Files\\x\""},
      {"C:\\dir\\", "C:\\dir\\"},
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"a\\\\\"b c", "\"a\\\\\\\\\\\"b c\""},
      {"线记 资料", "\"线记 资料\""},
      {"-hub=D:\\notes", "-hub=D:\\notes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(quoteArgument(c.arg), c.want);
  }
}

TEST(CommandLine, SplitsBackIntoTheSameArguments) {
  const std::vector<std::string> args = {
      "", "a b", "\"", "\\", "\\\\\"", "x\\", "x\\\\", "end\\ \"q\" \\", "\t", "线记 · 资料", "a\"\"b", "--x=\"y z\""};
  // The program path holds a space, so it is wrapped in quotes and nothing inside it is escaped.
  const std::string line = commandLine("C:\\Program Files\\threadle\\threadle.exe", args);
  EXPECT_TRUE(line.starts_with("\"C:\\Program Files\\threadle\\threadle.exe\" "));
#ifdef _WIN32
  // read back by the system's own reader
  int n = 0;
  wchar_t** argv = ::CommandLineToArgvW(widen(line).c_str(), &n);
  ASSERT_NE(argv, nullptr);
  std::vector<std::string> got;
  for (int i = 0; i < n; ++i) got.push_back(narrow(argv[i]));
  ::LocalFree(argv);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), "C:\\Program Files\\threadle\\threadle.exe");
  // Every argument must come back exactly, the empty one, the lone tab and the embedded quotes
  // included.
  EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()), args);
#else
  GTEST_SKIP() << "CommandLineToArgvW: not on this platform (the quoting table above still runs)";
#endif
}

}  // namespace
}  // namespace threadle
