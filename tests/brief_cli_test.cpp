// The continue and week commands: local time zones through TZ, and the weekly window under faketime.
#include <gtest/gtest.h>

#include "brief/fixture_test.h"
#include "testing.h"

using namespace threadle::testing;

namespace {

// Runs the built threadle under faketime, which takes the fake wall-clock time as its first
// argument. The program and its arguments follow. TZ is set in the environment faketime starts
// with, and the program it runs inherits it, so the fake time and the program's zone agree.
RunResult threadleAt(const std::string& fakeNow, const std::string& tz, const std::vector<std::string>& args) {
  std::vector<std::string> full = {fakeNow, threadleBin()};
  full.insert(full.end(), args.begin(), args.end());
  return runProgram("faketime", full, {"TZ=" + tz});
}

// One handoff stamped 23:30 UTC is shown in three zones. The heading carries the local time and
// date, and everything else in the brief stays the same.
TEST(BriefCli, ContinueShowsTheHandoffInTheLocalZone) {
  FixtureHub hub;
  hub.addProject("个人", "报告");
  // The body holds the 记录 and 下一步 sections that rest below expects word for word.
  Doc h = doc("end", "2025-03-06T23:30:00Z", 1, "夜间交接", "## 记录\n\n完成\n\n## 下一步\n\n继续");
  // hub.add returns the record's path relative to the project folder. The brief prints that path
  // after 记录：.
  std::string path = hub.add("个人", "报告", h);
  // rest is everything after the heading's time. It is the title, the body sections and the record
  // line, with a single trailing newline.
  const std::string rest = "\n# 夜间交接\n\n## 记录\n\n完成\n\n## 下一步\n\n继续\n\n记录：" + path + "\n";
  const std::string head = "# 接手线记 · 报告\n\n主体：个人\n项目目录：个人/项目/报告\n\n## 最近交接 · ";
  struct Case {
    std::string tz, when;
  };
  // 23:30Z plus eight hours is 07:30 on the 7th in Shanghai. New York is still on standard time
  // (UTC−5) on 6 March 2025, so it shows 18:30 on the 6th.
  const Case cases[] = {
      {"Asia/Shanghai", "2025-03-07 07:30"}, {"UTC", "2025-03-06 23:30"}, {"America/New_York", "2025-03-06 18:30"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    // There is no faketime here: the expected text depends only on the record's own time and on
    // TZ.
    auto r = runThreadle({"continue", "-hub", hub.path(), "-project", "报告"}, {"TZ=" + c.tz});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, head + c.when + rest);  // the text as composed, nothing added
    EXPECT_EQ(r.err, "");
  }
}

// Two records have a Created value that cannot be read: an impossible date and an empty quoted
// value. Both are shown with the zero date and are named again at the end.
TEST(BriefCli, ARecordWithoutAReadableTimeShowsTheZeroDate) {
  FixtureHub hub;
  hub.addProject("个人", "报告");
  // 2027-02-30 does not exist: neither rolled over into March nor the Unix epoch
  Doc h = doc("end", "2027-02-28T00:00:00Z", 1, "无时间交接");
  // Created replaces the time given to doc(), so only the front matter carries the bad value.
  h.Created = "2027-02-30";
  Doc d = doc("decide", "2025-01-01T00:00:00Z", 2, "无时间决策");
  // Two double-quote characters, an empty quoted value.
  d.Created = "\"\"";
  // The due date lies before the faked today, so the decision is overdue in both views.
  d.Due = "2025-01-02";
  const std::string ph = hub.add("个人", "报告", h);
  const std::string pd = hub.add("个人", "报告", d);

  // 12:00 on 2025-03-07 in Shanghai, taken as today by both commands below.
  auto brief = threadleAt("2025-03-07 12:00:00", "Asia/Shanghai", {"continue", "-hub", hub.path(), "-project", "报告"});
  EXPECT_EQ(brief.status, 0) << brief.err;
  EXPECT_NE(brief.out.find("\n## 最近交接 · 0001-01-01 00:00\n# 无时间交接\n"), std::string::npos) << brief.out;
  // the brief and the week name each such file last
  const std::string closing = "\n时间无法识别：个人/项目/报告/" + ph + "\n时间无法识别：个人/项目/报告/" + pd + "\n";
  // The overdue decision's 已到复盘日 line comes directly before the unreadable-time lines.
  EXPECT_TRUE(brief.out.ends_with("已到复盘日 · " + pd + "\n" + closing)) << brief.out;
  auto week = threadleAt("2025-03-07 12:00:00", "Asia/Shanghai", {"week", "-hub", hub.path()});
  EXPECT_EQ(week.status, 0) << week.err;
  // The decision is listed although it falls outside 03.01–03.07, because it is due. closing
  // begins with a newline, so a blank line separates it from the list.
  EXPECT_EQ(week.out, "# 本周回顾 · 03.01 至 03.07\n\n## 个人 / 报告\n- 01.01 · 决策 · 到期 · 无时间决策（" + pd +
                          "）\n" + closing);
}

TEST(BriefCli, ContinueErrors) {
  FixtureHub hub;
  hub.addProject("个人", "报告");
  // An unknown project fails with status 1 and nothing on standard output. The error carries the
  // 线记 · prefix.
  auto missing = runThreadle({"continue", "-hub", hub.path(), "-project", "没有"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_TRUE(missing.err.starts_with("线记 · ")) << missing.err;

  // The file is named like a handoff, with a timestamp, an id and .md under 交接, but has no front
  // matter. Reading the project then fails as a whole.
  writeFile(hub.projectDir("个人", "报告") + "/交接/20250306T100000Z-0000000000000001.md", "no front matter\n");
  auto broken = runThreadle({"continue", "-hub", hub.path(), "-project", "报告"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.out, "");
  // The cause names the file relative to the hub, followed by the reason.
  const std::string cause = "个人/项目/报告/交接/20250306T100000Z-0000000000000001.md: 记录缺少元数据";
  EXPECT_EQ(broken.err, "线记 · " + cause + "\n");

  // the views over the whole hub go on and name it last
  auto week = runThreadle({"week", "-hub", hub.path()});
  EXPECT_EQ(week.status, 0) << week.err;
  // week still succeeds and appends the 无法读取 line after a blank line.
  EXPECT_TRUE(week.out.ends_with("\n\n无法读取：" + cause + "\n")) << week.out;
  EXPECT_EQ(week.err, "");
  auto search = runThreadle({"search", "-hub", hub.path(), "-q", "报告"});
  EXPECT_EQ(search.status, 0) << search.err;
  // With no matches, search prints its empty message and still appends the cause.
  EXPECT_EQ(search.out, "没有找到相关记录\n\n无法读取：" + cause + "\n");
}

// A project document that cannot be read (synced from elsewhere, or edited by hand) hides only its own
// project: the views over the whole hub list the rest and name it, and a read of that project fails
// with the cause.
TEST(BriefCli, AnUnreadableProjectDocumentHidesOnlyItsProject) {
  struct Case {
    std::string name, doc;
  };
  // Four ways 项目.md can fail to read. An empty doc stands for a directory created where the file
  // should be.
  const Case cases[] = {
      {"no front matter", "# 坏\n"},
      {"broken YAML", "---\nrepo: [unclosed\n---\n# 坏\n"},
      {"a repository outside the work folder", "---\nrepo: ../../etc\n---\n# 坏\n"},
      {"a folder in its place", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureHub hub;
    hub.addProject("个人", "报告");
    hub.addProject("个人", "坏");
    hub.add("个人", "报告", doc("end", "2025-03-06T10:00:00Z", 1, "好交接"));
    // From here on, doc names this path string in the loop body and hides the doc() helper used
    // just above.
    const std::string doc = hub.projectDir("个人", "坏") + "/项目.md";
    // Removes what addProject wrote at that path, so the directory or the broken text can take its
    // place.
    std::filesystem::remove(fsPath(doc));
    if (c.doc.empty())
      std::filesystem::create_directory(fsPath(doc));
    else
      writeFile(doc, c.doc);

    auto broken = runThreadle({"continue", "-hub", hub.path(), "-project", "坏"});
    EXPECT_EQ(broken.status, 1);
    const std::string named = "个人/项目/坏/项目.md: ";
    // The continue error must contain the document's hub-relative path. What follows the path is
    // taken to be the cause.
    const auto at = broken.err.find(named);
    ASSERT_NE(at, std::string::npos) << broken.err;
    // the views over the whole hub name the document and the cause of the refusal
    const std::string line = "无法读取：" + broken.err.substr(std::string("线记 · ").size());
    // closing keeps only the text from the path onward, so it does not depend on anything the
    // error puts before the path.
    const std::string closing = "无法读取：" + named + broken.err.substr(at + named.size());

    auto list = runThreadle({"list", "-hub", hub.path()});
    EXPECT_EQ(list.status, 0) << list.err;
    // list still names both projects, the broken one included, as quoted strings.
    EXPECT_NE(list.out.find("\"报告\""), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("\"坏\""), std::string::npos) << list.out;
    // list reports the broken document on standard error, while week and search append it to
    // standard output.
    EXPECT_EQ(list.err, line);
    auto week = runThreadle({"week", "-hub", hub.path()});
    EXPECT_EQ(week.status, 0) << week.err;
    EXPECT_TRUE(week.out.ends_with("\n\n" + closing)) << week.out;
    auto search = runThreadle({"search", "-hub", hub.path(), "-q", "好交接"});
    EXPECT_EQ(search.status, 0) << search.err;
    EXPECT_NE(search.out.find("好交接"), std::string::npos) << search.out;
    EXPECT_TRUE(search.out.ends_with("\n\n" + closing)) << search.out;
    // The healthy project in the same area still reads.
    EXPECT_EQ(runThreadle({"continue", "-hub", hub.path(), "-project", "报告"}).status, 0);
  }
}

// A file named like a record but larger than any record is never read: every view goes on and says so.
TEST(BriefCli, AFileTooLargeToBeARecordIsNamedNotRead) {
  FixtureHub hub;
  hub.addProject("个人", "报告");
  const std::string handoff = hub.add("个人", "报告", doc("end", "2025-03-06T10:00:00Z", 1, "交接"));
  // A .md file under 资料 with minimal front matter. It is then grown past the size limit.
  const std::string huge = hub.projectDir("个人", "报告") + "/资料/huge.md";
  writeFile(huge, "---\nid: x\n---\n");
#ifdef _WIN32
  // 8 MiB plus one byte, just over the limit named in the message.
  std::filesystem::resize_file(fsPath(huge), (8u << 20) + 1);  // NTFS would fill a sparse gigabyte
#else
  // One GiB, which a sparse file holds without taking the space.
  std::filesystem::resize_file(fsPath(huge), std::uintmax_t(1) << 30);
#endif
  const std::string line = "无法读取：个人/项目/报告/资料/huge.md: 文件超过 8 MiB\n";
  // TZ=UTC makes the heading time 10:00, the same as the record's Z time.
  auto brief = runThreadle({"continue", "-hub", hub.path(), "-project", "报告"}, {"TZ=UTC"});
  EXPECT_EQ(brief.status, 0) << brief.err;
  EXPECT_EQ(
      brief.out,
      "# 接手线记 · 报告\n\n主体：个人\n项目目录：个人/项目/报告\n\n## 最近交接 · 2025-03-06 10:00\n# 交接\n\n记录：" +
          handoff + "\n\n" + line);
  auto week = runThreadle({"week", "-hub", hub.path()});
  EXPECT_EQ(week.status, 0) << week.err;
  EXPECT_TRUE(week.out.ends_with("\n\n" + line)) << week.out;
  auto search = runThreadle({"search", "-hub", hub.path(), "-q", "交接"});
  EXPECT_EQ(search.status, 0) << search.err;
  // The handoff's hit line ends with its path in full-width brackets, and the size message
  // follows.
  EXPECT_TRUE(search.out.ends_with("（" + handoff + "）\n\n" + line)) << search.out;
}

// The heading spans today and the six local days before it. An empty hub prints only the heading.
TEST(BriefCli, WeekHeading) {
  FixtureHub hub;
  struct Case {
    std::string now, tz, want;
  };
  // 2025-03-03 goes back to 02.25 because February 2025 has 28 days, while 2024 is a leap year and
  // gives 02.26. 2025-01-03 crosses into the previous year at 12.28. 00:00:05 in Shanghai is still
  // 16:00 UTC on 03.06, but the local date is 03.07.
  const Case cases[] = {
      {"2025-03-07 12:00:00", "UTC", "# 本周回顾 · 03.01 至 03.07\n"},
      {"2025-03-03 12:00:00", "UTC", "# 本周回顾 · 02.25 至 03.03\n"},
      {"2024-03-03 12:00:00", "UTC", "# 本周回顾 · 02.26 至 03.03\n"},
      {"2025-01-03 12:00:00", "UTC", "# 本周回顾 · 12.28 至 01.03\n"},
      {"2025-03-07 00:00:05", "Asia/Shanghai", "# 本周回顾 · 03.01 至 03.07\n"},
      // just after midnight on the day after the clocks went forward: six times 24 hours back would land on 03.03
      {"2025-03-10 00:30:00", "America/New_York", "# 本周回顾 · 03.04 至 03.10\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now + " " + c.tz);
    auto r = threadleAt(c.now, c.tz, {"week", "-hub", hub.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.want);
  }
}

// The window opens at local midnight on its first day, and records are listed newest first.
TEST(BriefCli, WeekWindowStartsAtLocalMidnight) {
  FixtureHub hub;
  hub.addProject("个人", "报告");
  // 2025-03-01 00:00 in UTC+8 is 2025-02-28 16:00 UTC.
  Doc atStart = doc("capture", "2025-02-28T16:00:00Z", 1, "零点整");
  atStart.File = std::string(64, 'a');
  // One second before the window opens, so this handoff is left out.
  Doc before = doc("end", "2025-02-28T15:59:59Z", 2, "早一秒");
  Doc dueBefore = doc("decide", "2025-02-28T15:59:59Z", 3, "早一秒但到期");
  // A decision from before the window that is due today is still listed, with 到期.
  dueBefore.Due = "2025-03-07";
  Doc notDue = doc("decide", "2025-02-28T15:59:59Z", 4, "早一秒明天到期");
  // A decision due tomorrow is left out.
  notDue.Due = "2025-03-08";
  Doc night = doc("end", "2025-03-06T23:30:00Z", 5, "夜间交接", "## 记录\n\n完成\n\n## 下一步\n\n继续");
  std::string pa = hub.add("个人", "报告", atStart);
  hub.add("个人", "报告", before);
  std::string pd = hub.add("个人", "报告", dueBefore);
  hub.add("个人", "报告", notDue);
  std::string pn = hub.add("个人", "报告", night);

  // The night handoff at 23:30Z falls on 03.07 in Shanghai but on 03.06 in UTC, as the second run
  // shows.
  auto r = threadleAt("2025-03-07 12:00:00", "Asia/Shanghai", {"week", "-hub", hub.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "# 本周回顾 · 03.01 至 03.07\n"
            "\n## 个人 / 报告\n"
            "- 03.07 · 交接 · 夜间交接（" +
                pn +
                "）\n"
                "- 03.01 · 资料 · 零点整（" +
                pa +
                "）\n"
                "- 02.28 · 决策 · 到期 · 早一秒但到期（" +
                pd + "）\n");
  // The same hub seen from UTC: the window starts eight hours later, so only the handoff and the due decision.
  auto utc = threadleAt("2025-03-07 12:00:00", "UTC", {"week", "-hub", hub.path()});
  // In UTC the window opens at 2025-03-01T00:00Z, so the capture at 02-28T16:00Z drops out.
  EXPECT_EQ(utc.out,
            "# 本周回顾 · 03.01 至 03.07\n"
            "\n## 个人 / 报告\n"
            "- 03.06 · 交接 · 夜间交接（" +
                pn +
                "）\n"
                "- 02.28 · 决策 · 到期 · 早一秒但到期（" +
                pd + "）\n");
}

// Search covers every area unless -area or -project narrows it. Matching ignores case, as POSTGRES
// against Postgres and postgres shows.
TEST(SearchCli, WholeHubUnlessNarrowed) {
  FixtureHub hub;
  hub.addProject("个人", "报告");
  hub.addProject("公司经营", "app");
  const std::string p1 =
      hub.add("个人", "报告", doc("decide", "2025-03-01T00:00:00Z", 1, "数据库选型", "## 记录\n\n用 Postgres"));
  const std::string p2 =
      hub.add("公司经营", "app", doc("end", "2025-03-02T00:00:00Z", 2, "迁移数据库", "## 记录\n\npostgres 已装"));
  // Search lines carry the full date, the kind and area/project, unlike the week view's month.day.
  const std::string line1 = "- 2025-03-01 · 决策 · 个人/报告 · 数据库选型（" + p1 + "）\n";
  const std::string line2 = "- 2025-03-02 · 交接 · 公司经营/app · 迁移数据库（" + p2 + "）\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      // -area has a default for other commands; search looks everywhere unless one is given
      // both hold both terms: the shorter text, where they weigh more, first
      {{"-q", "数据库 postgres"}, line1 + line2},   {{"-q", "数据库选型"}, line1 + line2},
      {{"-q", "POSTGRES", "-area", "个人"}, line1}, {{"-q", "postgres", "-project", "app"}, line2},
      {{"-q", "mysql"}, "没有找到相关记录\n"},
  };
  for (const auto& c : cases) {
    // args[0] is always -q, so args[1] is the query text.
    SCOPED_TRACE(c.args[1]);
    std::vector<std::string> args = {"search", "-hub", hub.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // With TZ=UTC the dates match the records' Z times.
    auto r = runThreadle(args, {"TZ=UTC"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  // Without -q, search fails with one line and nothing on standard output.
  auto none = runThreadle({"search", "-hub", hub.path()});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "线记 · 请用 -q 填写要查找的内容\n");
  // An area outside the registry is refused, even with a valid query.
  auto bad = runThreadle({"search", "-hub", hub.path(), "-q", "x", "-area", "其他"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "线记 · 请选择有效主体，并使用可跨平台的项目名称\n");
  auto missing = runThreadle({"search", "-hub", hub.path(), "-q", "x", "-project", "没有"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "线记 · 没有名为“没有”的项目\n");
}

}  // namespace
