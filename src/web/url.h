// The URL and form codec over base/percent.h: the name-value pairs of a query or an
// application/x-www-form-urlencoded body.
//
// Pure functions of their arguments; safe from any thread.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/percent.h"

namespace threadle::web {

// Query or form values in the order sent.
using Values = std::vector<std::pair<std::string, std::string>>;

// The first value of name, or empty text.
std::string firstValue(const Values& values, std::string_view name);
// Every value of name, in the order sent.
std::vector<std::string> allValues(const Values& values, std::string_view name);

// Decodes application/x-www-form-urlencoded text ("+" is a space) and appends its pairs to out. Pairs
// with a bad escape or a semicolon are dropped; the result is false when there was one.
bool parseQuery(std::string_view text, Values& out);

// Form encoding of a query value: unreserved bytes kept, a space as "+".
inline std::string formEncode(std::string_view s) {
  return percentEncode(s, kUnreserved, true);
}
// A value placed into the query of an address: unreserved bytes kept, a space as "%20".
inline std::string queryEscape(std::string_view s) {
  return percentEncode(s, kUnreserved, false);
}
// One URL path segment: unreserved bytes and "$&+:=@" kept.
inline std::string pathSegmentEscape(std::string_view s) {
  return percentEncode(s, "-_.~$&+:=@", false);
}

}  // namespace threadle::web
