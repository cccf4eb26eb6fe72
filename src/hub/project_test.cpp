#include "hub/project.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/system.h"
#include "base/testing/os.h"
#include "hub/record.h"
#include "hub/registry.h"
#include "testing.h"

namespace threadle {
namespace {

using testing::fsPath;
using testing::gitIn;
using testing::makeFifo;
using testing::makeHostileRepo;
using testing::makeRepo;
using testing::readFile;
using testing::runProgram;
using testing::TempDir;
using testing::utf8Path;
using testing::writeFile;

class Projects : public ::testing::Test {
 protected:
  void SetUp() override {
    app.Hub = t / "kestrel/Hub";
    std::filesystem::create_directories(app.Hub);
  }
  std::string doc(const std::string& area, const std::string& name) {
    return readFile(app.Hub + "/" + area + "/项目/" + name + "/项目.md");
  }
  TempDir t;
  App app;
};

TEST_F(Projects, DocumentBytes) {
  ASSERT_TRUE(addProject(app, "个人", "报告", ""));
  EXPECT_EQ(doc("个人", "报告"), "---\nrepo: \"\"\n---\n\n# 报告\n\n归属 · 个人\n");
  ASSERT_TRUE(addProject(app, "公司经营", "Q1 plan", "code/报告"));
  EXPECT_EQ(doc("公司经营", "Q1 plan"), "---\nrepo: code/报告\n---\n\n# Q1 plan\n\n归属 · 公司经营\n");
  // a path that reads as something else is quoted and still comes back as written
  ASSERT_TRUE(addProject(app, "个人", "y", "yes"));
  EXPECT_EQ(doc("个人", "y"), "---\nrepo: \"yes\"\n---\n\n# y\n\n归属 · 个人\n");
  auto p = project(app, "个人", "y");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Repo, "yes");
  EXPECT_EQ(p->Key, (Ref{"个人", "y"}));
}

TEST_F(Projects, AddRefusals) {
  ASSERT_TRUE(addProject(app, "个人", "p", "code/p"));
  const std::string first = doc("个人", "p");
  auto again = addProject(app, "个人", "p", "");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "同一主体下已存在这个项目");
  EXPECT_EQ(doc("个人", "p"), first);

  // the path is not trimmed: a leading space is part of a valid element
  ASSERT_TRUE(addProject(app, "个人", "q", " code"));
  EXPECT_EQ(project(app, "个人", "q")->Repo, " code");
}

// Windows and macOS take names differing only in case for one: refused on every system, so that a
// hub made on Linux fits there too.
TEST_F(Projects, NamesDifferingOnlyInCaseAreOneProject) {
  ASSERT_TRUE(addProject(app, "个人", "Alpha", ""));
  std::filesystem::create_directories(fsPath(app.Hub + "/个人/项目/ΛΟΓΟΣ"));  // synced, no document yet
  // a final sigma is upper case Σ, as Windows compares names, though Σ is σ in lower case
  for (const char* name : {"alpha", "ALPHA", "Λογος", "λογος"}) {
    SCOPED_TRACE(name);
    auto r = addProject(app, "个人", name, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "同一主体下已存在这个项目");
  }
  EXPECT_EQ(testing::listDir(app.Hub + "/个人/项目"), (std::vector<std::string>{"Alpha", "ΛΟΓΟΣ"}));
  // another area, or a name that only looks alike, is another project
  EXPECT_TRUE(addProject(app, "公司经营", "alpha", ""));
  EXPECT_TRUE(addProject(app, "个人", "Alpha2", ""));
}

TEST_F(Projects, AddRefusesBadRepoAndNames) {
  for (const char* repo : {"code\\p", "/code/p", "code/../p", "..", "c:x", "code//p", "code/"}) {
    SCOPED_TRACE(repo);
    auto r = addProject(app, "个人", "q", repo);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "仓库位置须填写相对工作目录的路径");
  }
  EXPECT_FALSE(std::filesystem::exists(app.Hub + "/个人/项目/q"));
  for (auto [area, name] : {std::pair{"其他", "p"}, {"个人", ".p"}, {"个人", "a:b"}, {"个人", "con"}}) {
    SCOPED_TRACE(name);
    auto r = addProject(app, area, name, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "请选择有效主体，并使用可跨平台的项目名称");
  }
}

// Whatever lies in the hub arrives by sync: a repository there, named or reached through a link, is
// refused as a bad path, and so is a path with control characters; secret-looking names and paths are
// refused like secret-looking records. Nothing is created.
TEST_F(Projects, AddRefusesRepositoriesInTheHubAndSecrets) {
  const std::string work = t / "kestrel";
  std::filesystem::create_directories(app.Hub + "/个人/tools");
  std::filesystem::create_directories(work + "/code");
  std::filesystem::create_directory_symlink(app.Hub + "/个人", work + "/code/linked");
  std::filesystem::create_directory_symlink("../Hub", work + "/code/hub");
  struct Case {
    std::string name, repo, message;
  };
  const std::string ghp = "ghp_" + std::string(36, 'a');
  const Case cases[] = {
      {"q", "Hub", "仓库位置须填写相对工作目录的路径"},
      {"q", "Hub/个人/tools", "仓库位置须填写相对工作目录的路径"},
      {"q", "Hub/新的/还没有", "仓库位置须填写相对工作目录的路径"},
      {"q", "code/linked/tools", "仓库位置须填写相对工作目录的路径"},
      {"q", "code/linked/not/yet", "仓库位置须填写相对工作目录的路径"},
      {"q", "code/hub", "仓库位置须填写相对工作目录的路径"},
      {"q", "code/a\x1b]0;title\x07", "仓库位置须填写相对工作目录的路径"},
      {"q", "code/a\xc2\x9b", "仓库位置须填写相对工作目录的路径"},
      {ghp, "", "检测到疑似密钥原值，请用凭据别名代替"},
      {"AKIAIOSFODNN7EXAMPLE", "", "检测到疑似密钥原值，请用凭据别名代替"},
      {"q", "code/sk-proj-" + std::string(30, 'x'), "检测到疑似密钥原值，请用凭据别名代替"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.repo);
    auto r = addProject(app, "个人", c.name, c.repo);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_FALSE(std::filesystem::exists(app.Hub + "/个人/项目/" + c.name));
  }
  // beside the hub, and a name that only starts like the hub's, are fine
  ASSERT_TRUE(addProject(app, "个人", "a", "code/tools"));
  ASSERT_TRUE(addProject(app, "个人", "b", "Hub2/tools"));
}

TEST_F(Projects, FolderWithoutDocumentGetsOne) {
  std::filesystem::create_directories(app.Hub + "/个人/项目/p/交接");
  ASSERT_TRUE(addProject(app, "个人", "p", ""));
  EXPECT_EQ(doc("个人", "p"), "---\nrepo: \"\"\n---\n\n# p\n\n归属 · 个人\n");
}

TEST_F(Projects, ReadOne) {
  auto missing = project(app, "个人", "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);

  std::filesystem::create_directories(app.Hub + "/个人/项目/nodoc");
  auto nodoc = project(app, "个人", "nodoc");
  ASSERT_FALSE(nodoc);
  EXPECT_EQ(nodoc.error().kind, ErrorKind::NotFound);

  struct Case {
    std::string data, repo, error;
  };
  const Case cases[] = {
      {"---\nrepo: a/b\ntitle: x\n---\n", "a/b", ""},
      {"---\r\nrepo: \"a/b\"\r\n---\r\n\r\n# x\r\n", "a/b", ""},
      {"---\nother: 1\n---\n", "", ""},
      {"---\nrepo:\n---\n", "", ""},
      {"\xef\xbb\xbf---\nrepo: a/b\n---\n", "a/b", ""},
      {"\xef\xbb\xbf---\r\nrepo: a/b\r\n---\r\n", "a/b", ""},
      // the messages name the document from the hub, as a project document
      {"---\nrepo: ../up\n---\n", "", "个人/项目/x/项目.md: 项目仓库路径无效"},
      {"---\nrepo: /abs\n---\n", "", "个人/项目/x/项目.md: 项目仓库路径无效"},
      {"# no front matter\n", "", "个人/项目/x/项目.md: 项目文档缺少元数据"},
      {"---\nrepo: a\n", "", "个人/项目/x/项目.md: 项目文档元数据不完整"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    writeFile(app.Hub + "/个人/项目/x/项目.md", c.data);
    auto p = project(app, "个人", "x");
    if (c.error.empty()) {
      ASSERT_TRUE(p) << p.error().message;
      EXPECT_EQ(p->Repo, c.repo);
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().message, c.error);
    }
  }
  writeFile(app.Hub + "/个人/项目/x/项目.md", "---\nrepo: [a\n---\n");
  auto broken = project(app, "个人", "x");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message.starts_with("个人/项目/x/项目.md: yaml: ")) << broken.error().message;

  // a document no one could have written as such is not read
  writeFile(app.Hub + "/个人/项目/x/项目.md", "---\nrepo: a/b\n---\n");
  std::filesystem::resize_file(fsPath(app.Hub + "/个人/项目/x/项目.md"), kMaxDocFile + 1);
  auto huge = project(app, "个人", "x");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message, "个人/项目/x/项目.md: 文件超过 8 MiB");

  // the last of a repeated key counts
  writeFile(app.Hub + "/个人/项目/x/项目.md", "---\nrepo: ../up\nrepo: a/b\n---\n");
  auto repeated = project(app, "个人", "x");
  ASSERT_TRUE(repeated) << repeated.error().message;
  EXPECT_EQ(repeated->Repo, "a/b");
}

TEST_F(Projects, ADocumentThatIsNoRegularFileIsRefusedAndNamedInTheListing) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no named pipes in folders";
#else
  alarm(30);  // a pipe read would wait forever
#endif
  ASSERT_TRUE(addProject(app, "个人", "a", ""));
  const std::string projectsDir = app.Hub + "/个人/项目/";
  std::filesystem::create_directories(projectsDir + "pipe");
  makeFifo(projectsDir + "pipe/项目.md");
  std::filesystem::create_directories(projectsDir + "link");
  std::filesystem::create_symlink("../a/项目.md", projectsDir + "link/项目.md");
  std::filesystem::create_directories(projectsDir + "dir/项目.md");

  for (const char* name : {"pipe", "link", "dir"}) {
    SCOPED_TRACE(name);
    auto p = project(app, "个人", name);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message, "open 个人/项目/" + std::string(name) + "/项目.md: not a regular file");
  }
  auto list = projects(app);
#ifndef _WIN32
  alarm(0);
#endif
  ASSERT_TRUE(list) << list.error().message;
  // listed with the refusal a read of it gives, so that the project does not vanish without a word
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0].Key.Project, "a");
  EXPECT_FALSE((*list)[0].DocError);
  for (std::size_t i = 1; i < list->size(); ++i) {
    const Project& p = (*list)[i];
    SCOPED_TRACE(p.Key.Project);
    ASSERT_TRUE(p.DocError);
    EXPECT_EQ(p.DocError->message, "open 个人/项目/" + p.Key.Project + "/项目.md: not a regular file");
    EXPECT_EQ(p.Repo, "");
  }
}

TEST_F(Projects, Listing) {
  auto none = projects(app);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto noHub = projects(App{t / "missing/Hub"});
  ASSERT_TRUE(noHub) << noHub.error().message;
  EXPECT_TRUE(noHub->empty());

  ASSERT_TRUE(addProject(app, "合作-数字人", "z", ""));
  ASSERT_TRUE(addProject(app, "个人", "b", "code/b"));
  ASSERT_TRUE(addProject(app, "个人", "a", ""));
  const std::string projectsDir = app.Hub + "/个人/项目/";
  std::filesystem::create_directories(projectsDir + "nodoc");
  std::filesystem::create_directories(projectsDir + ".hidden");
  writeFile(projectsDir + ".hidden/项目.md", "---\nrepo: \"\"\n---\n");
  std::filesystem::create_directories(projectsDir + "bad:name");
  writeFile(projectsDir + "bad:name/项目.md", "---\nrepo: \"\"\n---\n");
  writeFile(projectsDir + "file", "x");
  std::filesystem::create_directory_symlink("a", projectsDir + "link");

  auto list = projects(app);
  ASSERT_TRUE(list) << list.error().message;
  std::vector<std::string> keys;
  for (const auto& p : *list) keys.push_back(p.Key.Area + "/" + p.Key.Project + "=" + p.Repo);
  EXPECT_EQ(keys, (std::vector<std::string>{"个人/a=", "个人/b=code/b", "合作-数字人/z="}));

  writeFile(projectsDir + "c/项目.md", "---\nrepo: ../x\n---\n");
  // a document that cannot be read leaves its project listed, without a repository, and says why
  auto damaged = projects(app);
  ASSERT_TRUE(damaged) << damaged.error().message;
  ASSERT_EQ(damaged->size(), 4u);
  const Project& c = (*damaged)[2];
  EXPECT_EQ(c.Key.Project, "c");
  EXPECT_EQ(c.Repo, "");
  ASSERT_TRUE(c.DocError);
  EXPECT_EQ(c.DocError->message, "个人/项目/c/项目.md: 项目仓库路径无效");
  EXPECT_EQ(c.DocError->message, project(app, "个人", "c").error().message);
  for (const auto& p : *damaged) EXPECT_TRUE(p.Key.Project == "c" || !p.DocError) << p.Key.Project;
}

TEST(RepoLocation, InsideTheWorkDirectoryAndOutsideTheHub) {
  TempDir t;
  const std::string work = t / "work";
  const App app(work + "/Hub");
  std::filesystem::create_directories(work + "/code/a");
  std::filesystem::create_directories(app.Hub + "/个人/tools");
  std::filesystem::create_directories(t / "outside/repo");
  std::filesystem::create_directory_symlink(t / "outside/repo", work + "/code/out");
  std::filesystem::create_directory_symlink("a", work + "/code/in");
  std::filesystem::create_directory_symlink("../Hub/个人/tools", work + "/code/tools");
  const std::string real = utf8Path(std::filesystem::canonical(fsPath(work + "/code/a")));

  auto in = repoLocation(app, "code/a");
  ASSERT_TRUE(in);
  EXPECT_EQ(*in, real);
  auto viaLink = repoLocation(app, "code/in");
  ASSERT_TRUE(viaLink);
  EXPECT_EQ(*viaLink, real);
  // a work directory reached through a link resolves the same way
  std::filesystem::create_directory_symlink(work, t / "worklink");
  auto linkedWork = repoLocation(App(t / "worklink/Hub"), "code/a");
  ASSERT_TRUE(linkedWork);
  EXPECT_EQ(*linkedWork, real);

  auto out = repoLocation(app, "code/out");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "仓库应位于本机工作目录内");
  auto missing = repoLocation(app, "code/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  for (const char* bad : {"", "../x", "/abs", "a\\b", "c:x"}) {
    auto r = repoLocation(app, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "仓库路径无效");
  }
  for (const char* hub : {"Hub", "Hub/个人/tools", "code/tools"}) {
    SCOPED_TRACE(hub);
    auto r = repoLocation(app, hub);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "仓库位于资料目录内，不予使用");
  }
}

// Restores PATH and the current folder on scope exit.
struct EnvGuard {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  std::filesystem::path cwd = std::filesystem::current_path();
  ~EnvGuard() {
    setEnv("PATH", path.c_str());
    std::filesystem::current_path(cwd);
  }
};

TEST(Git, RunsTheRealGitOnPath) {
  TempDir t;
  const std::string repo = t / "repo";
  makeRepo(repo);
  const std::string head = git(repo, {"rev-parse", "--verify", "HEAD"});
  EXPECT_EQ(head.size(), 40u) << head;
  EXPECT_EQ(head, git(repo, {"rev-parse", "HEAD"}));
  EXPECT_EQ(git(repo, {"rev-parse", "--verify", head + "^{commit}"}), head);
  EXPECT_EQ(git(repo, {"rev-parse", "--verify", std::string(40, '0') + "^{commit}"}), "");
  EXPECT_EQ(git(t / "plain", {"rev-parse", "HEAD"}), "");

  EnvGuard guard;
  // a git in the current folder is never used, neither through "." nor an empty PATH entry
  const std::string fake = t / "fake";
  writeFile(fake + "/git", "#!/bin/sh\necho fake\n");
  std::filesystem::permissions(fake + "/git", std::filesystem::perms::owner_all);
  std::filesystem::current_path(fake);
  for (const char* path : {".", "", ":.", "fake"}) {
    SCOPED_TRACE(path);
    setEnv("PATH", path);
    EXPECT_EQ(git(repo, {"rev-parse", "HEAD"}), "");
  }
  setEnv("PATH", fake.c_str());
  EXPECT_EQ(git(repo, {"rev-parse", "HEAD"}), "fake");
}

// Variables of this process set for the scope, then unset again.
struct ScopedEnv {
  explicit ScopedEnv(std::vector<std::pair<std::string, std::string>> vars) : vars_(std::move(vars)) {
    for (const auto& [k, v] : vars_) setEnv(k.c_str(), v);
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : vars_) unsetEnv(k.c_str());
  }
  std::vector<std::pair<std::string, std::string>> vars_;
};

// A repository's own settings, and settings injected through variables, start nothing and redirect
// nothing; the user's own settings file still counts.
TEST(Git, RepositorySettingsStartNothing) {
  TempDir t;
  const std::string repo = t / "repo", markers = t / "markers";
  makeHostileRepo(repo, markers);
  const std::string head = gitIn(repo, {"rev-parse", "HEAD"});
  // the fixture is real: git as it comes runs both (without a lock, so the file stays unproven)
  runProgram("git", {"-C", repo, "--no-optional-locks", "status", "--porcelain"});
  EXPECT_TRUE(std::filesystem::exists(markers + "/fsmonitor"));
  EXPECT_TRUE(std::filesystem::exists(markers + "/filter"));
  for (const char* m : {"/fsmonitor", "/filter"}) std::filesystem::remove(markers + m);

  const std::string other = t / "other";
  makeRepo(other);
  writeFile(t / "gitconfig", "[status]\n\tshowUntrackedFiles = no\n");
  writeFile(repo + "/untracked.txt", "x\n");
  {
    ScopedEnv env({{"GIT_DIR", other + "/.git"}, {"GIT_WORK_TREE", other}});
    EXPECT_EQ(git(repo, {"rev-parse", "HEAD"}), head);
  }
  {
    ScopedEnv env({{"GIT_CONFIG_PARAMETERS", "'filter.evil.process'='touch " + markers + "/injected'"},
                   {"GIT_CONFIG_COUNT", "1"},
                   {"GIT_CONFIG_KEY_0", "core.fsmonitor"},
                   {"GIT_CONFIG_VALUE_0", "touch " + markers + "/injected"}});
    // the file's content is unchanged
    EXPECT_EQ(git(repo, {"status", "--porcelain", "--untracked-files=no"}, GitReads::WorkTree), "");
  }
  {
    ScopedEnv env({{"GIT_CONFIG_GLOBAL", t / "gitconfig"}});
    EXPECT_EQ(git(repo, {"status", "--porcelain"}, GitReads::WorkTree), "");
    EXPECT_EQ(git(repo, {"status", "--porcelain", "--untracked-files=all"}, GitReads::WorkTree), "?? untracked.txt");
  }
  EXPECT_EQ(testing::listDir(markers), std::vector<std::string>{});
}

// git's own refusal of a repository another account owns stands.
TEST(Git, RepositoryOfAnotherUserIsNotRead) {
  if (!testing::runningAsRoot()) GTEST_SKIP() << "needs root to hand the repository to another user";
  TempDir t;
  const std::string repo = t / "repo", markers = t / "markers";
  makeHostileRepo(repo, markers);
  ASSERT_EQ(runProgram("chown", {"-R", "nobody", repo}).status, 0);
  writeFile(t / "gitconfig", "");
  ScopedEnv env({{"GIT_CONFIG_GLOBAL", t / "gitconfig"}, {"GIT_CONFIG_NOSYSTEM", "1"}});
  EXPECT_EQ(git(repo, {"rev-parse", "HEAD"}), "");
  EXPECT_EQ(git(repo, {"status", "--porcelain"}, GitReads::WorkTree), "");
  EXPECT_FALSE(std::filesystem::exists(markers + "/fsmonitor"));
  EXPECT_FALSE(std::filesystem::exists(markers + "/filter"));
}

}  // namespace
}  // namespace threadle
