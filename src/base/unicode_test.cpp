#include "base/unicode.h"

#include <gtest/gtest.h>

namespace threadle {
namespace {

TEST(Excerpt, CutsAtACharacterBoundary) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc…"},
      {"线记工作站", 2, "线记…"},
      {"a\xff\xfe"
       "b",
       2, "a\xff…"},  // a stray byte counts as one character
      {std::string(1 << 20, 'x'), 64, std::string(64, 'x') + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(excerpt(c.text, c.max), c.want);
  }
}

TEST(ToValidUtf8, EveryStrayByteBecomesOneReplacementCharacter) {
  EXPECT_EQ(toValidUtf8("报告"), "报告");
  EXPECT_EQ(toValidUtf8("a\xff\xfe"
                        "b\xe6\x8a"),
            "a\uFFFD\uFFFDb\uFFFD\uFFFD");
}

TEST(VisibleControls, EscapesWhatATerminalWouldObeyAndNothingElse) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"plain 报告 ✓\ttab\r\nline\n", "plain 报告 ✓\ttab\r\nline\n"},
      {"title\x1b]0;owned\x07", "title\\u001b]0;owned\\u0007"},
      {"\x1b]52;c;ZXZpbA==\x1b\\", "\\u001b]52;c;ZXZpbA==\\u001b\\"},
      {std::string("a\0b", 3), "a\\u0000b"},
      {"\x7f\u0085\u009b31m", "\\u007f\\u0085\\u009b31m"},
      // a stray byte an 8-bit terminal takes for CSI; other stray bytes stay
      {"a\x9b"
       "2J\xff",
       "a\\x9b2J\xff"},
      {"\u00a0\u2028", "\u00a0\u2028"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(visibleControls(c.text), c.want);
  }
}

}  // namespace
}  // namespace threadle
