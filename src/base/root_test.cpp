#include "base/root.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

#include <filesystem>
#include <thread>

#include "base/system.h"
#include "base/testing/os.h"
#include "testing.h"

namespace threadle {
namespace {

using testing::exists;
using testing::LinkKind;
using testing::listDir;
using testing::readFile;
using testing::TempDir;
using testing::underWine;
using testing::writeFile;

// Needs a testing::Links links declared after the test's TempDir.
#define LINK_OR_SKIP(target, link, kind) \
  if (!links.make(target, link, kind)) GTEST_SKIP() << "this system lets the tests make no symbolic links"

TEST(Root, RefusesPathsThatLeave) {
  TempDir t;
  testing::Links links;
  writeFile(t / "outside.txt", "secret");
  writeFile(t / "hub/inside/a.txt", "inside");
  LINK_OR_SKIP("../../outside.txt", t / "hub/inside/leave", LinkKind::File);
  LINK_OR_SKIP("inside", t / "hub/stay", LinkKind::Dir);
  LINK_OR_SKIP(t / "outside.txt", t / "hub/abs", LinkKind::File);
  auto root = Root::open(t / "hub");
  ASSERT_TRUE(root);

  auto stay = root->readFile("stay/a.txt");
  ASSERT_TRUE(stay);
  EXPECT_EQ(*stay, "inside");
  const std::string absolute = t / "outside.txt";
  for (const std::string& p : {std::string("../outside.txt"), std::string("inside/../../outside.txt"),
                               std::string("inside/leave"), std::string("abs"), absolute}) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(root->readFile(p));
    EXPECT_FALSE(root->create(p));
  }
  // creating through a link that leaves is refused as well
  LINK_OR_SKIP(t.path(), t / "hub/up", LinkKind::Dir);
  EXPECT_FALSE(root->mkdirAll("up/x"));
  EXPECT_FALSE(exists(t / "x"));
  EXPECT_FALSE(publish(*root, "up/evil.txt", "x", IfExists::Fail));
  EXPECT_FALSE(exists(t / "evil.txt"));
  EXPECT_EQ(readFile(t / "outside.txt"), "secret");
}

#ifdef _WIN32

// A junction is the link any Windows user can make (wine makes none: there it is a host link).
TEST(Root, RefusesJunctionsThatLeave) {
  TempDir t;
  testing::Links links;
  writeFile(t / "outside/o.txt", "secret");
  writeFile(t / "hub/inside/a.txt", "inside");
  LINK_OR_SKIP("../outside", t / "hub/out", LinkKind::Junction);
  LINK_OR_SKIP("inside", t / "hub/in", LinkKind::Junction);
  auto root = Root::open(t / "hub");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->readFile("in/a.txt").value_or(""), "inside");
  auto read = root->readFile("out/o.txt");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "open out/o.txt: path leads outside the folder");
  EXPECT_FALSE(root->create("out/new.txt"));
  EXPECT_FALSE(root->openDir("out"));
  EXPECT_FALSE(root->list("out"));
  EXPECT_FALSE(publish(*root, "out/p.txt", "x", IfExists::Fail));
  EXPECT_EQ(listDir(t / "outside"), std::vector<std::string>{"o.txt"});
  // removing the hub's content removes the junction, never what it points to (wine can only
  // open what the host's link points to, and then refuses)
  auto removed = root->removeAll("out");
  if (underWine()) {
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message, "remove out: a link that cannot be opened as itself");
  } else {
    ASSERT_TRUE(removed) << removed.error().message;
  }
  EXPECT_EQ(readFile(t / "outside/o.txt"), "secret");
}

// Names that Windows itself would take for a drive, a share, a stream or a device, or would cut.
TEST(Root, RefusesNamesWindowsReadsAsSomethingElse) {
  TempDir t;
  writeFile(t / "hub/sub/a.txt", "a");
  auto root = Root::open(t / "hub");
  ASSERT_TRUE(root);
  const std::string drive = t.path().substr(0, 2);  // "C:"
  struct Case {
    std::string rel;
    const char* cause;
  };
  const Case cases[] = {
      {drive + "/Windows/win.ini", "invalid"},
      {drive + "x.txt", "invalid"},
      {"a.txt:stream", "invalid"},
      {"sub/a.txt:$DATA", "invalid"},
      {"CON", "invalid"},
      {"nul.txt", "invalid"},
      {"sub/COM1", "invalid"},
      {"lpt9.md", "invalid"},
      {"Conin$", "invalid"},
      {"trailing.", "invalid"},
      {"trailing ", "invalid"},
      {"/sub/a.txt", "outside"},
      {"\\sub\\a.txt", "outside"},
      {"//server/share/x", "outside"},
      {"sub\\..\\..\\x", "outside"},
  };
  const auto before = listDir(t / "hub", true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto r = root->readFile(c.rel);
    ASSERT_FALSE(r);
    if (std::string(c.cause) == "outside") {
      EXPECT_EQ(r.error().message, "open " + c.rel + ": path leads outside the folder");
    }
    EXPECT_EQ(r.error().kind, ErrorKind::Other);
    EXPECT_FALSE(root->create(c.rel));
    EXPECT_FALSE(root->mkdirAll(c.rel));
  }
  EXPECT_EQ(listDir(t / "hub", true), before);
  // the platform's own separator is one
  EXPECT_EQ(root->readFile("sub\\a.txt").value_or(""), "a");
}

TEST(Root, ReadsOnlyRegularFilesAndNamesThePathFromTheHub) {
  TempDir t;
  testing::Links links;
  writeFile(t / "outside.txt", "outside");
  writeFile(t / "hub/p/a.txt", "a");
  std::filesystem::create_directory(testing::fsPath(t / "hub/p/dir"));
  LINK_OR_SKIP("a.txt", t / "hub/p/link", LinkKind::File);
  LINK_OR_SKIP(t / "outside.txt", t / "hub/p/away", LinkKind::File);
  auto hub = Root::open(t / "hub");
  ASSERT_TRUE(hub);
  auto p = hub->openDir("p");
  ASSERT_TRUE(p);

  auto a = p->openRead("a.txt");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->info()->size, 1u);
  EXPECT_EQ(a->info()->type, EntryType::File);
  // wine follows the host's links even where Windows opens the link itself
  const bool wine = underWine();
  struct Case {
    const char* rel;
    std::string message;  // empty: read
  };
  const Case cases[] = {
      {"dir", "open p/dir: not a regular file"},
      {"link", wine ? "" : "open p/link: not a regular file"},
      {"away", wine ? "open p/away: path leads outside the folder" : "open p/away: not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto r = p->readFile(c.rel);
    if (c.message.empty()) {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().kind, ErrorKind::Other);
  }
  auto none = p->readFile("none");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message.starts_with("open p/none: ")) << none.error().message;
  EXPECT_EQ(none.error().kind, ErrorKind::NotFound);

  // a file the user names outside the hub: its links are followed, but it must be a regular file
  auto linked = File::openRead(t / "hub/p/away");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->info()->size, 7u);
  if (!wine) {
    EXPECT_FALSE(File::openRead(t / "hub/p/away", Links::NoFollow));
  }
  for (const std::string& path : {t / "hub/p/dir", std::string("NUL")}) {
    auto r = File::openRead(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "open " + path + ": not a regular file");
  }
}

// Windows tells no case apart in names: "A.md" and "a.md" are one name.
TEST(Publish, NamesThatDifferOnlyInCaseAreOneName) {
  TempDir t;
  writeFile(t / "d/a.md", "first");
  auto root = Root::open(t.path());
  ASSERT_TRUE(root);
  auto r = publish(*root, "d/A.md", "second", IfExists::Fail);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Exists);
  EXPECT_EQ(readFile(t / "d/a.md"), "first");
  EXPECT_EQ(listDir(t / "d"), std::vector<std::string>{"a.md"});
  auto created = root->create("d/A.MD");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind, ErrorKind::Exists);

  ASSERT_TRUE(publish(*root, "d/A.md", "third", IfExists::Replace));
  auto names = listDir(t / "d");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(readFile(t / "d/" + names[0]), "third");
}

// Another program holding a file without letting others delete it is waited for, about two
// seconds, and then named; what was there stays, and nothing is left of the attempt.
TEST(Publish, WaitsForAProgramThatHoldsTheFileThenNamesIt) {
  testing::holdIfAsked();
  TempDir t, marks;
  writeFile(t / "hub/sub/areas.json", "old");
  writeFile(t / "hub/sub/gone.md", "x");
  auto root = Root::open(t / "hub");
  ASSERT_TRUE(root);
  const std::string held = "文件被其他程序占用：sub/areas.json";

  {
    auto holder = testing::holdOpen(t / "hub/sub/areas.json", 500, marks / "1");
    auto r = publish(*root, "sub/areas.json", "new", IfExists::Replace);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(readFile(t / "hub/sub/areas.json"), "new");
    EXPECT_TRUE(holder.wait());
  }
  {
    auto holder = testing::holdOpen(t / "hub/sub/areas.json", 8000, marks / "2");
    auto r = publish(*root, "sub/areas.json", "newer", IfExists::Replace);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, held);
    EXPECT_EQ(readFile(t / "hub/sub/areas.json"), "new");
    EXPECT_EQ(listDir(t / "hub/sub"), (std::vector<std::string>{"areas.json", "gone.md"}));
    auto rm = root->remove("sub/areas.json");
    ASSERT_FALSE(rm);
    EXPECT_EQ(rm.error().message, held);
    holder.kill();
  }
  {
    auto holder = testing::holdOpen(t / "hub/sub/gone.md", 500, marks / "3");
    auto r = root->remove("sub/gone.md");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(exists(t / "hub/sub/gone.md"));
    EXPECT_TRUE(holder.wait());
  }
  // a folder that another program holds cannot be moved
  {
    auto holder = testing::holdOpen(t / "hub/sub", 8000, marks / "4");
    auto r = root->rename("sub", "moved", IfExists::Fail);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "文件被其他程序占用：sub");
    holder.kill();
  }
}

// A reader holding the file open does not stop the replace, as on POSIX.
TEST(Publish, ReplacesAFileThatIsOpen) {
  if (underWine()) GTEST_SKIP() << "wine renames without POSIX semantics: a target held open stays";
  TempDir t;
  writeFile(t / "x.md", "old");
  auto root = Root::open(t.path());
  ASSERT_TRUE(root);
  auto reader = root->openRead("x.md");
  ASSERT_TRUE(reader);
  auto r = publish(*root, "x.md", "new", IfExists::Replace);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(readFile(t / "x.md"), "new");
  EXPECT_EQ(reader->readAll().value_or(""), "old");
  // and a reader does not stop a remove either
  auto again = root->openRead("x.md");
  ASSERT_TRUE(again);
  EXPECT_TRUE(root->remove("x.md"));
}

#else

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

#endif

TEST(Root, ListIsSortedAndTyped) {
  TempDir t;
  testing::Links links;
  writeFile(t / "b.md", "");
  writeFile(t / "a.md", "");
  std::filesystem::create_directory(testing::fsPath(t / "c"));
  LINK_OR_SKIP("a.md", t / "d", LinkKind::File);
  LINK_OR_SKIP("c", t / "e", LinkKind::Dir);
  auto root = Root::open(t.path());
  ASSERT_TRUE(root);
  auto l = root->list("");
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 5u);
  EXPECT_EQ((*l)[0].name, "a.md");
  EXPECT_EQ((*l)[0].type, EntryType::File);
  EXPECT_EQ((*l)[2].type, EntryType::Dir);
  // wine shows the host's link to a file as the file
  EXPECT_EQ((*l)[3].type, underWine() ? EntryType::File : EntryType::Link);
  EXPECT_EQ((*l)[4].type, EntryType::Link);
  auto e = root->lstat("e");
  if (underWine()) {
    // wine opens only what the host's link points to: the link itself is refused
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message, "lstat e: a link that cannot be opened as itself");
  } else {
    ASSERT_TRUE(e) << e.error().message;
    EXPECT_EQ(e->type, EntryType::Link);
  }
  EXPECT_EQ(root->stat("e")->type, EntryType::Dir);
  auto missing = root->list("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
}

TEST(Root, RemoveAllNeverFollowsALink) {
  TempDir t;
  testing::Links links;
  writeFile(t / "keep/k.txt", "kept");
  writeFile(t / "hub/tree/sub/f.txt", "f");
  LINK_OR_SKIP("../../../keep", t / "hub/tree/sub/out", LinkKind::Dir);
  LINK_OR_SKIP("../../keep/k.txt", t / "hub/tree/file", LinkKind::File);
  auto root = Root::open(t / "hub");
  ASSERT_TRUE(root);
  auto r = root->removeAll("tree");
  EXPECT_EQ(readFile(t / "keep/k.txt"), "kept");
  if (underWine()) {
    // wine opens only what the host's link points to: it refuses rather than follow
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "remove tree/file: a link that cannot be opened as itself");
    return;
  }
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(listDir(t / "hub").empty());
  auto gone = root->removeAll("tree");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ErrorKind::NotFound);
}

TEST(Root, NamesRoundTripAsUtf8) {
  TempDir t;
  auto root = Root::open(t.path());
  ASSERT_TRUE(root);
  const std::string dir = "个人/项目/线记 ü", name = dir + "/决策 Ω.md";
  ASSERT_TRUE(root->mkdirAll(dir));
  ASSERT_TRUE(publish(*root, name, "内容", IfExists::Fail));
  auto l = root->list(dir);
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0].name, "决策 Ω.md");
  EXPECT_EQ(root->readFile(name).value_or(""), "内容");
  EXPECT_EQ(readFile(t / name), "内容");
  auto info = pathInfo(t / name);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size, std::string("内容").size());
  auto sub = root->openDir(dir);
  ASSERT_TRUE(sub);
  auto missing = sub->readFile("无.md");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("open " + dir + "/无.md: ")) << missing.error().message;
}

// The lock is the folder's, whichever handle or path reaches it, and it ends with its holder,
// also when the holder is a process that dies.
TEST(Root, LockIsHeldUntilItsHolderEnds) {
  const std::string role = testing::helperRole();
  if (role == "hold") {
    auto root = Root::open(getEnv("THREADLE_TEST_DIR"));
    if (!root || !root->tryLock().value_or(false)) std::exit(2);
    writeFile(getEnv("THREADLE_TEST_DIR") + "/held", "");
    std::this_thread::sleep_for(std::chrono::seconds(60));
    std::exit(0);
  }
  TempDir t;
  writeFile(t / "hub/sub/x", "");
  auto a = Root::open(t / "hub");
  auto b = Root::open(t / "hub/sub/..");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->tryLock().value_or(false), true);
  EXPECT_EQ(a->tryLock().value_or(false), true);  // its own holder asks again
  EXPECT_EQ(b->tryLock().value_or(true), false);
  *a = std::move(*b);  // the holder closes
  EXPECT_EQ(a->tryLock().value_or(false), true);
  *a = std::move(*Root::open(t.path()));

  auto child = Child::start(testing::helper("hold", {"THREADLE_TEST_DIR=" + (t / "hub")}));
  ASSERT_TRUE(child) << child.error().message;
  ASSERT_TRUE(testing::waitUntil([&] { return exists(t / "hub/held"); }, std::chrono::seconds(30)));
  auto c = Root::open(t / "hub");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->tryLock().value_or(true), false);
  child->kill();
  ASSERT_TRUE(child->wait());
  EXPECT_EQ(c->tryLock().value_or(false), true);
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
#ifndef _WIN32
  struct stat st;
  ASSERT_EQ(::stat((t / "d/new.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

TEST(Publish, AWriteThatFailsPartWayLeavesNothing) {
  TempDir t;
#ifdef _WIN32
  // Windows has no per-process file size limit to make the system's write fail; the content's
  // own writer failing takes the same way out.
  auto root = Root::open(t.path());
  ASSERT_TRUE(root);
  auto r = publishWith(
      *root, "big.bin",
      [](File& f) -> Result<void> {
        RETURN_IF_ERROR(f.writeAll(std::string(1 << 16, 'x')));
        return fail("write big.bin: disk full");
      },
      IfExists::Fail);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "write big.bin: disk full");
  EXPECT_TRUE(listDir(t.path()).empty());
#else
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
#endif
}

}  // namespace
}  // namespace threadle
