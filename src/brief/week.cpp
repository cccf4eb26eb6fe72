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
  std::size_t conflicts = hubConflictCopies(app).size();
  auto added = forEachRecords(app, all, Bodies::Skip, [&](const Project& p, std::vector<Record>& recs) -> Result<void> {
    conflicts += conflictCopies(app, p.Key.Area, p.Key.Project).size();
    std::unordered_set<std::string> reviewed;
    for (const auto& r : recs)
      if (r.is(RecordKind::Review)) reviewed.insert(r.Parent);
    std::string lines;
    for (const auto& r : recs) {
      bool due = r.is(RecordKind::Decide) && !reviewed.contains(r.ID) && !r.Due.empty() && r.Due <= todayText;
      if (r.Created < windowStart && !due) continue;
      if (!lines.empty()) lines += "\n";
      lines += "- " + formatLocal(r.Created, "%m.%d") + " · " + std::string(kindLabel(r.Kind)) +
               (due ? " · 到期" : "") + " · " + r.Title + "（" + r.Path + "）";
    }
    if (!lines.empty()) text += "\n## " + p.Key.Area + " / " + p.Key.Project + "\n" + lines + "\n";
    return {};
  });
  if (!added) return std::move(added).error();
  if (conflicts > 0) text += "\n同步冲突副本 " + std::to_string(conflicts) + " 个，请在资料库中处理\n";
  return text;
}

}  // namespace threadle
