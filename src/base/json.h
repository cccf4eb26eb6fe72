// JSON output in the house form: compact, UTF-8, and inside strings < > & U+2028 U+2029 escaped.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace threadle {

// indent < 0: compact; otherwise nlohmann's layout with that many spaces.
std::string jsonDump(const nlohmann::json& value, int indent = -1);
// The same for objects whose keys keep their insertion order.
std::string jsonDump(const nlohmann::ordered_json& value, int indent = -1);

// A parser error's message with the input it quotes ("last read: '...'") cut to a short excerpt.
std::string jsonErrorMessage(std::string_view what);

}  // namespace threadle
