// Copies the sync engine keeps when both machines changed a file: the losing side lies beside the
// file as "<name>.sync-conflict-<YYYYMMDD>-<HHMMSS>-<device>[.<ext>]". They are the user's data, but
// never records, projects or area lists.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "hub/app.h"

namespace threadle {

// Whether a file name (no folder part) is such a copy; a copy of a copy is one too.
bool isConflictCopy(std::string_view name);
// Whether a name in the hub folder is a copy of the areas file.
bool isAreasFileCopy(std::string_view name);

// Every copy in the project folder and the folders below it (links are not followed), as paths
// relative to the project folder, sorted. Folders that cannot be listed are passed over: the copies
// are a notice, never a reason to withhold what the project holds.
std::vector<std::string> conflictCopies(const App& app, const std::string& area, const std::string& project);
// The copies directly in the hub folder, beside the areas file; sorted names.
std::vector<std::string> hubConflictCopies(const App& app);

}  // namespace threadle
