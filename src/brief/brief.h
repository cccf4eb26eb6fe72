// The handoff brief, device checks, related decisions and the weekly review.
#pragma once
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "hub/app.h"
#include "hub/names.h"
#include "hub/project.h"
#include "hub/record.h"

namespace threadle {

// One line of what happened since the handoff, with the lines under it (the newest commits).
struct AfterLine {
  std::string Text;
  std::vector<std::string> Items;
};

// The handoff brief of one project, as fields for the page and as Markdown in Text.
struct Brief {
  Project Proj;
  std::optional<Record> Handoff;
  std::vector<Record> Older;  // the handoffs before it, newest first
  std::vector<Record> Decisions, Captures, Reviews;
  std::vector<std::string> Checks;
  std::set<std::string> Due;     // decision IDs whose review date has come, without a review
  std::set<std::string> Closed;  // the Parent of every review, also of decisions elsewhere
  std::string Related;           // ID of the decision most related to the handoff, or empty
  // Since the handoff: the repository's commits and uncommitted changes, records saved later, and
  // the project's sync-conflict copies (also without a handoff). Empty when there is nothing to say.
  std::vector<AfterLine> After;
  // Record files whose time did not read (they sort last), files too large to be records (left
  // out), and with Unreadable::Skip the broken records left out.
  std::vector<FileProblem> Problems;
  std::string Text;  // ends with a closing line for each of Problems
};

// What a brief does with a broken record: fail with its error (the text handed on, which must not
// miss a record), or compose from the rest and name it (the page).
enum class Unreadable { Fail, Skip };
// Reads every record of the project afresh and runs the device checks; errors of project and
// records end the call, problems on this machine only become check lines. Runs git at most three
// times beyond the checks, for the handoff only.
Result<Brief> brief(const App& app, const std::string& area, const std::string& project,
                    Unreadable unreadable = Unreadable::Fail);
// The device check lines of one record: repository, sources, attachment, credentials. Never fails;
// a credential variable is only tested for being non-empty.
std::vector<std::string> check(const App& app, const std::string& area, const std::string& project,
                               const Record& record, const Project& proj);
// Lower-cased words of two or more letters and digits, and overlapping pairs of Han characters.
std::set<std::string> terms(std::string_view text);
// The same terms one by one, repeats included, without building the set.
void eachTerm(std::string_view text, const std::function<void(std::string_view)>& fn);
// The ID of the decision sharing most terms with the handoff (the newest among equals), or empty.
std::string related(const Record* handoff, const std::vector<Record>& decisions);
inline constexpr const char* kNoSuchProject = "没有名为“";
// A record found by search, with its project.
struct SearchHit {
  Ref Key;
  Record Rec;
};
// The hits, and the record files searched that could not be read.
struct SearchResult {
  std::vector<SearchHit> Hits;
  std::vector<FileProblem> Unread;
};
// The records of the hub, or of one area or project (empty for any), that hold terms of the query
// (see queryTerms), ranked as rankDocs ranks them: at most limit, best first; each hit's Body is left
// empty. An area not in the registry or an invalid project name fails with
// kInvalidRefMessage; a project that is not there fails as a brief of it does when the area is given,
// else with kNoSuchProject + name + "”的项目". A query without terms finds nothing.
Result<SearchResult> search(const App& app, std::string_view query, const std::string& area, const std::string& project,
                            std::size_t limit = 20);
// "<local date> · <kind label> · <area>/<project> · <title>（<path>）"
std::string searchLine(const SearchHit& hit);
// Each hit as "- " + its line, or "没有找到相关记录" when there is none, then the closing lines of the
// files it could not read; every line ends with a break.
std::string searchText(const SearchResult& result);

// The closing lines of a view: an empty line, then each time that did not read ("时间无法识别：…"),
// then each file left out ("无法读取：…"); empty text when there are none.
std::string closingLines(const std::vector<FileProblem>& problems);

// The weekly review over all projects: the last seven local calendar days and every due decision,
// then the number of sync-conflict copies in the hub when there are any (and how many of them lie
// outside the projects' folders), then the closing lines of the record files whose time did not
// read and of those that could not be read at all. Only an unreadable project list fails it.
Result<std::string> week(const App& app);
// The same over the projects already listed.
Result<std::string> week(const App& app, const std::vector<Project>& projects);

}  // namespace threadle
