/*
 * Tests the brief against a fixture hub, comparing the whole Markdown text as well as the fields
 * for handoffs, decisions, reviews, captures, device checks, errors and unreadable files. Each
 * test adds records through the fixture, which returns their paths. It then calls brief through
 * get(), so a failing call is reported but still yields an empty Brief. SetUp fixes the local zone
 * to UTC, so the local times printed in the text equal the UTC times in the records.
 */
#include "brief/brief.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/random.h"
#include "base/sha256.h"
#include "base/system.h"
#include "base/testing/os.h"
#include "base/time.h"
#include "brief/fixture_test.h"

namespace threadle {
namespace {

using namespace threadle::testing;

// Captures are stored under the digest of their body.
Doc capture(std::string created, unsigned serial, std::string title, std::string body = "") {
  Doc d = doc("capture", std::move(created), serial, std::move(title), std::move(body));
  d.File = hexLower(sha256(d.Body));
  return d;
}

// Gives a date in the same form as the brief's "today", which is correct here only because SetUp
// sets the local zone to UTC.
std::string dayText(Instant t) {
  return formatUTC(t, "%Y-%m-%d");
}

class BriefTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The local zone of these tests is UTC; the command tests cover other zones.
    setEnv("TZ", "UTC");
    // tzset must follow setEnv so the C library reads the new TZ before any local time is
    // formatted.
    tzset();
    hub.addProject("个人", "报告");
  }
  Brief get(const std::string& project = "报告", const std::string& area = "个人") {
    auto b = brief(App{hub.path()}, area, project);
    EXPECT_TRUE(b) << (b ? "" : b.error().message);
    // An error fails the test through the EXPECT above, and the empty Brief lets the remaining
    // checks report mismatches instead of crashing.
    return b ? std::move(*b) : Brief{};
  }
  std::string add(const Doc& d, const std::string& project = "报告") { return hub.add("个人", project, d); }
  // This is the header every brief of 个人/报告 starts with. It has no repository line because the
  // project was added without one.
  const std::string head = "# 接手线记 · 报告\n\n主体：个人\n项目目录：个人/项目/报告\n";
  FixtureHub hub;
};

TEST_F(BriefTest, NoRecords) {
  Brief b = get();
  EXPECT_EQ(b.Text, head + "\n尚无交接记录。\n");
  EXPECT_FALSE(b.Handoff);
  EXPECT_TRUE(b.Checks.empty());
  EXPECT_EQ(b.Related, "");
  EXPECT_EQ(b.Proj.Key, (Ref{"个人", "报告"}));

  // the repository line names the path as stored, even though it is not on this machine
  hub.addProject("公司经营", "app", "code/app");
  Brief withRepo = get("app", "公司经营");
  EXPECT_EQ(withRepo.Text,
            "# 接手线记 · app\n\n主体：公司经营\n项目目录：公司经营/项目/app\n代码仓库（相对 kestrel）：code/app\n\n"
            "尚无交接记录。\n");
  EXPECT_EQ(withRepo.Proj.Repo, "code/app");
  EXPECT_TRUE(withRepo.Checks.empty());
}

TEST_F(BriefTest, TwoHandoffs) {
  // Only new.md exists. The older handoff's old.md would show as missing if its checks ran, so its
  // absence shows that only the latest handoff is checked.
  writeFile(hub.path() + "/资料/new.md", "n\n");
  Doc older = doc("end", "2025-03-05T08:00:00Z", 1, "旧交接", "## 记录\n\n旧进展\n\n## 下一步\n\n旧步骤");
  older.Sources = {"资料/old.md"};
  Doc newer = doc("end", "2025-03-06T09:05:00.5Z", 3, "新交接", "## 记录\n\n完成 A\n\n## 下一步\n\n做 B");
  newer.Sources = {"资料/new.md"};
  newer.Creds = {"env:THREADLE_BRIEF_TEST_UNSET"};
  // same instant, smaller path: the greater path wins
  Doc twin = doc("end", "2025-03-06T09:05:00.5Z", 2, "同刻交接", "## 记录\n\n同刻\n\n## 下一步\n\n同刻");
  add(older);
  std::string path = add(newer);
  add(twin);
  unsetEnv("THREADLE_BRIEF_TEST_UNSET");

  Brief b = get();
  // The twin shares the newest Created value, so it is neither the handoff nor a later record, and
  // the text has no "交接之后" section. An unset credential variable yields the "本机待绑定" line.
  EXPECT_EQ(b.Text, head +
                        "\n## 最近交接 · 2025-03-06 09:05\n# 新交接\n\n## 记录\n\n完成 A\n\n## 下一步\n\n做 B\n\n"
                        "记录：" +
                        path +
                        "\n"
                        "\n## 此设备的核验\n"
                        "- 已找到来源 · 资料/new.md\n"
                        "- env:THREADLE_BRIEF_TEST_UNSET · 本机待绑定\n");
  ASSERT_TRUE(b.Handoff);
  EXPECT_EQ(b.Handoff->ID, newer.ID);
  EXPECT_EQ(b.Checks,
            (std::vector<std::string>{"已找到来源 · 资料/new.md", "env:THREADLE_BRIEF_TEST_UNSET · 本机待绑定"}));
}

// The decisions are created newest first, d1 to d6, so d1–d4 take the four places that always
// show. d5 shows only as the related decision and d6 only as due today.
TEST_F(BriefTest, SixDecisionsWithOneDueAmongTheOldestAndOneRelated) {
  const std::string today = dayText(now());
  const std::string tomorrow = dayText(now() + std::chrono::hours(24));
  Doc h = doc("end", "2025-03-07T01:00:00Z", 9, "缓存迁移", "## 记录\n\n切换 Redis 集群\n\n## 下一步\n\n压测");
  Doc d1 = doc("decide", "2025-03-06T10:00:00Z", 1, "日志格式", "## 记录\n\n统一 JSON");
  Doc d2 = doc("decide", "2025-03-05T10:00:00Z", 2, "接口命名", "## 记录\n\n用 snake_case");
  d2.Due = "2999-01-01";
  Doc d3 = doc("decide", "2025-03-04T10:00:00Z", 3, "部署窗口", "## 记录\n\n周五不发布");
  d3.Due = "2000-01-01";
  Doc d4 = doc("decide", "2025-03-03T10:00:00Z", 4, "代码评审", "## 记录\n\n两人通过");
  d4.Due = tomorrow;
  Doc d5 = doc("decide", "2025-03-02T10:00:00Z", 5, "Redis 缓存方案", "## 记录\n\n主从\n\n## 排除项与依据\n\n不用集群");
  Doc d6 = doc("decide", "2025-03-01T10:00:00Z", 6, "备份策略", "## 记录\n\n每日快照");
  d6.Due = today;
  std::string hp = add(h);
  std::vector<std::string> p;
  for (const Doc* d : {&d1, &d2, &d3, &d4, &d5, &d6}) p.push_back(add(*d));

  Brief b = get();
  // A decision without a due date prints "复盘日  · " with an empty date. The related label stands on
  // its own line before d5's body.
  EXPECT_EQ(b.Text,
            head +
                "\n## 最近交接 · 2025-03-07 01:00\n# 缓存迁移\n\n## 记录\n\n切换 Redis 集群\n\n## 下一步\n\n压测\n\n"
                "记录：" +
                hp +
                "\n"
                "\n## 本项目的决定与约定\n"
                "\n# 日志格式\n\n## 记录\n\n统一 JSON\n复盘日  · 待复盘 · " +
                p[0] +
                "\n"
                "\n# 接口命名\n\n## 记录\n\n用 snake_case\n复盘日 2999-01-01 · 待复盘 · " +
                p[1] +
                "\n"
                "\n# 部署窗口\n\n## 记录\n\n周五不发布\n复盘日 2000-01-01 · 已到复盘日 · " +
                p[2] +
                "\n"
                "\n# 代码评审\n\n## 记录\n\n两人通过\n复盘日 " +
                tomorrow + " · 待复盘 · " + p[3] +
                "\n"
                "与本次工作相关的旧决定\n"
                "\n# Redis 缓存方案\n\n## 记录\n\n主从\n\n## 排除项与依据\n\n不用集群\n复盘日  · 待复盘 · " +
                p[4] +
                "\n"
                "\n# 备份策略\n\n## 记录\n\n每日快照\n复盘日 " +
                today + " · 已到复盘日 · " + p[5] + "\n");
  EXPECT_EQ(b.Decisions.size(), 6u);
  // d3 (2000-01-01) and d6 (today) are due. d2 (2999) and d4 (tomorrow) are not, because due means
  // on or before today.
  EXPECT_EQ(b.Due, (std::set<std::string>{d3.ID, d6.ID}));
  // d5 shares terms with the handoff, such as "redis", "缓存" and "集群", so it is chosen as related.
  EXPECT_EQ(b.Related, d5.ID);
  EXPECT_TRUE(b.Checks.empty());
}

TEST_F(BriefTest, OldDecisionsNeitherDueNorRelatedStayOut) {
  const std::string tomorrow = dayText(now() + std::chrono::hours(24));
  std::vector<std::string> paths;
  for (unsigned i = 1; i <= 6; ++i) {
    Doc d = doc("decide", "2025-03-0" + std::to_string(7 - i) + "T10:00:00Z", i, "决定" + std::to_string(i),
                "## 记录\n\n内容");
    d.Due = tomorrow;
    paths.push_back(add(d));
  }
  Brief b = get();
  EXPECT_EQ(b.Decisions.size(), 6u);
  EXPECT_TRUE(b.Due.empty());
  // With no handoff there is no related decision, and a due date of tomorrow is never due. Only
  // the four newest paths, indices 0–3, appear in the text.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(b.Text.find(paths[i]) != std::string::npos, i < 4) << i;
}

TEST_F(BriefTest, DecisionWithTwoReviewsAndAReviewOfAForeignDecision) {
  const std::string foreign = "20240101T000000Z-00000000000000ff";
  Doc d = doc("decide", "2025-03-01T10:00:00Z", 1, "选型", "## 记录\n\n用 SQLite");
  d.Due = "2000-01-01";
  Doc open = doc("decide", "2025-03-01T11:00:00Z", 2, "迁移日期", "## 记录\n\n三月底");
  open.Due = "2000-01-01";
  Doc r1 = doc("review", "2025-03-02T10:00:00Z", 3, "第一次复盘", "## 记录\n\n还行");
  r1.Parent = d.ID;
  Doc r2 = doc("review", "2025-03-03T10:00:00Z", 4, "第二次复盘", "## 记录\n\n很好");
  r2.Parent = d.ID;
  Doc rf = doc("review", "2025-03-04T10:00:00Z", 5, "别处的复盘", "## 记录\n\n不相干");
  rf.Parent = foreign;
  std::string dp = add(d), op = add(open);
  add(r1);
  std::string r2p = add(r2);
  add(rf);

  Brief b = get();
  // The newer decision "迁移日期" comes first. "选型" has reviews, so it is marked 已复盘 rather than due
  // and shows only its newest review, r2.
  EXPECT_EQ(b.Text, head +
                        "\n尚无交接记录。\n"
                        "\n## 本项目的决定与约定\n"
                        "\n# 迁移日期\n\n## 记录\n\n三月底\n复盘日 2000-01-01 · 已到复盘日 · " +
                        op +
                        "\n"
                        "\n# 选型\n\n## 记录\n\n用 SQLite\n复盘日 2000-01-01 · 已复盘 · " +
                        dp +
                        "\n"
                        "最近复盘：" +
                        r2p + "\n# 第二次复盘\n\n## 记录\n\n很好\n");
  EXPECT_EQ(b.Reviews.size(), 3u);
  // Reviews keep the newest-first order, so the foreign review, which is the latest, comes first.
  // Its Parent still enters Closed even though that decision is not in this project.
  EXPECT_EQ(b.Reviews.front().ID, rf.ID);
  EXPECT_EQ(b.Closed, (std::set<std::string>{d.ID, foreign}));
  EXPECT_EQ(b.Due, std::set<std::string>{open.ID});
}

TEST_F(BriefTest, FiveCaptures) {
  std::string dir = hub.projectDir("个人", "报告");
  writeFile(hub.path() + "/资料/c1.md", "1");
  writeFile(dir + "/附件/00000000000000aa-说明 书.txt", "a");
  Doc c1 = capture("2025-03-05T10:00:00Z", 1, "第一份", "## 记录\n\n原文一\n\n## 来源\n\n- 资料/c1.md");
  c1.Sources = {"资料/c1.md"};
  Doc c2 =
      capture("2025-03-04T10:00:00Z", 2, "第二份", "## 附件\n\n[打开附件](<../附件/00000000000000aa-说明%20书.txt>)");
  c2.Asset = "附件/00000000000000aa-说明 书.txt";
  Doc c3 = capture("2025-03-03T10:00:00Z", 3, "第三份", "## 记录\n\n原文三");
  c3.Creds = {"op://个人/邮箱/密码"};
  Doc c4 = capture("2025-03-02T10:00:00Z", 4, "第四份", "## 来源\n\n- https://example.com/4");
  c4.Sources = {"https://example.com/4"};
  Doc c5 = capture("2025-03-01T10:00:00Z", 5, "第五份", "## 来源\n\n- 资料/c5.md");
  c5.Sources = {"资料/c5.md"};
  std::vector<std::string> p;
  // There are five captures, but only the four newest are shown and checked. c5's missing source
  // therefore has no check line, although c5 is still kept in Captures.
  for (const Doc* c : {&c1, &c2, &c3, &c4, &c5}) p.push_back(add(*c));

  Brief b = get();
  EXPECT_EQ(b.Text, head +
                        "\n尚无交接记录。\n"
                        "\n## 最近资料\n"
                        "\n# 第一份\n\n## 记录\n\n原文一\n\n## 来源\n\n- 资料/c1.md\n资料记录：" +
                        p[0] +
                        "\n"
                        "\n# 第二份\n\n## 附件\n\n[打开附件](<../附件/00000000000000aa-说明%20书.txt>)\n资料记录：" +
                        p[1] +
                        "\n"
                        "\n# 第三份\n\n## 记录\n\n原文三\n资料记录：" +
                        p[2] +
                        "\n"
                        "\n# 第四份\n\n## 来源\n\n- https://example.com/4\n资料记录：" +
                        p[3] +
                        "\n"
                        "\n## 此设备的核验\n"
                        "- 已找到来源 · 资料/c1.md\n"
                        "- 附件可用 · 附件/00000000000000aa-说明 书.txt\n"
                        "- op://个人/邮箱/密码 · 密码库授权待本机核实\n"
                        "- 外部来源 · https://example.com/4\n");
  // The captures are checked in the order they are shown, producing a found source, an available
  // attachment, a password-vault credential awaiting confirmation, and an external link.
  EXPECT_EQ(b.Captures.size(), 5u);
  EXPECT_EQ(b.Captures.back().ID, c5.ID);
}

TEST_F(BriefTest, SourceCitedTwiceIsCheckedOnceAtItsFirstPlace) {
  hub.addProject("个人", "app", "code/absent");
  Doc h = doc("end", "2025-03-06T10:00:00Z", 1, "交接", "## 记录\n\n进展\n\n## 下一步\n\n继续");
  h.Sources = {"资料/missing.md", "https://a.example/x"};
  Doc c1 = capture("2025-03-05T10:00:00Z", 2, "资料一", "## 来源\n\n- 资料/other.md\n- 资料/missing.md");
  c1.Sources = {"资料/other.md", "资料/missing.md"};
  Doc c2 = capture("2025-03-04T10:00:00Z", 3, "资料二", "## 来源\n\n- 资料/missing.md");
  c2.Sources = {"资料/missing.md"};
  std::string hp = add(h, "app"), p1 = add(c1, "app"), p2 = add(c2, "app");

  Brief b = get("app");
  // The handoff's checks come first: the missing repository, missing.md, then the link.
  // missing.md, cited again by both captures, is not repeated, and other.md follows at its first
  // place.
  EXPECT_EQ(b.Text,
            "# 接手线记 · app\n\n主体：个人\n项目目录：个人/项目/app\n代码仓库（相对 kestrel）：code/absent\n"
            "\n## 最近交接 · 2025-03-06 10:00\n# 交接\n\n## 记录\n\n进展\n\n## 下一步\n\n继续\n\n记录：" +
                hp +
                "\n"
                "\n## 最近资料\n"
                "\n# 资料一\n\n## 来源\n\n- 资料/other.md\n- 资料/missing.md\n资料记录：" +
                p1 +
                "\n"
                "\n# 资料二\n\n## 来源\n\n- 资料/missing.md\n资料记录：" +
                p2 +
                "\n"
                "\n## 此设备的核验\n"
                "- 本机缺少仓库 · code/absent\n"
                "- 本机缺少来源 · 资料/missing.md\n"
                "- 外部来源 · https://a.example/x\n"
                "- 本机缺少来源 · 资料/other.md\n");
}

// Device checks run for captures even when there is no handoff.
TEST_F(BriefTest, NoHandoffButCapturesWithSources) {
  writeFile(hub.path() + "/资料/a.md", "a");
  Doc c = capture("2025-03-05T10:00:00Z", 1, "摘录", "## 来源\n\n- 资料/a.md\n- 资料/b.md");
  c.Sources = {"资料/a.md", "资料/b.md"};
  std::string p = add(c);
  Brief b = get();
  EXPECT_EQ(b.Text, head +
                        "\n尚无交接记录。\n"
                        "\n## 最近资料\n"
                        "\n# 摘录\n\n## 来源\n\n- 资料/a.md\n- 资料/b.md\n资料记录：" +
                        p +
                        "\n"
                        "\n## 此设备的核验\n"
                        "- 已找到来源 · 资料/a.md\n"
                        "- 本机缺少来源 · 资料/b.md\n");
}

// A missing project fails as NotFound, and an area outside the registry fails with the fixed
// invalid-name message.
TEST_F(BriefTest, Errors) {
  App app{hub.path()};
  auto missing = brief(app, "个人", "没有");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);

  auto badArea = brief(app, "不存在的主体", "报告");
  ASSERT_FALSE(badArea);
  EXPECT_EQ(badArea.error().message, "请选择有效主体，并使用可跨平台的项目名称");

  // A record file without front matter fails the brief under the default Unreadable::Fail, and the
  // error names the file's path.
  writeFile(hub.projectDir("个人", "报告") + "/交接/20250306T100000Z-0000000000000001.md", "no front matter\n");
  auto broken = brief(app, "个人", "报告");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "个人/项目/报告/交接/20250306T100000Z-0000000000000001.md: 记录缺少元数据");
}

// The brief handed on (continue, the download, the assistant) must not silently miss a record: it
// fails naming the file. The page composes from the rest and names it last.
TEST_F(BriefTest, AnUnreadableRecordFailsTheBriefOrIsNamedLast) {
  Doc older = doc("end", "2025-03-05T10:00:00Z", 1, "旧交接", "## 记录\n\n旧\n\n## 下一步\n\n旧的下一步");
  const std::string op = add(older);
  // the newest handoff, broken by a hand edit
  writeFile(hub.projectDir("个人", "报告") + "/交接/20250306T100000Z-0000000000000002.md",
            "---\nid: 20250306T100000Z-0000000000000002\nkind: end\ntitle: [新\n---\n\n# 新\n");
  const std::string broken = "个人/项目/报告/交接/20250306T100000Z-0000000000000002.md";
  App app{hub.path()};
  auto strict = brief(app, "个人", "报告");
  ASSERT_FALSE(strict);
  EXPECT_TRUE(strict.error().message.starts_with(broken + ": yaml: ")) << strict.error().message;

  // Skip drops the broken newest handoff and falls back to the older one. The error message that
  // the strict call failed with becomes the closing "无法读取" line.
  auto partial = brief(app, "个人", "报告", Unreadable::Skip);
  ASSERT_TRUE(partial) << partial.error().message;
  ASSERT_TRUE(partial->Handoff);
  EXPECT_EQ(partial->Handoff->Path, op);
  ASSERT_EQ(partial->Problems.size(), 1u);
  EXPECT_EQ(partial->Problems[0].Path, broken);
  EXPECT_EQ(partial->Text, head + "\n## 最近交接 · 2025-03-05 10:00\n" + older.Body + "\n\n记录：" + op + "\n" +
                               "\n无法读取：" + strict.error().message + "\n");
}

TEST_F(BriefTest, TimesThatDoNotReadAreNamedLast) {
  Doc h = doc("end", "2025-03-05T10:00:00Z", 1, "交接");
  // Neither time reads: the handoff's has no seconds or zone, and the capture's zone has no colon.
  // The handoff still prints because it is the only one, with the zero time 0001-01-01 00:00, and
  // both paths are named in the closing lines.
  h.Created = "2025-03-16T09:30";
  const std::string hp = add(h);
  Doc c = capture("2025-03-05T10:00:00Z", 2, "资料");
  c.Created = "2025-03-16T09:30:00.000+0800";
  const std::string cp = add(c);
  Brief b = get();
  EXPECT_EQ(b.Text, head + "\n## 最近交接 · 0001-01-01 00:00\n# 交接\n\n记录：" + hp + "\n" +
                        "\n## 最近资料\n\n# 资料\n资料记录：" + cp + "\n" + "\n时间无法识别：个人/项目/报告/" + hp +
                        "\n时间无法识别：个人/项目/报告/" + cp + "\n");
}

// The other machine's version of a cited file: named under the source's own line.
TEST_F(BriefTest, ConflictCopiesOfACitedSourceAreListedBesideIt) {
  const std::string c1 = ".sync-conflict-20250310-090000-ABCDEF7", c2 = ".sync-conflict-20250311-090000-XYZ2345";
  writeFile(hub.path() + "/个人/资料库/notes.md", "a");
  writeFile(hub.path() + "/个人/资料库/notes" + c1 + ".md", "b");
  writeFile(hub.path() + "/个人/资料库/notes" + c1 + c2 + ".md", "c");  // a copy of the copy
  writeFile(hub.path() + "/个人/资料库/notes-2" + c1 + ".md", "other file");
  writeFile(hub.path() + "/个人/资料库/notes" + c1 + ".txt", "other extension");
  writeFile(hub.path() + "/个人/资料库/README" + c1, "no extension");
  writeFile(hub.path() + "/个人/资料库/gone" + c1 + ".md", "the source itself is missing");
  Doc h = doc("end", "2025-03-06T10:00:00Z", 1, "交接");
  h.Sources = {"个人/资料库/notes.md", "个人/资料库/README", "个人/资料库/gone.md", "repo:个人/资料库/notes.md",
               "https://a.example/x"};
  const std::string hp = add(h);
  Brief b = get();
  // Conflict copies are listed under their source's line, including a copy of a copy and one whose
  // source is missing, and also for a source without an extension. Copies with another base name
  // or extension are not matched, and a repo: source gets no copy lines.
  EXPECT_EQ(b.Checks, (std::vector<std::string>{
                          "已找到来源 · 个人/资料库/notes.md",
                          "来源有同步冲突副本：个人/资料库/notes" + c1 + ".md",
                          "来源有同步冲突副本：个人/资料库/notes" + c1 + c2 + ".md",
                          "本机缺少来源 · 个人/资料库/README",
                          "来源有同步冲突副本：个人/资料库/README" + c1,
                          "本机缺少来源 · 个人/资料库/gone.md",
                          "来源有同步冲突副本：个人/资料库/gone" + c1 + ".md",
                          "本机缺少来源 · repo:个人/资料库/notes.md",
                          "外部来源 · https://a.example/x",
                      }));
}

}  // namespace
}  // namespace threadle
