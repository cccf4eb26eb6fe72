#include "hub/scan.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "hub/registry.h"
#include "testing.h"

namespace threadle {
namespace {

using testing::TempDir;
using testing::writeFile;

class Scan : public ::testing::Test {
 protected:
  void SetUp() override {
    app.Hub = t / "Hub";
    // more projects than are read ahead, so that the reading waits for the taking
    for (int p = 0; p < 40; ++p) {
      std::string name = "p" + std::to_string(100 + p);
      std::filesystem::create_directories(app.Hub + "/个人/项目/" + name);
      writeFile(app.Hub + "/个人/项目/" + name + "/项目.md", "---\nrepo: \"\"\n---\n\n# " + name + "\n");
      for (int r = 0; r < 3; ++r) {
        Meta m;
        m.ID = "2026120" + std::to_string(r + 1) + "T000000Z-00000000000000" + std::to_string(10 + p);
        m.Kind = r == 1 ? "decide" : "capture";
        m.Created = *parseRFC3339("2026-12-0" + std::to_string(r + 1) + "T00:00:00Z");
        m.Title = name + " 第 " + std::to_string(r) + " 条";
        writeFile(app.Hub + "/个人/项目/" + name + "/" + (r == 1 ? "决策/" : "资料/") + m.ID + ".md",
                  writeDoc(metaYaml(m), "# body " + std::to_string(r)));
      }
    }
  }
  TempDir t;
  App app;
};

TEST_F(Scan, EachProjectInOrderWithItsRecordsAsListedOneByOne) {
  auto all = projects(app);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 40u);
  for (Bodies bodies : {Bodies::Keep, Bodies::Skip}) {
    std::size_t next = 0;
    auto r = forEachRecords(app, *all, bodies, [&](const Project& p, RecordList& list) -> Result<void> {
      EXPECT_EQ(p.Key, (*all)[next].Key);
      EXPECT_TRUE(list.Problems.empty());
      const auto& recs = list.Records;
      auto want = records(app, p.Key.Area, p.Key.Project);
      EXPECT_TRUE(want);
      EXPECT_EQ(recs.size(), want->size());
      for (std::size_t i = 0; i < recs.size() && i < want->size(); ++i) {
        EXPECT_EQ(recs[i].Path, (*want)[i].Path);
        EXPECT_EQ(metaYaml(recs[i]), metaYaml((*want)[i]));
        EXPECT_EQ(recs[i].Body, bodies == Bodies::Keep ? (*want)[i].Body : "");
      }
      ++next;
      return {};
    });
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(next, all->size());
  }
}

TEST_F(Scan, BadFilesAreTheirProjectsProblemsAndAProjectGoneStopsTheWalk) {
  auto all = projects(app);
  ASSERT_TRUE(all);
  writeFile(app.Hub + "/个人/项目/p107/资料/bad.md", "# no front matter\n");
  writeFile(app.Hub + "/个人/项目/p131/资料/bad.md", "---\nopen\n");
  std::vector<std::string> problems;
  std::size_t calls = 0;
  auto r = forEachRecords(app, *all, Bodies::Skip, [&](const Project&, RecordList& list) -> Result<void> {
    ++calls;
    EXPECT_EQ(list.Records.size(), 3u);
    for (const auto& f : list.Problems) problems.push_back(problemLine(f));
    return {};
  });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(calls, 40u);
  EXPECT_EQ(problems, (std::vector<std::string>{"无法读取：个人/项目/p107/资料/bad.md: 记录缺少元数据",
                                                "无法读取：个人/项目/p131/资料/bad.md: 记录元数据不完整"}));

  // a project folder gone since the projects were listed
  std::filesystem::remove_all(testing::fsPath(app.Hub + "/个人/项目/p107"));
  ASSERT_FALSE(std::filesystem::exists(testing::fsPath(app.Hub + "/个人/项目/p107")));
  calls = 0;
  auto gone = forEachRecords(app, *all, Bodies::Skip, [&](const Project&, RecordList&) -> Result<void> {
    ++calls;
    return {};
  });
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(calls, 7u);

  calls = 0;
  auto stopped = forEachRecords(app, *all, Bodies::Skip, [&](const Project& p, RecordList&) -> Result<void> {
    ++calls;
    if (p.Key.Project == "p103") return fail("stop");
    return {};
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "stop");
  EXPECT_EQ(calls, 4u);
}

}  // namespace
}  // namespace threadle
