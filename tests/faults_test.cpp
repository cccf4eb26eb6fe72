// Faults: processes killed at varied moments and a full disk never leave a half-written file
// that a reader sees, and never a target beside which half a job lies.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <random>
#include <thread>

#include "base/file.h"
#include "base/process.h"
#include "base/testing/os.h"
#include "big_hub.h"
#include "brief/fixture_test.h"
#include "serve.h"
#include "testing.h"

namespace threadle::testing {
namespace {

namespace fs = std::filesystem;

// Starts threadle with standard output discarded and standard error into errFile (discarded too
// without one). With stdinFile, standard input comes from that file.
Result<Child> startThreadle(const std::vector<std::string>& args, const std::vector<std::string>& env,
                            const std::string& stdinFile = "", const File* errFile = nullptr) {
  SpawnOptions opts;
  opts.program = threadleBin();
  opts.args = args;
  File in;
  if (!stdinFile.empty()) {
    auto opened = openInput(stdinFile);
    if (!opened) return std::move(opened).error();
    in = std::move(*opened);
    opts.inputFile = &in;
  }
  opts.extraEnv = env;
  opts.err = errFile ? SpawnOptions::Output::ToFile : SpawnOptions::Output::Discard;
  opts.file = errFile;
  return Child::start(opts);
}

// Every regular file under dir, except the temporary files a killed publish may leave.
std::vector<std::string> visibleFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(fsPath(dir)))
    if (e.is_regular_file() && !utf8Path(e.path().filename()).starts_with(".td-"))
      out.push_back(utf8Path(fs::relative(e.path(), fsPath(dir))));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Faults, KilledRecordCommandsLeaveWholeRecordsOrNothing) {
  TempDir t;
  std::vector<std::string> env = {"HOME=" + t.path(), "THREADLE_HUB=" + (t / "Hub")};
  ASSERT_EQ(runThreadle({"project", "-project", "P"}, env).status, 0);
  // a large attachment makes the publish long enough to be hit part-way
  std::string big = noise(24 << 20, 42);
  writeFile(t / "big.bin", big);
  writeFile(t / "in.json", R"({"Title":"断电交接","Details":"做到一半","Next":"继续"})");

  const char* more = std::getenv("THREADLE_FAULT_KILLS");  // a longer soak by hand
  const int kills = more ? std::atoi(more) : 60;
  int finished = 0;
  // a whole command takes about 0.7 s here: the kills land in every phase, publishing included
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<int> delay(0, 900);
  for (int i = 0; i < kills; ++i) {
    auto child = startThreadle({"end", "-project", "P", "-file", t / "big.bin"}, env, t / "in.json");
    ASSERT_TRUE(child) << child.error().message;
    std::this_thread::sleep_for(std::chrono::milliseconds(delay(rng)));
    child->kill();
    auto status = child->wait();
    ASSERT_TRUE(status) << status.error().message;
    if (*status == 0) ++finished;
  }
  // every reader still sees a consistent project
  auto brief = runThreadle({"continue", "-project", "P"}, env);
  ASSERT_EQ(brief.status, 0) << brief.err;
  auto week = runThreadle({"week"}, env);
  ASSERT_EQ(week.status, 0) << week.err;
  std::string project = t / "Hub/个人/项目/P";
  for (const auto& f : visibleFiles(project)) {
    SCOPED_TRACE(f);
    if (f.starts_with("附件/")) {
      EXPECT_EQ(readFile(project + "/" + f), big);
    }
    if (f.starts_with("交接/")) {
      EXPECT_NE(readFile(project + "/" + f).find("## 下一步\n\n继续\n"), std::string::npos);
    }
  }
  // and a backup leaves the leftovers out
  auto b = runThreadle({"backup", "-out", t / "b.age"}, {env[0], env[1], "THREADLE_BACKUP_PASSWORD=pw"});
  ASSERT_EQ(b.status, 0) << b.err;
  auto r =
      runThreadle({"restore", "-in", t / "b.age", "-out", t / "R"}, {env[0], env[1], "THREADLE_BACKUP_PASSWORD=pw"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const auto& f : listDir(t / "R", true)) EXPECT_FALSE(utf8Path(fsPath(f).filename()).starts_with(".td-")) << f;
  int leftovers = 0;
  for (auto& e : fs::recursive_directory_iterator(fsPath(project)))
    if (utf8Path(e.path().filename()).starts_with(".td-")) ++leftovers;
  std::cout << "[ faults ] " << kills << " kills, " << finished << " commands finished first, " << leftovers
            << " temporary files left by kills during a publish\n";
}

bool canMount() {
  return runningAsRoot() && runProgram("unshare", {"-m", "true"}).status == 0;
}

TEST(Faults, BackupOntoAFullDiskLeavesNothing) {
  if (!canMount()) GTEST_SKIP() << "needs root and mount namespaces";
  TempDir t;
  std::vector<std::string> env = {"HOME=" + t.path(), "THREADLE_HUB=" + (t / "Hub"), "THREADLE_BACKUP_PASSWORD=pw"};
  makeBigHub(t / "Hub", env, 3 << 20, 7);
  fs::create_directory(t / "small");
  // a private mount namespace keeps the 1 MiB tmpfs to this one command
  std::string script = "mount -t tmpfs -o size=1m tmpfs '" + (t / "small") + "' && '" + threadleBin() +
                       "' backup -out '" + (t / "small/b.age") + "'; rc=$?; ls -A '" + (t / "small") + "'; exit $rc";
  auto r = runProgram("unshare", {"-m", "sh", "-c", script}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");  // neither the target nor a temporary file
}

TEST(Faults, KilledRestoreLeavesNoTargetAndALaterOneSucceeds) {
  TempDir t;
  std::vector<std::string> env = {"HOME=" + t.path(), "THREADLE_HUB=" + (t / "Hub"), "THREADLE_BACKUP_PASSWORD=pw"};
  std::string content = makeBigHub(t / "Hub", env, 16 << 20, 9);
  ASSERT_EQ(runThreadle({"backup", "-out", t / "b.age"}, env).status, 0);
  std::mt19937_64 rng(9);
  std::uniform_int_distribution<int> delay(50, 900);
  for (int i = 0; i < 8; ++i) {
    auto child = startThreadle({"restore", "-in", t / "b.age", "-out", t / "R"}, env);
    ASSERT_TRUE(child) << child.error().message;
    std::this_thread::sleep_for(std::chrono::milliseconds(delay(rng)));
    child->kill();
    auto status = child->wait();
    ASSERT_TRUE(status) << status.error().message;
    if (*status == 0) {
      fs::remove_all(t / "R");  // finished before the kill: a whole tree, start again
      continue;
    }
    EXPECT_FALSE(fs::exists(t / "R"));
  }
  auto r = runThreadle({"restore", "-in", t / "b.age", "-out", t / "R"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(t / "R/个人/项目/P/noise.bin"), content);
  // the temporary folders of the killed runs, decrypted data and all, went with the next restore
  EXPECT_EQ(listDir(t.path()), (std::vector<std::string>{"Hub", "R", "b.age"}));
}

// A hub large enough that a backup or a restore of it is still at work when the signal comes.
class FaultsInterrupt : public ::testing::Test {
 protected:
  void SetUp() override { makeBigHub(t / "Hub", env, 48 << 20, 11); }

  // Runs args once per signal, sends it once a name beginning with tempPrefix shows in t, and
  // checks that the command ends with message and leaves t as it was.
  void expectInterrupted(const std::vector<std::string>& args, const std::string& tempPrefix,
                         const std::string& message) {
    struct Signal {
      const char* name;
      std::function<void(Child&)> send;
    } signals[] = {
        {"SIGINT", [&](Child& c) { consoleInterrupt(c, args); }},
        {"SIGTERM", [](Child& c) { c.terminate(); }},
#ifndef _WIN32
        // the terminal closed, or the SSH session dropped
        {"SIGHUP", [](Child& c) { hangUp(c.id()); }},
#endif
    };
    const auto before = listDir(t.path());
    auto started = [&] {
      for (const auto& name : listDir(t.path()))
        if (name.starts_with(tempPrefix)) return true;
      return false;
    };
    for (const auto& sig : signals) {
      SCOPED_TRACE(sig.name);
      // what terminate() sends on Windows, Ctrl+Break, wine carries to no process group
      if (underWine() && std::string(sig.name) == "SIGTERM") continue;
      auto err = File::overwrite(t / "err.txt");
      ASSERT_TRUE(err) << err.error().message;
      SpawnOptions opts;
      opts.program = threadleBin();
      opts.args = args;
      opts.extraEnv = env;
      opts = throughConsoleShell(std::move(opts));
      opts.err = SpawnOptions::Output::ToFile;
      opts.file = &*err;
      auto child = Child::start(opts);
      ASSERT_TRUE(child) << child.error().message;
      // the passphrase is stretched first; the signal comes once the temporary name is there
      EXPECT_TRUE(waitUntil(started, std::chrono::seconds(60)));
      sig.send(*child);
      auto status = child->wait();
      ASSERT_TRUE(status) << status.error().message;
      EXPECT_EQ(*status, 1) << "above 128: ended by the signal";
      EXPECT_EQ(readFile(t / "err.txt"), "线记 · " + message + "\n");
      (void)err->close();  // Windows removes no open file
      fs::remove(t / "err.txt");
      EXPECT_EQ(listDir(t.path()), before);
    }
  }

  TempDir t;
  std::vector<std::string> env = {"HOME=" + t.path(), "THREADLE_HUB=" + (t / "Hub"), "THREADLE_BACKUP_PASSWORD=pw"};
};

// git waiting for good in a repository (HEAD a pipe nobody writes) while threadle is ended: the git
// ends with it rather than stay behind holding the repository.
TEST(Faults, AGitThatNeverAnswersEndsWithThreadle) {
#ifdef _WIN32
  GTEST_SKIP() << "no named pipes in the file system here";
#endif
  FixtureHub hub;
  hub.addProject("个人", "app", "code/app");
  const std::string repo = hub.work() + "/code/app";
  fs::create_directories(repo);
  gitIn(repo, {"init", "-q"});
  writeFile(repo + "/a.txt", "a\n");
  gitIn(repo, {"add", "a.txt"});
  gitIn(repo, {"commit", "-q", "-m", "a"});
  Doc h = doc("end", "2025-03-06T09:00:00Z", 1, "交接", "## 记录\n\n完成\n\n## 下一步\n\n继续");
  h.SHA = gitIn(repo, {"rev-parse", "HEAD"});
  hub.add("个人", "app", h);
  fs::remove(repo + "/.git/HEAD");
  makeFifo(repo + "/.git/HEAD");

  auto child = startThreadle({"continue", "-hub", hub.path(), "-project", "app"}, {});
  ASSERT_TRUE(child) << child.error().message;
  ASSERT_TRUE(waitUntil([&] { return !childProcessIds(child->id()).empty(); }));
  const auto git = childProcessIds(child->id());
  child->terminate();
  auto status = child->wait();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(*status, 128 + 15);
  for (auto id : git) EXPECT_TRUE(waitUntil([&] { return !processStartTime(id); })) << "git " << id << " still runs";
}

TEST_F(FaultsInterrupt, BackupLeavesNothing) {
  expectInterrupted({"backup", "-out", t / "b.age"}, ".threadle-backup-", "备份已中断");
}

TEST_F(FaultsInterrupt, RestoreLeavesNothing) {
  ASSERT_EQ(runThreadle({"backup", "-out", t / "b.age"}, env).status, 0);
  expectInterrupted({"restore", "-in", t / "b.age", "-out", t / "R"}, ".threadle-restore-", "恢复已中断");
}

}  // namespace
}  // namespace threadle::testing
