#include "hub/root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "hub/app.h"
#include "hub/names.h"
#include "hub/registry.h"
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
  std::filesystem::create_symlink("a.txt", t / "hub/inside/stay");
  std::filesystem::create_symlink("/etc/passwd", t / "hub/abs");
  auto root = Root::open(t / "hub");
  ASSERT_TRUE(root);

  auto stay = root->readFile("inside/stay");
  ASSERT_TRUE(stay);
  EXPECT_EQ(*stay, "inside");
  for (const char* p : {"../outside.txt", "inside/../../outside.txt", "inside/leave", "abs", "/etc/passwd"}) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(root->readFile(p));
    EXPECT_FALSE(root->openFile(p, O_WRONLY | O_CREAT, 0600));
  }
  // creating through a link that leaves is refused as well
  std::filesystem::create_symlink(t.path(), t / "hub/up");
  EXPECT_FALSE(root->mkdirAll("up/x", 0700));
  EXPECT_FALSE(std::filesystem::exists(t / "x"));
  EXPECT_FALSE(publish(*root, "up/evil.txt", "x", IfExists::Fail));
  EXPECT_FALSE(std::filesystem::exists(t / "evil.txt"));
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
    struct rlimit rl {4096, 4096};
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

TEST(Init, LaysOutTheHubOnceAndKeepsEditedIgnoreFiles) {
  TempDir t;
  resetRegistry();
  App app{t / "Hub"};
  ASSERT_TRUE(init(app));
  for (const auto& area : subjects()) {
    SCOPED_TRACE(area);
    EXPECT_TRUE(std::filesystem::is_directory(app.Hub + "/" + area + "/项目"));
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
  resetRegistry();
  App app{t / "Hub"};
  ASSERT_TRUE(init(app));
  auto d = directory(app, "个人", "无", Create::No);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind, ErrorKind::NotFound);
  ASSERT_TRUE(directory(app, "个人", "有", Create::Yes));
  EXPECT_TRUE(std::filesystem::is_directory(app.Hub + "/个人/项目/有"));
  auto bad = directory(app, "个人", "a:b", Create::Yes);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, kInvalidRefMessage);
}

}  // namespace
}  // namespace threadle
