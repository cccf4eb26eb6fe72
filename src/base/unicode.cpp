/*
 * UTF-8 helpers built on ICU. nextCodePoint is the one decoder every loop here steps through: each
 * byte that does not decode yields -1 and moves on by one byte, so a broken sequence never
 * swallows the bytes after it. The classifiers answer false for -1. The string transforms pass
 * undecodable bytes through, replace them with U+FFFD or escape them, as each function chooses.
 */
#include "base/unicode.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace threadle {

int32_t nextCodePoint(std::string_view s, std::size_t& i) {
  int32_t c;
  int32_t idx = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), idx, static_cast<int32_t>(s.size()), c);
  // U8_NEXT may have moved idx over several bytes of a broken sequence; only the first is
  // consumed, so the next call starts on the byte after it.
  if (c < 0) {
    i += 1;
    return -1;
  }
  i = static_cast<std::size_t>(idx);
  return c;
}

std::size_t codePointCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    // Each undecodable byte counts as one code point.
    nextCodePoint(s, i);
    ++n;
  }
  return n;
}

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (nextCodePoint(s, i) < 0) return false;
  return true;
}

bool isWhiteSpace(int32_t c) {
  return c >= 0 && u_isUWhiteSpace(c);
}
bool isHan(int32_t c) {
  if (c < 0) return false;
  UErrorCode err = U_ZERO_ERROR;
  // The script is trusted only when ICU reports success.
  return uscript_getScript(c, &err) == USCRIPT_HAN && U_SUCCESS(err);
}
bool isLetter(int32_t c) {
  return c >= 0 && u_isalpha(c);
}
bool isDecimalDigit(int32_t c) {
  return c >= 0 && u_isdigit(c);
}

bool isControl(int32_t c) {
  return (c >= 0 && c <= 0x1F) || (c >= 0x7F && c <= 0x9F);
}

void appendUtf8(std::string& out, int32_t c) {
  uint8_t buf[4];
  int32_t n = 0;
  UBool err = false;
  U8_APPEND(buf, n, 4, c, err);
  // U8_APPEND sets err for a value it cannot encode, such as a surrogate or one above 0x10FFFF,
  // and then nothing is appended.
  if (!err) out.append(reinterpret_cast<char*>(buf), n);
}

int32_t foldCase(int32_t c) {
  return c < 0 ? c : u_foldCase(c, U_FOLD_CASE_DEFAULT);
}

namespace {

template <class Map>
std::string mapChars(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    int32_t c = nextCodePoint(s, i);
    // Undecodable bytes are copied through, so case mapping never adds U+FFFD.
    if (c < 0)
      out.append(s.substr(start, i - start));
    else
      appendUtf8(out, map(c));
  }
  return out;
}

}  // namespace

std::string toLower(std::string_view s) {
  return mapChars(s, [](int32_t c) { return u_tolower(c); });
}

std::string toUpper(std::string_view s) {
  return mapChars(s, [](int32_t c) { return u_toupper(c); });
}

std::string_view trimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t j = begin;
    if (!isWhiteSpace(nextCodePoint(s, j))) break;
    begin = j;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // step back to the start of the last code point
    std::size_t k = end - 1;
    while (k > begin && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    std::size_t j = k;
    int32_t c = nextCodePoint(s, j);
    if (j != end || !isWhiteSpace(c)) break;
    end = k;
  }
  return s.substr(begin, end - begin);
}

std::string_view prefixCodePoints(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  // An undecodable byte counts as one code point, so the cut never splits a valid sequence.
  for (std::size_t k = 0; k < n && i < s.size(); ++k) nextCodePoint(s, i);
  return s.substr(0, i);
}

std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    if (nextCodePoint(s, i) < 0)
      out += "\uFFFD";
    else
      out.append(s.substr(start, i - start));
  }
  return out;
}

std::string textFromBytes(std::string bytes) {
  // A UTF-8 mark is dropped and the rest kept byte for byte.
  if (bytes.starts_with("\xEF\xBB\xBF")) return bytes.substr(3);
  const bool le = bytes.starts_with("\xFF\xFE"), be = bytes.starts_with("\xFE\xFF");
  if (!le && !be) return bytes;
  auto unit = [&](std::size_t at) {
    auto a = static_cast<unsigned char>(bytes[at]), b = static_cast<unsigned char>(bytes[at + 1]);
    return static_cast<int32_t>(le ? a | b << 8 : a << 8 | b);
  };
  std::string out;
  out.reserve(bytes.size() * 3 / 2);
  std::size_t i = 2;
  // Units start after the two-byte mark: FF FE 41 00 gives "A". A lead surrogate takes the next
  // unit only when that is a trail; any other surrogate becomes U+FFFD.
  for (; i + 1 < bytes.size(); i += 2) {
    int32_t c = unit(i);
    if (U16_IS_LEAD(c) && i + 3 < bytes.size() && U16_IS_TRAIL(unit(i + 2))) {
      c = U16_GET_SUPPLEMENTARY(c, unit(i + 2));
      i += 2;
    } else if (U16_IS_SURROGATE(c)) {
      c = 0xFFFD;
    }
    appendUtf8(out, c);
  }
  // An odd last byte leaves one byte unread and adds one U+FFFD.
  if (i < bytes.size()) appendUtf8(out, 0xFFFD);
  return out;
}

std::string visibleControls(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    const int32_t c = nextCodePoint(s, i);
    const auto byte = static_cast<unsigned char>(s[start]);
    if (c >= 0 && isControl(c) && c != '\t' && c != '\n' && c != '\r') {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (c < 0 && byte >= 0x80 && byte <= 0x9F) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

std::string excerpt(std::string_view s, std::size_t maxChars) {
  auto head = prefixCodePoints(s, maxChars);
  // Nothing was cut, so no ellipsis is added.
  if (head.size() == s.size()) return std::string(s);
  return std::string(head) + "…";
}

}  // namespace threadle
