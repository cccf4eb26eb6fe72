/*
 * Tests week against a FixtureHub with TZ set to UTC, so local dates equal UTC dates and the
 * expected lines can be built with formatUTC. The cases cover a hub with nothing to list, records
 * outside the window, conflict copies counted inside and outside projects, the window edges and
 * due decisions, and files or times that cannot be read being named after the review.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/system.h"
#include "base/testing/os.h"
#include "base/time.h"
#include "brief/brief.h"
#include "brief/fixture_test.h"

namespace threadle {
namespace {

using namespace threadle::testing;
using std::chrono::hours;

// Created is formatted from the instant and the ID is made from Created and the serial, so two
// records at the same instant still get distinct IDs.
Doc doc(std::string kind, Instant created, unsigned serial, std::string title) {
  Doc d;
  d.Kind = std::move(kind);
  d.Created = formatRFC3339(created);
  d.ID = recordID(d.Created, serial);
  d.Title = std::move(title);
  return d;
}

// Month and day, the form the heading and each listed line use.
std::string md(Instant t) {
  return formatUTC(t, "%m.%d");
}

// Local midnight today, in UTC (the zone of these tests).
Instant midnight(Instant t) {
  // Truncation to a multiple of 86400 seconds gives UTC midnight, since Unix time counts no leap
  // seconds; this matches week's local midnight only because SetUp sets TZ to UTC.
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  secs -= secs % 86400;
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::from_time_t(secs));
}

class WeekTest : public ::testing::Test {
 protected:
  void SetUp() override { setEnv("TZ", "UTC"); }
  FixtureHub hub;
};

TEST_F(WeekTest, NothingToListIsTheHeadingAlone) {
  auto empty = week(App{hub.path()});
  ASSERT_TRUE(empty) << empty.error().message;
  Instant t = now();
  EXPECT_EQ(*empty, "# 本周回顾 · " + md(t - hours(24 * 6)) + " 至 " + md(t) + "\n");

  hub.addProject("个人", "旧项目");
  // A handoff thirty days old is neither in the window nor a decision, so the output must equal
  // the empty hub's heading.
  hub.add("个人", "旧项目", doc("end", now() - hours(24 * 30), 1, "很久以前"));
  auto old = week(App{hub.path()});
  ASSERT_TRUE(old);
  EXPECT_EQ(*old, *empty);
}

TEST_F(WeekTest, ConflictCopiesAreCountedNotListed) {
  const Instant t = now();
  hub.addProject("个人", "a");
  hub.addProject("公司经营", "b");
  Doc h = doc("end", t, 1, "交接");
  const std::string path = hub.add("个人", "a", h);
  const std::string head = "# 本周回顾 · " + md(t - hours(24 * 6)) + " 至 " + md(t) + "\n";
  // Expected text while only the original handoff exists: one project section and no conflict
  // line.
  const std::string listed = head + "\n## 个人 / a\n- " + md(t) + " · 交接 · 交接（" + path + "）\n";
  auto before = week(App{hub.path()});
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, listed);

  // the handoff's copy (listed twice if it were read) and the project document's
  Doc copy = h;
  // The copy's file name carries the conflict marker; if it were read as a record, the handoff
  // would appear twice in the section.
  copy.File = h.ID + ".sync-conflict-20250310-090000-ABCDEF7";
  hub.add("个人", "a", copy);
  writeFile(hub.projectDir("公司经营", "b") + "/项目.sync-conflict-20250310-090000-ABCDEF7.md", "x");
  auto inProjects = week(App{hub.path()});
  ASSERT_TRUE(inProjects) << inProjects.error().message;
  // Two copies, both inside projects, so no "其中 … 在项目之外" part.
  EXPECT_EQ(*inProjects, listed + "\n同步冲突副本 2 个，请在资料库中处理\n");

  // and wherever else the engine leaves one: the areas file, an area's own folders (its vault
  // settings too), a folder of 项目 that is no project; copies in a project's subfolders count there
  const std::string c = ".sync-conflict-20250310-090000-ABCDEF7";
  // Of these five, the first four lie outside any project's folder (未同步完 was never added as a
  // project); the attachment copy is inside project a. That brings the total to 7, with 4 outside.
  writeFile(hub.path() + "/.threadle-subjects" + c + ".json", "[]");
  writeFile(hub.path() + "/个人/资料库/notes" + c + ".md", "x");
  writeFile(hub.path() + "/个人/.obsidian/app" + c + ".json", "{}");
  writeFile(hub.path() + "/合作-数字人/项目/未同步完/交接/x" + c + ".md", "x");
  writeFile(hub.projectDir("个人", "a") + "/附件/f" + c + ".pdf", "x");
  // not in an area: not synced, not counted
  writeFile(hub.path() + "/.obsidian/app" + c + ".json", "{}");
  // the engine's old versions are kept there, not in conflict
  writeFile(hub.path() + "/个人/.stversions/资料库/notes" + c + "~20250311-100000.md", "x");
  // Copies under .stversions, at area or project level, must not raise the count.
  writeFile(hub.projectDir("个人", "a") + "/.stversions/交接/x" + c + ".md", "x");
  auto after = week(App{hub.path()});
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(*after, listed + "\n同步冲突副本 7 个（其中 4 个在项目之外），请在资料库中处理\n");
}

TEST_F(WeekTest, ListsTheWindowAndDueDecisionsPerProject) {
  const Instant t = now();
  // Window start is six local midnights back from today's, matching week's calendar-day window.
  const Instant today0 = midnight(t);
  const Instant start = today0 - hours(24 * 6);
  const std::string today = formatUTC(t, "%Y-%m-%d");
  const std::string yesterday = formatUTC(t - hours(24), "%Y-%m-%d");
  const std::string tomorrow = formatUTC(t + hours(24), "%Y-%m-%d");
  hub.addProject("个人", "甲");
  hub.addProject("个人", "乙");  // nothing listed: left out
  hub.addProject("公司经营", "丙");
  hub.addProject("合作-数字人", "丁", "code/丁");  // whose review names 甲's decision

  // Forty days ahead: created after the window start, so listed, and first, as the expected lines
  // run from the newest creation time to the oldest.
  Doc future = doc("capture", t + hours(24 * 40), 1, "未来的资料");
  future.File = std::string(64, 'f');
  // Exactly at the start is inside the window; one second earlier, with no due date, is left out.
  Doc atStart = doc("end", start, 2, "窗口起点");
  Doc before = doc("end", start - std::chrono::seconds(1), 3, "早一秒");
  // Sixty days old but due yesterday, so listed as due; the review naming it sits in project 丁 and
  // does not count for 甲.
  Doc dueOld = doc("decide", t - hours(24 * 60), 4, "两月前的决定");
  dueOld.Due = yesterday;
  Doc dueToday = doc("decide", t - hours(24 * 20), 5, "今天复盘");
  dueToday.Due = today;
  // Due tomorrow and created before the window: left out.
  Doc notYet = doc("decide", t - hours(24 * 20), 6, "明天复盘");
  notYet.Due = tomorrow;
  // Created at today's midnight: listed as a plain decision, its far-off due date adding no 到期.
  Doc fresh = doc("decide", today0, 7, "本周的决定");
  fresh.Due = "2999-01-01";
  // Long overdue, but the review below names it as Parent in the same project, so it is not
  // listed; the review itself, forty days old, is not listed either.
  Doc reviewed = doc("decide", t - hours(24 * 50), 8, "已复盘的决定");
  reviewed.Due = "2000-01-01";
  Doc review = doc("review", t - hours(24 * 40), 9, "复盘");
  review.Parent = reviewed.ID;
  // Just outside the window yet due today: listed with 到期.
  Doc dueBefore = doc("decide", start - std::chrono::seconds(1), 10, "早一秒但到期");
  dueBefore.Due = today;
  std::vector<Doc> mine = {future, atStart, before, dueOld, dueToday, notYet, fresh, reviewed, review, dueBefore};
  std::map<std::string, std::string> path;
  for (const auto& d : mine) path[d.ID] = hub.add("个人", "甲", d);

  // Project 乙's only record is eight days old, so 乙 gets no section.
  hub.add("个人", "乙", doc("capture", t - hours(24 * 8), 11, "上周的资料"));
  Doc c = doc("capture", t - hours(1), 12, "丙的资料");
  c.File = std::string(64, 'c');
  std::string cp = hub.add("公司经营", "丙", c);
  Doc foreign = doc("review", t - hours(24 * 30), 13, "别处的复盘");
  foreign.Parent = dueOld.ID;
  hub.add("合作-数字人", "丁", foreign);

  auto text = week(App{hub.path()});
  ASSERT_TRUE(text) << text.error().message;
  // Builds the expected line of a record from its Created time and the path hub.add returned for
  // it.
  auto line = [&](const Doc& d, const std::string& label) {
    return "- " + md(parseRFC3339(d.Created).value()) + " · " + label + " · " + d.Title + "（" + path[d.ID] + "）";
  };
  EXPECT_EQ(*text, "# 本周回顾 · " + md(start) + " 至 " + md(t) + "\n" + "\n## 个人 / 甲\n" + line(future, "资料") +
                       "\n" + line(fresh, "决策") + "\n" + line(atStart, "交接") + "\n" +
                       line(dueBefore, "决策 · 到期") + "\n" + line(dueToday, "决策 · 到期") + "\n" +
                       line(dueOld, "决策 · 到期") + "\n" + "\n## 公司经营 / 丙\n- " + md(t - hours(1)) +
                       " · 资料 · 丙的资料（" + cp + "）\n");
}

// What can be read is reviewed; each file that cannot, or whose time cannot, is named at the end.
TEST_F(WeekTest, UnreadableRecordsAndTimesAreNamedAfterTheReview) {
  const Instant t = now();
  hub.addProject("个人", "甲");
  const std::string good = hub.add("个人", "甲", doc("end", t, 1, "好的"));
  hub.addProject("个人", "乙");
  const std::string p = "个人/项目/乙/";
  writeFile(hub.projectDir("个人", "乙") + "/决策/20250306T100000Z-0000000000000001.md",
            "---\nid: 20250306T100000Z-0000000000000001\nkind: end\n---\n\n# x\n");
  // Front matter that is not valid YAML; the parser's own message follows "yaml: " in the output.
  writeFile(hub.projectDir("个人", "乙") + "/资料/yaml.md", "---\ntitle: [a\n---\n");
  hub.addProject("公司经营", "丙");
  Doc untimed = doc("end", t, 2, "新的交接");
  // Without seconds and a zone this does not parse as an RFC 3339 time, so the record is left out
  // of the review and named under 时间无法识别.
  untimed.Created = "2026-12-16T09:30";
  const std::string u = hub.add("公司经营", "丙", untimed);
  Doc untimed2 = doc("capture", t, 3, "资料");
  untimed2.Created = "garbage";
  untimed2.File = std::string(64, 'a');
  const std::string u2 = hub.add("公司经营", "丙", untimed2);

  auto text = week(App{hub.path()});
  ASSERT_TRUE(text) << text.error().message;
  const std::string head = "# 本周回顾 · " + md(t - hours(24 * 6)) + " 至 " + md(t) + "\n";
  const std::string yamlLine = "无法读取：" + p + "资料/yaml.md: yaml: ";
  auto at = text->find(yamlLine);
  ASSERT_NE(at, std::string::npos) << *text;
  // The YAML cause comes from the parser, not this code, so it is lifted from the output and
  // spliced into the expected text.
  const std::string yamlCause = text->substr(at + yamlLine.size(), text->find('\n', at) - at - yamlLine.size());
  // The time lines come before the unreadable files, as closingLines orders them.
  EXPECT_EQ(*text, head + "\n## 个人 / 甲\n- " + md(t) + " · 交接 · 好的（" + good + "）\n" +
                       "\n时间无法识别：公司经营/项目/丙/" + u + "\n时间无法识别：公司经营/项目/丙/" + u2 + "\n" +
                       "无法读取：" + p + "决策/20250306T100000Z-0000000000000001.md 的记录类型或编号不正确\n" +
                       yamlLine + yamlCause + "\n");
}

}  // namespace
}  // namespace threadle
