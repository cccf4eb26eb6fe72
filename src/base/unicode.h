// UTF-8 decoding and the Unicode classes the program needs (ICU underneath).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace threadle {

// Decodes the code point at s[i] and advances i. A byte that does not decode yields -1
// (one character that is no letter, digit, space or control) and advances by one byte.
int32_t nextCodePoint(std::string_view s, std::size_t& i);
std::size_t codePointCount(std::string_view s);
bool validUtf8(std::string_view s);
bool isWhiteSpace(int32_t c);
bool isHan(int32_t c);
bool isLetter(int32_t c);
bool isDecimalDigit(int32_t c);
// A control character: U+0000 to U+001F and U+007F to U+009F (tab and line breaks included).
bool isControl(int32_t c);
void appendUtf8(std::string& out, int32_t c);
// Unicode default case folding of one code point (what makes PostgreSQL and POSTGRESQL one word).
int32_t foldCase(int32_t c);
// Unicode lower-case mapping, character by character; undecodable bytes are kept.
std::string toLower(std::string_view s);
// The same with upper case: equal for two names that a file system ignoring case (NTFS, APFS)
// takes for one.
std::string toUpper(std::string_view s);
// Trims Unicode white space from both ends.
std::string_view trimSpace(std::string_view s);
// Trims ASCII/Unicode white space as Go's strings.TrimSpace does (same set as trimSpace).
inline std::string trimmed(std::string_view s) {
  return std::string(trimSpace(s));
}
// First n code points of s.
std::string_view prefixCodePoints(std::string_view s, std::size_t n);
// s with every byte that does not decode replaced by U+FFFD, as the YAML writer records it.
std::string toValidUtf8(std::string_view s);
// Text that arrived as bytes (a pipe, a file) as UTF-8: a UTF-8 byte-order mark is dropped, and
// UTF-16 that starts with its mark (little- or big-endian, as Notepad and PowerShell write it) is
// converted, a lone surrogate or odd last byte becoming U+FFFD. Anything else is kept as it is.
std::string textFromBytes(std::string bytes);
// At most maxChars code points of s, followed by "…" when anything was cut: for quoting input in
// error messages without repeating all of it.
std::string excerpt(std::string_view s, std::size_t maxChars = 64);

// s with every control character other than tab, line feed and carriage return written as a visible
// escape ("\u001b"), and so every undecodable byte from 0x80 to 0x9F, which an 8-bit terminal takes
// for a control ("\x9b"): text from the hub shown on a terminal can then neither move the cursor,
// retitle the window nor reach the clipboard. Everything else is kept byte for byte.
std::string visibleControls(std::string_view s);

}  // namespace threadle
