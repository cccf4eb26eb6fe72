#include "base/json.h"

#include <gtest/gtest.h>

namespace threadle {
namespace {

TEST(JsonDump, EscapesWhatAPageCouldMisreadAndKeepsTheRest) {
  struct Case {
    nlohmann::json value;
    const char* want;
  } cases[] = {
      {"<script>&</script>", R"("\u003cscript\u003e\u0026\u003c/script\u003e")"},
      {"行\u2028段\u2029", R"("行\u2028段\u2029")"},
      {"中文 ✓ \"q\" \\ \n", R"("中文 ✓ \"q\" \\ \n")"},
      {"\x01\x7f", R"("\u0001)"
                   "\x7f"
                   R"(")"},
      {"a\xff"
       "b",
       R"("a�b")"},  // bytes that are not UTF-8 become U+FFFD, never a failure
      {{{"k<", 1}, {"b", nullptr}}, R"({"b":null,"k\u003c":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(jsonDump(c.value), c.want);
  }
  // ordered_json keeps "z" before "a", where the plain json case above comes out with its keys
  // sorted.
  nlohmann::ordered_json ordered = {{"z", 1}, {"a", "&"}};
  EXPECT_EQ(jsonDump(ordered), R"({"z":1,"a":"\u0026"})");
  // Indent 2 gives nlohmann's multi-line layout, and the escape still applies inside it.
  EXPECT_EQ(jsonDump(nlohmann::json::array({"<"}), 2), "[\n  \"\\u003c\"\n]");
}

TEST(JsonErrorMessage, CutsTheQuotedInputToAnExcerpt) {
  // 300 characters, well over the excerpt's 64, so the quoted token is cut and marked with an
  // ellipsis.
  const std::string longToken(300, 'x');
  struct Case {
    std::string what;
    std::string want;
  } cases[] = {
      {"no quote here", "no quote here"},
      {"syntax error; last read: 'ab'; expected value", "syntax error; last read: 'ab'; expected value"},
      {"syntax error; last read: '" + longToken + "'", "syntax error; last read: '" + std::string(64, 'x') + "…'"},
      {"e; last read: 'it's'; expected ']'", "e; last read: 'it's'; expected ']'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(jsonErrorMessage(c.what), c.want);
  }
}

}  // namespace
}  // namespace threadle
