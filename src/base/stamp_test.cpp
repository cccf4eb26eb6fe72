/*
 * Tests the stamped listing of a Root. It checks that listStamped gives the same names and types,
 * in the same order, as list, and that it agrees with stampOf. It also checks that a rewrite
 * keeping the size and the modification time, and a replacement by rename, each give a different
 * stamp.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/root.h"
#include "testing.h"

namespace threadle {
namespace {

namespace fs = std::filesystem;
using testing::fsPath;
using testing::TempDir;
using testing::writeFile;

// Records a failure and returns an empty entry when name is absent, so the test goes on instead of
// stopping.
StampedEntry only(const Root& root, const std::string& name) {
  auto all = root.listStamped(".");
  EXPECT_TRUE(all) << all.error().message;
  for (const auto& e : *all)
    if (e.name == name) return e;
  ADD_FAILURE() << "no " << name;
  return {};
}

TEST(Stamps, ListingMatchesListAndStampOf) {
  TempDir t;
  writeFile(t / "d/b.md", "12345");
  writeFile(t / "d/a.md", "x");
  // A folder with a non-ASCII name puts a non-file entry into both listings.
  fs::create_directories(fsPath(t / "d/资料"));
  auto root = Root::open(t / "d");
  ASSERT_TRUE(root);
  auto plain = root->list(".");
  auto stamped = root->listStamped(".");
  ASSERT_TRUE(plain && stamped);
  // Entries are compared index by index, so both listings must have the same length and order.
  ASSERT_EQ(plain->size(), stamped->size());
  for (std::size_t i = 0; i < plain->size(); ++i) {
    EXPECT_EQ((*plain)[i].name, (*stamped)[i].name);
    EXPECT_EQ((*plain)[i].type, (*stamped)[i].type);
  }
  auto b = only(*root, "b.md");
  EXPECT_EQ(b.stamp.size, 5u);
  EXPECT_NE(b.stamp.id, 0u);
  EXPECT_GT(b.stamp.modified, 0);
  EXPECT_GT(b.stamp.changed, 0);
  auto one = root->stampOf("b.md");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->stamp, b.stamp);
  EXPECT_EQ(one->type, EntryType::File);
  auto missing = root->stampOf("none.md");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(root->listStamped("nowhere").error().kind, ErrorKind::NotFound);
}

// The modification time is first floored to whole seconds so that putting it back later restores
// exactly the value the first stamp saw.
TEST(Stamps, EveryChangeGivesAnotherStamp) {
  TempDir t;
  writeFile(t / "d/a.md", "abcdef");
  // a whole second, which every way of setting a file's time can put back exactly
  auto mtime = std::chrono::floor<std::chrono::seconds>(fs::last_write_time(fsPath(t / "d/a.md")));
  fs::last_write_time(fsPath(t / "d/a.md"), mtime);
  auto root = Root::open(t / "d");
  ASSERT_TRUE(root);
  auto before = only(*root, "a.md").stamp;
  // The pause lets the second write's change time differ from the first one's.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // the same size, and the old modification time put back: the change time still moves
  writeFile(t / "d/a.md", "abcdeX");
  fs::last_write_time(fsPath(t / "d/a.md"), mtime);
  auto after = only(*root, "a.md").stamp;
  EXPECT_EQ(after.size, before.size);
  EXPECT_EQ(after.modified, before.modified);
  // Size and modified are equal here, so the stamps can differ only through another field such as
  // changed.
  EXPECT_NE(after, before);
  // replaced by another file under the same name
  writeFile(t / "d/b.md", "abcdeX");
  // After the rename, a.md names the file written as b.md, a different file, so its id differs
  // from before.
  fs::rename(fsPath(t / "d/b.md"), fsPath(t / "d/a.md"));
  EXPECT_NE(only(*root, "a.md").stamp.id, after.id);
}

}  // namespace
}  // namespace threadle
