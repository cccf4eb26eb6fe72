// Dates in HTTP headers (Last-Modified, If-Modified-Since and the like), always in GMT.
//
// Pure functions, apart from reading the clock for two-digit years; safe from any thread.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace threadle::web {

// t to the whole second, as "Mon, 02 Jan 2006 15:04:05 GMT".
std::string httpDate(std::chrono::system_clock::time_point t);

// Reads that form and the two obsolete ones a client may still send: "Monday, 02-Jan-06 15:04:05
// GMT" (a two-digit year more than 50 years ahead of now is the latest past year with those
// digits) and "Mon Jan  2 15:04:05 2006". nullopt when text is none of these.
std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view text);

}  // namespace threadle::web
