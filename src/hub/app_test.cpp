/*
 * Tests the hub layout against a temporary folder. It checks that init can run twice and keeps an
 * edited .stignore, and that directory gives NotFound for a missing project and rejects a bad
 * name. It checks that an area which is a link out of the hub is named in the errors of projects,
 * directory and init, while a link that stays inside is followed.
 */
#include "hub/app.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/os.h"
#include "hub/names.h"
#include "hub/project.h"
#include "hub/registry.h"
#include "testing.h"

namespace threadle {
namespace {

using testing::fsPath;
using testing::listDir;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

TEST(Init, LaysOutTheHubOnceAndKeepsEditedIgnoreFiles) {
  TempDir t;
  App app{t / "Hub"};
  ASSERT_TRUE(init(app));
  for (const auto& area : app.Areas.areas()) {
    SCOPED_TRACE(area);
    EXPECT_TRUE(std::filesystem::is_directory(fsPath(app.Hub + "/" + area + "/项目")));
    EXPECT_EQ(readFile(app.Hub + "/" + area + "/.stignore"), ".td-*.tmp\n/.obsidian/workspace*.json\n");
  }
  // The length is pinned as well: ".td-*.tmp\n" is 10 bytes and "/.obsidian/workspace*.json\n" is
  // 27, giving 37.
  EXPECT_EQ(std::string(kStignore).size(), 37u);
  // The second init must leave this edited file, and every other entry in the hub, exactly as they
  // were.
  writeFile(app.Hub + "/个人/.stignore", "mine\n");
  auto before = listDir(app.Hub, true);
  ASSERT_TRUE(init(app));
  EXPECT_EQ(listDir(app.Hub, true), before);
  EXPECT_EQ(readFile(app.Hub + "/个人/.stignore"), "mine\n");
}

TEST(Directory, MissingProjectIsNotFound) {
  TempDir t;
  App app{t / "Hub"};
  ASSERT_TRUE(init(app));
  // With Create::No a missing project comes back as plain NotFound, not as areaError's message.
  auto d = directory(app, "个人", "无", Create::No);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind, ErrorKind::NotFound);
  ASSERT_TRUE(directory(app, "个人", "有", Create::Yes));
  EXPECT_TRUE(std::filesystem::is_directory(fsPath(app.Hub + "/个人/项目/有")));
  // The colon makes the name invalid, so it is rejected before any folder is made.
  auto bad = directory(app, "个人", "a:b", Create::Yes);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, kInvalidRefMessage);
}

// The kernel's "Invalid cross-device link" says nothing to the user: the area is named instead.
TEST(Directory, AnAreaThatLinksOutOfTheHubIsNamed) {
  TempDir t;
  App app{t / "Hub"};
  ASSERT_TRUE(init(app));
  ASSERT_TRUE(addProject(app, "个人", "p", ""));
  std::filesystem::create_directories(fsPath(t / "elsewhere/项目/q"));
  writeFile(t / "elsewhere/项目/q/项目.md", "---\nrepo: \"\"\n---\n");
  // The area folder init made is removed so that a link can take its name.
  std::filesystem::remove_all(fsPath(app.Hub + "/公司经营"));
  testing::Links links;
  ASSERT_TRUE(links.make(t / "elsewhere", app.Hub + "/公司经营", testing::LinkKind::Dir));
  const std::string message = "资料区指向资料库之外：公司经营";

  auto list = projects(app);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message, message);
  // The area is named in the error whether or not directory is asked to create the folder.
  for (Create c : {Create::No, Create::Yes}) {
    auto d = directory(app, "公司经营", "q", c);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message, message);
  }
  auto laidOut = init(app);
  ASSERT_FALSE(laidOut);
  EXPECT_EQ(laidOut.error().message, message);
  auto hub = Root::open(app.Hub);
  ASSERT_TRUE(hub);
  EXPECT_TRUE(leadsOutside(*hub, "公司经营"));
  EXPECT_FALSE(leadsOutside(*hub, "个人"));

  // a link that stays inside the hub is followed as before
  std::filesystem::remove_all(fsPath(app.Hub + "/合作-数字人"));
  // The link target "个人" is relative, so it resolves to a sibling area inside the hub.
  ASSERT_TRUE(links.make("个人", app.Hub + "/合作-数字人", testing::LinkKind::Dir));
  EXPECT_FALSE(leadsOutside(*hub, "合作-数字人"));
  auto inside = directory(app, "合作-数字人", "p", Create::No);
  // Project p was added under 个人, so it must be found through the link.
  EXPECT_TRUE(inside) << inside.error().message;
}

}  // namespace
}  // namespace threadle
