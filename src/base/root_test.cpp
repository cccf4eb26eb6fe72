#include "base/root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "testing.h"

namespace threadle {
namespace {

using testing::listDir;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

TEST(Root, RefusesPathsThatLeave) {
  TempDir t;
  writeFile(t / "outside.txt", "secret");
  writeFile(t / "hub/inside/a.txt", "inside");
  std::filesystem::create_symlink("../../outside.txt", t / "hub/inside/leave");
  std::filesystem::create_directory_symlink("inside", t / "hub/stay");
  std::filesystem::create_symlink("/etc/passwd", t / "hub/abs");
  auto root = Root::open(t / "hub");
  ASSERT_TRUE(root);

  auto stay = root->readFile("stay/a.txt");
  ASSERT_TRUE(stay);
  EXPECT_EQ(*stay, "inside");
  for (const char* p : {"../outside.txt", "inside/../../outside.txt", "inside/leave", "abs", "/etc/passwd"}) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(root->readFile(p));
    EXPECT_FALSE(root->create(p));
  }
  // creating through a link that leaves is refused as well
  std::filesystem::create_symlink(t.path(), t / "hub/up");
  EXPECT_FALSE(root->mkdirAll("up/x"));
  EXPECT_FALSE(std::filesystem::exists(t / "x"));
  EXPECT_FALSE(publish(*root, "up/evil.txt", "x", IfExists::Fail));
  EXPECT_FALSE(std::filesystem::exists(t / "evil.txt"));
}

// Reading a pipe or a device would wait forever for a writer; alarm ends a test that does.
class NoHang : public ::testing::Test {
 protected:
  void SetUp() override { alarm(30); }
  void TearDown() override { alarm(0); }
};

TEST_F(NoHang, ReadsOnlyRegularFilesAndNamesThePathFromTheHub) {
  TempDir t;
  writeFile(t / "outside.txt", "outside");
  writeFile(t / "hub/p/a.txt", "a");
  std::filesystem::create_directory(t / "hub/p/dir");
  ASSERT_EQ(::mkfifo((t / "hub/p/pipe").c_str(), 0600), 0);
  std::filesystem::create_symlink("a.txt", t / "hub/p/link");
  std::filesystem::create_symlink(t / "outside.txt", t / "hub/p/away");
  const bool device = ::mknod((t / "hub/p/null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  auto hub = Root::open(t / "hub");
  ASSERT_TRUE(hub);
  auto p = hub->openDir("p");
  ASSERT_TRUE(p);

  auto a = p->openRead("a.txt");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->info()->size, 1u);
  EXPECT_EQ(*p->readFile("a.txt"), "a");
  struct Case {
    const char* rel;
    std::string message;
  };
  const Case cases[] = {
      {"pipe", "open p/pipe: not a regular file"},
      {"dir", "open p/dir: not a regular file"},
      {"link", "open p/link: not a regular file"},
      {"away", "open p/away: not a regular file"},
      {"null", device ? "open p/null: not a regular file" : "open p/null: No such file or directory"},
      {"none", "open p/none: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto r = p->readFile(c.rel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().kind, std::string(c.rel) == "none" ? ErrorKind::NotFound : ErrorKind::Other);
  }

  // a file the user names outside the hub: its links are followed, but it must be a regular file
  auto linked = File::openRead(t / "hub/p/away");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->info()->size, 7u);
  EXPECT_FALSE(File::openRead(t / "hub/p/away", Links::NoFollow));
  auto pipe = File::openRead(t / "hub/p/pipe");
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().message, "open " + (t / "hub/p/pipe") + ": not a regular file");
}

TEST(Root, ListIsSortedAndTyped) {
  TempDir t;
  writeFile(t / "b.md", "");
  writeFile(t / "a.md", "");
  std::filesystem::create_directory(t / "c");
  std::filesystem::create_symlink("a.md", t / "d");
  auto root = Root::open(t.path());
  ASSERT_TRUE(root);
  auto l = root->list("");
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 4u);
  EXPECT_EQ((*l)[0].name, "a.md");
  EXPECT_EQ((*l)[2].type, EntryType::Dir);
  EXPECT_EQ((*l)[3].type, EntryType::Link);
  auto missing = root->list("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
}

TEST(Publish, WithoutReplaceKeepsTheExistingFile) {
  TempDir t;
  writeFile(t / "d/x.md", "first");
  auto root = Root::open(t.path());
  ASSERT_TRUE(root);
  auto r = publish(*root, "d/x.md", "second", IfExists::Fail);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Exists);
  EXPECT_EQ(readFile(t / "d/x.md"), "first");
  EXPECT_EQ(listDir(t / "d"), std::vector<std::string>{"x.md"});

  ASSERT_TRUE(publish(*root, "d/x.md", "third", IfExists::Replace));
  EXPECT_EQ(readFile(t / "d/x.md"), "third");
  ASSERT_TRUE(publish(*root, "d/new.md", "n", IfExists::Fail));
  EXPECT_EQ(listDir(t / "d"), (std::vector<std::string>{"new.md", "x.md"}));
  struct stat st;
  ASSERT_EQ(::stat((t / "d/new.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Publish, AWriteThatFailsPartWayLeavesNothing) {
  TempDir t;
  // The child can write at most 4 KiB per file, so the write of 1 MiB fails part-way.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl {
      4096, 4096
    };
    setrlimit(RLIMIT_FSIZE, &rl);
    auto root = Root::open(t.path());
    if (!root) _exit(2);
    auto r = publish(*root, "big.bin", std::string(1 << 20, 'x'), IfExists::Fail);
    _exit(r ? 0 : 1);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 1);
  EXPECT_TRUE(listDir(t.path()).empty());
}

}  // namespace
}  // namespace threadle
