/*
 * Values is an ordered list of pairs that keeps duplicates. firstValue and allValues scan it
 * linearly, and parseQuery splits on '&' and percent-decodes both sides with '+' as a space.
 */
#include "web/url.h"

namespace threadle::web {

std::string firstValue(const Values& values, std::string_view name) {
  for (const auto& [k, v] : values)
    if (k == name) return v;
  return "";
}

std::vector<std::string> allValues(const Values& values, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : values)
    if (k == name) out.push_back(v);
  return out;
}

bool parseQuery(std::string_view text, Values& out) {
  bool ok = true;
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    // A pair containing ';' is dropped whole and makes the result false, but later pairs are still
    // parsed. For example, "a=1;b=2&c=3" yields only c=3.
    if (pair.find(';') != std::string_view::npos) {
      ok = false;
      continue;
    }
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string key, value;
    if (!percentDecode(pair.substr(0, eq), true, key) ||
        !percentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true, value)) {
      ok = false;
      continue;
    }
    out.emplace_back(std::move(key), std::move(value));
  }
  return ok;
}

}  // namespace threadle::web
