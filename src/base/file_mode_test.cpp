// Narrowing permissions to the owner, and folders shared by design.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.h"
#include "testing.h"

namespace threadle {
namespace {

namespace fs = std::filesystem;
using testing::modeOf;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

#ifdef _WIN32

// Windows files carry no such bits: nothing changes, but the path must be there.
TEST(RestrictToOwner, DoesNothingButNeedsThePath) {
  TempDir t;
  writeFile(t / "f", "x");
  for (Links links : {Links::Follow, Links::NoFollow}) {
    // Both a file and a folder succeed with either Links value, yet a missing path must still fail
    // as NotFound with a "stat <path>: " message.
    EXPECT_TRUE(restrictToOwner(t / "f", links));
    EXPECT_TRUE(restrictToOwner(t.path(), links));
    auto missing = restrictToOwner(t / "nothing", links);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
    EXPECT_TRUE(missing.error().message.starts_with("stat " + t / "nothing" + ": ")) << missing.error().message;
  }
  EXPECT_EQ(readFile(t / "f"), "x");
  // value_or(true) makes an error fail the check, since only a successful false passes.
  EXPECT_EQ(sharedFolder(t.path()).value_or(true), false);
  auto missing = sharedFolder(t / "nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
}

#else

// replace sets every bit, setgid and sticky included, so each case starts from exactly its before
// value.
void setMode(const std::string& path, unsigned mode) {
  fs::permissions(path, fs::perms(mode), fs::perm_options::replace);
}

TEST(RestrictToOwner, KeepsTheOwnersAndSpecialBits) {
  TempDir t;
  struct Case {
    unsigned before, want;
  };
  // Group and other bits go while owner and special bits stay: 02775 becomes 02700 and 01757
  // becomes 01700, while 0600 and 0000 are unchanged.
  const Case cases[] = {{0644, 0600}, {0777, 0700}, {0600, 0600}, {0000, 0000}, {02775, 02700}, {01757, 01700}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    // The counter gives each case its own folder and file, so no case sees modes left by another.
    const std::string dir = t / ("d" + std::to_string(n)), file = t / ("f" + std::to_string(n++));
    fs::create_directory(dir);
    writeFile(file, "x");
    for (const auto& p : {dir, file}) {
      setMode(p, c.before);
      ASSERT_TRUE(restrictToOwner(p, Links::NoFollow));
      EXPECT_EQ(modeOf(p), c.want) << p;
    }
  }
}

TEST(RestrictToOwner, LinksAndMissingPaths) {
  TempDir t;
  writeFile(t / "target", "x");
  fs::create_symlink(t / "target", t / "link");
  setMode(t / "target", 0644);

  // NoFollow leaves the link alone and the target keeps 0644; Follow then narrows the target to
  // 0600.
  ASSERT_TRUE(restrictToOwner(t / "link", Links::NoFollow));
  EXPECT_EQ(modeOf(t / "target"), 0644u) << "not changed through a link";
  ASSERT_TRUE(restrictToOwner(t / "link", Links::Follow));
  EXPECT_EQ(modeOf(t / "target"), 0600u);

  for (Links links : {Links::Follow, Links::NoFollow}) {
    auto missing = restrictToOwner(t / "nothing", links);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
    EXPECT_EQ(missing.error().message, "stat " + t / "nothing" + ": No such file or directory");
  }
}

TEST(SharedFolder, OnlyAStickyFolder) {
  TempDir t;
  fs::create_directory(t / "sticky");
  setMode(t / "sticky", 01777);
  fs::create_directory(t / "open");
  setMode(t / "open", 0777);
  writeFile(t / "file", "x");
  // The sticky bit on a plain file does not count, and neither does a folder without it (0777);
  // only "sticky" is shared.
  setMode(t / "file", 01644);
  struct Case {
    std::string path;
    bool want;
  };
  const Case cases[] = {{t / "sticky", true}, {t / "open", false}, {t / "file", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto shared = sharedFolder(c.path);
    ASSERT_TRUE(shared) << shared.error().message;
    EXPECT_EQ(*shared, c.want);
  }
  auto missing = sharedFolder(t / "nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
}

#endif

}  // namespace
}  // namespace threadle
