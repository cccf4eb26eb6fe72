/*
 * Percent-decoding and percent-encoding of byte strings. percentDecode and validEscapes use the
 * same escapeAt test, so a string passes validEscapes exactly when percentDecode accepts it.
 * percentEncode escapes every byte outside letters, digits and keep.
 */
#include "base/percent.h"

namespace threadle {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool escapeAt(std::string_view s, std::size_t i) {
  // The i + 2 < size test makes sure both digits exist, so a trailing "%" or "%4" is rejected.
  return i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0;
}

}  // namespace

bool percentDecode(std::string_view s, bool plusAsSpace, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      if (!escapeAt(s, i)) return false;
      // For example, "%2F" gives 2 * 16 + 15 = 47, which is "/".
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      // Together with the loop's ++, this skips "%" and both digits.
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

bool validEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (!escapeAt(s, i)) return false;
    i += 2;
  }
  return true;
}

std::string percentEncode(std::string_view s, std::string_view keep, bool spaceAsPlus) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  // Iterating as unsigned char keeps c >> 4 in 0..15 for bytes of 0x80 and above, so 0xE4 becomes
  // "%E4".
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && spaceAsPlus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace threadle
