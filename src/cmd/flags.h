// The shared option set and its parser: one or two dashes, "=value" or the next argument.
#pragma once
#include <set>
#include <string>
#include <vector>

#include "base/result.h"

namespace threadle {

struct Options {
  std::string hub, area = "个人", project, repo, file, out, in, device, name, address, areas, q;
  long port = 17431;
  long timeout = 60;  // seconds
  bool noSync = false;
  std::set<std::string> given;  // names of the options on the command line, for a default that means "any"
};

struct ParseOutcome {
  bool help = false;              // -h/-help: usage was printed
  std::vector<std::string> rest;  // arguments left after the options
};

// Parses args into opts (whose fields hold the defaults). On -h/-help or a failure the usage listing
// (and the failure's message) goes to stderr.
Result<ParseOutcome> parseOptions(const std::string& command, const std::vector<std::string>& args, Options& opts);
// The usage listing for a command word and the current defaults.
std::string usage(const std::string& command, const Options& defaults);

}  // namespace threadle
