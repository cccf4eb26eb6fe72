// Small helpers shared by the engine's operations.
#pragma once
#include <string>

#include "base/result.h"

namespace threadle {

// A whole file on an ordinary path (the engine's home lies outside the hub); follows links.
Result<std::string> readWhole(const std::string& path);

// The area's sync folder ID from the registry.
std::string folderIDOf(const std::string& area);

}  // namespace threadle
