#include "base/json.h"

namespace threadle {

namespace {

template <class Json>
std::string dumpEscaped(const Json& value, int indent) {
  std::string raw = value.dump(indent, ' ', false, Json::error_handler_t::replace);
  // Outside strings JSON text never holds these characters, so escaping them everywhere is exact.
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else out += c;
  }
  return out;
}

}  // namespace

std::string jsonDump(const nlohmann::json& value, int indent) { return dumpEscaped(value, indent); }
std::string jsonDump(const nlohmann::ordered_json& value, int indent) { return dumpEscaped(value, indent); }

}  // namespace threadle
