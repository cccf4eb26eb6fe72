/*
 * Table tests for validName and safeRel, plus a check that Ref::rel builds the path only for an
 * accepted area and a valid project name, and refuses otherwise with kInvalidRefMessage.
 */
#include "hub/names.h"

#include <gtest/gtest.h>

#include <string>

#include "hub/registry.h"

namespace threadle {
namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ValidName, Table) {
  // The cases cover each forbidden character, each control range, the 80 code point limit in both
  // one-byte and three-byte characters, and device names with and without extensions.
  struct Case {
    std::string name;
    bool want;
  } cases[] = {
      {"报告", true},
      {"a b", true},
      {"数字 人a", true},
      {"", false},
      {".", false},
      {"..", false},
      {" lead", false},
      {"trail ", false},
      {"\u3000全角空格", false},
      {".hidden", false},
      {"dot.", false},
      {"a/b", false},
      {"a\\b", false},
      {"c:x", false},
      {"a*b", false},
      {"a?b", false},
      {"a\"b", false},
      {"a<b", false},
      {"a>b", false},
      {"a|b", false},
      {"a\tb", false},
      {"a\x7f"
       "b",
       false},
      {"a\u0085b", false},  // next-line character
      {"a\u009fb", false},
      {"bad\xff utf8", true},  // decodes to the replacement character, which is no control
      {repeat("字", 80), true},
      {repeat("字", 81), false},
      {repeat("a", 80), true},
      {repeat("a", 81), false},
      {"con", false},
      {"Con.txt", false},
      {"lpt9.md", false},
      {"NUL", false},
      {"com1", false},
      {"COM0", true},
      {"COM10", true},
      {"console", true},
      {"xcon", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validName(c.name), c.want);
  }
}

TEST(SafeRel, Table) {
  // "a/\xff" fails only through the UTF-8 check. "..a/b" and "a../b" pass because only whole "."
  // and ".." elements are refused.
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {"notes/a.md", true}, {"a", true},     {"a b/c", true},   {"", false},      {".", false},    {"/a", false},
      {"a/", false},        {"a//b", false}, {"./a", false},    {"a/./b", false}, {"../a", false}, {"a/..", false},
      {"a\\b", false},      {"c:x", false},  {"a/\xff", false}, {"..a/b", true},  {"a../b", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(safeRel(c.path), c.want);
  }
}

TEST(RefRel, RequiresRegisteredAreaAndValidName) {
  // The default Registry() is expected to accept this area.
  auto ok = Ref{"个人", "报告"}.rel(Registry());
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "个人/项目/报告");
  // Each case breaks one rule: an area with a trailing space, an area the default Registry
  // refuses, or a project that is not a valid name. All give the same message.
  for (Ref r :
       {Ref{"个人 ", "x"}, Ref{"合作-windows量化", "x"}, Ref{"其他", "x"}, Ref{"个人", "../x"}, Ref{"个人", ""}}) {
    SCOPED_TRACE(r.Area + "|" + r.Project);
    auto bad = r.rel(Registry());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, kInvalidRefMessage);
  }
}

}  // namespace
}  // namespace threadle
