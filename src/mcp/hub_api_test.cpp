/*
 * Tests the brief URIs and the search_records tool. briefUri and parseBriefUri must round-trip
 * each name, and parseBriefUri must turn down any text that is not exactly two names under the
 * brief prefix. The tool is checked against the search and searchText functions called directly,
 * so its answer must match theirs byte for byte. Its refusals must come back as normal results
 * that carry isError and the refusal's message.
 */
#include "mcp/hub_api.h"

#include <gtest/gtest.h>

#include "base/system.h"
#include "base/testing/os.h"
#include "brief/brief.h"
#include "brief/fixture_test.h"

namespace threadle {
namespace {

// Every non-ASCII byte and every reserved character (space, %, #, ?, /) becomes %XX. Unreserved
// characters such as . _ ~ - stay as they are.
TEST(BriefUri, EncodesAndReadsBackNames) {
  struct Case {
    std::string area, project, uri;
  } cases[] = {
      {"个人", "报告", "threadle://brief/%E4%B8%AA%E4%BA%BA/%E6%8A%A5%E5%91%8A"},
      {"work", "a b%c", "threadle://brief/work/a%20b%25c"},
      {"x", "v1.2_~-", "threadle://brief/x/v1.2_~-"},
      {"x", "a#b?c/d", "threadle://brief/x/a%23b%3Fc%2Fd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(briefUri(c.area, c.project), c.uri);
    auto ref = parseBriefUri(c.uri);
    ASSERT_TRUE(ref);
    EXPECT_EQ(*ref, (Ref{c.area, c.project}));
  }
}

TEST(BriefUri, RefusesWhatIsNotABrief) {
  // raw UTF-8, as a client filling the template without encoding would send it, still names the project
  auto raw = parseBriefUri("threadle://brief/个人/报告");
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, (Ref{"个人", "报告"}));
  // These are refused: a single name, three segments, an empty name, a cut-off or non-hex escape,
  // a query, a fragment, an upper-case scheme, another scheme and the empty string.
  for (std::string uri :
       {"threadle://brief/个人", "threadle://brief/a/b/c", "threadle://brief//b", "threadle://brief/a/",
        "threadle://brief/a/b%2", "threadle://brief/a/b%zz", "threadle://brief/a/b?x=1", "threadle://brief/a/b#f",
        "THREADLE://brief/a/b", "file:///etc/passwd", ""}) {
    SCOPED_TRACE(uri);
    EXPECT_FALSE(parseBriefUri(uri));
  }
}

TEST(SearchRecordsTool, SameTextAsTheCommandAndItsRefusals) {
  using namespace threadle::testing;
  // Fixes the time zone so the dates printed from the records' timestamps come out the same on
  // every machine.
  setEnv("TZ", "UTC");
  tzset();
  FixtureHub hub;
  hub.addProject("个人", "报告");
  hub.addProject("公司经营", "app");
  hub.add("个人", "报告", doc("decide", "2025-03-01T00:00:00Z", 1, "API 限流", "## 记录\n\n每分钟 60 次"));
  hub.add("公司经营", "app", doc("capture", "2025-03-02T00:00:00Z", 2, "限流资料", "## 记录\n\nAPI 网关"));
  HubApi api{hub.path()};
  // A refused call is still a successful Rpc, so EXPECT_TRUE only checks that no protocol fault
  // occurred. On a fault the helper returns an empty OJson.
  auto call = [&](nlohmann::json args) {
    auto r = api.callTool({{"name", "search_records"}, {"arguments", std::move(args)}}, CallContext{});
    EXPECT_TRUE(r);
    return r ? *r : OJson();
  };
  auto text = [](const OJson& r) { return r["content"][0]["text"].get<std::string>(); };
  struct Case {
    nlohmann::json args;
    std::string area, project;
  };
  const Case cases[] = {
      {{{"q", "api 限流"}}, "", ""},
      {{{"q", "api 限流"}, {"area", "个人"}}, "个人", ""},
      {{{"q", "限流"}, {"project", "app"}}, "", "app"},
      {{{"q", "缓存"}}, "", ""},
  };
  // An empty area or project in a case means no filter, which is what the tool does when that
  // argument is left out.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    OJson r = call(c.args);
    EXPECT_FALSE(r.contains("isError"));
    auto hits = search(App{hub.path()}, c.args["q"].get<std::string>(), c.area, c.project);
    ASSERT_TRUE(hits);
    EXPECT_EQ(text(r), searchText(*hits));
  }
  // both terms in the title above one in the title and one in the body
  EXPECT_EQ(text(call({{"q", "api 限流"}})),
            "- 2025-03-01 · 决策 · 个人/报告 · API 限流（决策/20250301T000000Z-0000000000000001.md）\n"
            "- 2025-03-02 · 资料 · 公司经营/app · 限流资料（资料/20250302T000000Z-0000000000000002.md）\n");
  EXPECT_EQ(text(call({{"q", "缓存"}})), "没有找到相关记录\n");

  struct Refusal {
    nlohmann::json args;
    std::string message;
  };
  // The refusals cover a missing q, an unknown area, an unknown project, and a known project asked
  // for under the wrong area. In the last case the message is the failed open of that folder.
  const Refusal refusals[] = {
      {nlohmann::json::object(), "请用 q 填写要查找的内容\n可用的主体：个人、公司经营、合作-数字人、合作-Windows量化"},
      // an unknown area names those there are, and an unknown project is no project without records
      {{{"q", "api"}, {"area", "其他"}},
       std::string(kInvalidRefMessage) + "\n可用的主体：个人、公司经营、合作-数字人、合作-Windows量化"},
      {{{"q", "api"}, {"project", "没有"}}, "没有名为“没有”的项目"},
      {{{"q", "api"}, {"area", "个人"}, {"project", "app"}}, "open 个人/项目/app: No such file or directory"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.args.dump());
    OJson r = call(c.args);
    EXPECT_EQ(r.value("isError", false), true);
    EXPECT_EQ(text(r), c.message);
  }
  // a key the tool does not take is refused, not ignored
  EXPECT_EQ(call({{"q", "api"}, {"kind", "end"}}).value("isError", false), true);
}

}  // namespace
}  // namespace threadle
