// The areas registry: ordered area names and each area's sync folder ID, process-wide.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "base/result.h"

namespace threadle {

inline constexpr const char* kAreasFile = ".threadle-subjects.json";

// Written once by subjectsFor before anything else runs; only read afterwards.
const std::vector<std::string>& subjects();
const std::map<std::string, std::string>& folderIDs();

// Loads the registry for this run; areasOption is the -areas value of init, else empty.
Result<void> subjectsFor(const std::string& hub, const std::string& areasOption);

// "threadle-" and 28 hex digits of the SHA-256 of the name.
std::string derivedFolderID(const std::string& area);
// The areas file text: two-space indent, one name a line, no final line break.
std::string encodeAreas(const std::vector<std::string>& areas);

// Back to the four defaults; for tests that load several registries in one process.
void resetRegistry();

}  // namespace threadle
