#pragma once
#include <string>
#include <vector>

#include "base/result.h"

namespace threadle {

// The whole command line: arguments after the program name. Never ends the process.
Result<void> run(const std::vector<std::string>& args);

}  // namespace threadle
