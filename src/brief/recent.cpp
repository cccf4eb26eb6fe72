/*
 * Builds, for each project with records in the last few local calendar days, a count of those
 * records, the time of its newest one and its latest handoff with body. It then sorts the projects
 * newest first. Listings are read without bodies, so withBody rereads only the chosen handoff
 * file. The text helpers format a heading, one section per project, or a no-activity line.
 */
#include "brief/recent.h"

#include <algorithm>
#include <ctime>

#include "hub/scan.h"

namespace threadle {

namespace {

// The latest handoff with its body, read on its own: the listing kept no bodies.
Record withBody(const App& app, const Ref& key, Record handoff) {
  // Any failure to open, read or parse leaves the handoff without a body, so its next-step line is
  // simply omitted.
  auto dir = directory(app, key.Area, key.Project, Create::No);
  if (!dir) return handoff;
  auto data = dir->readFile(handoff.Path);
  if (!data) return handoff;
  Meta meta;
  if (auto body = parseDoc(*data, meta)) handoff.Body = std::move(*body);
  return handoff;
}

}  // namespace

Result<RecentActivity> recentActivity(const App& app, int days) {
  RecentActivity out;
  out.Days = days;
  const std::time_t nowSecs =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(now()));
  std::tm today = localCalendar(nowSecs);
  // Calendar days, as the weekly review counts them: from the first one's local midnight.
  std::tm start = today;
  // With days 7 and today the 10th, tm_mday becomes 4, so the window runs from the 4th to the
  // 10th, seven days in all.
  start.tm_mday -= days - 1;
  const Instant windowStart = Instant(std::chrono::seconds(localMidnight(start)));
  out.From = formatCalendar(start, "%Y-%m-%d");
  out.To = formatCalendar(today, "%Y-%m-%d");

  ASSIGN_OR_RETURN(auto all, projects(app));
  std::function<std::optional<Activity>(const Project&, RecordList&)> make =
      [&](const Project& p, RecordList& list) -> std::optional<Activity> {
    const auto& recs = list.Records;
    // newest first: the first record is the latest, and the first handoff the latest handoff
    if (recs.empty() || recs.front().Created < windowStart) return std::nullopt;
    Activity a;
    a.Key = p.Key;
    a.Latest = recs.front().Created;
    for (const auto& r : recs) {
      if (r.Created >= windowStart) ++a.Count;
      // The handoff is taken whether or not it falls inside the window; only Count is limited to
      // the window.
      if (!a.Handoff && r.is(RecordKind::End)) a.Handoff = withBody(app, p.Key, r);
    }
    return a;
  };
  std::function<Result<void>(const Project&, std::optional<Activity>&)> take =
      [&](const Project&, std::optional<Activity>& a) -> Result<void> {
    if (a) out.Projects.push_back(std::move(*a));
    return {};
  };
  RETURN_IF_ERROR(mapRecords<std::optional<Activity>>(app, all, Bodies::Skip, make, take));
  // stable_sort keeps the hub's listing order among projects whose newest records share a time.
  std::stable_sort(out.Projects.begin(), out.Projects.end(),
                   [](const Activity& a, const Activity& b) { return a.Latest > b.Latest; });
  return out;
}

std::string activityHeading(const RecentActivity& a) {
  return "# 最近 " + std::to_string(a.Days) + " 天的项目 · " + a.From + " 至 " + a.To + "\n";
}

std::string noActivityText(int days) {
  return "\n最近 " + std::to_string(days) + " 天没有新记录。\n";
}

std::string activityText(const Activity& a, int days) {
  std::string text = "\n## " + a.Key.Area + " / " + a.Key.Project + "\n";
  text += "最近记录：" + formatLocal(a.Latest, "%Y-%m-%d %H:%M") + " · 最近 " + std::to_string(days) + " 天 " +
          std::to_string(a.Count) + " 条\n";
  if (!a.Handoff) return text + "尚无交接记录。\n";
  const Record& h = *a.Handoff;
  text += "最近交接：" + formatLocal(h.Created, "%Y-%m-%d %H:%M") + " · " + h.Title + "（" + h.Path + "）\n";
  // If the handoff has no 下一步 section, the line is left out.
  std::string next = field(h.Body, "下一步");
  if (!next.empty()) text += "下一步：" + next + "\n";
  return text;
}

}  // namespace threadle
