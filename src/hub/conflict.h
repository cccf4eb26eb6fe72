// Copies the sync engine keeps when both machines changed a file: the losing side lies beside the
// file as "<name>.sync-conflict-<YYYYMMDD>-<HHMMSS>-<device>[.<ext>]". They are the user's data, but
// never records, projects or area lists.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "base/root.h"
#include "hub/app.h"

namespace threadle {

// Whether a file name (no folder part) is such a copy; a copy of a copy is one too.
bool isConflictCopy(std::string_view name);
// Whether a name in the hub folder is a copy of the areas file.
bool isAreasFileCopy(std::string_view name);

// Whether name is a copy of the file named original in the same folder (a copy of such a copy too):
// "<stem>.sync-conflict-<…>[.sync-conflict-<…>…]<ext>", the extension being original's last one.
bool isConflictCopyOf(std::string_view name, std::string_view original);
// The copies of the hub file rel that lie beside it, as paths from the hub, sorted; none when its
// folder cannot be listed.
std::vector<std::string> conflictCopiesOf(const Root& hub, std::string_view rel);

// Every copy in the project folder and the folders below it (links are not followed), as paths
// relative to the project folder, sorted. Folders that cannot be listed are passed over: the copies
// are a notice, never a reason to withhold what the project holds.
std::vector<std::string> conflictCopies(const App& app, const std::string& area, const std::string& project);
// The copies directly in the hub folder, beside the areas file; sorted names.
std::vector<std::string> hubConflictCopies(const App& app);
// How many copies lie in the area's folder and below it, leaving out the folders of the projects
// named in skip (<area>/项目/<name>); links are not followed, folders that cannot be listed passed over.
std::size_t areaConflictCopies(const Root& hub, const std::string& area, const std::vector<std::string>& skip);

}  // namespace threadle
