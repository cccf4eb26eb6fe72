#include <ctime>
#include <unordered_set>

#include "base/time.h"
#include "brief/brief.h"
#include "hub/conflict.h"
#include "hub/scan.h"

namespace threadle {

namespace {

std::string strftimeText(const std::tm& tm, const char* format) {
  char buf[64];
  return std::string(buf, std::strftime(buf, sizeof buf, format, &tm));
}

}  // namespace

Result<std::string> week(const App& app) {
  auto all = projects(app);
  if (!all) return std::move(all).error();
  return week(app, *all);
}

Result<std::string> week(const App& app, const std::vector<Project>& all) {
  const Instant current = now();
  const std::time_t nowSecs =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(current));
  std::tm today = localCalendar(nowSecs);
  // Calendar days, not 6×24 hours: mktime normalises the day and finds the offset in force at that midnight.
  std::tm start = today;
  start.tm_mday -= 6;
  start.tm_hour = start.tm_min = start.tm_sec = 0;
  start.tm_isdst = -1;
  const std::time_t startSecs = std::mktime(&start);
  const Instant windowStart =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::from_time_t(startSecs));
  const std::string todayText = strftimeText(today, "%Y-%m-%d");

  std::string text = "# 本周回顾 · " + strftimeText(start, "%m.%d") + " 至 " + strftimeText(today, "%m.%d") + "\n";
  // Each project's lines and its conflict copies are made on the reading threads; only the
  // joining is left to this one.
  struct Part {
    std::string Lines;
    std::size_t Conflicts = 0;
  };
  std::function<Part(const Project&, std::vector<Record>&)> make = [&](const Project& p, std::vector<Record>& recs) {
    Part out;
    out.Conflicts = conflictCopies(app, p.Key.Area, p.Key.Project).size();
    std::unordered_set<std::string> reviewed;
    for (const auto& r : recs)
      if (r.is(RecordKind::Review)) reviewed.insert(r.Parent);
    for (const auto& r : recs) {
      bool due = r.is(RecordKind::Decide) && !reviewed.contains(r.ID) && !r.Due.empty() && r.Due <= todayText;
      if (r.Created < windowStart && !due) continue;
      if (!out.Lines.empty()) out.Lines += "\n";
      out.Lines += "- " + formatLocal(r.Created, "%m.%d") + " · " + std::string(kindLabel(r.Kind)) +
                   (due ? " · 到期" : "") + " · " + r.Title + "（" + r.Path + "）";
    }
    return out;
  };
  std::size_t conflicts = hubConflictCopies(app).size();
  std::function<Result<void>(const Project&, Part&)> take = [&](const Project& p, Part& part) -> Result<void> {
    conflicts += part.Conflicts;
    if (!part.Lines.empty()) text += "\n## " + p.Key.Area + " / " + p.Key.Project + "\n" + part.Lines + "\n";
    return {};
  };
  auto added = mapRecords<Part>(app, all, Bodies::Skip, make, take);
  if (!added) return std::move(added).error();
  if (conflicts > 0) text += "\n同步冲突副本 " + std::to_string(conflicts) + " 个，请在资料库中处理\n";
  return text;
}

}  // namespace threadle
