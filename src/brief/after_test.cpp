// The brief's section on what happened since the handoff, against real git repositories.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/system.h"
#include "base/testing/os.h"
#include "brief/brief.h"
#include "brief/fixture_test.h"

namespace threadle {
namespace {

using namespace threadle::testing;
namespace fs = std::filesystem;

std::string commit(const std::string& dir, const std::string& subject) {
  writeFile(dir + "/log.txt", subject + "\n");
  gitIn(dir, {"add", "log.txt"});
  gitIn(dir, {"commit", "-q", "-m", subject});
  return gitIn(dir, {"rev-parse", "HEAD"});
}

class BriefAfter : public ::testing::Test {
 protected:
  void SetUp() override {
    setEnv("TZ", "UTC");
    tzset();
    hub.addProject("个人", "app", "code/app");
    repo = hub.work() + "/code/app";
    fs::create_directories(repo);
    gitIn(repo, {"init", "-q"});
    for (int i = 0; i <= 7; ++i) commits.push_back(commit(repo, "第 " + std::to_string(i) + " 步"));
  }
  // A handoff at the given commit, saved at 2025-03-06 09:00 UTC.
  std::string handoffAt(const std::string& sha) {
    Doc h = doc("end", "2025-03-06T09:00:00Z", 1, "交接", "## 记录\n\n完成\n\n## 下一步\n\n继续");
    h.SHA = sha;
    return hub.add("个人", "app", h);
  }
  Brief get() {
    auto b = brief(App{hub.path()}, "个人", "app");
    EXPECT_TRUE(b) << (b ? "" : b.error().message);
    return b ? std::move(*b) : Brief{};
  }
  // The section's text, or empty when the brief has none.
  static std::string section(const Brief& b) {
    auto at = b.Text.find("\n## 交接之后\n");
    return at == std::string::npos ? "" : b.Text.substr(at);
  }
  FixtureHub hub;
  std::string repo;
  std::vector<std::string> commits;  // 0 to 7, HEAD is 7
};

TEST_F(BriefAfter, NothingToSayLeavesTheBriefAsItWas) {
  handoffAt(commits[7]);
  Brief b = get();
  EXPECT_TRUE(b.After.empty());
  // the checks are the last section
  EXPECT_TRUE(b.Text.ends_with("\n## 此设备的核验\n- Git 版本一致 · " + commits[7].substr(0, 10) + "\n")) << b.Text;
}

TEST_F(BriefAfter, RepositoryAgainstTheHandoffsCommit) {
  auto short10 = [&](int i) { return commits[static_cast<std::size_t>(i)].substr(0, 10); };
  struct Case {
    std::string name;
    int handoff;                    // index of the recorded commit
    int resetTo;                    // HEAD moved back to this commit first, or -1
    std::vector<std::string> more;  // commits made on top of HEAD
    std::string want;
  };
  const Case cases[] = {
      {"ahead by seven: the newest five and the rest counted",
       0,
       -1,
       {},
       "\n## 交接之后\n- 本机仓库在交接后有 7 个新提交\n  - " + short10(7) + " 第 7 步\n  - " + short10(6) +
           " 第 6 步\n  - " + short10(5) + " 第 5 步\n  - " + short10(4) + " 第 4 步\n  - " + short10(3) +
           " 第 3 步\n  - 另有 2 个\n"},
      {"ahead by two",
       5,
       -1,
       {},
       "\n## 交接之后\n- 本机仓库在交接后有 2 个新提交\n  - " + short10(7) + " 第 7 步\n  - " + short10(6) +
           " 第 6 步\n"},
      {"behind", 7, 4, {}, "\n## 交接之后\n- 本机仓库落后交接 3 个提交\n"},
      {"diverged", 7, 5, {"另一条路"}, "\n## 交接之后\n- 本机仓库与交接的提交已分叉\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gitIn(repo, {"reset", "-q", "--hard", commits[static_cast<std::size_t>(c.resetTo < 0 ? 7 : c.resetTo)]});
    for (const auto& subject : c.more) commit(repo, subject);
    fs::remove_all(hub.projectDir("个人", "app") + "/交接");
    handoffAt(commits[static_cast<std::size_t>(c.handoff)]);
    Brief b = get();
    EXPECT_EQ(section(b), c.want);
    // the section comes last, after the checks
    EXPECT_NE(b.Text.find("\n## 此设备的核验\n"), std::string::npos);
    EXPECT_LT(b.Text.find("\n## 此设备的核验\n"), b.Text.find("\n## 交接之后\n"));
  }
}

// A repository set up for GBK (older Chinese Windows) stores its subjects so and gives them so.
TEST_F(BriefAfter, SubjectsInAnotherEncodingAreShownAsUtf8) {
  handoffAt(commits[7]);
  gitIn(repo, {"config", "i18n.commitEncoding", "GBK"});
  writeFile(hub.tmp("message"), "\xb5\xda\xb0\xcb\xb2\xbd\n");  // 第八步
  writeFile(repo + "/log.txt", "8\n");
  gitIn(repo, {"commit", "-q", "-a", "-F", hub.tmp("message")});
  const std::string head = gitIn(repo, {"rev-parse", "HEAD"});
  EXPECT_EQ(section(get()), "\n## 交接之后\n- 本机仓库在交接后有 1 个新提交\n  - " + head.substr(0, 10) + " 第八步\n");
}

TEST_F(BriefAfter, UncommittedChangesRecordsSavedLaterAndConflictCopies) {
  const std::string path = handoffAt(commits[7]);
  writeFile(repo + "/log.txt", "changed\n");
  writeFile(repo + "/new.txt", "untracked\n");
  // each file in a new folder counts, not the folder once
  for (const char* f : {"/sub/a.txt", "/sub/b.txt", "/sub/deeper/c.txt"}) writeFile(repo + f, "untracked\n");
  hub.add("个人", "app", doc("capture", "2025-03-05T09:00:00Z", 2, "更早的资料"));
  // same instant as the handoff: not after it
  hub.add("个人", "app", doc("capture", "2025-03-06T09:00:00Z", 3, "同刻资料"));
  hub.add("个人", "app", doc("capture", "2025-03-06T10:00:00Z", 4, "之后的资料"));
  Doc d1 = doc("decide", "2025-03-07T10:00:00Z", 5, "决定一"), d2 = doc("decide", "2025-03-08T10:00:00Z", 6, "决定二");
  hub.add("个人", "app", d1);
  hub.add("个人", "app", d2);
  Doc r = doc("review", "2025-03-09T10:00:00Z", 7, "复盘");
  r.Parent = d1.ID;
  hub.add("个人", "app", r);
  // the other machine's side of the handoff, newer by its front matter: never the latest handoff
  Doc copy = doc("end", "2025-03-10T09:00:00Z", 8, "冲突中的交接");
  copy.File = fs::path(path).stem().string() + ".sync-conflict-20250310-090000-ABCDEF7";
  hub.add("个人", "app", copy);
  writeFile(hub.projectDir("个人", "app") + "/项目.sync-conflict-20250310-090000-ABCDEF7.md", "x");

  Brief b = get();
  ASSERT_TRUE(b.Handoff);
  EXPECT_EQ(b.Handoff->Path, path);
  EXPECT_EQ(section(b),
            "\n## 交接之后\n- 本机仓库当前有 5 个未提交的改动\n- 交接后又记了 4 条 · 资料 1 · 决策 2 · 复盘 1\n"
            "- 同步冲突副本 · 交接/" +
                copy.File + ".md\n- 同步冲突副本 · 项目.sync-conflict-20250310-090000-ABCDEF7.md\n");
  ASSERT_EQ(b.After.size(), 4u);
  EXPECT_EQ(b.After[1].Text, "交接后又记了 4 条 · 资料 1 · 决策 2 · 复盘 1");
}

TEST_F(BriefAfter, WithoutAHandoffOnlyConflictCopiesAreFlagged) {
  writeFile(repo + "/log.txt", "changed\n");
  hub.add("个人", "app", doc("capture", "2025-03-06T10:00:00Z", 4, "资料"));
  Brief clean = get();
  EXPECT_EQ(section(clean), "");
  EXPECT_TRUE(clean.After.empty());

  writeFile(hub.projectDir("个人", "app") + "/资料/x.sync-conflict-20250310-090000-ABCDEF7.md", "x");
  EXPECT_EQ(section(get()), "\n## 交接之后\n- 同步冲突副本 · 资料/x.sync-conflict-20250310-090000-ABCDEF7.md\n");
}

TEST_F(BriefAfter, AtMostFourMoreGitRuns) {
  handoffAt(commits[0]);
  writeFile(repo + "/log.txt", "changed\n");
  // git on the search path is a wrapper that logs each run
  const std::string bin = hub.tmp("bin"), log = hub.tmp("git.log");
  auto real = runProgram("sh", {"-c", "command -v git"});
  std::string realGit = real.out.substr(0, real.out.find('\n'));
  writeFile(bin + "/git", "#!/bin/sh\necho run >> '" + log + "'\nexec '" + realGit + "' \"$@\"\n");
  fs::permissions(bin + "/git", fs::perms::owner_all);
  const std::string path = getEnv("PATH");
  setEnv("PATH", bin + ":" + path);
  Brief b = get();
  setEnv("PATH", path);
  EXPECT_EQ(b.After.size(), 2u);  // commits since, uncommitted changes
  std::size_t runs = 0;
  for (char c : readFile(log)) runs += c == '\n';
  // two of them are the device checks of the handoff
  EXPECT_GE(runs, 3u);
  EXPECT_LE(runs, 2u + 4u);
}

// Whether some process has the pipe open for reading: a writer then gets through at once, and
// otherwise waits until the timeout ends it.
bool pipeHasReader(const std::string& fifo) {
  return runProgram("timeout", {"2", "sh", "-c", "printf x > \"$0\"", fifo}).status == 0;
}

// A repository in which git waits for good (HEAD a pipe nobody writes): the brief still comes, says
// git did not answer, and leaves no git behind.
TEST_F(BriefAfter, GitThatNeverAnswersIsEndedAndReported) {
#ifdef _WIN32
  GTEST_SKIP() << "no named pipes in the file system here";
#endif
  handoffAt(commits[6]);
  fs::remove(repo + "/.git/HEAD");
  makeFifo(repo + "/.git/HEAD");
  Brief b = get();
  EXPECT_NE(b.Text.find("\n- git 无响应 · code/app\n"), std::string::npos) << b.Text;
  ASSERT_EQ(b.After.size(), 1u) << section(b);
  EXPECT_EQ(b.After[0].Text, "git 无响应");
  EXPECT_FALSE(pipeHasReader(repo + "/.git/HEAD"));
}

}  // namespace
}  // namespace threadle
