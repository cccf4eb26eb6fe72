// Percent-encoding (RFC 3986) as URLs, forms and the MCP resource names use it.
//
// Pure functions of their arguments; safe from any thread.
#pragma once
#include <string>
#include <string_view>

namespace threadle {

// Replaces out with s percent-decoded; plusAsSpace also turns "+" into a space. false when a "%" is
// not followed by two hex digits (out is then incomplete).
bool percentDecode(std::string_view s, bool plusAsSpace, std::string& out);

// Whether every "%" in s is followed by two hex digits.
bool validEscapes(std::string_view s);

// Keeps ASCII letters, digits and the bytes of keep; every other byte becomes "%" and two
// upper-case hex digits, except that spaceAsPlus writes a space as "+".
std::string percentEncode(std::string_view s, std::string_view keep, bool spaceAsPlus);

// RFC 3986's unreserved bytes besides letters and digits.
inline constexpr std::string_view kUnreserved = "-_.~";

}  // namespace threadle
