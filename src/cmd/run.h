#pragma once
#include <string>
#include <vector>

#include "base/result.h"

namespace threadle {

// The whole command line: arguments after the program name. Never ends the process. An error with
// an empty message was already reported in the command's output (status's Error).
Result<void> run(const std::vector<std::string>& args);

}  // namespace threadle
