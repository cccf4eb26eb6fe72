// Small helpers shared by the engine's operations.
#pragma once
#include <string>

namespace threadle {

// The area's sync folder ID from the registry.
std::string folderIDOf(const std::string& area);

}  // namespace threadle
