/*
 * ASCII-only helpers that touch only the bytes 'A' to 'Z' (adding 32 to lower them), trim only
 * spaces and tabs, and parse unsigned decimals strictly.
 */
#include "web/text.h"

namespace threadle::web {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c += 32;
  return out;
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool parseUint(std::string_view s, std::uint64_t& v) {
  // Eighteen digits reach at most 999,999,999,999,999,999, which is below 2^64, so v * 10 + digit
  // cannot wrap. A 19-digit number is refused even when it would fit.
  if (s.empty() || s.size() > 18) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

}  // namespace threadle::web
