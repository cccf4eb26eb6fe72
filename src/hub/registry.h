// The areas registry: ordered area names and each area's sync folder ID.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "base/result.h"

namespace threadle {

inline constexpr const char* kAreasFile = ".threadle-subjects.json";

// A hub's areas. Loaded once per run, before anything else runs, and only read afterwards; a
// default-constructed registry holds the four built-in areas.
class Registry {
 public:
  Registry();

  const std::vector<std::string>& areas() const { return areas_; }
  bool has(const std::string& area) const;
  // The area's sync folder ID: the built-in one, else derived from the name.
  std::string folderID(const std::string& area) const;

 private:
  friend Result<Registry> loadRegistry(const std::string& hub, const std::string& areasOption);
  std::vector<std::string> areas_;
  std::map<std::string, std::string> ids_;
};

// The registry of hub for this run; areasOption is the -areas value of init, else empty. With
// areasOption the merged list is written back to the areas file.
Result<Registry> loadRegistry(const std::string& hub, const std::string& areasOption);

// "threadle-" and 28 hex digits of the SHA-256 of the name.
std::string derivedFolderID(const std::string& area);
// The areas file text: two-space indent, one name a line, no final line break.
std::string encodeAreas(const std::vector<std::string>& areas);

}  // namespace threadle
