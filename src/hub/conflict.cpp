#include "hub/conflict.h"

#include <algorithm>

#include "base/root.h"
#include "hub/registry.h"

namespace threadle {

namespace {

constexpr std::string_view kMarker = ".sync-conflict-";

bool digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The device part is the start of a device ID: upper-case letters and digits.
bool deviceChars(std::string_view s) {
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// "<YYYYMMDD>-<HHMMSS>-<7 chars>" and then the end of the name or the extension's dot.
bool conflictTail(std::string_view s) {
  constexpr std::size_t kLen = 8 + 1 + 6 + 1 + 7;
  if (s.size() < kLen || (s.size() > kLen && s[kLen] != '.')) return false;
  return digits(s.substr(0, 8)) && s[8] == '-' && digits(s.substr(9, 6)) && s[15] == '-' &&
         deviceChars(s.substr(16, 7));
}

void walk(const Root& dir, const std::string& rel, std::vector<std::string>& out) {
  auto entries = dir.list(rel.empty() ? "." : rel);
  if (!entries) return;
  for (const auto& e : *entries) {
    std::string path = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.type == EntryType::Dir)
      walk(dir, path, out);
    else if (isConflictCopy(e.name))
      out.push_back(std::move(path));
  }
}

}  // namespace

bool isConflictCopy(std::string_view name) {
  for (auto at = name.find(kMarker); at != std::string_view::npos; at = name.find(kMarker, at + 1))
    if (conflictTail(name.substr(at + kMarker.size()))) return true;
  return false;
}

bool isAreasFileCopy(std::string_view name) {
  std::string_view file = kAreasFile;
  std::string_view stem = file.substr(0, file.rfind('.'));
  return name.find('/') == std::string_view::npos && name.starts_with(std::string(stem) + std::string(kMarker)) &&
         name.ends_with(file.substr(stem.size())) && isConflictCopy(name);
}

std::vector<std::string> conflictCopies(const App& app, const std::string& area, const std::string& project) {
  std::vector<std::string> out;
  auto dir = directory(app, area, project, Create::No);
  if (!dir) return out;
  walk(*dir, "", out);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> hubConflictCopies(const App& app) {
  std::vector<std::string> out;
  auto hub = Root::open(app.Hub);
  if (!hub) return out;
  auto entries = hub->list(".");
  if (!entries) return out;
  for (const auto& e : *entries)
    if (e.type != EntryType::Dir && isConflictCopy(e.name)) out.push_back(e.name);
  return out;
}

}  // namespace threadle
