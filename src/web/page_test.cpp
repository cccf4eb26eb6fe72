// The page as served: selection, modes, blocks and their labels.
#include <gtest/gtest.h>

#include "base/system.h"
#include "web/serve_fixture.h"
#include "web/site.h"

namespace threadle::web {
namespace {

using testing::Fields;
using testing::kArea;
using testing::kHome;
using testing::kProject;

bool has(const std::string& body, const std::string& part) {
  return body.find(part) != std::string::npos;
}

// The main column only, so the sidebar's texts do not answer for it.
std::string mainColumn(const std::string& body) {
  auto a = body.find("<main"), b = body.find("</main>");
  return a == std::string::npos || b == std::string::npos ? "" : body.substr(a, b - a);
}

TEST(PageFunctions, LinksEncodeFormValues) {
  EXPECT_EQ(link(Ref{}, ""), "/?area=&project=");
  EXPECT_EQ(link(Ref{}, "week"), "/?area=&project=&view=week");
  EXPECT_EQ(link(Ref{"个人", "a b&c"}, "end"), "/?area=%E4%B8%AA%E4%BA%BA&project=a+b%26c&view=end");
  EXPECT_EQ(assetURL(Ref{"个人", "p q"}, "附件/0123-报告 1.txt"),
            "/asset?area=%E4%B8%AA%E4%BA%BA&path=%E9%99%84%E4%BB%B6%2F0123-%E6%8A%A5%E5%91%8A+1.txt&project=p+q");
}

TEST(PageFunctions, SnippetAndDate) {
  std::string han480;
  for (int i = 0; i < 480; i++) han480 += "字";
  EXPECT_EQ(bodySnippet(han480), han480);
  EXPECT_EQ(bodySnippet(han480 + "尾"), han480 + "…");
  EXPECT_EQ(bodySnippet(""), "");
  setEnv("TZ", "CST-8");  // UTC+8, in the form both the C library and the Windows runtime read
  // 2025-03-07 01:05 UTC is 09:05 in UTC+8.
  Instant t = std::chrono::sys_days(std::chrono::year(2025) / 3 / 7) + std::chrono::hours(1) + std::chrono::minutes(5);
  EXPECT_EQ(dateText(t), "03.07 09:05");
  unsetEnv("TZ");
}

TEST(PageFunctions, TemplateParses) {
  auto page = parsePage();
  ASSERT_TRUE(page) << page.error().message;
}

class PageTest : public testing::ServeFixture {};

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
  EXPECT_TRUE(has(get("/?view=week").body, "<h1>本周回顾</h1>"));
  EXPECT_TRUE(has(get("/?view=devices").body, "<h1>设备与同步</h1>"));
}

TEST_F(PageTest, FirstProjectIsSelectedWhenNoneIsAsked) {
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
    EXPECT_TRUE(has(a.body, "class=\"device\" href=\"" + kHome.substr(0, 2) + "area=" + kArea +
                                "&amp;project=" + kProject + "&amp;view=devices\""));
    EXPECT_TRUE(has(a.body, "&amp;view=week\">本周回顾</a>"));
    EXPECT_TRUE(has(a.body, "<h1>报告 一</h1>"));
    EXPECT_TRUE(has(a.body, "&amp;view=review\">做复盘</a>"));
  }
  // The sidebar lists areas in registry order and marks only the selection.
  auto a = get("/?area=%E5%85%AC%E5%8F%B8%E7%BB%8F%E8%90%A5&project=%E4%B9%99&view=new");
  EXPECT_LT(a.body.find("<span>报告 一</span>"), a.body.find("<span>乙</span>"));
  EXPECT_TRUE(has(a.body,
                  "<a class=\"project active\" href=\"/?area=%E5%85%AC%E5%8F%B8%E7%BB%8F%E8%90%A5&amp;"
                  "project=%E4%B9%99\" aria-current=\"true\"><small>公司经营</small><span>乙</span>"));
  EXPECT_TRUE(has(mainColumn(a.body), "<h1>创建项目</h1>"));
}

TEST_F(PageTest, UnknownProjectOrAreaIsAnError) {
  makeProject();
  serve();
  struct Case {
    std::string target, message;
  } cases[] = {
      {"/?area=" + kArea + "&project=nothing", "open"},
      {"/?area=x&project=y", "请选择有效主体，并使用可跨平台的项目名称"},
      {"/?area=x&project=y&view=end", "请选择有效主体，并使用可跨平台的项目名称"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto a = get(c.target);
    EXPECT_EQ(a.status, 400);
    std::string m = mainColumn(a.body);
    EXPECT_TRUE(has(m, "role=\"alert\">")) << m;
    EXPECT_TRUE(has(m, c.message)) << m;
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
  auto devices = get(kHome + "&view=devices");
  EXPECT_EQ(devices.status, 200);
  std::string m = mainColumn(devices.body);
  EXPECT_FALSE(has(m, "role=\"alert\""));
  // Without sync the engine is not there; the page says so and carries on.
  EXPECT_TRUE(has(m, "<p>同步引擎尚未配置。本地工作仍可使用。</p>")) << m;
  EXPECT_TRUE(has(m, "配对另一台工作站"));
  EXPECT_TRUE(has(m, "<input type=\"checkbox\" name=\"shares\" value=\"个人\">个人</label>"));
  EXPECT_TRUE(has(m, "placeholder=\"tcp://主机:22073\""));
  EXPECT_TRUE(has(m, "href=\"" + std::string("/?area=") + kArea + "&amp;project=" + kProject +
                         "&amp;view=week\">查看本周回顾</a>"));
}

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
  std::string decision = saveCli("decide", R"({"Title":"用 <A>","Details":"因为","Due":"2030-01-02"})");
  serve();
  struct Case {
    std::string view, heading, details;
    std::vector<std::string> present, absent;
  } cases[] = {
      {"end",
       "收工交接",
       "已验证的进展",
       {"<label>排除项与原因<textarea name=\"excluded\" rows=\"2\">", "<label>下一步<input name=\"next\" required>",
        "<summary>此任务需要的凭据别名</summary>", "placeholder=\"env:变量名 或 op://库/项目/字段\"",
        "name=\"details\" rows=\"4\" required"},
       {"name=\"due\"", "name=\"parent\""}},
      {"capture",
       "收一份资料",
       "原文或摘录",
       {"name=\"details\" rows=\"4\"></textarea>"},
       {"name=\"next\"", "name=\"due\"", "name=\"creds\"", "name=\"parent\""}},
      {"decide",
       "记下决定与约定",
       "选择、关键假设和依据",
       {"<label>复盘日期<input type=\"date\" name=\"due\" required>"},
       {"name=\"next\"", "name=\"parent\""}},
      {"review",
       "追加复盘",
       "实际结果与判断变化",
       {"<select name=\"parent\" required><option value=\"\">请选择</option><option value=\"" + decision +
        "\">用 &lt;A&gt; · 2030-01-02</option></select>"},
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
    EXPECT_TRUE(has(m, "name=\"kind\" value=\"" + c.view + "\""));
    EXPECT_TRUE(has(m, "name=\"token\" value=\"" + token + "\""));
    EXPECT_TRUE(has(m, "<input type=\"hidden\" name=\"area\" value=\"个人\">"));
    EXPECT_TRUE(has(m, "<input type=\"hidden\" name=\"project\" value=\"报告 一\">"));
    EXPECT_TRUE(has(m, "<label>标题<input name=\"title\" required maxlength=\"150\">"));
    EXPECT_TRUE(has(m, "placeholder=\"网页链接、Hub 内的相对路径，或 repo:README.md\""));
    EXPECT_TRUE(has(m, "附件 <small>每份最多 32 MiB</small><input type=\"file\" name=\"file\">"));
    EXPECT_TRUE(has(m, "<button type=\"submit\">保存记录</button><a href=\"/?area=" + kArea +
                           "&amp;project=" + kProject + "\">取消</a>"));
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
  std::string longText(600, 'x');
  std::string old = saveCli("decide", R"({"Title":"数据库迁移方案","Details":"数据库迁移用脚本","Due":"2020-01-01"})");
  std::string reviewed =
      saveCli("decide", R"({"Title":"缓存","Details":"先不做","Due":"2020-01-01"})", tmp / "笔记 1.txt");
  saveCli("review", R"({"Title":"回看缓存","Details":"结果不错","Parent":")" + reviewed + R"("})");
  saveCli("capture",
          R"({"Title":"资料一","Details":")" + longText + R"(","Sources":"notes/a.md\nhttps://example.com/x"})",
          tmp / "笔记 1.txt");
  saveCli("end", R"({"Title":"今天 <b>","Details":"数据库迁移做了一半","Excluded":"不用 ORM","Next":"完成数据库迁移"})",
          tmp / "笔记 1.txt");
  serve();
  auto a = get(kHome);
  ASSERT_EQ(a.status, 200);
  std::string m = mainColumn(a.body);
  const std::string briefURL = "/brief?area=%E4%B8%AA%E4%BA%BA&amp;project=%E6%8A%A5%E5%91%8A%20%E4%B8%80";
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
      "<p class=\"line\">notes/a.md</p><p class=\"line\">https://example.com/x</p>",
      ">下载资料附件</a>",
  };
  std::size_t at = 0;
  for (const auto& part : inOrder) {
    auto found = m.find(part, at);
    EXPECT_NE(found, std::string::npos) << part << "\n" << m;
    if (found != std::string::npos) at = found + part.size();
  }
  EXPECT_TRUE(has(m, "href=\"/asset?area=" + kArea + "&amp;path=%E9%99%84%E4%BB%B6%2F"));
  EXPECT_TRUE(has(m, "%E7%AC%94%E8%AE%B0+1.txt&amp;project=" + kProject + "\">下载交接附件</a>"));
  EXPECT_FALSE(has(m, "<b>"));
  // The current tab is the brief.
  EXPECT_TRUE(
      has(m, "<a href=\"/?area=" + kArea + "&amp;project=" + kProject + "\" aria-current=\"page\">接手简报</a>"));
}

TEST_F(PageTest, SearchViewListsHitsLinkingToTheirProjects) {
  makeProject();
  saveCli("decide", R"({"Title":"缓存 <i>策略</i>","Details":"先用 Redis","Due":"2030-01-01"})");
  serve();
  // the box is in the sidebar of every page, holding what was asked
  EXPECT_TRUE(has(get(kHome).body, "<input type=\"search\" name=\"q\" value=\"\""));
  auto a = get("/?view=search&q=" + std::string("redis+%E7%BC%93%E5%AD%98"));  // redis 缓存
  EXPECT_EQ(a.status, 200);
  testing::expectFourHeaders(a);
  EXPECT_TRUE(has(a.body, "name=\"q\" value=\"redis 缓存\""));
  std::string m = mainColumn(a.body);
  EXPECT_TRUE(has(m, "<h1>查找记录</h1>"));
  EXPECT_TRUE(has(
      m, "<li><a href=\"/?area=" + kArea + "&amp;project=" + kProject + "\">缓存 &lt;i&gt;策略&lt;/i&gt;</a><small>"));
  EXPECT_TRUE(has(m, " · 决策 · 个人/报告 一 · 缓存 &lt;i&gt;策略&lt;/i&gt;（决策/")) << m;
  EXPECT_FALSE(has(m, "没有找到相关记录"));
  // no brief is composed for the search view
  EXPECT_FALSE(has(m, "接下来做什么"));

  EXPECT_TRUE(has(mainColumn(get("/?view=search&q=postgres").body), "<p class=\"muted\">没有找到相关记录</p>"));
  // nothing asked yet is not "nothing found"
  EXPECT_FALSE(has(mainColumn(get("/?view=search&q=").body), "没有找到相关记录"));
  // a broken record is named after the hits it did not cost
  threadle::testing::writeFile(project() + "/资料/bad.md", "no front matter");
  auto broken = get("/?view=search&q=redis");
  EXPECT_EQ(broken.status, 200);
  std::string bm = mainColumn(broken.body);
  EXPECT_FALSE(has(bm, "role=\"alert\""));
  EXPECT_TRUE(
      has(bm, "</ol>\n  \n  <p class=\"line problem\">无法读取：个人/项目/报告 一/资料/bad.md: 记录缺少元数据</p>"))
      << bm;
}

// One record broken by a hand edit leaves the rest of the project and every form on the page, and
// is named at the end of the brief; the brief handed on as text still refuses to leave it out.
TEST_F(PageTest, ABrokenRecordIsNamedAndTheRestOfTheProjectShown) {
  makeProject();
  saveCli("end", R"({"Title":"能读的交接","Details":"完成","Next":"继续下去"})");
  threadle::testing::writeFile(project() + "/交接/20250306T100000Z-0000000000000002.md", "no front matter");
  threadle::testing::writeFile(
      project() + "/决策/20250306T100000Z-0000000000000003.md",
      "---\nid: 20250306T100000Z-0000000000000003\nkind: decide\ncreated: soon\ntitle: 无时\n---\n\n# 无时\n");
  serve();
  auto a = get(kHome);
  EXPECT_EQ(a.status, 200);
  std::string m = mainColumn(a.body);
  EXPECT_FALSE(has(m, "role=\"alert\"")) << m;
  EXPECT_TRUE(has(m, "<p class=\"next-step\">继续下去</p>")) << m;
  EXPECT_TRUE(has(m, "<span>无时</span>")) << m;
  EXPECT_TRUE(has(m,
                  "  </section>\n  <p class=\"line problem\">时间无法识别：个人/项目/报告 一/决策/"
                  "20250306T100000Z-0000000000000003.md</p><p class=\"line problem\">无法读取：个人/项目/报告 一/交接/"
                  "20250306T100000Z-0000000000000002.md: 记录缺少元数据</p>\n"))
      << m;
  for (const char* view : {"end", "capture", "decide", "review"}) {
    SCOPED_TRACE(view);
    auto form = get(kHome + "&view=" + view);
    EXPECT_EQ(form.status, 200);
    EXPECT_TRUE(has(mainColumn(form.body), "<form method=\"post\" action=\"/save\" enctype=\"multipart/form-data\""));
  }
  auto text = get("/brief?area=" + kArea + "&project=" + kProject);
  EXPECT_EQ(text.status, 400);
  EXPECT_EQ(text.body, "个人/项目/报告 一/交接/20250306T100000Z-0000000000000002.md: 记录缺少元数据\n");
}

TEST_F(PageTest, BriefPanelShowsWhatHappenedSinceTheHandoff) {
  makeProject();
  saveCli("end", R"({"Title":"交接","Details":"完成","Next":"继续"})");
  saveCli("capture", R"({"Title":"之后的资料","Details":"新东西"})");
  threadle::testing::writeFile(project() + "/交接/x.sync-conflict-20250310-090000-ABCDEF7.md", "x");
  serve();
  std::string m = mainColumn(get(kHome).body);
  EXPECT_TRUE(has(m,
                  "<h2>交接之后</h2>\n    <p class=\"line\">交接后又记了 1 条 · 资料 1</p>"
                  "<p class=\"line\">同步冲突副本 · 交接/x.sync-conflict-20250310-090000-ABCDEF7.md</p>"))
      << m;
}

TEST_F(PageTest, ProjectWithoutRecordsInvitesTheFirstHandoff) {
  makeProject();
  serve();
  std::string m = mainColumn(get(kHome).body);
  EXPECT_TRUE(has(m, "<p class=\"next-step\">留下第一份交接</p>"));
  EXPECT_TRUE(has(m, "写下进展、依据和下一步，换机时可以直接继续。"));
  EXPECT_TRUE(has(m, "记下关键约定、判断依据和复盘日期。"));
  EXPECT_TRUE(has(m, "收集原始资料、附件和网址，供后续查证。"));
  EXPECT_FALSE(has(m, "上次交接"));
  EXPECT_FALSE(has(m, "<time>"));
  EXPECT_TRUE(has(
      m, "<a class=\"button\" href=\"/?area=" + kArea + "&amp;project=" + kProject + "&amp;view=end\">收工交接</a>"));
}

}  // namespace
}  // namespace threadle::web
