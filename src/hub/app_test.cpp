#include "hub/app.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "hub/names.h"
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
  EXPECT_EQ(std::string(kStignore).size(), 37u);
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
  auto d = directory(app, "个人", "无", Create::No);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind, ErrorKind::NotFound);
  ASSERT_TRUE(directory(app, "个人", "有", Create::Yes));
  EXPECT_TRUE(std::filesystem::is_directory(fsPath(app.Hub + "/个人/项目/有")));
  auto bad = directory(app, "个人", "a:b", Create::Yes);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, kInvalidRefMessage);
}

}  // namespace
}  // namespace threadle
