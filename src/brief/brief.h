// The handoff brief, device checks, related decisions and the weekly review.
#pragma once
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "hub/app.h"
#include "hub/project.h"
#include "hub/record.h"

namespace threadle {

struct Brief {
  Project Proj;
  std::optional<Record> Handoff;
  std::vector<Record> Decisions, Captures, Reviews;
  std::vector<std::string> Checks;
  std::set<std::string> Due, Closed;
  std::string Related;
  std::string Text;
};

Result<Brief> brief(const App& app, const std::string& area, const std::string& project);
std::vector<std::string> check(const App& app, const std::string& area, const std::string& project,
                               const Record& record, const Project& proj);
std::set<std::string> terms(std::string_view text);
std::string related(const Record* handoff, const std::vector<Record>& decisions);
Result<std::string> week(const App& app);

}  // namespace threadle
