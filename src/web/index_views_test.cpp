// Every view reads the same with the record index warm, cold, deleted, damaged or impossible.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "base/time.h"
#include "serve_fixture.h"

namespace threadle {
namespace {

using testing::kArea;
using testing::kCacheVariable;
using testing::ScopedEnv;
using testing::writeFile;

namespace fs = std::filesystem;

// Fixture that writes record documents into the hub and collects the output of every view into one
// string, so that a single comparison covers them all.
class IndexViews : public testing::ServeFixture {
 protected:
  // A record document created hoursAgo before now, so that it falls in this week.
  std::string doc(const std::string& kind, int n, int hoursAgo, const std::string& title, const std::string& body) {
    char id[64];
    // The id is a fixed prefix plus n in 16 hex digits, so each n gives a distinct id.
    std::snprintf(id, sizeof id, "20250101T000000Z-%016x", n);
    const std::string created = formatRFC3339(now() - std::chrono::hours(hoursAgo));
    return "---\nid: " + std::string(id) + "\nkind: " + kind + "\ncreated: " + created + "\ntitle: " + title +
           "\n---\n\n# " + title + "\n\n" + body + "\n";
  }

  // What each view gives: the command line's brief, week, project list and searches, the page of
  // the project, the page's week and search.
  std::string views() {
    std::string out;
    auto add = [&](const std::string& name, const testing::RunResult& r) {
      // Each output is tagged with its view's name and exit status, and stderr is kept, so a
      // change in either shows in the comparison.
      out += "== " + name + " " + std::to_string(r.status) + "\n" + r.out + r.err;
    };
    add("continue", cli({"continue", "-area", "个人", "-project", "报告 一"}));
    add("week", cli({"week"}));
    add("list", cli({"list"}));
    for (const char* q : {"税", "数据库 迁移", "postgres", "migrations", "报告", "kafka 为什么"})
      add(std::string("search ") + q, cli({"search", "-q", q}));
    add("search -project", cli({"search", "-area", "公司经营", "-project", "税务", "-q", "申报"}));
    serve();
    for (const std::string& target :
         std::vector<std::string>{testing::kHome, "/?area=" + kArea + "&project=" + testing::kProject + "&view=week",
                                  "/?view=search&q=%E6%95%B0%E6%8D%AE%E5%BA%93"}) {
      auto a = get(target);
      // the token and the run's mark, new with every serve
      std::string body = std::regex_replace(a.body, std::regex("data-run=\"[0-9a-f]+\""), "data-run=\"RUN\"");
      // The `!token.empty()` guard matters: an empty token would match at the same position
      // forever.
      for (auto at = body.find(token); !token.empty() && at != std::string::npos; at = body.find(token, at))
        body.replace(at, token.size(), "TOKEN");
      out += "== page " + target + " " + std::to_string(a.status) + "\n" + body;
    }
    // The server stops and is reset, so the next call of `views` can serve again.
    EXPECT_EQ(server->interrupt(), 0);
    server.reset();
    return out;
  }

  std::string cacheDir() const { return tmp / "cache"; }
  std::vector<fs::path> indexFiles() const {
    std::vector<fs::path> out;
    std::error_code ec;
    // Passing the error_code means a missing cache folder gives an empty list instead of an
    // exception.
    for (const auto& e : fs::directory_iterator(testing::fsPath(cacheDir() + "/" + testing::kCacheFolder), ec))
      if (e.path().filename().string().starts_with("index-")) out.push_back(e.path());
    return out;
  }
};

TEST_F(IndexViews, SameOutputsWarmColdDeletedOrDamaged) {
  makeProject();
  makeProject("公司经营", "税务");
  const std::string p = project(), tax = hub() + "/公司经营/项目/税务";
  writeFile(p + "/资料/a.md", doc("capture", 1, 2, "数据库迁移方案", "从 MySQL 迁到 PostgreSQL 的 migration 步骤。"));
  writeFile(p + "/决策/b.md", doc("decide", 2, 3, "不用 Kafka", "队列选 Redis Streams：Kafka 太重。"));
  writeFile(p + "/交接/c.md", doc("end", 3, 1, "今日交接", "迁移做到一半，明天继续。"));
  writeFile(p + "/资料/broken.md", "---\nid: [\n---\n");
  writeFile(p + "/资料/untimed.md",
            "---\nid: 20250101T000000Z-00000000000000ff\nkind: capture\ntitle: 无时间\n---\n\n# 无时间\n\n库存\n");
  writeFile(p + "/资料/a.sync-conflict-20250101-000000-ABCDEFG.md", doc("capture", 9, 2, "冲突副本", "数据库"));
  writeFile(tax + "/资料/d.md", doc("capture", 4, 5, "增值税申报", "季度申报的数据库导出。"));
  writeFile(tax + "/复盘/e.md", doc("review", 5, 6, "申报复盘", "税率表要每季核对。"));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // older than the index's racy window

  // without any index: a cache folder that cannot be made
  std::string want;
  {
    // The reference output is taken with no usable index: the cache path is occupied by a file, so
    // the folder cannot be made.
    ScopedEnv none(kCacheVariable, tmp / "no-cache-here");
    writeFile(tmp / "no-cache-here", "a file where the folder would be");
    want = views();
  }
  // Makes sure the reference is not trivially empty: it holds both a good record and the broken
  // document.
  ASSERT_NE(want.find("数据库迁移方案"), std::string::npos) << want;
  ASSERT_NE(want.find("broken.md"), std::string::npos) << want;

  ScopedEnv cache(kCacheVariable, cacheDir());
  // "deleted" removes every index file, side files included. The other modes overwrite the main
  // file in place with 'Z' bytes and skip the `-wal` and `-shm` files: "header" overwrites 100
  // bytes at offset 0, "pages" overwrites 8192 bytes from offset 4096.
  auto damage = [&](const std::string& how) {
    for (const auto& f : indexFiles()) {
      if (how == "deleted") {
        fs::remove(f);
        continue;
      }
      if (f.filename().string().ends_with("-wal") || f.filename().string().ends_with("-shm")) continue;
      std::fstream s(f, std::ios::in | std::ios::out | std::ios::binary);
      s.seekp(how == "header" ? 0 : 4096);
      const std::string junk(how == "header" ? 100 : 8192, '\x5a');
      s.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
  };
  // The order matters: "cold" builds the index and "warm" reuses it. Each damage then follows an
  // index rebuilt by the step before, and "warm again" reads what was rebuilt after the header
  // damage.
  for (const std::string state : {"cold", "warm", "deleted", "pages", "header", "warm again"}) {
    SCOPED_TRACE(state);
    if (state == "deleted" || state == "pages" || state == "header") {
      // Without existing files the damage would do nothing and the state would not be tested.
      ASSERT_FALSE(indexFiles().empty());
      damage(state);
    }
    EXPECT_EQ(views(), want);
  }
  // The index was rebuilt after the last damage.
  EXPECT_FALSE(indexFiles().empty());

  // an edit that keeps the size and puts back the time is seen by every view
  const std::string a = p + "/资料/a.md";
  const auto before = fs::last_write_time(testing::fsPath(a));
  std::string text = testing::readFile(a);
  // 库 and 仓 have the same UTF-8 length, so the file keeps its size; with its time put back as
  // well, neither can show the edit.
  text.replace(text.find("数据库迁移方案"), std::string("数据库迁移方案").size(), "数据仓迁移方案");
  writeFile(a, text);
  fs::last_write_time(testing::fsPath(a), before);
  const std::string edited = views();
  EXPECT_NE(edited.find("数据仓迁移方案"), std::string::npos);
  EXPECT_EQ(edited.find("数据库迁移方案"), std::string::npos);
}

}  // namespace
}  // namespace threadle
