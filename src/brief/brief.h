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

// The handoff brief of one project, as fields for the page and as Markdown in Text.
struct Brief {
  Project Proj;
  std::optional<Record> Handoff;
  std::vector<Record> Decisions, Captures, Reviews;
  std::vector<std::string> Checks;
  std::set<std::string> Due;     // decision IDs whose review date has come, without a review
  std::set<std::string> Closed;  // the Parent of every review, also of decisions elsewhere
  std::string Related;           // ID of the decision most related to the handoff, or empty
  std::string Text;
};

// Reads every record of the project afresh and runs the device checks; errors of project and
// records end the call, problems on this machine only become check lines.
Result<Brief> brief(const App& app, const std::string& area, const std::string& project);
// The device check lines of one record: repository, sources, attachment, credentials. Never fails;
// a credential variable is only tested for being non-empty.
std::vector<std::string> check(const App& app, const std::string& area, const std::string& project,
                               const Record& record, const Project& proj);
// Lower-cased words of two or more letters and digits, and overlapping pairs of Han characters.
std::set<std::string> terms(std::string_view text);
// The ID of the decision sharing most terms with the handoff (the newest among equals), or empty.
std::string related(const Record* handoff, const std::vector<Record>& decisions);
// The weekly review over all projects: the last seven local calendar days and every due decision.
Result<std::string> week(const App& app);
// The same over the projects already listed.
Result<std::string> week(const App& app, const std::vector<Project>& projects);

}  // namespace threadle
