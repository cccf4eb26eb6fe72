/*
 * Recognises the sync engine's conflict copies by name and finds them in the hub. Every name check
 * rests on conflictTail, which matches the fixed 23-character date, time and device part after the
 * ".sync-conflict-" marker. isConflictCopy looks for that pattern anywhere in a name, while
 * isConflictCopyOf requires the original's stem, then only marker-and-tail pieces, then the
 * original's extension. walk descends through folders and reports matching files, taking a
 * predicate that prunes folders; the finders use it on a project or an area, or list a single
 * folder.
 */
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
  // 8 date digits, a dash, 6 time digits, a dash and 7 device characters: 23 in all, as in
  // "20261211-093000-ABCDEF7".
  constexpr std::size_t kLen = 8 + 1 + 6 + 1 + 7;
  // A longer rest must continue with a dot, so "…ABCDEF7.md" passes and "…ABCDEF7x.md" does not.
  if (s.size() < kLen || (s.size() > kLen && s[kLen] != '.')) return false;
  return digits(s.substr(0, 8)) && s[8] == '-' && digits(s.substr(9, 6)) && s[15] == '-' &&
         deviceChars(s.substr(16, 7));
}

// Calls found with each copy's path below rel (from dir); skip(path) leaves out a folder.
template <class Found, class Skip>
void walk(const Root& dir, const std::string& rel, const Found& found, const Skip& skip) {
  // An empty rel stands for the starting folder itself, which is listed as ".".
  auto entries = dir.list(rel.empty() ? "." : rel);
  // A folder that cannot be listed is dropped without an error, and so are its subfolders.
  if (!entries) return;
  for (const auto& e : *entries) {
    std::string path = rel.empty() ? e.name : rel + "/" + e.name;
    // Only folder entries are descended into; any other entry, a link included, is reported when
    // its name matches.
    if (e.type == EntryType::Dir) {
      if (!skip(path)) walk(dir, path, found, skip);
    } else if (isConflictCopy(e.name)) {
      found(std::move(path));
    }
  }
}

// A conflict tail followed by nothing else: "<23 characters>" of conflictTail, repeated with the marker.
bool onlyConflictTails(std::string_view s) {
  constexpr std::size_t kLen = 8 + 1 + 6 + 1 + 7;
  while (!s.empty()) {
    // Every piece must be the marker followed by a full tail, so anything between the pieces, such
    // as the "-2" in "notes-2<copy>.md", fails.
    if (!s.starts_with(kMarker) || s.size() < kMarker.size() + kLen) return false;
    s.remove_prefix(kMarker.size());
    if (!conflictTail(s.substr(0, kLen))) return false;
    s.remove_prefix(kLen);
  }
  return true;
}

}  // namespace

bool isConflictCopy(std::string_view name) {
  // Every occurrence is tried, advancing by one each time, because an earlier marker may not be
  // followed by a valid tail while a later one is.
  for (auto at = name.find(kMarker); at != std::string_view::npos; at = name.find(kMarker, at + 1))
    if (conflictTail(name.substr(at + kMarker.size()))) return true;
  return false;
}

bool isAreasFileCopy(std::string_view name) {
  std::string_view file = kAreasFile;
  // The stem runs up to the last dot of kAreasFile; the name must start with the stem and the
  // marker, and must end with the same extension.
  std::string_view stem = file.substr(0, file.rfind('.'));
  // A slash anywhere rejects the name, so matching names in subfolders never count.
  return name.find('/') == std::string_view::npos && name.starts_with(std::string(stem) + std::string(kMarker)) &&
         name.ends_with(file.substr(stem.size())) && isConflictCopy(name);
}

bool isConflictCopyOf(std::string_view name, std::string_view original) {
  // the extension as the sync engine takes it: from the last dot of the name (a leading one too)
  auto dot = original.rfind('.');
  std::string_view stem = dot == std::string_view::npos ? original : original.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : original.substr(dot);
  // An empty original is refused because every name would then start with its stem, and a name
  // must be longer so the original is never its own copy.
  if (original.empty() || name.size() <= original.size() || !name.starts_with(stem) || !name.ends_with(ext))
    return false;
  // For "a.tar.gz" the stem is "a.tar" and the extension is ".gz", so "a<copy>.tar.gz" already
  // fails the starts_with check above.
  return onlyConflictTails(name.substr(stem.size(), name.size() - stem.size() - ext.size()));
}

std::vector<std::string> conflictCopiesOf(const Root& hub, std::string_view rel) {
  std::vector<std::string> out;
  auto slash = rel.rfind('/');
  const std::string folder(slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash));
  const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  // A rel without a slash lies at the hub's top, which is listed as ".".
  auto entries = hub.list(folder.empty() ? "." : folder);
  if (!entries) return out;
  for (const auto& e : *entries)
    if (e.type != EntryType::Dir && isConflictCopyOf(e.name, name))
      out.push_back(folder.empty() ? e.name : folder + "/" + e.name);
  return out;
}

std::vector<std::string> conflictCopies(const App& app, const std::string& area, const std::string& project) {
  std::vector<std::string> out;
  auto dir = directory(app, area, project, Create::No);
  if (!dir) return out;
  // The skip predicate always answers false, so the whole project tree is walked.
  walk(
      *dir, "", [&](std::string path) { out.push_back(std::move(path)); }, [](const std::string&) { return false; });
  // Sorted so that callers get an order that does not depend on the listing's.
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

std::size_t areaConflictCopies(const Root& hub, const std::string& area, const std::vector<std::string>& skip) {
  std::size_t n = 0;
  const std::string projects = area + "/项目/";
  // Only folders exactly one level below <area>/项目/ whose name is in skip are pruned; deeper paths
  // never match.
  auto skipped = [&](const std::string& path) {
    if (!path.starts_with(projects)) return false;
    std::string_view name = std::string_view(path).substr(projects.size());
    return name.find('/') == std::string_view::npos && std::find(skip.begin(), skip.end(), name) != skip.end();
  };
  auto type = hub.lstat(area);
  // lstat does not follow links, so an area that is a link, a missing area or a plain file counts
  // zero.
  if (!type || type->type != EntryType::Dir) return 0;
  walk(
      hub, area, [&](std::string) { ++n; }, skipped);
  return n;
}

}  // namespace threadle
