/*
 * Returns an area's registered folder ID, or a derived one when none or an empty one is
 * registered.
 */
#include "sync/util.h"

#include "hub/registry.h"

namespace threadle {

std::string folderIDOf(const std::string& area) {
  auto it = folderIDs().find(area);
  return it != folderIDs().end() && !it->second.empty() ? it->second : derivedFolderID(area);
}

}  // namespace threadle
