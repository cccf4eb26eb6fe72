/*
 * Tests check() against a fixture hub and compares the lines it returns exactly. The Check fixture
 * adds four projects and builds a real two-commit git repository at code/app with a src/main.cpp,
 * plus a second repository reached only through a link that leaves the work directory. Table tests
 * cover the commit comparison, 64-digit commits, sources, attachments, credential aliases and the
 * order of the line groups. A separate test places a repository with command-running settings
 * inside the hub and expects brief() to report it, with the marker folder left empty.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/system.h"
#include "base/testing/os.h"
#include "brief/brief.h"
#include "brief/fixture_test.h"

namespace threadle {
namespace {

using namespace threadle::testing;
namespace fs = std::filesystem;

// A repository with two commits; returns {first, second}. HEAD is the second.
std::pair<std::string, std::string> makeRepo(const std::string& dir, const std::string& format = "sha1") {
  fs::create_directories(dir);
  // The object format is a parameter so the same helper can build the sha256 repository that the
  // 64-digit test needs.
  gitIn(dir, {"init", "-q", "--object-format=" + format});
  writeFile(dir + "/README.md", "one\n");
  gitIn(dir, {"add", "README.md"});
  gitIn(dir, {"commit", "-q", "-m", "one"});
  // The first commit is read before the second one is made, so it names a commit that exists
  // locally but is not HEAD.
  std::string first = gitIn(dir, {"rev-parse", "HEAD"});
  writeFile(dir + "/README.md", "two\n");
  gitIn(dir, {"commit", "-q", "-am", "two"});
  return {first, gitIn(dir, {"rev-parse", "HEAD"})};
}

// The cast to unsigned char keeps bytes above 127 from reaching std::toupper as negative values.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Sets up four projects: app has a real repository, none has no repository path, absent names a
// path where no repository is made, and outside names a link leading out of the work directory.
class Check : public ::testing::Test {
 protected:
  void SetUp() override {
    hub.addProject("个人", "app", "code/app");
    hub.addProject("个人", "none");
    hub.addProject("个人", "absent", "code/absent");
    hub.addProject("个人", "outside", "code/outside");
    std::tie(first, head) = makeRepo(hub.work() + "/code/app");
    fs::create_directories(hub.work() + "/code/app/src");
    writeFile(hub.work() + "/code/app/src/main.cpp", "int main() {}\n");
    // a repository reached through a link that leaves the work directory
    makeRepo(hub.tmp("elsewhere/repo"));
    // The cases expect this repository to be reported missing, even though a real repository sits
    // at the far end of the link.
    fs::create_symlink(hub.tmp("elsewhere/repo"), hub.work() + "/code/outside");
  }
  // check() uses the Project passed in, so the repository path comes from repoOf here; it matches
  // what SetUp wrote with addProject.
  std::vector<std::string> run(const std::string& project, const Record& r) {
    return check(App{hub.path()}, "个人", project, r, Project{Ref{"个人", project}, repoOf(project)});
  }
  // An empty path for "none" makes check() skip the whole git group.
  static std::string repoOf(const std::string& project) {
    if (project == "none") return "";
    return "code/" + project;
  }
  FixtureHub hub;
  std::string first, head;
};

Record record(std::string kind, std::string sha = "") {
  Record r;
  r.ID = "20250306T233000Z-0000000000000001";
  r.Kind = std::move(kind);
  r.SHA = std::move(sha);
  return r;
}

TEST_F(Check, RepositoryAndCommit) {
  struct Case {
    std::string name, project, kind, sha;
    std::vector<std::string> want;
  };
  // This is 40 valid hex digits that name no commit in the repository, so only its first ten
  // digits, 0123456789, appear in the expected line.
  const std::string unknown = "0123456789abcdef0123456789abcdef01234567";
  // Only a handoff ("end") with no commit gets a line; a capture or decision without one gets
  // none. The short, 41-digit, non-hex, line-break and "HEAD" values are all refused before git is
  // asked. This also shows that gitIn must return the name without a trailing line break, or the
  // "head equal" case would be refused as invalid.
  const Case cases[] = {
      {"head equal", "app", "end", head, {"Git 版本一致 · " + head.substr(0, 10)}},
      {"commit present, head differs", "app", "end", first, {"本机工作版本不同 · 目标 " + first.substr(0, 10)}},
      {"commit missing", "app", "end", unknown, {"本机缺少目标提交 · 0123456789"}},
      {"capitals are not equal to git's small letters",
       "app",
       "end",
       upper(head),
       {"本机工作版本不同 · 目标 " + upper(head).substr(0, 10)}},
      {"a capture with a commit is checked too", "app", "capture", head, {"Git 版本一致 · " + head.substr(0, 10)}},
      {"handoff without commit", "app", "end", "", {"本次交接未记录 Git 提交"}},
      {"capture without commit", "app", "capture", "", {}},
      {"decision without commit", "app", "decide", "", {}},
      {"too short", "app", "end", "abc", {"记录的 Git 提交无效"}},
      {"41 digits", "app", "end", head + "0", {"记录的 Git 提交无效"}},
      {"not hex", "app", "end", "g" + head.substr(1), {"记录的 Git 提交无效"}},
      {"trailing line break", "app", "end", head + "\n", {"记录的 Git 提交无效"}},
      {"a revision name is not a commit", "app", "end", "HEAD", {"记录的 Git 提交无效"}},
      {"missing repository, handoff", "absent", "end", head, {"本机缺少仓库 · code/absent"}},
      {"missing repository, capture", "absent", "capture", "", {"本机缺少仓库 · code/absent"}},
      {"repository behind a link leaving the work directory", "outside", "end", head, {"本机缺少仓库 · code/outside"}},
      {"no repository path", "none", "end", head, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.project, record(c.kind, c.sha)), c.want);
  }
}

// The sha256 repository proves that a 64-digit name is accepted and compared the same way as a
// 40-digit one.
TEST_F(Check, SixtyFourDigitCommit) {
  auto [old, head256] = makeRepo(hub.work() + "/code/app256", "sha256");
  ASSERT_EQ(head256.size(), 64u);
  hub.addProject("个人", "app256", "code/app256");
  Project p{Ref{"个人", "app256"}, "code/app256"};
  App app{hub.path()};
  EXPECT_EQ(check(app, "个人", "app256", record("end", head256), p),
            std::vector<std::string>{"Git 版本一致 · " + head256.substr(0, 10)});
  EXPECT_EQ(check(app, "个人", "app256", record("end", old), p),
            std::vector<std::string>{"本机工作版本不同 · 目标 " + old.substr(0, 10)});
  // 64 times 'e' is well-formed but absent, so the line shows its first ten digits, eeeeeeeeee.
  std::string unknown(64, 'e');
  EXPECT_EQ(check(app, "个人", "app256", record("end", unknown), p),
            std::vector<std::string>{"本机缺少目标提交 · eeeeeeeeee"});
}

TEST_F(Check, Sources) {
  writeFile(hub.path() + "/资料/notes.md", "n\n");
  writeFile(hub.tmp("secret.txt"), "outside the hub\n");
  // link-out leaves the hub and must count as missing, while the relative link-in at the next line
  // stays inside and is found.
  fs::create_symlink(hub.tmp("secret.txt"), hub.path() + "/资料/link-out");
  fs::create_symlink("notes.md", hub.path() + "/资料/link-in");
  fs::create_symlink(hub.tmp("secret.txt"), hub.work() + "/code/app/link-out");
#ifndef _WIN32  // Windows has no named pipes in folders: there the name is simply missing
  // A named pipe exists but is not a regular file, so it must read as missing.
  makeFifo(hub.path() + "/资料/pipe");
#endif

  struct Case {
    std::string project, source;
    bool found;
  };
  const Case cases[] = {
      {"app", "资料/notes.md", true},
      {"app", "资料/link-in", true},
      {"app", "资料/missing.md", false},
      {"app", "资料", false},           // a folder
      {"app", "资料/pipe", false},      // not a regular file
      {"app", "资料/link-out", false},  // a link leaving the hub
      {"app", "资料/../资料/notes.md", false},
      {"app", "资料\\notes.md", false},
      {"app", "/etc/passwd", false},
      {"app", "HTTPS://example.com/x", false},  // only the exact small-letter schemes are links
      {"app", "repo:README.md", true},
      {"app", "repo:src/main.cpp", true},
      {"app", "repo:src", false},
      {"app", "repo:", false},
      {"app", "repo:link-out", false},
      {"app", "repo:../Hub/资料/notes.md", false},
      {"app", "repo:资料/notes.md", false},  // looked up in the repository, not the hub
      {"none", "repo:README.md", false},     // no repository path
      {"absent", "repo:README.md", false},   // repository missing here
      {"outside", "repo:README.md", false},  // repository refused
      {"none", "资料/notes.md", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.project + " " + c.source);
    Record r = record("capture");
    r.Sources = {c.source};
    auto got = run(c.project, r);
    // Projects whose repository is missing or refused put a repository line first, so only the
    // last line is compared; the assertion keeps back() from being called on an empty vector.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), std::string(c.found ? "已找到来源" : "本机缺少来源") + " · " + c.source);
  }

  Record links = record("capture");
  links.Sources = {"https://example.com/a?b=1", "http://example.com/"};
  // Project none adds no git line, and each link gives exactly one line with no file lookup.
  EXPECT_EQ(run("none", links),
            (std::vector<std::string>{"外部来源 · https://example.com/a?b=1", "外部来源 · http://example.com/"}));
}

TEST_F(Check, Attachment) {
  std::string dir = hub.projectDir("个人", "none");
  writeFile(dir + "/附件/0123456789abcdef-图 1.png", "png");
  writeFile(hub.path() + "/资料/notes.md", "n\n");
  fs::create_symlink(hub.tmp("secret.txt"), dir + "/附件/link-out");
  fs::create_symlink("0123456789abcdef-图 1.png", dir + "/附件/link-in");
  writeFile(hub.tmp("secret.txt"), "x");
  struct Case {
    std::string asset;
    bool found;
  };
  // The attachment is read with lstat, so link-in is refused even though it points at a real
  // attachment. A path climbing out of the project folder and an absolute path both count as
  // missing.
  const Case cases[] = {
      {"附件/0123456789abcdef-图 1.png", true},
      {"附件/0123456789abcdef-missing.png", false},
      {"附件", false},
      {"附件/link-out", false},
      {"附件/link-in", false},            // a link is not the attachment, as the download does not serve it
      {"../../../资料/notes.md", false},  // outside the project folder
      {hub.path() + "/资料/notes.md", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asset);
    Record r = record("capture");
    r.Asset = c.asset;
    // Project none has no repository and the record has no sources, so the attachment line is the
    // only output.
    EXPECT_EQ(run("none", r),
              std::vector<std::string>{std::string(c.found ? "附件可用" : "本机缺少附件") + " · " + c.asset});
  }
}

// Covers three cases: a set variable, a variable set to an empty value, and an unset one. Only the
// first counts as bound, because envBound tests only whether the value is empty. A non-env alias
// always gets the vault line, and "env:" with an empty name is pending.
TEST_F(Check, CredentialAliases) {
  const std::string secret = "value-that-must-not-show";
  setEnv("THREADLE_CHECK_SET", secret.c_str());
  setEnv("THREADLE_CHECK_EMPTY", "");
  unsetEnv("THREADLE_CHECK_UNSET");
  Record r = record("end");
  r.Creds = {"env:THREADLE_CHECK_SET", "env:THREADLE_CHECK_EMPTY", "env:THREADLE_CHECK_UNSET", "op://个人/数据库/密码",
             "env:"};
  auto got = run("none", r);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "env:THREADLE_CHECK_SET · 本机已绑定，服务权限待核实",
                     "env:THREADLE_CHECK_EMPTY · 本机待绑定",
                     "env:THREADLE_CHECK_UNSET · 本机待绑定",
                     "op://个人/数据库/密码 · 密码库授权待本机核实",
                     "env: · 本机待绑定",
                 }));
  // No returned line may carry the variable's value.
  for (const auto& line : got) EXPECT_EQ(line.find(secret), std::string::npos);
  // "A=B" is no variable name, even though the environment holds A=B=...
  setEnv("THREADLE_CHECK_A", "B=1");
  r.Creds = {"env:THREADLE_CHECK_A=B"};
  EXPECT_EQ(run("none", r), std::vector<std::string>{"env:THREADLE_CHECK_A=B · 本机待绑定"});
  // The variables are removed so they do not carry over into later tests in the same process.
  unsetEnv("THREADLE_CHECK_SET");
  unsetEnv("THREADLE_CHECK_EMPTY");
  unsetEnv("THREADLE_CHECK_A");
}

// The output comes in groups: the git line, then the sources in record order, then the attachment,
// then the credentials.
TEST_F(Check, GroupsInOrder) {
  writeFile(hub.path() + "/资料/notes.md", "n\n");
  writeFile(hub.projectDir("个人", "app") + "/附件/0000000000000000-a.txt", "a");
  Record r = record("end", head);
  r.Sources = {"repo:README.md", "资料/missing.md"};
  r.Asset = "附件/0000000000000000-a.txt";
  r.Creds = {"op://v/i/f"};
  EXPECT_EQ(run("app", r), (std::vector<std::string>{
                               "Git 版本一致 · " + head.substr(0, 10),
                               "已找到来源 · repo:README.md",
                               "本机缺少来源 · 资料/missing.md",
                               "附件可用 · 附件/0000000000000000-a.txt",
                               "op://v/i/f · 密码库授权待本机核实",
                           }));
}

// A repository that arrived by sync, with settings that run commands: a project document pointing at
// it, by its path in the hub or through a link into the hub, gets a line saying it is not used, and
// composing the brief runs nothing of it.
TEST(RepositoryInTheHub, IsReportedAndNeverRun) {
  FixtureHub hub;
  const std::string markers = hub.tmp("markers"), tools = hub.path() + "/个人/tools";
  // markers is outside the hub, so any command run from the repository's settings would leave a
  // file there.
  makeHostileRepo(tools, markers);
  const std::string sha = gitIn(tools, {"rev-parse", "HEAD"});
  writeFile(tools + "/new.txt", "untracked\n");
  fs::create_directories(hub.work() + "/code");
  // The second repository path reaches the same repository through a link from the work directory
  // into the hub; both paths must be refused.
  fs::create_directory_symlink("../Hub/个人/tools", hub.work() + "/code/tools");
  for (const std::string repo : {"Hub/个人/tools", "code/tools"}) {
    SCOPED_TRACE(repo);
    // Each pass rewrites the same project document with the next repository path.
    hub.addProject("个人", "p", repo);
    Doc h = doc("end", "2025-03-06T09:00:00Z", 1, "交接", "## 记录\n\n完成\n\n## 下一步\n\n继续");
    h.SHA = sha;
    hub.add("个人", "p", h);
    auto b = brief(App{hub.path()}, "个人", "p");
    ASSERT_TRUE(b) << b.error().message;
    // The refusal line is the only check. The recorded commit is never compared, because the
    // repository is not used at all.
    EXPECT_EQ(b->Checks, std::vector<std::string>{"仓库位于资料目录内，不予使用 · " + repo});
    EXPECT_TRUE(b->After.empty());
  }
  // An empty marker folder shows that building the brief ran nothing from the repository's
  // settings.
  EXPECT_EQ(listDir(markers), std::vector<std::string>{});
}

}  // namespace
}  // namespace threadle
