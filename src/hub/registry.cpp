/*
 * Keeps the hub's list of areas and the folder ID for each. Without other input, the list is the
 * four built-in areas with fixed IDs. loadRegistry reads the areas JSON file through the hub Root
 * and appends any comma-separated names from the option. It trims and validates every name, drops
 * duplicates that differ only in case, and derives IDs for names without one. Only when the option
 * is given is the final list written back to the areas file.
 */
#include "hub/registry.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "base/file.h"
#include "base/json.h"
#include "base/random.h"
#include "base/root.h"
#include "base/sha256.h"
#include "base/unicode.h"
#include "hub/names.h"
#include "hub/secrets.h"

namespace threadle {

namespace {

const std::vector<std::string> kDefaults = {"个人", "公司经营", "合作-数字人", "合作-Windows量化"};
const std::map<std::string, std::string> kBuiltinIDs = {
    {"个人", "threadle-personal"},
    {"公司经营", "threadle-business"},
    {"合作-数字人", "threadle-avatar"},
    {"合作-Windows量化", "threadle-quant"},
};

// A path that cannot be inspected counts as not a folder.
bool isFolder(const std::string& path) {
  auto info = pathInfo(path);
  return info && info->type == EntryType::Dir;
}

// The areas file's text, read through the hub like every other hub file; none when it does not exist.
Result<std::optional<std::string>> readAreasFile(const std::string& hub) {
  // A hub folder that does not exist yet means there is no areas file, not an error.
  auto root = Root::open(hub);
  if (!root) {
    if (root.error().kind == ErrorKind::NotFound) return std::optional<std::string>();
    return std::move(root).error();
  }
  auto data = root->readFile(kAreasFile);
  if (!data) {
    if (data.error().kind == ErrorKind::NotFound) return std::optional<std::string>();
    return std::move(data).error();
  }
  return std::optional<std::string>(std::move(*data));
}

}  // namespace

Registry::Registry() : areas_(kDefaults), ids_(kBuiltinIDs) {}

bool Registry::has(const std::string& area) const {
  return std::find(areas_.begin(), areas_.end(), area) != areas_.end();
}

std::string Registry::folderID(const std::string& area) const {
  auto it = ids_.find(area);
  // A known area with an empty stored ID still falls back to the derived one.
  return it != ids_.end() && !it->second.empty() ? it->second : derivedFolderID(area);
}

std::string derivedFolderID(const std::string& area) {
  // Hex-encodes the first 14 characters of sha256's result, so the same name always maps to the
  // same ID.
  return "threadle-" + hexLower(sha256(area).substr(0, 14));
}

std::string encodeAreas(const std::vector<std::string>& areas) {
  return jsonDump(nlohmann::json(areas), 2);
}

Result<Registry> loadRegistry(const std::string& hub, const std::string& areasOption) {
  Registry reg;
  std::vector<std::string> fileList;
  ASSIGN_OR_RETURN(auto data, readAreasFile(hub));
  if (data) {
    try {
      auto j = nlohmann::json::parse(*data);
      // A JSON null means an empty list. A non-array, or an array with a non-string element,
      // throws and is reported with the file's path.
      if (!j.is_null()) fileList = j.get<std::vector<std::string>>();
    } catch (const std::exception& e) {
      return fail(hub + "/" + kAreasFile + ": " + jsonErrorMessage(e.what()));
    }
  }
  // With neither an option nor a file list, the built-in defaults are returned and nothing is
  // written.
  if (areasOption.empty() && fileList.empty()) return reg;
  // area names are folder names, synced and backed up with everything in them
  if (secretMatch(areasOption)) return fail(kSecretMessage);

  std::vector<std::string> candidates = fileList;
  if (!areasOption.empty()) {
    // With no file list, default areas that already have a 项目 folder are kept ahead of the names
    // from the option.
    if (fileList.empty())
      for (const auto& a : reg.areas_)
        if (isFolder(hub + "/" + a + "/项目")) candidates.push_back(a);
    std::size_t start = 0;
    for (;;) {
      std::size_t comma = areasOption.find(',', start);
      // Splits on every comma; the last piece runs to the end of the option.
      candidates.push_back(areasOption.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }

  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (const auto& c : candidates) {
    std::string t = trimmed(c);
    // The folder would carry the raw bytes but the file the replacement character.
    if (!validName(t) || !validUtf8(t)) return fail("主体名称无效");
    // Comparison ignores case, and the first spelling seen is the one kept.
    if (seen.insert(toLower(t)).second) kept.push_back(t);
  }
  reg.areas_ = kept;
  for (const auto& a : kept) {
    auto& id = reg.ids_[a];
    // Built-in names keep their fixed IDs; only new names get a derived one.
    if (id.empty()) id = derivedFolderID(a);
  }
  // Loading without the option never writes to the hub.
  if (areasOption.empty()) return reg;

  ASSIGN_OR_RETURN(auto root, Root::openOrCreate(hub));
  RETURN_IF_ERROR(publish(root, kAreasFile, encodeAreas(kept), IfExists::Replace));
  return reg;
}

}  // namespace threadle
