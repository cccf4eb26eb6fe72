#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/system.h"
#include "base/time.h"
#include "brief/brief.h"
#include "brief/fixture_test.h"

namespace threadle {
namespace {

using namespace threadle::testing;
using std::chrono::hours;

Doc doc(std::string kind, Instant created, unsigned serial, std::string title) {
  Doc d;
  d.Kind = std::move(kind);
  d.Created = formatRFC3339(created);
  d.ID = recordID(d.Created, serial);
  d.Title = std::move(title);
  return d;
}

std::string md(Instant t) {
  return formatUTC(t, "%m.%d");
}

// Local midnight today, in UTC (the zone of these tests).
Instant midnight(Instant t) {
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
  const std::string listed = head + "\n## 个人 / a\n- " + md(t) + " · 交接 · 交接（" + path + "）\n";
  auto before = week(App{hub.path()});
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, listed);

  // the handoff's copy (listed twice if it were read), the project document's, and the areas file's
  Doc copy = h;
  copy.File = h.ID + ".sync-conflict-20250310-090000-ABCDEF7";
  hub.add("个人", "a", copy);
  writeFile(hub.projectDir("公司经营", "b") + "/项目.sync-conflict-20250310-090000-ABCDEF7.md", "x");
  writeFile(hub.path() + "/.threadle-subjects.sync-conflict-20250310-090000-ABCDEF7.json", "[]");
  auto after = week(App{hub.path()});
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(*after, listed + "\n同步冲突副本 3 个，请在资料库中处理\n");
}

TEST_F(WeekTest, ListsTheWindowAndDueDecisionsPerProject) {
  const Instant t = now();
  const Instant today0 = midnight(t);
  const Instant start = today0 - hours(24 * 6);
  const std::string today = formatUTC(t, "%Y-%m-%d");
  const std::string yesterday = formatUTC(t - hours(24), "%Y-%m-%d");
  const std::string tomorrow = formatUTC(t + hours(24), "%Y-%m-%d");
  hub.addProject("个人", "甲");
  hub.addProject("个人", "乙");  // nothing listed: left out
  hub.addProject("公司经营", "丙");
  hub.addProject("合作-数字人", "丁", "code/丁");  // whose review names 甲's decision

  Doc future = doc("capture", t + hours(24 * 40), 1, "未来的资料");
  future.File = std::string(64, 'f');
  Doc atStart = doc("end", start, 2, "窗口起点");
  Doc before = doc("end", start - std::chrono::seconds(1), 3, "早一秒");
  Doc dueOld = doc("decide", t - hours(24 * 60), 4, "两月前的决定");
  dueOld.Due = yesterday;
  Doc dueToday = doc("decide", t - hours(24 * 20), 5, "今天复盘");
  dueToday.Due = today;
  Doc notYet = doc("decide", t - hours(24 * 20), 6, "明天复盘");
  notYet.Due = tomorrow;
  Doc fresh = doc("decide", today0, 7, "本周的决定");
  fresh.Due = "2999-01-01";
  Doc reviewed = doc("decide", t - hours(24 * 50), 8, "已复盘的决定");
  reviewed.Due = "2000-01-01";
  Doc review = doc("review", t - hours(24 * 40), 9, "复盘");
  review.Parent = reviewed.ID;
  Doc dueBefore = doc("decide", start - std::chrono::seconds(1), 10, "早一秒但到期");
  dueBefore.Due = today;
  std::vector<Doc> mine = {future, atStart, before, dueOld, dueToday, notYet, fresh, reviewed, review, dueBefore};
  std::map<std::string, std::string> path;
  for (const auto& d : mine) path[d.ID] = hub.add("个人", "甲", d);

  hub.add("个人", "乙", doc("capture", t - hours(24 * 8), 11, "上周的资料"));
  Doc c = doc("capture", t - hours(1), 12, "丙的资料");
  c.File = std::string(64, 'c');
  std::string cp = hub.add("公司经营", "丙", c);
  Doc foreign = doc("review", t - hours(24 * 30), 13, "别处的复盘");
  foreign.Parent = dueOld.ID;
  hub.add("合作-数字人", "丁", foreign);

  auto text = week(App{hub.path()});
  ASSERT_TRUE(text) << text.error().message;
  auto line = [&](const Doc& d, const std::string& label) {
    return "- " + md(parseRFC3339(d.Created).value()) + " · " + label + " · " + d.Title + "（" + path[d.ID] + "）";
  };
  EXPECT_EQ(*text, "# 本周回顾 · " + md(start) + " 至 " + md(t) + "\n" + "\n## 个人 / 甲\n" + line(future, "资料") +
                       "\n" + line(fresh, "决策") + "\n" + line(atStart, "交接") + "\n" +
                       line(dueBefore, "决策 · 到期") + "\n" + line(dueToday, "决策 · 到期") + "\n" +
                       line(dueOld, "决策 · 到期") + "\n" + "\n## 公司经营 / 丙\n- " + md(t - hours(1)) +
                       " · 资料 · 丙的资料（" + cp + "）\n");
}

TEST_F(WeekTest, AnUnreadableRecordFailsTheWholeReview) {
  hub.addProject("个人", "甲");
  hub.add("个人", "甲", doc("end", now(), 1, "好的"));
  hub.addProject("个人", "乙");
  writeFile(hub.projectDir("个人", "乙") + "/决策/20250306T100000Z-0000000000000001.md",
            "---\nid: 20250306T100000Z-0000000000000001\nkind: end\n---\n\n# x\n");
  auto text = week(App{hub.path()});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "决策/20250306T100000Z-0000000000000001.md 的记录类型或编号不正确");
}

}  // namespace
}  // namespace threadle
