#include <gtest/gtest.h>

#include "base/system.h"
#include "base/testing/os.h"
#include "brief/brief.h"
#include "brief/fixture_test.h"
#include "hub/registry.h"

namespace threadle {
namespace {

using namespace threadle::testing;

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setEnv("TZ", "CST-8");  // UTC+8, in the form both the C library and the Windows runtime read
    tzset();
    hub.addProject("个人", "报告");
    hub.addProject("个人", "app");
    hub.addProject("公司经营", "报告");
    // two shared terms (redis, 缓存) in the title and the body
    add("个人", "报告", doc("decide", "2025-03-01T00:00:00Z", 1, "Redis 缓存", "## 记录\n\n先不用"));
    // one shared term each; the newer first
    add("个人", "app", doc("capture", "2025-03-02T00:00:00Z", 2, "资料", "## 记录\n\nREDIS 的用法"));
    add("公司经营", "报告", doc("end", "2025-03-03T16:30:00Z", 3, "交接", "## 记录\n\n缓存已清"));
    // 缓 and 存 apart make no pair, but each is a term; "redisx" begins with redis
    add("个人", "app", doc("capture", "2025-03-04T00:00:00Z", 4, "无关", "## 记录\n\n缓 存 redisx"));
  }
  std::string path(const std::string& area, const std::string& project, const Doc& d) const {
    return area + "/" + project + " · " + d.Title;
  }
  void add(const std::string& area, const std::string& project, const Doc& d) { hub.add(area, project, d); }
  Result<SearchResult> find(std::string_view q, const std::string& area = "", const std::string& project = "",
                            std::size_t limit = 20) {
    return search(App{hub.path()}, q, area, project, limit);
  }
  static std::vector<std::string> titles(const Result<SearchResult>& hits) {
    std::vector<std::string> out;
    if (!hits) return {"error: " + hits.error().message};
    for (const auto& h : hits->Hits) out.push_back(h.Key.Area + "/" + h.Key.Project + " " + h.Rec.Title);
    return out;
  }
  FixtureHub hub;
};

TEST_F(SearchTest, RanksByRareTermsTitlesAndPrefixes) {
  using V = std::vector<std::string>;
  struct Case {
    std::string q, area, project;
    V want;
  };
  const Case cases[] = {
      // both terms first; the rarer 缓存 above redis; a prefix match last
      {"redis 缓存", "", "", {"个人/报告 Redis 缓存", "公司经营/报告 交接", "个人/app 资料", "个人/app 无关"}},
      // a title match above a body match
      {"Redis", "", "", {"个人/报告 Redis 缓存", "个人/app 资料", "个人/app 无关"}},
      {"缓存怎么办", "", "", {"个人/报告 Redis 缓存", "公司经营/报告 交接"}},
      {"redis 缓存", "个人", "", {"个人/报告 Redis 缓存", "个人/app 资料", "个人/app 无关"}},
      {"redis 缓存", "", "报告", {"个人/报告 Redis 缓存", "公司经营/报告 交接"}},
      {"redis 缓存", "公司经营", "报告", {"公司经营/报告 交接"}},
      // a project that is not there is refused, not searched as an empty one
      {"redis 缓存", "公司经营", "app", {"error: open 公司经营/项目/app: No such file or directory"}},
      {"redis 缓存", "", "没有", {"error: 没有名为“没有”的项目"}},
      {"缓 a", "", "没有", {"error: 没有名为“没有”的项目"}},
      // a single Han character finds what holds it; terms found nowhere find nothing
      {"缓 a", "", "", {"个人/报告 Redis 缓存", "个人/app 无关", "公司经营/报告 交接"}},
      {"a", "", "", {}},
      {"postgres 数据库", "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q + " " + c.area + " " + c.project);
    EXPECT_EQ(titles(find(c.q, c.area, c.project)), c.want);
  }
  EXPECT_EQ(titles(find("redis 缓存", "", "", 1)), V{"个人/报告 Redis 缓存"});
}

TEST_F(SearchTest, TextLinesAndRefusals) {
  auto hits = find("redis 缓存");
  ASSERT_TRUE(hits);
  // the local date: 16:30 UTC on 03.03 is 03.04 in UTC+8
  EXPECT_EQ(searchText(*hits),
            "- 2025-03-01 · 决策 · 个人/报告 · Redis 缓存（决策/20250301T000000Z-0000000000000001.md）\n"
            "- 2025-03-04 · 交接 · 公司经营/报告 · 交接（交接/20250303T163000Z-0000000000000003.md）\n"
            "- 2025-03-02 · 资料 · 个人/app · 资料（资料/20250302T000000Z-0000000000000002.md）\n"
            "- 2025-03-04 · 资料 · 个人/app · 无关（资料/20250304T000000Z-0000000000000004.md）\n");
  EXPECT_EQ(searchText({}), "没有找到相关记录\n");

  for (auto [area, project] : {std::pair{"其他", ""}, std::pair{"个人", "a/b"}, std::pair{"", ".."}}) {
    SCOPED_TRACE(std::string(area) + project);
    EXPECT_EQ(titles(find("redis", area, project)),
              std::vector<std::string>{"error: " + std::string(kInvalidRefMessage)});
  }
  // a broken record is not passed over silently, nor does it cost the hits of the rest; a time that
  // does not read is no concern of a search
  writeFile(hub.projectDir("个人", "app") + "/资料/bad.md", "no front matter\n");
  writeFile(hub.projectDir("公司经营", "报告") + "/决策/20250306T100000Z-0000000000000009.md",
            "---\nid: 20250306T100000Z-0000000000000009\nkind: end\n---\n\n# redis\n");
  Doc untimed = doc("capture", "2025-03-05T00:00:00Z", 10, "旧笔记", "## 记录\n\nredis");
  untimed.Created = "garbage";
  add("个人", "报告", untimed);
  const std::string closing =
      "\n无法读取：个人/项目/app/资料/bad.md: 记录缺少元数据\n"
      "无法读取：公司经营/项目/报告/决策/20250306T100000Z-0000000000000009.md 的记录类型或编号不正确\n";
  auto broken = find("redis");
  ASSERT_TRUE(broken) << broken.error().message;
  EXPECT_EQ(searchText(*broken),
            "- 2025-03-01 · 决策 · 个人/报告 · Redis 缓存（决策/20250301T000000Z-0000000000000001.md）\n"
            "- 0001-01-01 · 资料 · 个人/报告 · 旧笔记（资料/20250305T000000Z-000000000000000a.md）\n"
            "- 2025-03-02 · 资料 · 个人/app · 资料（资料/20250302T000000Z-0000000000000002.md）\n"
            "- 2025-03-04 · 资料 · 个人/app · 无关（资料/20250304T000000Z-0000000000000004.md）\n" +
                closing);
  auto none = find("postgres");
  ASSERT_TRUE(none);
  EXPECT_EQ(searchText(*none), "没有找到相关记录\n" + closing);
}

TEST_F(SearchTest, ManyHitsKeepTheBestTwenty) {
  // the best twenty of many: the records holding both terms, or the rare one, above the many that
  // hold only the common one
  for (unsigned i = 0; i < 90; ++i) {
    char created[32];
    std::snprintf(created, sizeof created, "2025-01-%02uT%02u:00:00Z", i / 24 + 1, i % 24);
    add("个人", "app", doc("capture", created, 100 + i, "笔记 " + std::to_string(i), "## 记录\n\nredis"));
  }
  auto hits = find("redis 缓存");
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->Hits.size(), 20u);
  EXPECT_EQ(hits->Hits[0].Rec.Title, "Redis 缓存");
  EXPECT_EQ(hits->Hits[1].Rec.Title, "交接");
  for (std::size_t i = 2; i < 20; ++i) {
    const std::string& t = hits->Hits[i].Rec.Title;
    EXPECT_TRUE(t == "资料" || t == "无关" || t.starts_with("笔记 ")) << t;
  }
}

}  // namespace
}  // namespace threadle
