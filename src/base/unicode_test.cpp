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

}  // namespace
}  // namespace threadle
