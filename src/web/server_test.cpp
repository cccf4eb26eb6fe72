// The workstation served by the real executable on a real listener.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>

#include "base/net.h"
#include "base/system.h"
#include "base/testing/net.h"
#include "base/testing/os.h"
#include "engine_fake.h"
#include "testing.h"
#include "web/serve_fixture.h"
#include "web/url.h"

namespace threadle::web {
namespace {

using namespace std::chrono_literals;
using testing::HttpAnswer;
using testing::Req;
using threadle::testing::exists;
using threadle::testing::readFile;
using threadle::testing::writeFile;
using Fields = testing::Fields;
using testing::expectFourHeaders;
using testing::kArea;
using testing::kHome;
using testing::kProject;

class ServeTest : public testing::ServeFixture {
 protected:
  void SetUp() override {
    ServeFixture::SetUp();
    makeProject();
  }
};

// The guard, the routes and the save handling, asked in this process.
class WorkstationTest : public testing::InProcessServeFixture {
 protected:
  void SetUp() override {
    InProcessServeFixture::SetUp();
    makeProject();
  }
};

TEST_F(ServeTest, HostMustNameThisListener) {
  int port = testing::freePort();
  serve(port);
  const std::string p = std::to_string(port);
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1:" + p, 200},       {"localhost:" + p, 200}, {"localhost", 403}, {"127.0.0.1", 403},
      {"LOCALHOST:" + p, 403},       {"[::1]:" + p, 403},     {"", 403},          {"example.com:" + p, 403},
      {"127.0.0.1:" + p + " ", 200},  // the value as sent, without the spaces around it
      {"localhost:0", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("Host: " + c.host);
    auto a = get("/", {{"Host", c.host}});
    EXPECT_EQ(a.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(a.body, "仅限本机访问\n");
      EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(a.count("Content-Security-Policy") + a.count("Referrer-Policy") + a.count("Cache-Control"), 0);
    }
  }
  // A request without any Host (HTTP/1.0) is refused the same way.
  auto old = testing::exchange(addr, "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.status, 403);
}

TEST_F(ServeTest, PortZeroAcceptsOnlyTheNumericAddress) {
  serve(0);
  const std::string port = addr.substr(addr.find(':') + 1);
  EXPECT_NE(port, "0");
  EXPECT_EQ(get("/", {{"Host", "localhost:" + port}}).status, 403);
  EXPECT_EQ(get("/", {{"Host", addr}}).status, 200);
}

TEST_F(WorkstationTest, OriginMustBeThisPage) {
  serve();
  struct Case {
    std::string origin;
    int status;
  } cases[] = {
      {"http://" + addr, 200},  {"", 200},     {"http://localhost:" + addr.substr(addr.find(':') + 1), 403},
      {"https://" + addr, 403}, {"null", 403}, {"http://" + addr + "/", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("Origin: " + c.origin);
    auto a = get("/", {{"Origin", c.origin}});
    EXPECT_EQ(a.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(a.body, "来源无效\n");
      EXPECT_EQ(a.count("Content-Security-Policy"), 0);
    }
  }
  // A cross-site post is refused before the form is read.
  auto a = request(Req("POST", "/save",
                       {{"Origin", "http://evil.example"}, {"Content-Type", "application/x-www-form-urlencoded"}},
                       testing::formBody({{"token", token}, {"kind", "new"}, {"area", "个人"}, {"project", "X"}})));
  EXPECT_EQ(a.status, 403);
  EXPECT_FALSE(exists(hub() + "/个人/项目/X"));
}

TEST_F(ServeTest, RoutesHeadersAndStaticFiles) {
  serve();
  struct Case {
    std::string method, target;
    int status;
    std::string type, allow, body;
  } cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8", "", ""},
      {"GET", "/?view=week", 200, "text/html; charset=utf-8", "", ""},
      {"HEAD", "/", 200, "text/html; charset=utf-8", "", ""},
      {"GET", "/static/style.css", 200, "text/css; charset=utf-8", "", ""},
      {"GET", "/static/app.js", 200, "text/javascript; charset=utf-8", "", ""},
      {"GET", "/static/icon.svg", 200, "image/svg+xml", "", ""},
      {"GET", "/static/live.js", 200, "text/javascript; charset=utf-8", "", ""},
      {"GET", "/token", 200, "application/json; charset=utf-8", "", ""},
      {"GET", "/save", 405, "text/plain; charset=utf-8", "POST", ""},
      {"POST", "/", 405, "text/plain; charset=utf-8", "GET, HEAD", ""},
      {"PUT", "/brief", 405, "text/plain; charset=utf-8", "GET, HEAD", ""},
      {"GET", "/index.html", 404, "text/plain; charset=utf-8", "", "404 page not found\n"},
      {"GET", "/static/index.html", 404, "text/plain; charset=utf-8", "", "404 page not found\n"},
      {"GET", "/static/", 404, "text/plain; charset=utf-8", "", "404 page not found\n"},
      {"GET", "/static/../index.html", 404, "text/plain; charset=utf-8", "", "404 page not found\n"},
      {"GET", "/brief/", 404, "text/plain; charset=utf-8", "", "404 page not found\n"},
      {"GET", "/asset", 404, "text/plain; charset=utf-8", "", "404 page not found\n"},
      {"GET", "/brief?area=nowhere&project=x", 400, "text/plain; charset=utf-8", "", ""},
      {"POST", "/save", 403, "text/plain; charset=utf-8", "", "请刷新本机页面后重试\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto a = testing::send(addr, Req(c.method, c.target));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.header("Content-Type"), c.type);
    EXPECT_EQ(a.header("Allow"), c.allow);
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body);
    }
    if (c.method == "HEAD") {
      EXPECT_EQ(a.body, "");
      EXPECT_NE(a.header("Content-Length"), "0");
    }
    // the browser may keep the page's files, asking whether they changed
    const bool kept = c.target.starts_with("/static/") && c.status == 200;
    testing::expectGuardHeaders(a, kept ? "no-cache" : "no-store");
  }
  auto js = get("/static/app.js");
  EXPECT_NE(js.body.find("copy-state"), std::string::npos);
  auto page = get("/");
  for (const char* want :
       {"<html lang=\"zh-CN\">", "<meta charset=\"utf-8\">", "name=\"viewport\"", "content=\"#21483d\"",
        "<title>线记 Threadle · 个人工作站</title>",
        "href=\"/static/icon.svg?v=", "href=\"/static/style.css?v=", "<script type=\"module\" src=\"/static/app.js?v="})
    EXPECT_NE(page.body.find(want), std::string::npos) << want;
  EXPECT_EQ(page.body.find("<style"), std::string::npos);
  EXPECT_EQ(page.body.find("style=\""), std::string::npos);
  EXPECT_EQ(page.body.find("<script>"), std::string::npos);
}

// The attribute value that follows prefix in text, up to its closing quote; empty when absent.
std::string after(const std::string& text, const std::string& prefix) {
  auto at = text.find(prefix);
  if (at == std::string::npos) return "";
  at += prefix.size();
  return text.substr(at, text.find('"', at) - at);
}

TEST_F(WorkstationTest, StaticFilesAreKeptByTheBrowserUntilTheyChange) {
  serve();
  auto page = get("/");
  // the page names each file with its version, and the worker of the event stream too
  for (const char* prefix :
       {"src=\"/static/app.js", "href=\"/static/style.css", "href=\"/static/icon.svg", "data-live=\"/static/live.js"}) {
    SCOPED_TRACE(prefix);
    const std::string target = std::string(prefix).substr(std::string(prefix).find('/')) + after(page.body, prefix);
    ASSERT_NE(target.find("?v="), std::string::npos) << target;
    auto a = get(target);
    EXPECT_EQ(a.status, 200);
    testing::expectGuardHeaders(a, "max-age=31536000, immutable");
    const std::string etag = a.header("ETag");
    EXPECT_EQ(etag, "\"" + target.substr(target.find("?v=") + 3) + "\"");
    // the plain name is asked again each time, and the same bytes need not be sent again
    const std::string plain = target.substr(0, target.find('?'));
    struct Case {
      std::string ifNoneMatch;
      int status;
    } cases[] = {{etag, 304}, {"\"other\", " + etag, 304}, {"W/" + etag, 304}, {"*", 304}, {"\"other\"", 200}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.ifNoneMatch);
      auto b = get(plain, {{"If-None-Match", c.ifNoneMatch}});
      EXPECT_EQ(b.status, c.status);
      EXPECT_EQ(b.body.empty(), c.status == 304);
      testing::expectGuardHeaders(b, "no-cache");
    }
    // an old version's address is no promise about these bytes
    testing::expectGuardHeaders(get(plain + "?v=000000000000"), "no-cache");
  }
}

TEST_F(ServeTest, TokenIsRequiredAndNothingChangesWithoutIt) {
  serve();
  std::string other = token;
  other[10] = other[10] == 'a' ? 'b' : 'a';
  struct Case {
    std::string name;
    Fields fields;
  } cases[] = {
      {"missing", {{"kind", "new"}, {"area", "个人"}, {"project", "X"}}},
      {"empty", {{"token", ""}, {"kind", "new"}, {"area", "个人"}, {"project", "X"}}},
      {"other", {{"token", other}, {"kind", "new"}, {"area", "个人"}, {"project", "X"}}},
      {"short", {{"token", token.substr(0, 63)}, {"kind", "new"}, {"area", "个人"}, {"project", "X"}}},
      {"longer", {{"token", token + "0"}, {"kind", "new"}, {"area", "个人"}, {"project", "X"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = post(c.fields);
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body, "请刷新本机页面后重试\n");
    expectFourHeaders(a);
  }
  // The token comes from the body only, never from the address.
  auto q =
      testing::send(addr, Req("POST", "/save?token=" + token, {{"Content-Type", "application/x-www-form-urlencoded"}},
                              testing::formBody({{"kind", "new"}, {"area", "个人"}, {"project", "X"}})));
  EXPECT_EQ(q.status, 403);
  auto mp = postMultipart({{"kind", "", "new"}, {"area", "", "个人"}, {"project", "", "X"}});
  EXPECT_EQ(mp.status, 403);
  EXPECT_FALSE(exists(hub() + "/个人/项目/X"));

  // A page from an earlier run of the program cannot post to this one.
  std::string stale = token;
  EXPECT_EQ(server->interrupt(), 0);
  serve();
  EXPECT_NE(token, stale);
  EXPECT_EQ(post({{"token", stale}, {"kind", "new"}, {"area", "个人"}, {"project", "X"}}).status, 403);
}

TEST_F(WorkstationTest, SuccessfulPostsRedirectToTheProject) {
  std::string decision = saveCli("decide", R"({"Title":"用 A","Details":"因为 B","Due":"2030-01-01"})");
  serve();
  struct Case {
    std::string name;
    std::vector<testing::Part> parts;
    std::string location;
  } cases[] = {
      {"new",
       {{"token", "", token}, {"kind", "", "new"}, {"area", "", "个人"}, {"project", "", "新 项目"}},
       "/?area=" + kArea + "&project=%E6%96%B0+%E9%A1%B9%E7%9B%AE&saved=1"},
      {"end", record("end", {{"title", "收工"}, {"details", "做完"}, {"next", "继续"}}), kHome + "&saved=1"},
      {"capture", record("capture", {{"title", "资料"}, {"details", "原文"}}), kHome + "&saved=1"},
      {"decide", record("decide", {{"title", "定"}, {"details", "理由"}, {"due", "2031-02-03"}}), kHome + "&saved=1"},
      {"review", record("review", {{"title", "复盘"}, {"details", "结果"}, {"parent", decision}}), kHome + "&saved=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = postMultipart(c.parts);
    EXPECT_EQ(a.status, 303) << a.body;
    EXPECT_EQ(a.header("Location"), c.location);
    expectFourHeaders(a);
  }
  EXPECT_TRUE(exists(hub() + "/个人/项目/新 项目/项目.md"));
  for (const char* folder : {"交接", "资料", "决策", "复盘"})
    EXPECT_FALSE(threadle::testing::listDir(project() + "/" + folder).empty()) << folder;
  // The create form is URL-encoded in the page.
  auto a = post({{"token", token}, {"kind", "new"}, {"area", "个人"}, {"project", "第三"}, {"repo", "me/third"}});
  EXPECT_EQ(a.status, 303);
  EXPECT_EQ(a.header("Location"), "/?area=" + kArea + "&project=%E7%AC%AC%E4%B8%89&saved=1");
  EXPECT_NE(readFile(hub() + "/个人/项目/第三/项目.md").find("repo: me/third"), std::string::npos);
  // The page after the redirect shows the notice.
  auto page = get(kHome + "&saved=1");
  EXPECT_NE(page.body.find("role=\"status\">已保存到本机资料目录<"), std::string::npos);
}

TEST_F(WorkstationTest, FailedPostsShowTheFormAgain) {
  serve();
  struct Case {
    std::string name;
    std::vector<testing::Part> parts;
    std::string message, heading;
  } cases[] = {
      {"handoff without next", record("end", {{"title", "收工"}, {"details", "做完"}}), "交接需要已验证的进展和下一步",
       "<h2>收工交接</h2>"},
      {"decision without date", record("decide", {{"title", "定"}, {"details", "理由"}}), "请选择有效复盘日期",
       "<h2>记下决定与约定</h2>"},
      {"unknown kind", record("foo", {{"title", "x"}, {"details", "y"}}), "未知记录类型", "<h2>追加复盘</h2>"},
      {"empty capture", record("capture", {{"title", "x"}}), "请填写原文、来源或添加附件", "<h2>收一份资料</h2>"},
      {"bad attachment name", record("capture", {{"title", "x"}}, ".hidden", "data"),
       "附件超过 32 MiB、文件名无效或含疑似密钥", "<h2>收一份资料</h2>"},
      {"existing project",
       {{"token", "", token}, {"kind", "", "new"}, {"area", "", "个人"}, {"project", "", "报告 一"}},
       "同一主体下已存在这个项目",
       "<h1>创建项目</h1>"},
      {"secret-looking project name",
       {{"token", "", token}, {"kind", "", "new"}, {"area", "", "个人"}, {"project", "", "AKIAIOSFODNN7EXAMPLE"}},
       "检测到疑似密钥原值，请用凭据别名代替",
       "<h1>创建项目</h1>"},
      {"pair without areas",
       {{"token", "", token}, {"kind", "", "pair"}, {"device", "", "x"}, {"name", "", "y"}},
       "请选择要共享的资料区",
       "<h1>设备与同步</h1>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = postMultipart(c.parts);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(a.body.find("role=\"alert\">" + c.message + "<"), std::string::npos) << a.body;
    EXPECT_NE(a.body.find(c.heading), std::string::npos);
    expectFourHeaders(a);
  }
  EXPECT_TRUE(threadle::testing::listDir(project() + "/交接").empty());
  // An unknown kind comes back as the form of that kind.
  auto a = postMultipart(record("foo", {{"title", "留下的标题"}, {"details", "y"}}));
  EXPECT_NE(a.body.find("name=\"kind\" value=\"foo\""), std::string::npos);
  EXPECT_NE(a.body.find("原文或摘录"), std::string::npos);
}

TEST_F(WorkstationTest, AFormIsSavedOnceHoweverOftenItIsPosted) {
  serve();
  auto handoffs = [&] {
    return exists(project() + "/交接") ? threadle::testing::listDir(project() + "/交接").size() : 0u;
  };
  const std::string id = "0123456789abcdef0123456789abcdef";
  auto handoff = [&](const std::string& formID, const std::string& next = "继续") {
    auto parts = record("end", {{"title", "收工"}, {"details", "做完"}, {"next", next}});
    parts.insert(parts.begin() + 1, {"form", "", formID});
    return postMultipart(parts);
  };
  // Back and save again: the first result, nothing written.
  auto first = handoff(id);
  EXPECT_EQ(first.status, 303);
  EXPECT_EQ(handoffs(), 1u);
  auto again = handoff(id);
  EXPECT_EQ(again.status, 303);
  EXPECT_EQ(again.header("Location"), first.header("Location"));
  EXPECT_EQ(handoffs(), 1u);
  // Presses that arrive together: one record, every answer the same.
  const std::string other = "fedcba9876543210fedcba9876543210";
  std::vector<std::thread> presses;
  std::vector<HttpAnswer> answers(4);
  for (auto& a : answers) presses.emplace_back([&] { a = handoff(other); });
  for (auto& t : presses) t.join();
  for (const auto& a : answers) {
    EXPECT_EQ(a.status, 303);
    EXPECT_EQ(a.header("Location"), kHome + "&saved=1");
  }
  EXPECT_EQ(handoffs(), 2u);
  // A refused post leaves its ID free for the corrected one.
  const std::string third = "00000000000000000000000000000003";
  EXPECT_EQ(handoff(third, "").status, 400);
  EXPECT_EQ(handoff(third).status, 303);
  EXPECT_EQ(handoffs(), 3u);
  // Without an ID, or with one the page never writes, every post saves.
  for (const std::string& none : {std::string(), std::string("x"), std::string(32, 'G'), id + "0"}) {
    SCOPED_TRACE(none);
    const auto before = handoffs();
    EXPECT_EQ(handoff(none).status, 303);
    EXPECT_EQ(handoff(none).status, 303);
    EXPECT_EQ(handoffs(), before + 2);
  }
  // A project created twice from one form: the second lands on it instead of the "exists" message.
  const Fields create{{"token", token}, {"form", id + "ffff"}, {"kind", "new"}, {"area", "个人"}, {"project", "新"}};
  const Fields createOnce{{"token", token},
                          {"form", "abcdefabcdefabcdefabcdefabcdef12"},
                          {"kind", "new"},
                          {"area", "个人"},
                          {"project", "新"}};
  EXPECT_EQ(post(createOnce).status, 303);
  EXPECT_EQ(post(createOnce).status, 303);
  EXPECT_EQ(post(create).status, 400);  // no valid ID: the message of the store
}

// The part of the body from the tag that holds attribute to its end.
std::string tagWith(const std::string& body, const std::string& attribute) {
  auto at = body.find(attribute);
  if (at == std::string::npos) return "";
  auto start = body.rfind('<', at);
  return body.substr(start, body.find('>', at) + 1 - start);
}

TEST_F(WorkstationTest, RefusedFormsComeBackAsSentWithTheFieldMarked) {
  const std::string decision = saveCli("decide", R"({"Title":"用 A","Details":"因为 B","Due":"2030-01-01"})");
  serve();
  const std::string three = "第一段\n\n第二段 <b>&\n\n第三段";
  const std::string secret = "AKIA" + std::string("ABCDEFGHIJKLMNOP");
  struct Case {
    std::string name;
    std::vector<testing::Part> parts;
    std::string field, label;
    std::vector<std::string> kept;  // markup of the fields as sent
  } cases[] = {
      {"secret in the details",
       record("end", {{"title", "收工 \"一\""},
                      {"details", three + "\n" + secret},
                      {"excluded", "不用 ORM"},
                      {"next", "继续"},
                      {"sources", "https://example.com/a"},
                      {"creds", "env:A_TOKEN"}}),
       "details",
       "已验证的进展",
       {"value=\"收工 &quot;一&quot;\"", ">第一段\n\n第二段 &lt;b&gt;&amp;\n\n第三段\n" + secret + "</textarea>",
        ">不用 ORM</textarea>", "value=\"继续\"", ">https://example.com/a</textarea>", ">env:A_TOKEN</textarea>",
        "<details open>"}},
      {"title on two lines",
       record("capture", {{"title", "a\nb"}, {"details", "x"}}),
       "title",
       "标题",
       {">x</textarea>"}},
      {"decision without date",
       record("decide", {{"title", "定"}, {"details", "理由"}, {"due", "2031-13-40"}}),
       "due",
       "复盘日期",
       {"value=\"2031-13-40\"", "value=\"定\""}},
      {"review of another decision",
       record("review", {{"title", "复"}, {"details", "d"}, {"parent", "nope"}}),
       "parent",
       "要复盘的决定",
       {"value=\"复\""}},
      {"source with a password",
       record("capture", {{"title", "t"}, {"sources", "https://u:p@example.com/x"}}, "a.txt", "data"),
       "sources",
       "来源（每行一项）",
       {">https://u:p@example.com/x</textarea>", "刚才选择的附件“a.txt”没有保存，请重新选择。"}},
      {"attachment name",
       record("capture", {{"title", "t"}}, ".hidden", "data"),
       "file",
       "附件",
       {"刚才选择的附件“.hidden”没有保存，请重新选择。"}},
      {"review without result",
       record("review", {{"title", "复"}, {"parent", decision}}),
       "details",
       "实际结果与判断变化",
       {"<option value=\"" + decision + "\" selected>"}},
      {"existing project",
       {{"token", "", token},
        {"kind", "", "new"},
        {"area", "", "个人"},
        {"project", "", "报告 一"},
        {"repo", "", "me/r"}},
       "project",
       "项目名称",
       {"value=\"me/r\"", "value=\"报告 一\""}},
      {"repository outside",
       {{"token", "", token},
        {"kind", "", "new"},
        {"area", "", "公司经营"},
        {"project", "", "新"},
        {"repo", "", "/abs"}},
       "repo",
       "代码仓库（可选）",
       {"<option value=\"公司经营\" selected>", "value=\"新\"", "value=\"/abs\""}},
      {"pair without areas",
       {{"token", "", token},
        {"kind", "", "pair"},
        {"device", "", "DEV"},
        {"name", "", "乙机"},
        {"address", "", "tcp://h:1"}},
       "shares",
       "共享资料区",
       {"value=\"乙机\"", "value=\"DEV\"", "value=\"tcp://h:1\"", "<details class=\"block\" open>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = postMultipart(c.parts);
    EXPECT_EQ(a.status, 400);
    for (const auto& k : c.kept) EXPECT_NE(a.body.find(k), std::string::npos) << k << "\n" << a.body;
    if (c.field.empty()) {
      EXPECT_EQ(a.body.find("aria-invalid"), std::string::npos);
      EXPECT_EQ(a.body.find("请修改："), std::string::npos);
      continue;
    }
    // the field is marked, described by the message and focused; the message names it
    const std::string tag = tagWith(a.body, "aria-invalid=\"true\"");
    EXPECT_NE(tag.find(c.field == "shares" ? "name=\"shares\"" : "id=\"f-" + c.field + "\""), std::string::npos) << tag;
    EXPECT_NE(tag.find("autofocus"), std::string::npos) << tag;
    EXPECT_EQ(a.body.find("aria-invalid", a.body.find("aria-invalid") + 1), std::string::npos);
    EXPECT_NE(a.body.find("<p class=\"error-field\">请修改：<a href=\"#f-" + c.field + "\">" + c.label + "</a></p>"),
              std::string::npos);
  }
  // The message itself stays as it was.
  auto a = postMultipart(cases[7].parts);
  EXPECT_NE(a.body.find("role=\"alert\">同一主体下已存在这个项目<"), std::string::npos);
  for (const char* folder : {"资料", "交接", "复盘"})
    EXPECT_FALSE(exists(project() + "/" + folder) && !threadle::testing::listDir(project() + "/" + folder).empty())
        << folder;
}

TEST_F(ServeTest, AttachmentsUpTo32MiBAndBodiesUpTo33MiB) {
  serve();
  std::string content(33554432, 'a');
  auto a = postMultipart(record("capture", {{"title", "大文件"}}, "big.bin", content));
  EXPECT_EQ(a.status, 303) << a.body.substr(0, 300);
  auto stored = threadle::testing::listDir(project() + "/附件");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(std::filesystem::file_size(threadle::testing::fsPath(project() + "/附件/" + stored[0])), content.size());

  // Over the cap: refused whether the client declares the length or sends it in chunks.
  auto [overBody, type] =
      testing::multipart(record("capture", {{"title", "太大"}}, "big2.bin", content + std::string(1 << 20, 'b')));
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "declared");
    // the page the form came from answers, with the message and the file input marked
    auto tooBig = testing::send(
        addr, Req("POST", "/save", {{"Content-Type", type}, {"Referer", "http://" + addr + kHome + "&view=capture"}},
                  overBody, chunked));
    EXPECT_EQ(tooBig.status, 400);
    EXPECT_EQ(tooBig.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(tooBig.body.find("role=\"alert\">表单或附件太大<"), std::string::npos);
    EXPECT_NE(tooBig.body.find("<h2>收一份资料</h2>"), std::string::npos);
    EXPECT_NE(tagWith(tooBig.body, "aria-invalid").find("name=\"file\""), std::string::npos);
  }
  // One byte over the attachment limit passes the body cap but not openAttachment.
  auto over = postMultipart(record("capture", {{"title", "多一字节"}}, "over.bin", content + "a"));
  EXPECT_EQ(over.status, 400);
  EXPECT_NE(over.body.find("附件最大 32 MiB"), std::string::npos);
  EXPECT_EQ(threadle::testing::listDir(project() + "/附件").size(), 1u);
  // Upload spill files are gone once the handler ends.
  EXPECT_TRUE(threadle::testing::listDir(tmp / "t").empty());
  // Without a page to go back to (or one of another site), the first project's.
  for (std::string referer : {"", "http://example.com/?area=x&project=y&view=new"}) {
    SCOPED_TRACE(referer);
    Fields headers{{"Content-Type", "application/x-www-form-urlencoded"}};
    if (!referer.empty()) headers.emplace_back("Referer", referer);
    auto bad = testing::send(addr, Req("POST", "/save", headers, "a=%zz"));
    EXPECT_EQ(bad.status, 400);
    EXPECT_NE(bad.body.find("role=\"alert\">表单无效<"), std::string::npos);
    EXPECT_NE(bad.body.find("<h1>报告 一</h1>"), std::string::npos);
    expectFourHeaders(bad);
  }
}

TEST_F(ServeTest, AssetDownloads) {
  threadle::testing::Links links;
  using threadle::testing::LinkKind;
  writeFile(tmp / "报告 草稿.txt", std::string(1000, 'x') + "0123456789");
  saveCli("end", R"({"Title":"t","Details":"d","Next":"n"})", tmp / "报告 草稿.txt");
  auto files = threadle::testing::listDir(project() + "/附件");
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0];  // <16 hex>-报告 草稿.txt
  const std::string path = "附件/" + name;
  writeFile(project() + "/附件/sub/deep.txt", "deep");
  std::filesystem::create_directories(threadle::testing::fsPath(project() + "/附件/dir"));
  writeFile(tmp / "outside.txt", "outside");
  makeProject("个人", "报告 二");
  const std::string second = hub() + "/个人/项目/报告 二";
  std::filesystem::remove_all(threadle::testing::fsPath(second + "/附件"));
  // A link out of the hub, one that stays in the project but leaves its attachment folder, and an
  // attachment folder that is a link to its project. Where none can be made, those paths are missing
  // (and refused all the same).
  if (!links.make(tmp / "outside.txt", project() + "/附件/out.txt", LinkKind::File) ||
      !links.make("../项目.md", project() + "/附件/project.md", LinkKind::File) ||
      !links.make(".", second + "/附件", LinkKind::Dir)) {
    std::cout << "note: this system lets the tests make no symbolic links; the cases of links ask for missing files\n";
  }
  // Something in the folder that is not a regular file, and would hold a reader waiting: a pipe.
  // Windows keeps its pipes apart from folders, so there it is a link to one.
#ifdef _WIN32
  threadle::testing::ListeningPipe listening;
  ASSERT_TRUE(listening);
  // wine makes links only through its host, which cannot name a Windows pipe
  if (threadle::testing::underWine() || !links.make(listening.path(), project() + "/附件/pipe", LinkKind::File))
    std::cout << "note: no link to a pipe can be made here; 附件/pipe asks for a missing file\n";
#else
  threadle::testing::makeFifo(project() + "/附件/pipe");
#endif
  serve();

  auto url = [&](std::string area, std::string proj, std::string p) {
    return "/asset?area=" + formEncode(area) + "&project=" + formEncode(proj) + "&path=" + formEncode(p);
  };
  auto a = get(url("个人", "报告 一", path));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body.size(), 1010u);
  EXPECT_EQ(a.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(a.header("Content-Disposition"),
            "attachment; filename*=UTF-8''" + name.substr(0, 17) + "%E6%8A%A5%E5%91%8A%20%E8%8D%89%E7%A8%BF.txt");
  EXPECT_FALSE(a.header("Last-Modified").empty());
  expectFourHeaders(a);

  auto range = get(url("个人", "报告 一", path), {{"Range", "bytes=0-99"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, std::string(100, 'x'));
  EXPECT_EQ(range.header("Content-Range"), "bytes 0-99/1010");
  auto tail = get(url("个人", "报告 一", path), {{"Range", "bytes=1000-1004,-2"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_NE(tail.body.find("01234"), std::string::npos);
  EXPECT_EQ(get(url("个人", "报告 一", path), {{"Range", "bytes=2000-"}}).status, 416);
  auto head = testing::send(addr, Req("HEAD", url("个人", "报告 一", path)));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "1010");
  EXPECT_EQ(head.body, "");
  auto cached = get(url("个人", "报告 一", path), {{"If-Modified-Since", a.header("Last-Modified")}});
  EXPECT_EQ(cached.status, 304);
  EXPECT_EQ(cached.body, "");
  EXPECT_EQ(cached.header("Content-Length"), "1010");

  const std::string refused[][3] = {
      {"个人", "报告 一", ""},
      {"个人", "报告 一", "附件"},
      {"个人", "报告 一", "附件/"},
      {"个人", "报告 一", "附件/sub/deep.txt"},
      {"个人", "报告 一", "附件/dir"},
      {"个人", "报告 一", "附件/../项目.md"},
      {"个人", "报告 一", "项目.md"},
      {"个人", "报告 一", "/附件/" + name},
      {"个人", "报告 一", "附件\\" + name},
      {"个人", "报告 一", "附件/c:x"},
      {"个人", "报告 一", "附件/missing.txt"},
      {"个人", "报告 一", "附件/out.txt"},
      {"个人", "报告 一", "附件/pipe"},
      {"个人", "报告 一", "附件/project.md"},
      {"个人", "报告 二", "附件/项目.md"},
      {"个人", "报告 一", "./附件/" + name},
      {"个人", "没有", path},
      {"别处", "报告 一", path},
      {"个人", "../个人/项目/报告 一", path},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r[0] + " " + r[1] + " " + r[2]);
    auto x = get(url(r[0], r[1], r[2]));
    EXPECT_EQ(x.status, 404);
    EXPECT_EQ(x.body, "404 page not found\n");
    EXPECT_EQ(x.header("Content-Disposition"), "");
    expectFourHeaders(x);
  }
}

TEST_F(WorkstationTest, BriefDownload) {
  serve();
  auto a = get("/brief?area=" + kArea + "&project=" + kProject);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a.body, cli({"continue", "-area", "个人", "-project", "报告 一"}).out);
  EXPECT_TRUE(a.body.ends_with("\n尚无交接记录。\n"));
  expectFourHeaders(a);
  auto bad = get("/brief?area=" + kArea + "&project=nothing");
  EXPECT_EQ(bad.status, 400);
  EXPECT_FALSE(bad.body.empty());
  EXPECT_EQ(bad.body.back(), '\n');
  auto area = get("/brief?area=x&project=y");
  EXPECT_EQ(area.status, 400);
  EXPECT_EQ(area.body, "请选择有效主体，并使用可跨平台的项目名称\n");
}

// Reads from s until want has arrived; false when the far end closed or 10 s passed first.
bool readUntil(const Socket& s, std::string& got, const std::string& want) {
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (got.find(want) == std::string::npos) {
    if (std::chrono::steady_clock::now() > limit) return false;
    if (!waitReadable(s.native(), 100ms)) continue;
    char buf[4096];
    auto n = s.receive(buf, sizeof buf);
    if (!n || *n == 0) return false;
    got.append(buf, *n);
  }
  return true;
}

TEST_F(ServeTest, ArrivingRecordsAreStreamedAsEvents) {
  serve();
  auto foreign = get("/events", {{"Origin", "http://example.com"}});
  EXPECT_EQ(foreign.status, 403);
  Socket s = testing::connectTo(addr);
  ASSERT_TRUE(s);
  testing::sendAll(s, "GET /events HTTP/1.1\r\nHost: " + addr + "\r\n\r\n");
  std::string got;
  ASSERT_TRUE(readUntil(s, got, "retry: 5000\n\n")) << got;
  // first the run, so that a page of an earlier run learns that its token is stale
  const std::string run = after(get("/").body, "data-run=\"");
  ASSERT_TRUE(readUntil(
      s, got, "event: run\ndata: {\"run\":\"" + run + R"(","sync":{"class":"local","text":"仅本地工作"}})" + "\n\n"))
      << got;
  auto head = testing::parseAnswer(got.substr(0, got.find("\r\n\r\n") + 4));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Type"), "text/event-stream; charset=utf-8");
  expectFourHeaders(head);

  // Neither what is only written in passing, nor a conflict copy, nor what lies outside the record
  // folders is a record.
  writeFile(project() + "/交接/.td-0123456789abcdef.tmp", "half");
  writeFile(project() + "/交接/x.sync-conflict-20260101-101010-ABCDEFG.md", "---\ntitle: copy\n---\n");
  writeFile(project() + "/附件/a.md", "attachment");
  writeFile(hub() + "/个人/资料库/notes.md", "notes");
  const std::string id = saveCli("end", R"({"Title":"第一份 <交接>","Details":"d","Next":"n"})");
  const std::string first = "event: record\ndata: {\"area\":\"个人\",\"project\":\"报告 一\",\"path\":\"交接/" + id +
                            ".md\",\"title\":\"第一份 \\u003c交接\\u003e\"}\n\n";
  ASSERT_TRUE(readUntil(s, got, first)) << got;
  // A project that arrives whole, as a sync brings it.
  writeFile(tmp / "incoming/交接/20260102T030405Z-0123456789abcdef.md",
            "---\nid: 20260102T030405Z-0123456789abcdef\nkind: end\ntitle: 乙机交接\n---\n\n# 乙机交接\n");
  std::filesystem::rename(threadle::testing::fsPath(tmp / "incoming"),
                          threadle::testing::fsPath(hub() + "/个人/项目/乙机项目"));
  const std::string second =
      "data: {\"area\":\"个人\",\"project\":\"乙机项目\",\"path\":\"交接/"
      "20260102T030405Z-0123456789abcdef.md\",\"title\":\"乙机交接\"}\n\n";
  ASSERT_TRUE(readUntil(s, got, second)) << got;
  EXPECT_EQ(got.find("sync-conflict"), std::string::npos);
  EXPECT_EQ(got.find(".td-"), std::string::npos);
  EXPECT_EQ(got.find("附件"), std::string::npos);
  EXPECT_EQ(got.find("资料库"), std::string::npos);
  auto events = [](const std::string& text) {
    std::size_t n = 0;
    for (auto at = text.find("event: record"); at != std::string::npos; at = text.find("event: record", at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(events(got), 2u);

  // The stream ends with the server, which does not wait for it.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server->interrupt(), 0) << readFile(tmp / "err");
  server.reset();
  testing::readAll(s, 10s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(WorkstationTest, DeliveryWithoutAnEngine) {
  serve();
  auto a = get("/delivery?area=" + kArea);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(a.body, R"({"area":"个人","devices":[],"error":"同步引擎尚未配置"})");
  expectFourHeaders(a);
  auto bad = get("/delivery?area=nowhere");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "请选择有效主体，并使用可跨平台的项目名称\n");
  expectFourHeaders(bad);
  EXPECT_EQ(get("/delivery?area=" + kArea, {{"Origin", "http://example.com"}}).status, 403);
}

TEST_F(ServeTest, InterruptEndsTheServerAndCutsDownloads) {
  writeFile(tmp / "big.bin", std::string(30 << 20, 'z'));
  saveCli("capture", R"({"Title":"big"})", tmp / "big.bin");
  auto files = threadle::testing::listDir(project() + "/附件");
  ASSERT_EQ(files.size(), 1u);
  serve();
  Socket s = testing::connectTo(addr);
  ASSERT_TRUE(s);
  std::string target = "/asset?area=" + kArea + "&project=" + kProject + "&path=" + formEncode("附件/" + files[0]);
  testing::sendAll(s, "GET " + target + " HTTP/1.1\r\nHost: " + addr + "\r\n\r\n");
  char buf[4096];
  ASSERT_GT(s.receive(buf, sizeof buf).value_or(0), 0u);  // the download has begun; nothing more is read
  EXPECT_EQ(server->interrupt(), 0) << readFile(tmp / "err");
  EXPECT_EQ(readFile(tmp / "err"), "");
  server.reset();
  std::string rest = testing::readAll(s, 10s);
  EXPECT_LT(rest.size(), std::size_t(30 << 20));
  EXPECT_FALSE(testing::connectTo(addr));
}

// What a process of another OS user (nobody) receives for req sent to addr; empty when the
// connection was closed without an answer.
std::string receivedAsNobody(const std::string& addr, const Req& req) {
  std::vector<std::string> args{"--reuid=65534", "--regid=65534", "--clear-groups", "curl",
                                "--silent",      "--include",     "--max-time",     "10",
                                "--request",     req.method};
  for (const auto& [k, v] : req.headers) args.insert(args.end(), {"--header", k + ": " + v});
  if (!req.body.empty()) args.insert(args.end(), {"--data-binary", req.body});
  args.push_back("http://" + addr + req.target);
  auto r = threadle::testing::runProgram("setpriv", args);
  // curl ran as nobody and reached the listener, but the connection closed without an answer:
  // an empty reply, or a failure to send or receive on it.
  EXPECT_TRUE(r.status == 52 || r.status == 55 || r.status == 56) << r.status << " " << r.err;
  return r.out;
}

TEST_F(ServeTest, OtherOsUsersAreRefusedBeforeAnythingRuns) {
  if (!threadle::testing::runningAsRoot()) GTEST_SKIP() << "needs root to act as another user";
  serve();
  // Even with the token, which another user could not read from the page anyway.
  const std::string form = testing::formBody({{"token", token}, {"kind", "new"}, {"area", "个人"}, {"project", "X"}});
  struct Case {
    std::string name;
    Req req;
    int ownStatus;
  } cases[] = {
      {"page", Req("GET", "/"), 200},
      {"post", Req("POST", "/save", {{"Content-Type", "application/x-www-form-urlencoded"}}, form), 303},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(receivedAsNobody(addr, c.req), "");
    EXPECT_FALSE(exists(hub() + "/个人/项目/X"));
    EXPECT_EQ(testing::send(addr, c.req).status, c.ownStatus);
  }
  EXPECT_TRUE(exists(hub() + "/个人/项目/X"));
}

TEST_F(ServeTest, ThousandsOfIdleConnectionsNeitherLockOutNorCostAThreadEach) {
  // 2,000 sockets here, as many in the server.
  if (threadle::raiseOpenFileLimit() < 4500) GTEST_SKIP() << "the open-file limit is too low for 2,000 connections";
  serve();
  std::vector<Socket> held;
  for (int i = 0; i < 2000; i++) {
    held.push_back(testing::connectTo(addr));
    ASSERT_TRUE(held.back()) << i;
  }
  // Half of them trickle a request line, a byte at a time; the rest stay silent.
  const std::string line = "GET / HTTP/1.1\r\n";
  for (std::size_t round = 0; round < 3; round++) {
    for (std::size_t i = 0; i < held.size(); i += 2) testing::sendAll(held[i], line.substr(round, 1));
    std::this_thread::sleep_for(300ms);
  }
  auto a = get("/");
  EXPECT_EQ(a.status, 200);
  const std::size_t threads = threadle::testing::threadCount(server->id());
  EXPECT_GT(threads, 0u);
  EXPECT_LT(threads, 32u);
  // All of them are still open: none was turned away to make room.
  std::size_t closed = 0;
  for (const auto& s : held) closed += waitReadable(s.native(), 0ms);
  EXPECT_EQ(closed, 0u);
}

TEST_F(ServeTest, SecondServerOnTheSamePortFailsBeforeTheBanner) {
  int port = testing::freePort();
  serve(port);
  testing::ServeProcess second({"serve", "-port", std::to_string(port), "-no-sync", "-hub", hub()}, env());
  EXPECT_FALSE(second.start(tmp / "err2"));
  EXPECT_EQ(second.wait(20s), 1);
  EXPECT_EQ(second.banner(), "");
  EXPECT_EQ(readFile(tmp / "err2"),
            "线记 · listen tcp 127.0.0.1:" + std::to_string(port) + ": Address already in use\n");
}

// Another account that took the port first would get the user's bookmark: serve names it and ends
// with a status of its own, which the packaged service does not restart on.
TEST_F(ServeTest, PortHeldByAnotherUser) {
  if (!threadle::testing::runningAsRoot()) GTEST_SKIP() << "needs root to act as another user";
  const int port = testing::freePort();
  testing::ListenerAs other(testing::ListenerAs::Owner::Nobody, port);
  ASSERT_TRUE(other.listening());
  testing::ServeProcess second({"serve", "-port", std::to_string(port), "-no-sync", "-hub", hub()}, env());
  EXPECT_FALSE(second.start(tmp / "err2"));
  EXPECT_EQ(second.wait(20s), 69);
  EXPECT_EQ(second.banner(), "");
  EXPECT_EQ(readFile(tmp / "err2"), "线记 · 端口已被其他用户占用：" + std::to_string(port) + "\n");
  EXPECT_EQ(other.stop(), "") << "nothing was sent to it";
}

// With sync on, the engine starts in the background; when it cannot, one line says why and the
// workstation serves all the same.
class SyncTest : public testing::ServeFixture {
 protected:
  void serveWithSync(std::vector<std::string> extraEnv = {}) {
    auto e = env();
    e.insert(e.end(), extraEnv.begin(), extraEnv.end());
    server = std::make_unique<testing::ServeProcess>(std::vector<std::string>{"serve", "-port", "0", "-hub", hub()}, e);
    ASSERT_TRUE(server->start(tmp / "err")) << server->banner() << readFile(tmp / "err");
    addr = server->addr();
    token = testing::pageToken(addr);
  }
};

// The page's delivery line, from an engine on its own port.
TEST_F(SyncTest, DeliveryFromTheEngine) {
  if (!testing::insidePrivateNetwork()) return;
  testing::FakeSyncthing fake(17432);
  testing::writeEngineConfig(tmp / "state");
  const std::string b = "BBBBBBB-BBBBBBB";
  fake.config["devices"] = nlohmann::ordered_json::parse(R"([{"deviceID":")" + b + R"(","name":"乙机"}])");
  fake.config["folders"] =
      nlohmann::ordered_json::parse(R"([{"id":"threadle-personal","devices":[{"deviceID":")" + b + R"("}]}])");
  fake.connections = nlohmann::ordered_json::parse(R"({"connections":{")" + b + R"(":{"connected":true}}})");
  fake.completion["threadle-personal " + b] = nlohmann::ordered_json::parse(R"({"completion":63.5,"needBytes":10})");
  serve();
  auto a = get("/delivery?area=" + kArea + "&scan=1");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"area":"个人","devices":[{"id":")" + b +
                        R"(","name":"乙机","connected":true,"completion":63.5,"needBytes":10}]})");
  auto calls = fake.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "POST /rest/db/scan?folder=threadle-personal"), calls.end());
  {
    std::lock_guard lock(fake.mu);
    fake.completion.clear();
  }
  const std::size_t before = fake.calls().size();
  a = get("/delivery?area=" + kArea);
  EXPECT_EQ(a.body, R"({"area":"个人","devices":[{"id":")" + b +
                        R"(","name":"乙机","connected":true,"completion":100,"needBytes":0}]})");
  calls = fake.calls();
  EXPECT_EQ(std::count_if(calls.begin() + static_cast<long>(before), calls.end(),
                          [](const std::string& c) { return c.starts_with("POST"); }),
            0)
      << "no scan unless asked";
}

TEST_F(SyncTest, EngineFailureIsReportedAndServingGoesOn) {
  serveWithSync({"THREADLE_ENGINE=" + tmp / "no-such-engine"});
  std::string err;
  for (int i = 0; i < 200 && err.empty(); i++) {
    err = readFile(tmp / "err");
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(err.starts_with("同步： ")) << err;
  EXPECT_TRUE(err.ends_with("\n"));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  auto devices = get("/?view=devices");
  EXPECT_EQ(devices.status, 200);
  EXPECT_NE(devices.body.find("。本地工作仍可使用。</p>"), std::string::npos);
  // the header says so too, and every page still comes
  EXPECT_NE(devices.body.find("<span class=\"dot off\" aria-hidden=\"true\"></span>"), std::string::npos);
  EXPECT_NE(devices.body.find("<span class=\"sync-state\">同步引擎尚未配置</span>"), std::string::npos);
}

// The header's dot is green only while the engine runs and every device is connected, and a page
// that stays open hears of a change.
TEST_F(SyncTest, HeaderFollowsTheEngine) {
  if (!testing::insidePrivateNetwork()) return;
  testing::FakeSyncthing fake(17432);
  testing::writeEngineConfig(tmp / "state");
  const std::string b = "BBBBBBB-BBBBBBB";
  {
    std::lock_guard lock(fake.mu);
    fake.config["devices"] = nlohmann::ordered_json::parse(R"([{"deviceID":")" + b + R"(","name":"乙机"}])");
    fake.connections = nlohmann::ordered_json::parse(R"({"connections":{")" + b + R"(":{"connected":true}}})");
    fake.folderStatus["threadle-personal"] =
        nlohmann::ordered_json::parse(R"({"state":"idle","needTotalItems":0,"errors":0})");
  }
  serveWithSync();
  auto page = get("/").body;
  EXPECT_NE(page.find("<span class=\"dot on\" aria-hidden=\"true\"></span><span class=\"visually-hidden sync-ok\">"
                      "同步正常 · </span><span class=\"sync-state\" hidden></span>"),
            std::string::npos)
      << page.substr(0, 2000);
  Socket s = testing::connectTo(addr);
  ASSERT_TRUE(s);
  testing::sendAll(s, "GET /events HTTP/1.1\r\nHost: " + addr + "\r\n\r\n");
  std::string got;
  ASSERT_TRUE(readUntil(s, got, R"(,"sync":{"class":"on","text":""}})")) << got;
  {
    std::lock_guard lock(fake.mu);
    fake.connections = nlohmann::ordered_json::parse(R"({"connections":{")" + b + R"(":{"connected":false}}})");
  }
  ASSERT_TRUE(readUntil(s, got, "event: sync\ndata: {\"class\":\"off\",\"text\":\"乙机 未连接\"}\n\n")) << got;
  EXPECT_NE(get("/").body.find("<span class=\"sync-state\">乙机 未连接</span>"), std::string::npos);
}

// A stopped or hung engine (it takes the connection and never answers) costs the devices page and
// /delivery no more than their patience: they say so and show the rest.
TEST_F(SyncTest, EngineThatNeverAnswers) {
  if (!testing::insidePrivateNetwork()) return;
  auto hung = listenLoopback(17432);  // never accepted: the system completes the connections
  ASSERT_TRUE(hung) << hung.error().message;
  testing::writeEngineConfig(tmp / "state");
  serve();
  auto page = get("/?view=devices");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<p>同步引擎无响应。本地工作仍可使用。</p>"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("</html>"), std::string::npos) << "the rest of the page is there";
  auto d = get("/delivery?area=" + kArea);
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.body, R"({"area":"个人","devices":[],"error":"同步引擎无响应"})");
}

// Another account on the engine's port is named, and gets nothing.
TEST_F(SyncTest, EnginePortHeldByAnotherUser) {
  if (!testing::insidePrivateNetwork()) return;
  testing::ListenerAs other(testing::ListenerAs::Owner::Nobody, 17432);
  ASSERT_TRUE(other.listening());
  serveWithSync();
  std::string err;
  testing::waitUntil([&] { return !(err = readFile(tmp / "err")).empty(); }, 60s);
  EXPECT_EQ(err, "同步： 端口已被其他用户占用：17432\n");
  // a probe may connect, and is closed before a byte is sent
  std::string received = other.stop();
  for (auto at = received.find(testing::ListenerAs::kAccepted); at != std::string::npos;
       at = received.find(testing::ListenerAs::kAccepted))
    received.erase(at, testing::ListenerAs::kAccepted.size());
  EXPECT_EQ(received, "") << "no request reached it";
}

#ifndef _WIN32
// An engine never outlives the serve that started it: killed outright, serve takes it along; a
// monitor killed under a running serve takes its engine along too; what a serve killed together
// with its monitor still leaves the next serve stops and starts afresh; a closed terminal (SIGHUP)
// ends serve and its engine as Ctrl+C does.
TEST_F(SyncTest, NoEngineOutlivesItsServe) {
  if (!testing::insidePrivateNetwork()) return;
  const std::string record = tmp / "state/sync/engine.pid";
  auto up = [&] {
    std::string page;
    for (auto until = std::chrono::steady_clock::now() + 90s;
         page.find("<p class=\"line\">合作-Windows量化 · ") == std::string::npos &&
         std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(300ms))
      page = get("/?view=devices").body;
    return page.find("<p class=\"line\">合作-Windows量化 · ") != std::string::npos;
  };
  auto recorded = [&](const std::string& what) {
    std::istringstream in(readFile(record));
    std::string name;
    for (std::int64_t id = 0, started = 0; in >> name >> id >> started;)
      if (name == what) return id;
    return std::int64_t(0);
  };
  auto killServe = [&] {
    threadle::killProcess(server->id());
    EXPECT_EQ(server->wait(20s), 128 + 9);
    server.reset();
  };
  using threadle::testing::processRunning;

  serveWithSync();
  ASSERT_TRUE(up()) << readFile(tmp / "err");
  killServe();
  EXPECT_TRUE(threadle::testing::processesGone(tmp / "state", 15s)) << "the engine went with its serve";

  // serve frozen, so that it cannot see its monitor end
  serveWithSync();
  ASSERT_TRUE(up()) << readFile(tmp / "err");
  std::int64_t monitor = recorded("monitor"), engine = recorded("engine");
  ASSERT_GT(monitor, 0) << readFile(record);
  ASSERT_GT(engine, 0) << readFile(record);
  threadle::testing::freeze(server->id());
  threadle::killProcess(monitor);
  killServe();
  ASSERT_TRUE(processRunning(engine)) << "the engine outlived its monitor and serve";

  serveWithSync();
  ASSERT_TRUE(up()) << readFile(tmp / "err");
  EXPECT_FALSE(processRunning(engine)) << "the next serve stopped it";
  monitor = recorded("monitor");
  engine = recorded("engine");
  ASSERT_GT(engine, 0) << readFile(record);
  threadle::killProcess(monitor);
  EXPECT_TRUE(testing::waitUntil([&] { return !processRunning(engine) && !exists(record); }, 20s))
      << "a running serve stops the engine its killed monitor left";

  threadle::testing::hangUp(server->id());
  EXPECT_EQ(server->wait(20s), 0);
  server.reset();
  EXPECT_TRUE(threadle::testing::processesGone(tmp / "state", 15s));
  EXPECT_EQ(readFile(tmp / "err"), "") << "nothing to report";
}
#endif

TEST_F(SyncTest, PairAndUnpairThroughThePage) {
  if (!testing::insidePrivateNetwork()) return;
  serveWithSync();
  // The engine comes up in the background; the devices page shows its ID once it answers, and a
  // line per area once the areas are bound to their folders.
  std::string page;
  auto until = std::chrono::steady_clock::now() + 90s;
  while (page.find("<p class=\"line\">合作-Windows量化 · ") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(500ms);
    page = get("/?view=devices").body;
  }
  ASSERT_NE(page.find("<p class=\"line\">合作-Windows量化 · "), std::string::npos) << page << readFile(tmp / "err");
  EXPECT_NE(page.find("<pre class=\"code\"><code>"), std::string::npos);
  EXPECT_NE(page.find("尚未配对设备"), std::string::npos);
  EXPECT_NE(page.find("<p class=\"line\">个人 · "), std::string::npos);

  const std::string peer = "ORUHEZL-BMRWGKO-LLNMFSG-KLLVOAE-WXAZLFO-IWWIZLM-WNFRWKL-LJMQQQ3";
  auto a = post({{"token", token},
                 {"kind", "pair"},
                 {"name", "笔记本"},
                 {"device", " " + peer + " "},
                 {"address", ""},
                 {"shares", "个人"},
                 {"shares", "公司经营"}});
  EXPECT_EQ(a.status, 303) << a.body;
  EXPECT_EQ(a.header("Location"), "/?area=&project=&view=devices&saved=1");
  page = get(a.header("Location")).body;
  EXPECT_NE(page.find("已保存到本机资料目录"), std::string::npos);
  EXPECT_NE(page.find("<span class=\"peer-name\">笔记本</span><span class=\"state off\">离线</span>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("name=\"device\" value=\"" + peer + "\""), std::string::npos);

  a = post({{"token", token}, {"kind", "unpair"}, {"device", peer}});
  EXPECT_EQ(a.status, 303) << a.body;
  EXPECT_EQ(a.header("Location"), "/?area=&project=&view=devices&saved=1");
  page = get("/?view=devices").body;
  EXPECT_EQ(page.find("笔记本"), std::string::npos);
  EXPECT_NE(page.find("尚未配对设备"), std::string::npos);

  // The engine this server started ends with it.
  EXPECT_EQ(server->interrupt(), 0) << readFile(tmp / "err");
  server.reset();
  EXPECT_TRUE(threadle::testing::processesGone(tmp / "state", 10s));
}

}  // namespace
}  // namespace threadle::web
