/*
 * Tests the conflict-copy name rules with tables of names that must and must not match. It then
 * builds a hub where a record, the project file, an attachment, a project folder and the areas
 * file each lie beside a conflict copy. records, projects and loadRegistry must pass over the
 * copies, while conflictCopies and hubConflictCopies must report them.
 */
#include "hub/conflict.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "hub/project.h"
#include "hub/record.h"
#include "hub/registry.h"
#include "testing.h"

namespace threadle {
namespace {

using testing::TempDir;
using testing::writeFile;

TEST(ConflictCopy, Names) {
  struct Case {
    std::string name;
    bool copy;
  };
  // Each name is checked by isConflictCopy alone. A 7-digit date with a 7-digit time is still 23
  // characters long, but its dash falls at index 7 instead of 8, so it is rejected.
  const Case cases[] = {
      {"20261210T155730Z-0123456789abcdef.sync-conflict-20261211-093000-ABCDEF7.md", true},
      {"项目.sync-conflict-20261211-093000-Q2RSTUV.md", true},
      {"notes.sync-conflict-20261211-093000-ABCDEF7", true},  // no extension
      {"a.tar.sync-conflict-20261211-093000-ABCDEF7.gz", true},
      {".threadle-subjects.sync-conflict-20261211-093000-ABCDEF7.json", true},
      // a copy of a copy
      {"a.sync-conflict-20261211-093000-ABCDEF7.sync-conflict-20261212-093000-XYZ2345.md", true},
      {"a.sync-conflict-20261211-093000-ABCDEF7x.md", false},  // device part too long
      {"a.sync-conflict-20261211-093000-ABCDEF.md", false},    // too short
      {"a.sync-conflict-20261211-093000-abcdef7.md", false},   // device IDs are upper case
      {"a.sync-conflict-2026121-0930001-ABCDEF7.md", false},
      {"a.sync-conflict-2026121x-093000-ABCDEF7.md", false},
      {"a.sync-conflict.md", false},
      {"sync-conflict-20261211-093000-ABCDEF7.md", false},  // no dot before the marker
      {"20261210T155730Z-0123456789abcdef.md", false},
      {"", false},
  };
  // SCOPED_TRACE adds the name to any failure message, so a failing row can be found.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isConflictCopy(c.name), c.copy);
  }
  // An areas-file copy must lie at the top level and keep the areas file's own extension.
  EXPECT_TRUE(isAreasFileCopy(".threadle-subjects.sync-conflict-20261211-093000-ABCDEF7.json"));
  EXPECT_FALSE(isAreasFileCopy(".threadle-subjects.json"));
  EXPECT_FALSE(isAreasFileCopy("项目.sync-conflict-20261211-093000-ABCDEF7.md"));
  EXPECT_FALSE(isAreasFileCopy(".threadle-subjects.sync-conflict-20261211-093000-ABCDEF7.txt"));
  // The slash rejects this name even though the part after it looks like a copy.
  EXPECT_FALSE(isAreasFileCopy(".threadle-subjects.sync-conflict-20261211-093000-ABCDEF7.json/a.json"));
}

TEST(ConflictCopy, OfAGivenFile) {
  // c and d are each one full piece: the 15-character marker and the 23-character tail, 38
  // characters in all.
  const std::string c = ".sync-conflict-20261211-093000-ABCDEF7", d = ".sync-conflict-20261212-093000-XYZ2345";
  struct Case {
    std::string name, original;
    bool copy;
  };
  // "README" has no dot, so its extension is empty and the middle of "README<c>.md" becomes
  // "<c>.md", which is not made of whole pieces only; "x<c>" fails because the original is empty.
  const Case cases[] = {
      {"notes" + c + ".md", "notes.md", true},
      {"notes" + c + d + ".md", "notes.md", true},  // a copy of the copy
      {"a.tar" + c + ".gz", "a.tar.gz", true},      // the last extension, as the engine takes it
      {"README" + c, "README", true},
      {c + ".bashrc", ".bashrc", true},
      {"notes" + c + ".md", "notes.txt", false},
      {"notes" + c + ".md", "note.md", false},
      {"notes-2" + c + ".md", "notes.md", false},
      {"notes" + c + "x.md", "notes.md", false},
      {"notes" + c + ".md.md", "notes.md", false},
      {"notes.md", "notes.md", false},
      {"a" + c + ".tar.gz", "a.tar.gz", false},
      {"README" + c + ".md", "README", false},
      {"x" + c, "", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name + " / " + k.original);
    // Each row runs on its own, and the trace names both the file name and the original.
    EXPECT_EQ(isConflictCopyOf(k.name, k.original), k.copy);
  }
}

// Each test gets a fresh temporary hub with init run and project p added under 个人; dir is the path
// of p's folder.
class ConflictHub : public ::testing::Test {
 protected:
  void SetUp() override {
    app.Hub = t / "Hub";
    dir = app.Hub + "/个人/项目/p";
    ASSERT_TRUE(init(app));
    ASSERT_TRUE(addProject(app, "个人", "p", ""));
  }
  // Writes a record file with the given id and kind, titled with its own path; the fixed creation
  // time is dereferenced, so that string must parse.
  void putRecord(const std::string& rel, const char* id, const char* kind) {
    Meta m;
    m.ID = id;
    m.Kind = kind;
    m.Created = *parseRFC3339("2026-12-01T00:00:00Z");
    m.Title = rel;
    writeFile(dir + "/" + rel, writeDoc(metaYaml(m), "# " + rel));
  }
  TempDir t;
  App app;
  std::string dir;
};

TEST_F(ConflictHub, CopiesAreNeitherRecordsNorProjectsNorAreas) {
  const std::string copy = "交接/20261201T000000Z-0000000000000001.sync-conflict-20261202-080000-ABCDEF7.md";
  // The genuine handoff record, the only one that records should return.
  putRecord("交接/20261201T000000Z-0000000000000001.md", "20261201T000000Z-0000000000000001", "end");
  // the copy carries the same front matter: read as a record it would be a second handoff
  putRecord(copy, "20261201T000000Z-0000000000000001", "end");
  // a copy of a decision in the wrong folder would fail the whole listing if it were read
  putRecord("交接/x.sync-conflict-20261202-080000-ABCDEF7.md", "20261201T000000Z-0000000000000002", "decide");
  // The copy of 项目.md names a different repo; projects must still report p's repo as "".
  writeFile(dir + "/项目.sync-conflict-20261202-080000-ABCDEF7.md", "---\nrepo: \"elsewhere\"\n---\n\n# p\n");
  writeFile(dir + "/附件/a.sync-conflict-20261202-080000-ABCDEF7.pdf", "x");
  // A folder whose name is a copy name and that holds a 项目.md must not become a second project.
  std::filesystem::create_directories(app.Hub + "/个人/项目/q.sync-conflict-20261202-080000-ABCDEF7");
  writeFile(app.Hub + "/个人/项目/q.sync-conflict-20261202-080000-ABCDEF7/项目.md", "---\nrepo: \"\"\n---\n\n# q\n");
  writeFile(app.Hub + "/.threadle-subjects.json", "[\"个人\"]");
  // The copy lists an extra area, 其他, which must not reach the registry.
  writeFile(app.Hub + "/.threadle-subjects.sync-conflict-20261202-080000-ABCDEF7.json", "[\"个人\", \"其他\"]");

  // The record listing passes over both copies in 交接, so only the original is left.
  auto list = records(app, "个人", "p");
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().Path, "交接/20261201T000000Z-0000000000000001.md");

  auto all = projects(app);
  ASSERT_TRUE(all) << all.error().message;
  // The copied folder q.sync-conflict-… is not counted as a project, so p stays the only one.
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().Key.Project, "p");
  EXPECT_EQ(all->front().Repo, "");

  auto reg = loadRegistry(app.Hub, "");
  ASSERT_TRUE(reg) << reg.error().message;
  EXPECT_EQ(reg->areas(), std::vector<std::string>{"个人"});

  // Paths are relative to p's folder and sorted by bytes: 交 sorts before 附, which sorts before 项.
  // The copied project folder lies outside p, so it does not appear here.
  EXPECT_EQ(conflictCopies(app, "个人", "p"),
            (std::vector<std::string>{"交接/20261201T000000Z-0000000000000001.sync-conflict-20261202-080000-ABCDEF7.md",
                                      "交接/x.sync-conflict-20261202-080000-ABCDEF7.md",
                                      "附件/a.sync-conflict-20261202-080000-ABCDEF7.pdf",
                                      "项目.sync-conflict-20261202-080000-ABCDEF7.md"}));
  // Only the copy at the hub's top level is reported; the copies inside areas are not.
  EXPECT_EQ(hubConflictCopies(app),
            std::vector<std::string>{".threadle-subjects.sync-conflict-20261202-080000-ABCDEF7.json"});
  // A missing project gives an empty list rather than an error.
  EXPECT_TRUE(conflictCopies(app, "个人", "missing").empty());
}

}  // namespace
}  // namespace threadle
