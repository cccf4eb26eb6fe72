// The page as served: selection, modes, blocks and their labels.
#include <gtest/gtest.h>

#include "base/system.h"
#include "base/testing/os.h"
#include "web/serve_fixture.h"
#include "web/site.h"

namespace threadle::web {
namespace {

using testing::Fields;
using testing::kArea;
using testing::kHome;
using testing::kProject;

// Plain substring test used by nearly every expectation below; an empty part is always found, so a
// check built from an empty string passes on any body.
bool has(const std::string& body, const std::string& part) {
  return body.find(part) != std::string::npos;
}

// The main column only, so the sidebar's texts do not answer for it.
std::string mainColumn(const std::string& body) {
  // Takes the text from the first "<main" up to, but not including, the first "</main>"; when
  // either tag is missing the result is empty, so a check for any non-empty part fails instead of
  // matching sidebar text.
  auto a = body.find("<main"), b = body.find("</main>");
  return a == std::string::npos || b == std::string::npos ? "" : body.substr(a, b - a);
}

// link always writes both area and project, even when empty, and adds view only when one is given;
// form encoding turns a space into +, & into %26, and each UTF-8 byte of 个人 into a percent escape.
TEST(PageFunctions, LinksEncodeFormValues) {
  EXPECT_EQ(link(Ref{}, ""), "/?area=&project=");
  EXPECT_EQ(link(Ref{}, "week"), "/?area=&project=&view=week");
  EXPECT_EQ(link(Ref{"个人", "a b&c"}, "end"), "/?area=%E4%B8%AA%E4%BA%BA&project=a+b%26c&view=end");
  // assetURL writes its keys in the order area, path, project and also escapes the slash inside
  // the path as %2F, so folder and file name travel as one value.
  EXPECT_EQ(assetURL(Ref{"个人", "p q"}, "附件/0123-报告 1.txt"),
            "/asset?area=%E4%B8%AA%E4%BA%BA&path=%E9%99%84%E4%BB%B6%2F0123-%E6%8A%A5%E5%91%8A+1.txt&project=p+q");
}

TEST(PageFunctions, SnippetAndDate) {
  // bodySnippet keeps 480 characters whole: 480 copies of 字 (1440 bytes in UTF-8) come back
  // unchanged, while one more character cuts the text back to those 480 and appends an ellipsis;
  // an empty body stays empty.
  std::string han480;
  for (int i = 0; i < 480; i++) han480 += "字";
  EXPECT_EQ(bodySnippet(han480), han480);
  EXPECT_EQ(bodySnippet(han480 + "尾"), han480 + "…");
  EXPECT_EQ(bodySnippet(""), "");
  setEnv("TZ", "CST-8");  // UTC+8, in the form both the C library and the Windows runtime read
  // 2025-03-07 01:05 UTC is 09:05 in UTC+8.
  Instant t = std::chrono::sys_days(std::chrono::year(2025) / 3 / 7) + std::chrono::hours(1) + std::chrono::minutes(5);
  // dateText shows month.day hours:minutes in the zone TZ names, so the 01:05 UTC instant comes
  // out as 09:05 on the same day.
  EXPECT_EQ(dateText(t), "03.07 09:05");
  // Clearing TZ keeps the zone from leaking into later tests; EXPECT_EQ does not abort on failure,
  // so this line runs even when the date check fails.
  unsetEnv("TZ");
}

// The attribute value that follows prefix in text, up to its closing quote; empty when absent.
std::string after(const std::string& text, const std::string& prefix) {
  // If the closing quote is missing, find returns npos and the subtraction gives a huge count,
  // which substr clamps to the rest of the text.
  auto at = text.find(prefix);
  if (at == std::string::npos) return "";
  at += prefix.size();
  return text.substr(at, text.find('"', at) - at);
}

TEST(PageFunctions, TemplateParses) {
  // parsePage returns a result that tests false on failure; ASSERT_TRUE streams its error message,
  // so a broken template names its cause.
  auto page = parsePage();
  ASSERT_TRUE(page) << page.error().message;
}

// The page as `threadle serve -no-sync` serves it, asked in this process.
class PageTest : public testing::InProcessServeFixture {};

// What depends on the program's run: a new `threadle serve` over the wire.
class PageOverTheWire : public testing::ServeFixture {};

// With no project in the hub, every target, including one naming an area with an empty project,
// answers 200 with the create form in the main column and the area select preselecting 个人.
TEST_F(PageTest, EmptyHubShowsTheCreateForm) {
  serve();
  for (const char* target : {"/", "/?view=capture", "/?view=new", "/?area=个人&project="}) {
    SCOPED_TRACE(target);
    auto a = get(target);
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(has(a.body, "创建项目后，从这里切换。"));
    std::string m = mainColumn(a.body);
    EXPECT_TRUE(has(m, "<h1>创建项目</h1>"));
    EXPECT_TRUE(has(m, "name=\"kind\" value=\"new\""));
    EXPECT_TRUE(has(m, "<option value=\"个人\" selected>个人</option><option value=\"公司经营\">"));
    EXPECT_TRUE(has(m, "name=\"project\" required maxlength=\"80\" autocomplete=\"off\""));
  }
  // The week and devices views need no selected project, so they still render their own headings
  // on an empty hub.
  EXPECT_TRUE(has(get("/?view=week").body, "<h1>本周回顾</h1>"));
  EXPECT_TRUE(has(get("/?view=devices").body, "<h1>设备与同步</h1>"));
}

TEST_F(PageTest, FirstProjectIsSelectedWhenNoneIsAsked) {
  // 公司经营/乙 is made before 个人/报告 一, yet the 个人 project is the one selected below, so creation order
  // does not decide which project comes first.
  makeProject("公司经营", "乙");
  makeProject("个人", "报告 一");
  serve();
  // An area alone does not narrow the choice: the first project of the whole list is taken.
  for (const char* target : {"/", "/?area=%E5%85%AC%E5%8F%B8%E7%BB%8F%E8%90%A5"}) {
    SCOPED_TRACE(target);
    auto a = get(target);
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(has(a.body, "class=\"project active\" href=\"" + std::string("/?area=") + kArea +
                                "&amp;project=" + kProject + "\""));
    // The devices link is the first two characters of kHome followed by area, project and
    // view=devices, so it keeps the current selection; &amp; appears because hrefs are
    // HTML-escaped.
    EXPECT_TRUE(has(a.body, "class=\"device\" href=\"" + kHome.substr(0, 2) + "area=" + kArea +
                                "&amp;project=" + kProject + "&amp;view=devices\""));
    EXPECT_TRUE(has(a.body, "&amp;view=week\">本周回顾</a>"));
    EXPECT_TRUE(has(a.body, "<h1>报告 一</h1>"));
    EXPECT_TRUE(has(a.body, "&amp;view=review\">做复盘</a>"));
  }
  // The sidebar lists areas in registry order and marks only the selection.
  auto a = get("/?area=%E5%85%AC%E5%8F%B8%E7%BB%8F%E8%90%A5&project=%E4%B9%99&view=new");
  // Compares positions: a missing first span gives npos and fails, but a missing second span would
  // pass, so the has() below also checks that 乙 is listed.
  EXPECT_LT(a.body.find("<span>报告 一</span>"), a.body.find("<span>乙</span>"));
  // An explicitly chosen project is marked active with aria-current even in the new view, while
  // the main column still shows the create form.
  EXPECT_TRUE(has(a.body,
                  "<a class=\"project active\" href=\"/?area=%E5%85%AC%E5%8F%B8%E7%BB%8F%E8%90%A5&amp;"
                  "project=%E4%B9%99\" aria-current=\"true\"><small>公司经营</small><span>乙</span>"));
  EXPECT_TRUE(has(mainColumn(a.body), "<h1>创建项目</h1>"));
}

// An existing area with an unknown project gives the not-found text, and an invalid area gives the
// invalid-name text; both answer 400, with or without view=end.
TEST_F(PageTest, UnknownProjectOrAreaIsAnError) {
  makeProject();
  serve();
  struct Case {
    std::string target, message;
  } cases[] = {
      {"/?area=" + kArea + "&project=nothing", "找不到这个项目"},
      {"/?area=" + kArea + "&project=nothing&view=end", "找不到这个项目"},
      {"/?area=x&project=y", "请选择有效主体，并使用可跨平台的项目名称"},
      {"/?area=x&project=y&view=end", "请选择有效主体，并使用可跨平台的项目名称"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto a = get(c.target);
    EXPECT_EQ(a.status, 400);
    std::string m = mainColumn(a.body);
    EXPECT_TRUE(has(m, "role=\"alert\">" + c.message + "</div>")) << m;
    // the system's own words stay with the command line; the page offers a way back
    EXPECT_FALSE(has(m, "No such file")) << m;
    EXPECT_TRUE(has(m, "<a href=\"/\">返回工作台</a>")) << m;
    // A failed selection renders neither a heading nor a form in the main column.
    EXPECT_FALSE(has(m, "<h1>"));
    EXPECT_FALSE(has(m, "<form"));
  }
}

TEST_F(PageTest, WeekAndDevicesComposeNoBrief) {
  makeProject();
  // A record file in the wrong folder breaks this project's brief.
  std::filesystem::create_directories(project() + "/交接");
  threadle::testing::writeFile(project() + "/交接/bad.md", "no front matter");
  serve();
  // The devices view answers 200 with no alert even though this project's brief would fail, which
  // shows this view builds no brief.
  auto devices = get(kHome + "&view=devices");
  EXPECT_EQ(devices.status, 200);
  std::string m = mainColumn(devices.body);
  EXPECT_FALSE(has(m, "role=\"alert\""));
  // Without sync the engine is not there; the page says so and carries on.
  EXPECT_TRUE(has(m, "<p>同步引擎尚未配置。本地工作仍可使用。</p>")) << m;
  EXPECT_TRUE(has(m, "配对另一台工作站"));
  // One share checkbox per area, labelled with the area name and expected unchecked here.
  EXPECT_TRUE(has(m, "<input type=\"checkbox\" name=\"shares\" value=\"个人\">个人</label>"));
  EXPECT_TRUE(has(m, "<details class=\"block\">"));
  EXPECT_TRUE(has(m, "placeholder=\"tcp://主机:22073\""));
  EXPECT_TRUE(has(m, "href=\"" + std::string("/?area=") + kArea + "&amp;project=" + kProject +
                         "&amp;view=week\">查看本周回顾</a>"));
}

// Only the exact value 1 shows the saved notice; true, 01, an empty value and a missing parameter
// all leave it out.
TEST_F(PageTest, SavedNoticeOnlyForOne) {
  makeProject();
  serve();
  struct Case {
    std::string query;
    bool notice;
  } cases[] = {{"&saved=1", true}, {"&saved=true", false}, {"&saved=01", false}, {"&saved=", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(has(get(kHome + c.query).body, "<div class=\"notice\" role=\"status\">已保存到本机资料目录</div>"),
              c.notice);
  }
}

TEST_F(PageTest, RecordFormsPerMode) {
  makeProject();
  // The decision's title holds <A>, so the review form's parent option must show it escaped,
  // followed by its due date after a middle dot; saveCli returns the record name used as that
  // option's value.
  std::string decision = saveCli("decide", R"({"Title":"用 <A>","Details":"因为","Due":"2030-01-02"})");
  serve();
  // end asks for next step, excluded items and credential aliases and has no due or parent field;
  // capture has none of those; decide adds a required review date; review adds the parent select
  // listing the decision.
  struct Case {
    std::string view, heading, details;
    std::vector<std::string> present, absent;
  } cases[] = {
      {"end",
       "收工交接",
       "已验证的进展",
       {"<label>排除项与原因<textarea name=\"excluded\" rows=\"2\" id=\"f-excluded\"></textarea>",
        "<label>下一步<input name=\"next\" required id=\"f-next\" value=\"\">",
        "<summary>此任务需要的凭据别名</summary>", "placeholder=\"env:变量名 或 op://库/项目/字段\"",
        "name=\"details\" rows=\"4\" id=\"f-details\" required></textarea>"},
       {"name=\"due\"", "name=\"parent\""}},
      {"capture",
       "收一份资料",
       "原文或摘录",
       {"name=\"details\" rows=\"4\" id=\"f-details\"></textarea>"},
       {"name=\"next\"", "name=\"due\"", "name=\"creds\"", "name=\"parent\""}},
      {"decide",
       "记下决定与约定",
       "选择、关键假设和依据",
       {"<label>复盘日期<input type=\"date\" name=\"due\" required id=\"f-due\" value=\"\">"},
       {"name=\"next\"", "name=\"parent\""}},
      {"review",
       "追加复盘",
       "实际结果与判断变化",
       {"<select name=\"parent\" required id=\"f-parent\"><option value=\"\">请选择</option><option value=\"" +
        decision + "\">用 &lt;A&gt; · 2030-01-02</option></select>"},
       {"name=\"next\"", "name=\"due\""}},
      {"foo", "追加复盘", "原文或摘录", {"name=\"kind\" value=\"foo\""}, {"name=\"parent\"", "aria-current=\"page\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.view);
    auto a = get(kHome + "&view=" + c.view);
    EXPECT_EQ(a.status, 200);
    std::string m = mainColumn(a.body);
    EXPECT_TRUE(has(m, "<h2>" + c.heading + "</h2>"));
    EXPECT_TRUE(has(m, "<label>" + c.details + "<textarea name=\"details\""));
    EXPECT_TRUE(has(m, "enctype=\"multipart/form-data\""));
    // kind echoes the view as given, so the unknown view foo also yields kind foo; that case shows
    // the capture details label, no parent select and no current tab.
    EXPECT_TRUE(has(m, "name=\"kind\" value=\"" + c.view + "\""));
    // token is the fixture's server token, and every mode's form must carry it.
    EXPECT_TRUE(has(m, "name=\"token\" value=\"" + token + "\""));
    EXPECT_TRUE(has(m, "<input type=\"hidden\" name=\"area\" value=\"个人\">"));
    EXPECT_TRUE(has(m, "<input type=\"hidden\" name=\"project\" value=\"报告 一\">"));
    // The title field is required and capped at 150 characters in every mode.
    EXPECT_TRUE(has(m, "<label>标题<input name=\"title\" required maxlength=\"150\" id=\"f-title\" value=\"\">"));
    EXPECT_TRUE(has(m, "placeholder=\"网页链接、Hub 内的相对路径，或 repo:README.md\""));
    // The file input's data-max is 32 MiB in bytes: 32 × 1024 × 1024 = 33554432.
    EXPECT_TRUE(has(m,
                    "附件 <small>每份最多 32 MiB</small><input type=\"file\" name=\"file\" id=\"f-file\" "
                    "data-max=\"33554432\">"));
    // Cancel leads back to the project's brief URL and carries data-discard.
    EXPECT_TRUE(has(m, "<button type=\"submit\">保存记录</button><a href=\"/?area=" + kArea +
                           "&amp;project=" + kProject + "\" data-discard>取消</a>"));
    // a one-time form ID, new with every page
    EXPECT_EQ(after(m, "name=\"form\" value=\"").size(), 32u);
    // A second request for the same view must yield a different form ID, so two open forms never
    // share one.
    EXPECT_NE(after(m, "name=\"form\" value=\""),
              after(mainColumn(get(kHome + "&view=" + c.view).body), "name=\"form\" value=\""));
    // A freshly opened form has no field marked invalid.
    EXPECT_FALSE(has(m, "aria-invalid"));
    for (const auto& p : c.present) EXPECT_TRUE(has(m, p)) << p;
    for (const auto& p : c.absent) EXPECT_FALSE(has(m, p)) << p;
    // The tab of the mode is the current one; "end" has no tab.
    bool tab = c.view == "capture" || c.view == "decide" || c.view == "review";
    EXPECT_EQ(has(m, "&amp;view=" + c.view + "\" aria-current=\"page\""), tab);
  }
}

TEST_F(PageTest, BriefViewShowsEveryBlock) {
  makeProject();
  threadle::testing::writeFile(tmp / "笔记 1.txt", "attached");
  // 600 characters, more than the 480 that bodySnippet keeps, yet the brief is expected to show
  // the capture's details whole.
  std::string longText(600, 'x');
  // Both decisions are due 2020-01-01; only the second gets a review whose Parent is its ID, and
  // the brief labels it 已复盘 while the first shows 待复盘.
  std::string old = saveCli("decide", R"({"Title":"数据库迁移方案","Details":"数据库迁移用脚本","Due":"2020-01-01"})");
  std::string reviewed =
      saveCli("decide", R"({"Title":"缓存","Details":"先不做","Due":"2020-01-01"})", tmp / "笔记 1.txt");
  saveCli("review", R"({"Title":"回看缓存","Details":"结果不错","Parent":")" + reviewed + R"("})");
  // Sources are separated by a newline; the brief shows each on its own line and turns only the
  // web address into a link.
  saveCli("capture",
          R"({"Title":"资料一","Details":")" + longText + R"(","Sources":"notes/a.md\nhttps://example.com/x"})",
          tmp / "笔记 1.txt");
  // The handoff title carries a raw <b> tag that must come out escaped; Excluded and Next fill
  // their own blocks.
  saveCli("end", R"({"Title":"今天 <b>","Details":"数据库迁移做了一半","Excluded":"不用 ORM","Next":"完成数据库迁移"})",
          tmp / "笔记 1.txt");
  serve();
  auto a = get(kHome);
  ASSERT_EQ(a.status, 200);
  std::string m = mainColumn(a.body);
  // The brief link encodes the space in the project name as %20, not the + that link() writes, and
  // its & is HTML-escaped.
  const std::string briefURL = "/brief?area=%E4%B8%AA%E4%BA%BA&amp;project=%E6%8A%A5%E5%91%8A%20%E4%B8%80";
  // Fragments the main column must hold in exactly this order: next-step panel, last handoff,
  // decisions, then recent captures.
  const std::vector<std::string> inOrder = {
      "<h2>接下来做什么</h2><time>",
      "<p class=\"next-step\">完成数据库迁移</p>",
      "<p class=\"next-title\">今天 &lt;b&gt;</p>",
      "<button type=\"button\" id=\"copy\" data-url=\"" + briefURL + "\">复制给 AI</button>",
      "<a href=\"" + briefURL + "\">查看完整简报</a>",
      "<span id=\"copy-state\" role=\"status\"></span>",
      "<h2>上次交接</h2>",
      "<pre class=\"text\">数据库迁移做了一半</pre>",
      "<h3>排除项与依据</h3><pre class=\"text\">不用 ORM</pre>",
      ">下载交接附件</a>",
      "<h3>此设备核验</h3>",
      "<h2>决定与约定</h2><a href=\"/?area=" + kArea + "&amp;project=" + kProject + "&amp;view=decide\">记决定</a>",
      "<span>缓存</span><small>已复盘</small>",
      ">下载附件</a>",
      "<span>数据库迁移方案</span><small>相关旧决定 · 待复盘</small>",
      "<span>回看缓存</span><small>复盘 · ",
      "<h2>最近资料</h2><a href=\"/?area=" + kArea + "&amp;project=" + kProject + "&amp;view=capture\">收资料</a>",
      "<span>资料一</span><small>",
      "<pre class=\"text\">" + longText + "</pre>",
      "<p class=\"line\">notes/a.md</p><p class=\"line\"><a "
      "href=\"https://example.com/x\">https://example.com/x</a></p>",
      ">下载资料附件</a>",
  };
  // Each search starts after the end of the previous hit, which enforces the order; on a miss the
  // position stays put, so the remaining fragments are still checked and reported.
  std::size_t at = 0;
  for (const auto& part : inOrder) {
    auto found = m.find(part, at);
    EXPECT_NE(found, std::string::npos) << part << "\n" << m;
    if (found != std::string::npos) at = found + part.size();
  }
  // The handoff attachment is linked through /asset, its path under 附件/ percent-encoded and the
  // space in its file name written as +.
  EXPECT_TRUE(has(m, "href=\"/asset?area=" + kArea + "&amp;path=%E9%99%84%E4%BB%B6%2F"));
  EXPECT_TRUE(has(m, "%E7%AC%94%E8%AE%B0+1.txt&amp;project=" + kProject + "\">下载交接附件</a>"));
  // No raw <b> survives anywhere in the main column; the title's tag appears only escaped.
  EXPECT_FALSE(has(m, "<b>"));
  // The current tab is the brief.
  EXPECT_TRUE(
      has(m, "<a href=\"/?area=" + kArea + "&amp;project=" + kProject + "\" aria-current=\"page\">接手简报</a>"));
}

TEST_F(PageTest, SearchViewListsHitsLinkingToTheirProjects) {
  makeProject();
  // The title holds HTML that must be escaped in the results, and the query's two words match the
  // details and the title, the first with different letter case.
  saveCli("decide", R"({"Title":"缓存 <i>策略</i>","Details":"先用 Redis","Due":"2030-01-01"})");
  serve();
  // the box is in the sidebar of every page, holding what was asked
  EXPECT_TRUE(has(get(kHome).body, "<input type=\"search\" name=\"q\" value=\"\""));
  auto a = get("/?view=search&q=" + std::string("redis+%E7%BC%93%E5%AD%98"));  // redis 缓存
  EXPECT_EQ(a.status, 200);
  testing::expectFourHeaders(a);
  // The sidebar search box is filled with the decoded query, + becoming a space.
  EXPECT_TRUE(has(a.body, "name=\"q\" value=\"redis 缓存\""));
  std::string m = mainColumn(a.body);
  EXPECT_TRUE(has(m, "<h1>查找记录</h1>"));
  // each hit leads to its record, shown on its project's page
  EXPECT_TRUE(
      has(m, "<li><a href=\"/?area=" + kArea + "&amp;project=" + kProject + "&amp;record=%E5%86%B3%E7%AD%96%2F"));
  // The hit's link text is the escaped title; its small line names the kind, area/project and
  // title, with the record path in full-width parentheses.
  EXPECT_TRUE(has(m, ".md\">缓存 &lt;i&gt;策略&lt;/i&gt;</a><small>"));
  EXPECT_TRUE(has(m, " · 决策 · 个人/报告 一 · 缓存 &lt;i&gt;策略&lt;/i&gt;（决策/")) << m;
  EXPECT_FALSE(has(m, "没有找到相关记录"));
  // no brief is composed for the search view
  EXPECT_FALSE(has(m, "接下来做什么"));

  // A query with no match shows the muted empty message.
  EXPECT_TRUE(has(mainColumn(get("/?view=search&q=postgres").body), "<p class=\"muted\">没有找到相关记录</p>"));
  // nothing asked yet is not "nothing found"
  EXPECT_FALSE(has(mainColumn(get("/?view=search&q=").body), "没有找到相关记录"));
  // a broken record is named after the hits it did not cost
  threadle::testing::writeFile(project() + "/资料/bad.md", "no front matter");
  // Searching after the broken file is written still answers 200 with no alert; the warning names
  // the file by its hub-relative path and the missing-metadata cause.
  auto broken = get("/?view=search&q=redis");
  EXPECT_EQ(broken.status, 200);
  std::string bm = mainColumn(broken.body);
  EXPECT_FALSE(has(bm, "role=\"alert\""));
  EXPECT_TRUE(has(
      bm, "<div class=\"warning\"><p class=\"line\">无法读取：个人/项目/报告 一/资料/bad.md: 记录缺少元数据</p></div>"))
      << bm;
}

// One record broken by a hand edit leaves the rest of the project and every form on the page, and
// is named at the end of the brief; the brief handed on as text still refuses to leave it out.
TEST_F(PageTest, ABrokenRecordIsNamedAndTheRestOfTheProjectShown) {
  // Sets up one readable handoff, a handoff with no front matter, a decision whose created value
  // is not a time, and a capture whose YAML does not parse.
  makeProject();
  saveCli("end", R"({"Title":"能读的交接","Details":"完成","Next":"继续下去"})");
  threadle::testing::writeFile(project() + "/交接/20250306T100000Z-0000000000000002.md", "no front matter");
  threadle::testing::writeFile(
      project() + "/决策/20250306T100000Z-0000000000000003.md",
      "---\nid: 20250306T100000Z-0000000000000003\nkind: decide\ncreated: soon\ntitle: 无时\n---\n\n# 无时\n");
  threadle::testing::writeFile(project() + "/资料/broken.md", "---\ntitle: [unclosed\n---\n\n# x\n");
  serve();
  auto a = get(kHome);
  EXPECT_EQ(a.status, 200);
  std::string m = mainColumn(a.body);
  EXPECT_FALSE(has(m, "role=\"alert\"")) << m;
  // The readable handoff still supplies the next step, and the decision with the bad time is still
  // listed under its title.
  EXPECT_TRUE(has(m, "<p class=\"next-step\">继续下去</p>")) << m;
  EXPECT_TRUE(has(m, "<span>无时</span>")) << m;
  // named in a warning at the top, above the brief and above every form; a cause in the system's
  // own words (here the YAML reader's) stays with the command line
  const std::string warning =
      "<div class=\"warning\"><p class=\"line\">时间无法识别：个人/项目/报告 一/决策/"
      "20250306T100000Z-0000000000000003.md</p><p class=\"line\">无法读取：个人/项目/报告 一/交接/"
      "20250306T100000Z-0000000000000002.md: 记录缺少元数据</p><p class=\"line\">无法读取：个人/项目/报告 一/资料/"
      "broken.md</p></div>";
  // A missing warning gives npos, which is not less than the heading's position, so this also
  // checks the warning's exact text, with the three problems in this order.
  EXPECT_LT(m.find(warning), m.find("接下来做什么")) << m;
  // Each form view shows the same warning and still offers its save form.
  for (const char* view : {"end", "capture", "decide", "review"}) {
    SCOPED_TRACE(view);
    auto form = get(kHome + "&view=" + view);
    EXPECT_EQ(form.status, 200);
    std::string fm = mainColumn(form.body);
    EXPECT_TRUE(has(fm, warning)) << fm;
    EXPECT_TRUE(has(fm, "<form method=\"post\" action=\"/save\" enctype=\"multipart/form-data\""));
  }
  // The week command's output keeps the YAML reader's cause that the page leaves out.
  EXPECT_NE(cli({"week"}).out.find("资料/broken.md: yaml"), std::string::npos);
  // The plain-text brief refuses with 400, and its body is a single line naming the unreadable
  // handoff with its cause; the other two problems are not in it.
  auto text = get("/brief?area=" + kArea + "&project=" + kProject);
  EXPECT_EQ(text.status, 400);
  EXPECT_EQ(text.body, "个人/项目/报告 一/交接/20250306T100000Z-0000000000000002.md: 记录缺少元数据\n");
}

// A project document that cannot be read leaves every other page as it was: the first page shows a
// project that can be read, the week names the document, and only that project's own page fails.
TEST_F(PageTest, AnUnreadableProjectDocumentFailsOnlyItsOwnPage) {
  makeProject();
  makeProject("个人", "A 坏");  // sorts first
  // Unclosed YAML makes A 坏's project document unreadable.
  threadle::testing::writeFile(hub() + "/个人/项目/A 坏/项目.md", "---\nrepo: [unclosed\n---\n");
  saveCli("end", R"({"Title":"能读的交接","Details":"完成","Next":"继续下去"})");
  serve();
  // The first page still shows the readable project's next step instead of failing on A 坏.
  auto home = get("/");
  EXPECT_EQ(home.status, 200);
  EXPECT_TRUE(has(mainColumn(home.body), "<p class=\"next-step\">继续下去</p>")) << home.body;
  auto week = get("/?view=week");
  EXPECT_EQ(week.status, 200);
  EXPECT_TRUE(has(week.body, "无法读取：个人/项目/A 坏/项目.md")) << week.body;
  // Asking for A 坏 directly is the one request that fails, with 400 and the document's path.
  auto own = get("/?area=" + kArea + "&project=A+%E5%9D%8F");
  EXPECT_EQ(own.status, 400);
  EXPECT_TRUE(has(own.body, "个人/项目/A 坏/项目.md")) << own.body;
}

TEST_F(PageTest, BriefPanelShowsWhatHappenedSinceTheHandoff) {
  makeProject();
  saveCli("end", R"({"Title":"交接","Details":"完成","Next":"继续"})");
  saveCli("capture", R"({"Title":"之后的资料","Details":"新东西"})");
  // A sync-conflict copy placed in the handoff folder must be listed in the panel by its
  // folder-relative path.
  threadle::testing::writeFile(project() + "/交接/x.sync-conflict-20250310-090000-ABCDEF7.md", "x");
  serve();
  std::string m = mainColumn(get(kHome).body);
  // After the handoff, one record was saved, and it was a capture, hence the counts of 1; the
  // expected text includes the template's newline and indentation, so whitespace changes there
  // break this check.
  EXPECT_TRUE(has(m,
                  "<h2>交接之后</h2>\n    <p class=\"line\">交接后又记了 1 条 · 资料 1</p>"
                  "<p class=\"line\">同步冲突副本 · 交接/x.sync-conflict-20250310-090000-ABCDEF7.md</p>"))
      << m;
}

TEST_F(PageTest, ProjectWithoutRecordsInvitesTheFirstHandoff) {
  makeProject();
  serve();
  std::string m = mainColumn(get(kHome).body);
  // A project with no records invites a first handoff and shows the three mode descriptions, with
  // no last-handoff block and no time.
  EXPECT_TRUE(has(m, "<p class=\"next-step\">留下第一份交接</p>"));
  EXPECT_TRUE(has(m, "写下进展、依据和下一步，换机时可以直接继续。"));
  EXPECT_TRUE(has(m, "记下关键约定、判断依据和复盘日期。"));
  EXPECT_TRUE(has(m, "收集原始资料、附件和网址，供后续查证。"));
  EXPECT_FALSE(has(m, "上次交接"));
  EXPECT_FALSE(has(m, "<time>"));
  EXPECT_TRUE(has(
      m, "<a class=\"button\" href=\"/?area=" + kArea + "&amp;project=" + kProject + "&amp;view=end\">收工交接</a>"));
}

TEST(PageFunctions, WeekLinksRecordPathsAndAddresses) {
  // Only these two projects are known; the section 不在列表 / 中 names neither.
  const std::vector<Project> projects = {Project{Ref{"个人", "报告 一"}, ""}, Project{Ref{"公司经营", "乙"}, ""}};
  const std::string week =
      "# 本周回顾 · 03.01 至 03.07\n\n## 个人 / 报告 一\n- 03.02 · 交接 · 看 https://example.com/a?b=1。（交接/x.md）\n"
      "- 03.03 · 决策 · 到期 · 标题（带括号）（决策/y.md）\n\n## 不在列表 / 中\n- 03.04 · 资料 · t（资料/z.md）\n"
      "\n同步冲突副本 1 个，请在资料库中处理\n";
  std::string text, links;
  // Joining every piece's Text must give back the input exactly; pieces with an Href are collected
  // as "text -> href" lines.
  for (const auto& p : weekPieces(week, projects)) {
    text += p.Text;
    if (!p.Href.empty()) links += p.Text + " -> " + p.Href + "\n";
  }
  // the text stays as it is; only links are added inside it
  EXPECT_EQ(text, week);
  // Three links result: the web address, cut before the full-width 。, and the two record paths
  // inside full-width parentheses under the known project; 标题（带括号） and 资料/z.md under the unknown
  // section stay plain text.
  EXPECT_EQ(
      links,
      "https://example.com/a?b=1 -> https://example.com/a?b=1\n"
      "交接/x.md -> /?area=%E4%B8%AA%E4%BA%BA&project=%E6%8A%A5%E5%91%8A+%E4%B8%80&record=%E4%BA%A4%E6%8E%A5%2Fx.md\n"
      "决策/y.md -> /?area=%E4%B8%AA%E4%BA%BA&project=%E6%8A%A5%E5%91%8A+%E4%B8%80&record=%E5%86%B3%E7%AD%96%2Fy.md\n");
  struct Case {
    std::string text;
    bool link;
  } cases[] = {{"https://example.com/x", true}, {"http://h/p", true}, {"notes/a.md", false},
               {"https://a b", false},          {"ftp://h/x", false}, {"repo:README.md", false}};
  // webAddress accepts only http and https addresses without spaces; relative paths, ftp and repo:
  // references are not links.
  for (const auto& c : cases) EXPECT_EQ(webAddress(c.text), c.link) << c.text;
}

TEST(PageFunctions, FailuresInTheProgramsWords) {
  struct Case {
    ErrorKind kind;
    std::string message, want;
  } cases[] = {
      {ErrorKind::NotFound, "open 个人/项目/x/项目.md: No such file or directory", "找不到这个项目"},
      {ErrorKind::Other, "open 个人/项目/x/项目.md: Permission denied", "无法读取：个人/项目/x/项目.md"},
      {ErrorKind::Other, "read 个人/项目/x/交接/a b.md: Is a directory", "无法读取：个人/项目/x/交接/a b.md"},
      {ErrorKind::Other, kInvalidRefMessage, kInvalidRefMessage},
      {ErrorKind::Other, "个人/项目/x/项目.md: yaml: line 2: bad", "个人/项目/x/项目.md: yaml: line 2: bad"},
      {ErrorKind::Other, "同步请求失败 (500 · config)", "同步请求失败 (500 · config)"},
      {ErrorKind::Exists, "同一主体下已存在这个项目", "同一主体下已存在这个项目"},
  };
  // NotFound becomes the project-not-found text; an "open/read path: system text" error keeps only
  // the path after 无法读取：, even with a space in the file name; other messages, including a YAML
  // cause and a sync failure, pass through unchanged.
  for (const auto& c : cases) EXPECT_EQ(pageMessage(Error{c.kind, c.message}), c.want) << c.message;
}

TEST(PageFunctions, SyncStateInWords) {
  using S = SyncWatch::State;
  struct Case {
    std::string name;
    SyncState state;
    S want;
  } cases[] = {
      {"no engine", SyncState{"", "同步引擎尚未连接", {}, {}}, S{"off", "同步引擎尚未连接"}},
      {"never set up", SyncState{"", "同步引擎尚未配置", {}, {}}, S{"off", "同步引擎尚未配置"}},
      {"no peers", SyncState{"ME", "", {}, {"个人 · 本机已就绪"}}, S{"off", "尚未配对设备"}},
      {"one away", SyncState{"ME", "", {{"A-B", "乙机", true}, {"C-D", "", false}}, {"个人 · 本机已就绪"}},
       S{"off", "C 未连接"}},
      {"receiving", SyncState{"ME", "", {{"A-B", "乙机", true}}, {"个人 · 等待接收 3 项"}}, S{"busy", "正在同步"}},
      {"errors", SyncState{"ME", "", {{"A-B", "乙机", true}}, {"个人 · 2 项错误"}}, S{"off", "个人 · 2 项错误"}},
      {"all well", SyncState{"ME", "", {{"A-B", "乙机", true}}, {"个人 · 本机已就绪"}}, S{"on", ""}},
  };
  // An empty first field gives off with the engine message; no peers gives 尚未配对设备; an unnamed
  // disconnected peer shows as C from its ID C-D; a folder waiting to receive gives busy; an error
  // line shows as it is; all connected and ready gives on with no text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SyncWatch::of(c.state), c.want);
  }
}

TEST_F(PageTest, EveryRecordHasAnAddress) {
  makeProject();
  threadle::testing::writeFile(tmp / "a.txt", "attached");
  std::vector<std::string> handoffs;
  // 25 handoffs, so handoffs[0] is the oldest and handoffs[24] the newest, the one shown as the
  // last handoff.
  for (int i = 0; i < 25; i++)
    handoffs.push_back(saveCli("end", R"({"Title":"交接 )" + std::to_string(i) + R"(","Details":"进展 )" +
                                          std::to_string(i) + R"(","Next":"下一步 )" + std::to_string(i) + R"("})"));
  saveCli("capture",
          R"({"Title":"资料 <一>","Details":"摘录\n\n## 小节\n全文","Sources":"https://example.com/s\nnotes/a.md"})",
          tmp / "a.txt");
  // Exactly one capture exists, so the first entry in its folder is it.
  const std::string capture = threadle::testing::listDir(project() + "/资料").at(0);
  serve();
  // The oldest handoff, far down the list, opened whole on its project's page.
  auto a = get(kHome + "&record=%E4%BA%A4%E6%8E%A5%2F" + handoffs[0] + ".md");
  EXPECT_EQ(a.status, 200);
  std::string m = mainColumn(a.body);
  EXPECT_TRUE(has(m, "<h2 id=\"record-title\">交接 0</h2>")) << m;
  // The record is shown whole as its Markdown body: title heading, record section and next-step
  // section.
  EXPECT_TRUE(has(m, "<pre class=\"text\"># 交接 0\n\n## 记录\n\n进展 0\n\n## 下一步\n\n下一步 0</pre>")) << m;
  EXPECT_TRUE(has(m, "<p class=\"path\">记录：交接/" + handoffs[0] + ".md</p>"));
  EXPECT_TRUE(has(m, "<h1>报告 一</h1>"));
  // A capture: its whole body, its sources (addresses as links) and its attachment.
  m = mainColumn(get(kHome + "&record=%E8%B5%84%E6%96%99%2F" + capture).body);
  EXPECT_TRUE(has(m, "<h2 id=\"record-title\">资料 &lt;一&gt;</h2>"));
  EXPECT_TRUE(has(m, "## 小节\n全文"));
  EXPECT_TRUE(has(m,
                  "<p class=\"line\"><a href=\"https://example.com/s\">https://example.com/s</a></p>"
                  "<p class=\"line\">notes/a.md</p>"));
  EXPECT_TRUE(has(m, ">下载附件</a>"));
  // A path that is none of the project's records.
  for (const char* path : {"%E4%BA%A4%E6%8E%A5%2Fnope.md", "..%2F..%2F%E9%A1%B9%E7%9B%AE.md", "%2Fetc%2Fpasswd"}) {
    SCOPED_TRACE(path);
    auto none = get(kHome + "&record=" + path);
    EXPECT_EQ(none.status, 404);
    EXPECT_TRUE(has(mainColumn(none.body), "role=\"alert\">找不到这份记录</div>"));
    EXPECT_FALSE(has(mainColumn(none.body), "record-title"));
  }

  // The brief view lists the earlier handoffs, newest first, 20 to a page, each linking to itself.
  m = mainColumn(get(kHome).body);
  // Of 25 handoffs the newest is the last handoff, leaving 24 earlier ones; the first page lists
  // 20 of them, handoffs[23] down to handoffs[4], so handoffs[3] is absent.
  EXPECT_TRUE(has(m, "<h2>更早的交接 <small>24</small></h2>"));
  const std::string linkOf = "/?area=" + kArea + "&amp;project=" + kProject + "&amp;record=%E4%BA%A4%E6%8E%A5%2F";
  EXPECT_LT(m.find(linkOf + handoffs[23]), m.find(linkOf + handoffs[4]));
  EXPECT_FALSE(has(m, linkOf + handoffs[3]));
  EXPECT_TRUE(
      has(m, "<p class=\"path\">记录：<a href=\"" + linkOf + handoffs[24] + ".md\">交接/" + handoffs[24] + ".md</a>"));
  const std::string more = "/?area=" + kArea + "&amp;project=" + kProject + "&amp;older=40";
  // The more link asks for older=40; that page reaches handoffs[0] and, with nothing left, offers
  // no further link.
  EXPECT_TRUE(has(m, "<a href=\"" + more + "\">更多交接</a>"));
  m = mainColumn(get(kHome + "&older=40").body);
  EXPECT_TRUE(has(m, linkOf + handoffs[0]));
  EXPECT_FALSE(has(m, "更多交接"));
  // the week's record paths link to their records too
  m = mainColumn(get(kHome + "&view=week").body);
  // The week text's record paths become links to the same record URLs.
  EXPECT_TRUE(has(m, "（<a href=\"" + linkOf + handoffs[0] + ".md\">交接/" + handoffs[0] + ".md</a>）")) << m;
}

TEST_F(PageTest, ProjectListByAreaWithAFilter) {
  makeProject("个人", "报告 一");
  makeProject("个人", "Alpha 计划");
  makeProject("公司经营", "乙");
  serve();
  auto a = get(kHome);
  // Each area's summary shows its project count: two under 个人 and one under 公司经营.
  EXPECT_TRUE(has(a.body, "<summary><span>个人</span><small>2</small></summary>"));
  EXPECT_TRUE(has(a.body, "<summary><span>公司经营</span><small>1</small></summary>"));
  // the skip link is the first thing one can focus
  EXPECT_LT(a.body.find("<a class=\"skip\" href=\"#main\">跳到正文</a>"), a.body.find("<a class=\"brand\""));
  EXPECT_TRUE(has(a.body, "<main class=\"main\" id=\"main\" tabindex=\"-1\">"));
  // Filtering ignores letter case (alpha finds Alpha 计划), matches area names (公司 finds 乙) and
  // needs every word to match, so 个人 报告 keeps only 报告 一; an empty filter shows all three, and zzz
  // shows the no-match hint.
  struct Case {
    std::string filter;
    std::vector<std::string> shown, hidden;
    bool none;
  } cases[] = {
      {"alpha", {"Alpha 计划"}, {"报告 一", "乙"}, false},     {"公司", {"乙"}, {"报告 一", "Alpha 计划"}, false},
      {"个人 报告", {"报告 一"}, {"Alpha 计划", "乙"}, false}, {"", {"报告 一", "Alpha 计划", "乙"}, {}, false},
      {"zzz", {}, {"报告 一", "Alpha 计划", "乙"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    // the filter form keeps the selection and the view
    auto page = get(kHome + "&view=week&filter=" + web::formEncode(c.filter)).body;
    EXPECT_TRUE(has(page, "<h1>本周回顾</h1>"));
    EXPECT_TRUE(has(page, "name=\"filter\" value=\"" + c.filter + "\""));
    EXPECT_TRUE(has(page, "<input type=\"hidden\" name=\"view\" value=\"week\">"));
    for (const auto& name : c.shown) {
      auto at = page.find("<span>" + name + "</span>");
      ASSERT_NE(at, std::string::npos) << name;
      // The nearest "<li" before the name must be a plain <li>, not <li hidden>; comparing the two
      // rfind results tells which opening tag the item has.
      EXPECT_EQ(page.rfind("<li>", at), page.rfind("<li", at)) << name << " is hidden";
    }
    for (const auto& name : c.hidden) {
      auto at = page.find("<span>" + name + "</span>");
      ASSERT_NE(at, std::string::npos) << name;
      EXPECT_EQ(page.rfind("<li hidden>", at), page.rfind("<li", at)) << name << " is shown";
    }
    EXPECT_EQ(has(page, "<p class=\"hint no-match\">没有匹配的项目</p>"), c.none);
  }
}

TEST_F(PageTest, ALongListUnfoldsOnlyTheOpenProjectsArea) {
  // written as the program writes them, and quicker than a hundred runs of the command
  for (int i = 0; i <= 101; i++) {
    // p0 to p101: odd numbers go to 个人 and even ones to 公司经营, 51 projects each.
    const std::string area = i % 2 ? "个人" : "公司经营";
    const std::string name = "p" + std::to_string(i);
    threadle::testing::writeFile(hub() + "/" + area + "/项目/" + name + "/项目.md",
                                 "---\nrepo: \"\"\n---\n\n# " + name + "\n\n归属 · " + area + "\n");
  }
  serve();
  // Opening p1 unfolds 个人 and folds 公司经营; the filter p10 matches p10 and p100 in 公司经营 and p101 in
  // 个人, so both groups open; with p101, only 个人 is checked.
  struct Case {
    std::string query;
    std::vector<std::string> open, folded;
  } cases[] = {
      {"/?area=%E4%B8%AA%E4%BA%BA&project=p1", {"个人"}, {"公司经营"}},
      {"/?area=%E4%B8%AA%E4%BA%BA&project=p1&filter=p10", {"个人", "公司经营"}, {}},  // p10, p100 / p101
      {"/?area=%E4%B8%AA%E4%BA%BA&project=p1&filter=p101", {"个人"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto page = get(c.query).body;
    for (const auto& a : c.open)
      EXPECT_TRUE(has(page, "<details class=\"group\" open>\n      <summary><span>" + a)) << a;
    for (const auto& a : c.folded) EXPECT_TRUE(has(page, "<details class=\"group\">\n      <summary><span>" + a)) << a;
  }
}

TEST_F(PageTest, WithoutSyncTheHeaderSaysSo) {
  makeProject();
  serve();
  // Whether a project is selected, the devices view is open or the create form is shown, the
  // header shows the local-only dot and text.
  for (const std::string& target : {kHome, kHome + "&view=devices", std::string("/?view=new")}) {
    SCOPED_TRACE(target);
    auto page = get(target).body;
    EXPECT_TRUE(has(page, "<span class=\"dot local\" aria-hidden=\"true\"></span>"));
    EXPECT_TRUE(has(page, "<span class=\"sync-state\">仅本地工作</span>"));
  }
}

TEST_F(PageOverTheWire, TheRunAndItsToken) {
  makeProject();
  serve();
  auto page = get(kHome).body;
  // The run ID sits in a data-run attribute and is 16 characters long.
  const std::string run = after(page, "data-run=\"");
  EXPECT_EQ(run.size(), 16u);
  auto t = get("/token");
  // /token answers with JSON holding this run ID and the fixture's token.
  EXPECT_EQ(t.body, "{\"run\":\"" + run + "\",\"token\":\"" + token + "\"}");
  testing::expectFourHeaders(t);
  // The same request with an Origin from another site is refused with 403.
  EXPECT_EQ(get("/token", {{"Origin", "http://example.com"}}).status, 403);
  // a new run has a new ID
  EXPECT_EQ(server->interrupt(), 0);
  serve();
  EXPECT_NE(after(get(kHome).body, "data-run=\""), run);
}

}  // namespace
}  // namespace threadle::web
