// How a program is handed to the system: shared by the process files of the platform layer and the
// terminal of its test library, so that both start programs alike.
#pragma once
#include <string>
#include <vector>

#include "base/process.h"

namespace threadle {

#ifdef _WIN32
// What CreateProcessW is given for the program, its arguments, environment and folder.
struct Launch {
  std::wstring app, line, env, dir;
};
// Refuses batch files, whose arguments cmd.exe reads by rules no quoting is safe under.
Result<Launch> launchFor(const SpawnOptions& opts);
#else
// The child's environment: ours, with the caller's entries replacing (or removing) those of the same
// name; a child reads the first entry of a name, so no inherited duplicate may stay.
std::vector<std::string> environmentFor(const std::vector<std::string>& extra);
#endif

}  // namespace threadle
