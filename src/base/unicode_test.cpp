/*
 * Tests the text helpers of base/unicode.h: cutting text to a number of characters, turning stray
 * bytes into U+FFFD, decoding file bytes that start with a byte-order mark, and escaping the
 * controls a terminal would act on. Each test walks a table of cases and names the failing one.
 */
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
  // max counts characters, not bytes: "线记工作站" cut at 2 keeps six bytes, two characters, then the
  // ellipsis.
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
  // The trailing two bytes start a sequence that never ends, and the expected text gives each its
  // own U+FFFD rather than one for both.
  EXPECT_EQ(toValidUtf8("a\xff\xfe"
                        "b\xe6\x8a"),
            "a\uFFFD\uFFFDb\uFFFD\uFFFD");
}

// UTF-16 code units as bytes, little- or big-endian.
std::string utf16(std::u16string_view units, bool bigEndian) {
  std::string out;
  for (char16_t u : units) {
    // u'a' (0x0061) becomes "a\0" little-endian and "\0a" big-endian.
    char lo = static_cast<char>(u & 0xff), hi = static_cast<char>(u >> 8);
    out += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
  }
  return out;
}

TEST(TextFromBytes, MarksAndUtf16) {
  // The character beyond the BMP is a surrogate pair in UTF-16, so decoding must join the two
  // units into one four-byte UTF-8 character.
  const std::u16string text = u"{\"Title\":\"线记 𠀋\"}";  // one character beyond the BMP
  const std::string want = "{\"Title\":\"线记 𠀋\"}";
  struct Case {
    const char* name;
    std::string bytes, want;
  };
  // In the lone-surrogate case, 0xD800 followed by 'b' yields U+FFFD then "b", and the leftover
  // byte "c" cannot form a unit, so it yields a second U+FFFD.
  const Case cases[] = {
      {"plain UTF-8", want, want},
      {"UTF-8 with its mark", "\xEF\xBB\xBF" + want, want},
      {"UTF-16LE with its mark", utf16(u"\uFEFF" + text, false), want},
      {"UTF-16BE with its mark", utf16(u"\uFEFF" + text, true), want},
      {"only a mark", "\xFF\xFE", ""},
      {"a lone surrogate and an odd last byte", utf16(std::u16string{0xFEFF, u'a', 0xD800, u'b'}, false) + "c",
       "a\uFFFDb\uFFFD"},
      {"a high surrogate at the end", utf16(std::u16string{0xFEFF, u'a', 0xD83D}, false), "a\uFFFD"},
      // UTF-16 without a mark cannot be told from other bytes: kept, for the decoder to refuse
      {"UTF-16LE without a mark", utf16(text, false), utf16(text, false)},
      {"text already lost to \"?\"", "{\"Title\":\"?? ?\"}", "{\"Title\":\"?? ?\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(textFromBytes(c.bytes), c.want) << c.name;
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
