// The hub for AI assistants: the Model Context Protocol over standard input and output.
#pragma once
#include <string>

#include "base/result.h"
#include "hub/app.h"

namespace threadle {

// Serves one MCP session: JSON-RPC 2.0, one message a line on standard input, one answer a line on
// standard output and nothing else there. Returns when standard input ends, after answering every
// request read before it; fails only when standard output cannot be written. version is the
// program's version, reported to the client.
Result<void> serveMcp(const App& app, const std::string& version);

}  // namespace threadle
