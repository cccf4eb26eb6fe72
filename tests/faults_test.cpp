// Faults: processes killed at varied moments and a full disk never leave a half-written file
// that a reader sees, and never a target beside which half a job lies.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "testing.h"

extern char** environ;

namespace threadle::testing {
namespace {

namespace fs = std::filesystem;

// Starts threadle with stdin from a file, standard output discarded and standard error into
// stderrFile (discarded too when empty); returns its pid.
pid_t spawnThreadle(const std::vector<std::string>& args, const std::vector<std::string>& env,
                    const std::string& stdinFile, const std::string& stderrFile = "") {
  std::vector<std::string> store{threadleBin()};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
  envStore.insert(envStore.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& s : envStore) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, stdinFile.empty() ? "/dev/null" : stdinFile.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, stderrFile.empty() ? "/dev/null" : stderrFile.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Every regular file under dir, except the temporary files a killed publish may leave.
std::vector<std::string> visibleFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && !e.path().filename().string().starts_with(".td-"))
      out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Faults, KilledRecordCommandsLeaveWholeRecordsOrNothing) {
  TempDir t;
  std::vector<std::string> env = {"HOME=" + t.path(), "THREADLE_HUB=" + (t / "Hub")};
  ASSERT_EQ(runThreadle({"project", "-project", "P"}, env).status, 0);
  // a large attachment makes the publish long enough to be hit part-way
  std::string big(24 << 20, '\0');
  std::mt19937_64 rng(42);
  for (auto& c : big) c = static_cast<char>(rng());
  writeFile(t / "big.bin", big);
  writeFile(t / "in.json", R"({"Title":"断电交接","Details":"做到一半","Next":"继续"})");

  const char* more = std::getenv("THREADLE_FAULT_KILLS");  // a longer soak by hand
  const int kills = more ? std::atoi(more) : 60;
  int finished = 0;
  // a whole command takes about 0.7 s here: the kills land in every phase, publishing included
  std::uniform_int_distribution<int> delay(0, 900);
  for (int i = 0; i < kills; ++i) {
    pid_t pid = spawnThreadle({"end", "-project", "P", "-file", t / "big.bin"}, env, t / "in.json");
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay(rng)));
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0) ++finished;
  }
  // every reader still sees a consistent project
  auto brief = runThreadle({"continue", "-project", "P"}, env);
  ASSERT_EQ(brief.status, 0) << brief.err;
  auto week = runThreadle({"week"}, env);
  ASSERT_EQ(week.status, 0) << week.err;
  std::string project = t / "Hub/个人/项目/P";
  for (const auto& f : visibleFiles(project)) {
    SCOPED_TRACE(f);
    if (f.starts_with("附件/")) EXPECT_EQ(readFile(project + "/" + f), big);
    if (f.starts_with("交接/")) EXPECT_NE(readFile(project + "/" + f).find("## 下一步\n\n继续\n"), std::string::npos);
  }
  // and a backup leaves the leftovers out
  auto b = runThreadle({"backup", "-out", t / "b.age"}, {env[0], env[1], "THREADLE_BACKUP_PASSWORD=pw"});
  ASSERT_EQ(b.status, 0) << b.err;
  auto r = runThreadle({"restore", "-in", t / "b.age", "-out", t / "R"}, {env[0], env[1], "THREADLE_BACKUP_PASSWORD=pw"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const auto& f : listDir(t / "R", true)) EXPECT_FALSE(fs::path(f).filename().string().starts_with(".td-")) << f;
  int leftovers = 0;
  for (auto& e : fs::recursive_directory_iterator(project))
    if (e.path().filename().string().starts_with(".td-")) ++leftovers;
  std::cout << "[ faults ] " << kills << " kills, " << finished << " commands finished first, " << leftovers
            << " temporary files left by kills during a publish\n";
}

bool canMount() {
  if (geteuid() != 0) return false;
  return runProgram("unshare", {"-m", "true"}).status == 0;
}

TEST(Faults, BackupOntoAFullDiskLeavesNothing) {
  if (!canMount()) GTEST_SKIP() << "needs root and mount namespaces";
  TempDir t;
  std::vector<std::string> env = {"HOME=" + t.path(), "THREADLE_HUB=" + (t / "Hub"), "THREADLE_BACKUP_PASSWORD=pw"};
  ASSERT_EQ(runThreadle({"project", "-project", "P"}, env).status, 0);
  std::string noise(3 << 20, '\0');
  std::mt19937_64 rng(7);
  for (auto& c : noise) c = static_cast<char>(rng());
  writeFile(t / "Hub/个人/项目/P/noise.bin", noise);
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
  ASSERT_EQ(runThreadle({"project", "-project", "P"}, env).status, 0);
  std::string noise(16 << 20, '\0');
  std::mt19937_64 rng(9);
  for (auto& c : noise) c = static_cast<char>(rng());
  writeFile(t / "Hub/个人/项目/P/noise.bin", noise);
  ASSERT_EQ(runThreadle({"backup", "-out", t / "b.age"}, env).status, 0);
  std::uniform_int_distribution<int> delay(50, 900);
  for (int i = 0; i < 8; ++i) {
    pid_t pid = spawnThreadle({"restore", "-in", t / "b.age", "-out", t / "R"}, env, "");
    std::this_thread::sleep_for(std::chrono::milliseconds(delay(rng)));
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0) {
      fs::remove_all(t / "R");  // finished before the kill: a whole tree, start again
      continue;
    }
    EXPECT_FALSE(fs::exists(t / "R"));
  }
  auto r = runThreadle({"restore", "-in", t / "b.age", "-out", t / "R"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(t / "R/个人/项目/P/noise.bin"), noise);
  // the temporary folders of the killed runs, decrypted data and all, went with the next restore
  EXPECT_EQ(listDir(t.path()), (std::vector<std::string>{"Hub", "R", "b.age"}));
}

TEST(Faults, InterruptedRestoreLeavesNothing) {
  TempDir t;
  std::vector<std::string> env = {"HOME=" + t.path(), "THREADLE_HUB=" + (t / "Hub"), "THREADLE_BACKUP_PASSWORD=pw"};
  ASSERT_EQ(runThreadle({"project", "-project", "P"}, env).status, 0);
  // large enough that the restore is still unpacking when the signal comes
  std::string noise(48 << 20, '\0');
  std::mt19937_64 rng(11);
  for (auto& c : noise) c = static_cast<char>(rng());
  writeFile(t / "Hub/个人/项目/P/noise.bin", noise);
  ASSERT_EQ(runThreadle({"backup", "-out", t / "b.age"}, env).status, 0);
  auto tempFolder = [&] {
    for (const auto& name : listDir(t.path()))
      if (name.starts_with(".threadle-restore-")) return true;
    return false;
  };
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    pid_t pid = spawnThreadle({"restore", "-in", t / "b.age", "-out", t / "R"}, env, "", t / "err.txt");
    ASSERT_GT(pid, 0);
    // the passphrase is stretched first; the signal comes once the decrypted data is being written
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!tempFolder() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(tempFolder());
    kill(pid, sig);
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    EXPECT_EQ(WEXITSTATUS(st), 1);
    EXPECT_EQ(readFile(t / "err.txt"), "线记 · 恢复已中断\n");
    EXPECT_EQ(listDir(t.path()), (std::vector<std::string>{"Hub", "b.age", "err.txt"}));
  }
}

}  // namespace
}  // namespace threadle::testing
