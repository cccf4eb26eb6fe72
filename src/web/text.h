// ASCII text helpers shared by the HTTP facade's files in this folder; nothing outside web/ uses them.
// Pure functions; safe from any thread.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace threadle::web {

// Equal but for the case of ASCII letters, as header names and tokens compare.
bool equalFold(std::string_view a, std::string_view b);
// s with ASCII letters in lower case; every other byte as it was.
std::string lower(std::string_view s);
// s without the spaces and tabs around it.
std::string_view trimOWS(std::string_view s);
// Decimal digits only, no sign, at most 18 of them so that v cannot overflow; false otherwise.
bool parseUint(std::string_view s, std::uint64_t& v);

}  // namespace threadle::web
