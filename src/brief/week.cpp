/*
 * Builds a weekly review text: a heading spanning the local calendar days from six days back to
 * today, then, per project, the records created in that window and the decisions whose due date
 * has come without a review, then a count of sync conflict copies and the lines naming files or
 * times that could not be read. The one-argument overload lists the projects and hands them to the
 * second, which gives mapRecords two callbacks: make turns one project's record list into a Part,
 * and take folds each Part into the shared text, conflict count and problem list. closingLines
 * sorts those problems for the end.
 */
#include <ctime>
#include <unordered_set>

#include "base/time.h"
#include "brief/brief.h"
#include "hub/conflict.h"
#include "hub/scan.h"

namespace threadle {

Result<std::string> week(const App& app) {
  auto all = projects(app);
  if (!all) return std::move(all).error();
  return week(app, *all);
}

Result<std::string> week(const App& app, const std::vector<Project>& all) {
  const Instant current = now();
  // The current instant is brought to whole time_t seconds so the local calendar day can be taken
  // from it.
  const std::time_t nowSecs =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(current));
  std::tm today = localCalendar(nowSecs);
  // Calendar days, not 6×24 hours: from the local midnight six days back.
  std::tm start = today;
  // On the 3rd of a month this gives -3; the heading tests expect the date six days back, so
  // localMidnight and formatCalendar carry the out-of-range day into the previous month.
  start.tm_mday -= 6;
  const Instant windowStart = Instant(std::chrono::seconds(localMidnight(start)));
  // Due dates are compared as text against this, which orders correctly only because both are
  // zero-padded YYYY-MM-DD.
  const std::string todayText = formatCalendar(today, "%Y-%m-%d");

  std::string text = "# 本周回顾 · " + formatCalendar(start, "%m.%d") + " 至 " + formatCalendar(today, "%m.%d") + "\n";
  // Each project's lines, its conflict copies and the files it could not read are made on the
  // reading threads; only the joining is left to this one.
  struct Part {
    std::string Lines;
    std::size_t Conflicts = 0;
    std::vector<FileProblem> Problems;
  };
  std::function<Part(const Project&, RecordList&)> make = [&](const Project& p, RecordList& list) {
    Part out;
    out.Conflicts = conflictCopies(app, p.Key.Area, p.Key.Project).size();
    out.Problems = std::move(list.Problems);
    const auto& recs = list.Records;
    // A decision counts as reviewed only when a review in the same project names it as Parent; a
    // review in another project does not settle it.
    std::unordered_set<std::string> reviewed;
    for (const auto& r : recs)
      if (r.is(RecordKind::Review)) reviewed.insert(r.Parent);
    for (const auto& r : recs) {
      // A decision with Due equal to today is due; one due tomorrow is not, and an empty Due never
      // is.
      bool due = r.is(RecordKind::Decide) && !reviewed.contains(r.ID) && !r.Due.empty() && r.Due <= todayText;
      // Records from before the window are dropped unless due, so a decision two months old but
      // due yesterday still shows; a record dated in the future passes the test and is listed.
      if (r.Created < windowStart && !due) continue;
      // Lines are joined without a trailing newline; take adds the one after the last.
      if (!out.Lines.empty()) out.Lines += "\n";
      out.Lines += "- " + formatLocal(r.Created, "%m.%d") + " · " + std::string(kindLabel(r.Kind)) +
                   (due ? " · 到期" : "") + " · " + r.Title + "（" + r.Path + "）";
    }
    return out;
  };
  std::size_t conflicts = 0;
  std::vector<FileProblem> problems;
  std::function<Result<void>(const Project&, Part&)> take = [&](const Project& p, Part& part) -> Result<void> {
    conflicts += part.Conflicts;
    for (auto& f : part.Problems) problems.push_back(std::move(f));
    // A project with nothing to list gets no heading at all.
    if (!part.Lines.empty()) text += "\n## " + p.Key.Area + " / " + p.Key.Project + "\n" + part.Lines + "\n";
    return {};
  };
  auto added = mapRecords<Part>(app, all, Bodies::Skip, make, take);
  // One failure in mapRecords ends the whole review with that error.
  if (!added) return std::move(added).error();

  // Copies elsewhere: beside the areas file, and anywhere in an area outside its projects' folders.
  std::size_t outside = hubConflictCopies(app).size();
  // If the hub root cannot be opened, copies inside areas go uncounted, while those beside the
  // areas file are already in outside.
  if (auto hub = Root::open(app.Hub)) {
    for (const auto& area : app.Areas.areas()) {
      // The area's known projects are passed so copies inside their folders, already counted per
      // project above, are not counted again here.
      std::vector<std::string> listed;
      for (const auto& p : all)
        if (p.Key.Area == area) listed.push_back(p.Key.Project);
      outside += areaConflictCopies(*hub, area, listed);
    }
  }
  if (conflicts + outside > 0) {
    text += "\n同步冲突副本 " + std::to_string(conflicts + outside) + " 个";
    // With 7 copies of which 4 lie outside projects, this reads 同步冲突副本 7 个（其中 4 个在项目之外）.
    if (outside > 0) text += "（其中 " + std::to_string(outside) + " 个在项目之外）";
    text += "，请在资料库中处理\n";
  }
  text += closingLines(problems);
  return text;
}

// Two passes over the list: first the problems whose unread() is false (unreadable times), then
// the unreadable files, each group keeping its original order. An empty list yields an empty
// string; otherwise a blank line leads.
std::string closingLines(const std::vector<FileProblem>& problems) {
  std::string out;
  // the times first, then the files left out
  for (bool unread : {false, true})
    for (const auto& p : problems)
      if (p.unread() == unread) out += problemLine(p) + "\n";
  return out.empty() ? out : "\n" + out;
}

}  // namespace threadle
