/*
 * Tests LineScan and fixLoneSurrogates on literal lines. Each line is fed in pieces of several
 * sizes, so a key, escape or number split across feeds must read the same as one fed whole.
 */
#include "mcp/line.h"

#include <gtest/gtest.h>

namespace threadle {
namespace {

using json = nlohmann::json;

// Slices the line into pieces of piece bytes, the last one possibly shorter; an empty line feeds
// nothing at all.
LineScan scanned(std::string_view line, std::size_t piece = 7) {
  LineScan s;
  // in pieces, as lines arrive
  for (std::size_t i = 0; i < line.size(); i += piece) s.feed(line.substr(i, piece));
  return s;
}

// The cases cover an id nested in params, one inside a string value, a top-level array, a line cut
// short, and repeated keys, where a later id that is not a string or integer leaves none.
TEST(LineScan, ReadsTheIdOfARequestWithoutParsingIt) {
  struct Case {
    std::string line;
    json want;  // null for none
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", 7},
      {R"({"method":"ping","params":{"id":1},"jsonrpc":"2.0","id":"a\"b"})", "a\"b"},
      {R"( { "id" : -12 , "method" : "x" )", -12},  // cut short: the id is still there
      {R"({"id":1,"id":2})", 2},
      {R"({"id":1.5})", nullptr},
      {R"({"id":null})", nullptr},
      {R"({"id":{"x":1}})", nullptr},
      {R"({"id":1,"id":[2]})", nullptr},
      {R"({"idx":3,"xid":4,"i":5})", nullptr},
      {R"({"params":{"id":3}})", nullptr},
      {R"([{"id":3}])", nullptr},
      {R"({"a":"{\"id\":3}"})", nullptr},
      {R"({"id":"\ud83d"})", "\xEF\xBF\xBD"},  // a lone surrogate reads as U+FFFD
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // One-byte pieces split every key and escape across feeds, five-byte pieces split them
    // unevenly, and the whole line is fed once.
    for (std::size_t piece : {std::size_t(1), std::size_t(5), c.line.size()}) {
      auto id = scanned(c.line, piece).id();
      // The streamed dump runs only when the check fails, which is when id holds a value, so it
      // never reads an empty optional.
      if (c.want.is_null())
        EXPECT_FALSE(id) << id->dump();
      else
        EXPECT_EQ(id.value_or(json()), c.want);
    }
  }
}

// many holds kMaxValues + 1 empty objects in one array, so the count passes the bound. fewer holds
// 49991, so even counting each object twice, plus the array, gives 99983 and stays under it.
TEST(LineScan, MeasuresWhatAParseWouldBuild) {
  std::string many = "[";
  for (std::size_t i = 0; i < kMaxValues; ++i) many += "{},";
  many += "{}]";
  std::string fewer = "[";
  for (std::size_t i = 0; i + 10 < kMaxValues / 2; ++i) fewer += "{},";
  fewer += "{}]";
  // A string of 1 << 20 '[' characters must add no depth and no values.
  const std::string strings = "[\"" + std::string(1 << 20, '[') + "\"]";
  struct Case {
    std::string name, line;
    bool deep, many;
  } cases[] = {
      {"64 levels", std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']'), false, false},
      {"65 levels", std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']'), true, false},
      {"brackets in a string", strings, false, false},
      {"escaped quote keeps the string open", R"(["\"[[[[", 1])", false, false},
      {"too many values", many, false, true},
      {"just under", fewer, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lines are fed in 4096-byte pieces; many is 300004 bytes long.
    auto s = scanned(c.line, 4096);
    EXPECT_EQ(s.tooDeep(), c.deep);
    EXPECT_EQ(s.tooMany(), c.many);
    EXPECT_EQ(s.size(), c.line.size());
    // cost adds 128 per value to the size, so it is never below the size.
    EXPECT_GE(s.cost(), c.line.size());
  }
}

// A pair is kept. A high half followed by a full pair loses only the first. A high half before a
// non-surrogate escape is replaced. Keys are rewritten too.
TEST(LineScan, LoneSurrogatesBecomeTheReplacementCharacter) {
  struct Case {
    std::string line, want;
  } cases[] = {
      {R"({"t":"a\ud83d"})", R"({"t":"a\ufffd"})"},
      {R"({"t":"\ude00x"})", R"({"t":"\ufffdx"})"},
      {R"({"t":"\ud83d\ude00"})", R"({"t":"\ud83d\ude00"})"},  // a pair stays
      {R"({"t":"\ud83d\ud83d\ude00"})", R"({"t":"\ufffd\ud83d\ude00"})"},
      {R"({"t":"\\ud83d"})", R"({"t":"\\ud83d"})"},  // an escaped backslash, no escape
      {R"({"\udc00":"\u00e9\ud800"})", R"({"\ufffd":"\u00e9\ufffd"})"},
      {R"({"t":"\ud83d\u0041"})", R"({"t":"\ufffd\u0041"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string line = c.line;
    fixLoneSurrogates(line);
    EXPECT_EQ(line, c.want);
    // The rewritten line must parse; with allow_exceptions false a failure comes back as a
    // discarded value instead of a throw.
    EXPECT_FALSE(json::parse(line, nullptr, false).is_discarded());
  }
  EXPECT_EQ(json::parse(R"({"t":"a\ufffd"})")["t"], "a\xEF\xBF\xBD");
  // the scan says when a line needs the fix at all
  EXPECT_TRUE(scanned(R"({"t":"a\ud83d"})").surrogates());
  EXPECT_FALSE(scanned(R"({"t":"\u00e9 \\ud83d"})").surrogates());
}

}  // namespace
}  // namespace threadle
