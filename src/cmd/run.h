#pragma once
#include <string>
#include <vector>

#include "base/result.h"
#include "hub/save.h"

namespace threadle {

// The whole command line: arguments after the program name. Never ends the process.
Result<void> run(const std::vector<std::string>& args);

// Decodes the first JSON value of data as a record input (keys without letter case, strings or null).
Result<Input> decodeInput(std::string_view data);

}  // namespace threadle
