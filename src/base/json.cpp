#include "base/json.h"

#include "base/unicode.h"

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
    if (c == '<')
      out += "\\u003c";
    else if (c == '>')
      out += "\\u003e";
    else if (c == '&')
      out += "\\u0026";
    else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
             (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else
      out += c;
  }
  return out;
}

}  // namespace

std::string jsonDump(const nlohmann::json& value, int indent) {
  return dumpEscaped(value, indent);
}
std::string jsonDump(const nlohmann::ordered_json& value, int indent) {
  return dumpEscaped(value, indent);
}

std::string jsonErrorMessage(std::string_view what) {
  constexpr std::string_view marker = "; last read: '";
  auto at = what.find(marker);
  if (at == std::string_view::npos) return std::string(what);
  auto start = at + marker.size();
  // the token may hold quotes itself: it ends before "'; expected ..." or at the closing quote
  auto end = what.rfind("'; expected ");
  if (end == std::string_view::npos || end < start) end = what.ends_with('\'') ? what.size() - 1 : what.size();
  if (end < start) end = start;
  return std::string(what.substr(0, start)) + excerpt(what.substr(start, end - start)) + std::string(what.substr(end));
}

}  // namespace threadle
