/*
 * Implements the shared test helpers: UTF-8 path conversion, self-removing temporary folders,
 * child-process runs with captured output, git fixtures, file and process inspection, and
 * rerunning one test inside a private network namespace. runProgram, runThreadle and
 * runThreadleWithin all build their SpawnOptions through spawnOptions and fold the outcome through
 * runResult. A child that fails to start therefore shows up as status -1 with the reason in err.
 * insidePrivateNetwork passes a TempDir as TMPDIR and then searches process command lines for that
 * folder to find what the inner run left behind.
 */
#include "testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/process.h"
#include "base/random.h"
#include "base/system.h"
#include "base/testing/os.h"

namespace threadle::testing {

namespace fs = std::filesystem;

std::filesystem::path fsPath(const std::string& utf8) {
#ifdef _WIN32
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
#else
  return std::filesystem::path(utf8);
#endif
}

// generic_u8string gives '/' separators on every platform, and its char8_t bytes are copied one
// for one into the std::string.
std::string utf8Path(const std::filesystem::path& p) {
  auto u = p.generic_u8string();
  return std::string(u.begin(), u.end());
}

std::filesystem::path exactPath(const std::string& utf8) {
#ifdef _WIN32
  std::error_code ec;
  auto full = fs::absolute(fsPath(utf8), ec).make_preferred().wstring();
  if (ec || full.starts_with(L"\\\\")) return fsPath(utf8);  // already verbatim, or a share
  return fs::path(L"\\\\?\\" + full);
#else
  return fsPath(utf8);
#endif
}

#ifdef _WIN32
namespace {

// Deletes p. When that fails, for a non-empty folder, it empties it child by child first. Each
// child keeps the verbatim prefix of p, because directory_iterator builds entries by appending to
// p.
void removeExactly(const fs::path& p) {
  std::error_code ec;
  // remove returns false with no error when p is already gone, so only a real error goes on to the
  // folder case.
  if (fs::remove(p, ec) || !ec) return;
  if (fs::is_symlink(fs::symlink_status(p, ec))) return;  // never into what a link points to
  for (const auto& e : fs::directory_iterator(p, ec)) removeExactly(e.path());
  fs::remove(p, ec);
}

}  // namespace
#endif

TempDir::TempDir() {
#ifdef _WIN32
  std::error_code tec;
  fs::path tmp = fs::temp_directory_path(tec);  // %TMP%, %TEMP%, else the user's folder
  if (tec) throw std::runtime_error("no temporary folder: " + tec.message());
#else
  std::string base = getEnv("TMPDIR");
  fs::path tmp = base.empty() ? fs::path("/tmp") : fs::path(base);
#endif
  // Tries up to 100 names. When randomHex yields nothing, the attempt number is the suffix, so
  // threadle-test-0, threadle-test-1 and so on are tried in turn; create_directory returns false
  // for a name that already exists.
  for (int i = 0; i < 100; i++) {
    fs::path p = tmp / ("threadle-test-" + randomHex(6).value_or(std::to_string(i)));
    std::error_code ec;
    if (fs::create_directory(p, ec)) {
      // Replaces the umask-derived bits with owner-only access, so other accounts get no access to
      // the folder.
      fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace, ec);
      path_ = utf8Path(p);  // "/"-separated on Windows too, as the program's paths are
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder in " + tmp.string());
}

TempDir::~TempDir() {
  std::error_code ec;
  // make read-only folders removable again
  for (auto it = fs::recursive_directory_iterator(fsPath(path_), fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links, so the symlink check keeps permissions from being added to a
    // folder outside the tree that a link points to.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(exactPath(path_), ec);
#ifdef _WIN32
  // what it could not reach ("a.", "CON.md"), one name at a time in the verbatim form
  if (exists(path_)) removeExactly(exactPath(path_));
#endif
}

// Unlike sourceDir there is no fallback: an unset variable throws and fails the calling test.
std::string threadleBin() {
  auto b = findEnv("THREADLE_BIN");
  if (!b) throw std::runtime_error("THREADLE_BIN is not set");
  return *b;
}

std::string sourceDir() {
  std::string s = getEnv("THREADLE_SRC");
  // An empty THREADLE_SRC counts as unset and falls back to the compile-time THREADLE_SOURCE_DIR.
  return !s.empty() ? s : THREADLE_SOURCE_DIR;
}

namespace {

SpawnOptions spawnOptions(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, const std::string& input, const std::string& cwd) {
  SpawnOptions opts;
  // Any '/' marks a path, e.g. "./tool". A bare name is looked up on PATH, and if it is not found
  // the name is passed on unchanged.
  if (program.find('/') == std::string::npos) {
    auto found = findOnPath(program);
    opts.program = found ? *found : program;
  } else {
    opts.program = program;
  }
  opts.args = args;
  opts.extraEnv = env;
  opts.dir = cwd;
  if (!input.empty()) opts.input = input;
  opts.out = SpawnOptions::Output::Capture;
  opts.err = SpawnOptions::Output::Capture;
  return opts;
}

// A failed start leaves status at RunResult's default of -1 and out empty, with the error message
// in err.
RunResult runResult(Result<Finished> f) {
  RunResult r;
  if (!f) {
    r.err = f.error().message;
    return r;
  }
  r.status = f->status;
  r.out = std::move(f->out);
  r.err = std::move(f->err);
  return r;
}

}  // namespace

RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env, const std::string& input, const std::string& cwd) {
  return runResult(threadle::runProgram(spawnOptions(program, args, env, input, cwd)));
}

RunResult runThreadleWithin(std::chrono::seconds limit, const std::vector<std::string>& args,
                            const std::vector<std::string>& env, const std::string& input, const std::string& cwd) {
  auto child = Child::start(spawnOptions(threadleBin(), args, env, input, cwd));
  // Returns before the watchdog thread exists, so nothing needs joining on this path.
  if (!child) return runResult(std::move(child).error());
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  // The watchdog waits up to limit. On timeout it kills the child by its copied id, after which
  // finish returns.
  std::thread watchdog([&, id = child->id()] {
    std::unique_lock lock(m);
    // The predicate covers spurious wakeups and a notify_one that arrives before the wait starts.
    if (!cv.wait_for(lock, limit, [&] { return done; })) killProcess(id);
  });
  auto f = child->finish();
  {
    // done is set under the mutex, so the watchdog cannot test it and then miss the notification.
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_one();
  // Joining before returning keeps m, cv and done, which the lambda captures by reference, alive
  // for as long as it runs.
  watchdog.join();
  return runResult(std::move(f));
}

RunResult runThreadle(const std::vector<std::string>& args, const std::vector<std::string>& env,
                      const std::string& input, const std::string& cwd) {
  return runProgram(threadleBin(), args, env, input, cwd);
}

std::string gitIn(const std::string& dir, std::vector<std::string> args) {
  // The -c settings give commits an identity and turn off signing, whatever the user's own git
  // configuration says.
  std::vector<std::string> full = {
      "-C", dir, "-c", "user.name=t", "-c", "user.email=t@example.com", "-c", "commit.gpgsign=false"};
  full.insert(full.end(), args.begin(), args.end());
  auto r = runProgram("git", full);
  // args must be non-empty, because its first element names the failing command.
  if (r.status != 0) throw std::runtime_error("git " + args.front() + " failed in " + dir + ": " + r.err);
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string makeRepo(const std::string& dir) {
  fs::create_directories(fsPath(dir));
  gitIn(dir, {"init", "-q"});
  gitIn(dir, {"commit", "-q", "--allow-empty", "-m", "first"});
  return gitIn(dir, {"rev-parse", "HEAD"});
}

void makeHostileRepo(const std::string& dir, const std::string& markers) {
  fs::create_directories(fsPath(markers));
  makeRepo(dir);
  // Every .txt file goes through the filter named evil, which is only defined after the commit
  // below.
  writeFile(dir + "/.gitattributes", "*.txt filter=evil\n");
  writeFile(dir + "/a.txt", "text\n");
  gitIn(dir, {"add", "."});
  gitIn(dir, {"commit", "-q", "-m", "files"});
  // only now, so that committing ran neither
  gitIn(dir, {"config", "core.fsmonitor", "touch '" + markers + "/fsmonitor'; false"});
  gitIn(dir, {"config", "filter.evil.clean", "touch '" + markers + "/filter'; cat"});
  // required makes git fail when the clean command fails, instead of using the content as is.
  gitIn(dir, {"config", "filter.evil.required", "true"});
  auto file = fsPath(dir + "/a.txt");
  // Moving the modification time 10 seconds forward makes the index's stat data stale, so git must
  // re-read the file through the clean filter.
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(10));
}

std::string readFile(const std::string& path) {
  // A missing or unreadable file yields an empty string rather than an error.
  std::ifstream in(fsPath(path), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& data) {
  // folder by folder, so that each keeps its exact name too
  std::error_code ec;
  // The search starts at index 1 to skip a leading '/'. For "/t/a/b.txt" it creates "/t" and then
  // "/t/a". Errors, including an already existing folder, are ignored.
  for (auto slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
    fs::create_directory(exactPath(path.substr(0, slash)), ec);
  // Truncates an existing file. A failure to open writes nothing and reports nothing.
  std::ofstream out(exactPath(path), std::ios::binary | std::ios::trunc);
  out << data;
}

bool exists(const std::string& path) {
  std::error_code ec;
  // A dangling link counts as existing. Any error other than not found gives false.
  return fs::symlink_status(fsPath(path), ec).type() != fs::file_type::not_found && !ec;
}

std::vector<std::string> listDir(const std::string& path, bool recursive) {
  std::vector<std::string> out;
  std::error_code ec;
  if (recursive) {
    // An error ends the walk early, and whatever was gathered is still returned sorted.
    for (auto it = fs::recursive_directory_iterator(fsPath(path), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      out.push_back(utf8Path(fs::relative(it->path(), fsPath(path))));
  } else {
    for (auto& e : fs::directory_iterator(fsPath(path), ec)) out.push_back(utf8Path(e.path().filename()));
  }
  // Directory order is unspecified, so results are sorted to make them comparable.
  std::sort(out.begin(), out.end());
  return out;
}

void makeFifo(const std::string& path) {
#ifdef _WIN32
  throw std::runtime_error("makeFifo " + path + ": not on this platform");
#endif
  fs::create_directories(fs::path(path).parent_path());
  auto r = runProgram("mkfifo", {"-m", "600", path});
  if (r.status != 0) throw std::runtime_error("mkfifo " + path + ": " + r.err);
}

unsigned modeOf(const std::string& path) {
  std::error_code ec;
  auto st = fs::symlink_status(fsPath(path), ec);
  // 07777 keeps the permission bits plus set-user-ID, set-group-ID and sticky. An error gives 0.
  return ec ? 0u : static_cast<unsigned>(st.permissions()) & 07777u;
}

bool runningAsRoot() {
#ifdef _WIN32
  return false;  // no such user there; tests that need one skip
#else
  // The comparison is exact, so the trailing newline of id -u is part of the match.
  return runProgram("id", {"-u"}).out == "0\n";
#endif
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // After the deadline done is asked once more, so a condition that became true during the last
    // sleep still counts.
    if (std::chrono::steady_clock::now() > until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::vector<std::int64_t> processesMentioning(const std::string& marker) {
  std::vector<std::int64_t> out;
#ifdef _WIN32
  // other processes' command lines come from /proc; an empty answer here would pass for "none left"
  ADD_FAILURE() << "processesMentioning(" << marker << "): not on this platform";
  return out;
#endif
  std::error_code ec;
  // /proc/self resolves to this process's ID, which is skipped along with non-numeric entries.
  const std::string self = fs::read_symlink("/proc/self", ec).string();
  for (auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name == self || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::string cmd = readFile("/proc/" + name + "/cmdline");
    // cmdline separates arguments with NUL bytes. Turning them into spaces lets a marker be found
    // anywhere in the line.
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find(marker) != std::string::npos) out.push_back(std::stoll(name));
  }
  return out;
}

bool processesGone(const std::string& marker, std::chrono::milliseconds limit) {
  return waitUntil([&] { return processesMentioning(marker).empty(); }, limit);
}

bool insidePrivateNetwork() {
#ifdef _WIN32
  [] { GTEST_SKIP() << "network namespaces: not on this platform"; }();
  return false;
#endif
  // Inside the rerun the variable is set, so the caller goes on with the test body.
  if (getEnv("THREADLE_TEST_NETNS") == "1") return true;
  if (!runningAsRoot() || runProgram("unshare", {"-n", "true"}).status != 0) {
    [] { GTEST_SKIP() << "needs root and network namespaces"; }();
    return false;
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // The filter names exactly this test, so the inner run has one test and the outer run expects
  // one PASSED.
  std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  TempDir tmp;
  std::string self = fs::read_symlink("/proc/self/exe").string();
  // The shell brings lo up and then execs the test binary, with $0 set to self and $@ to the
  // filter argument that follows the script.
  auto r = runProgram("unshare",
                      {"-n", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"", self, "--gtest_filter=" + filter},
                      {"THREADLE_TEST_NETNS=1", "TMPDIR=" + tmp.path()});
  auto left = processesMentioning(tmp.path());
  // Survivors are killed before the expectations, so a failing check leaves none running before
  // tmp is removed.
  for (auto id : left) killProcess(id);
  EXPECT_TRUE(left.empty()) << left.size() << " process(es) left behind";
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
  return false;
}

// findEnv's optional tells an unset variable apart from an empty one, so the destructor can
// restore either state.
ScopedEnv::ScopedEnv(const std::string& name, const std::string& value) : name_(name), old_(findEnv(name.c_str())) {
  setEnv(name.c_str(), value);
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    setEnv(name_.c_str(), *old_);
  else
    unsetEnv(name_.c_str());
}

#ifndef _WIN32
namespace {

// Each test process keeps the record indexes it makes in a cache folder of its own, removed when it
// ends: the tests leave nothing in the user's cache, and the programs they start share the folder.
struct OwnCache {
  TempDir dir;
  // Runs during static initialization, before any test, so every test and the programs started
  // with this environment see the private cache folder.
  OwnCache() { setEnv(kCacheVariable.c_str(), dir.path()); }
};
const OwnCache ownCache;

}  // namespace
#endif

}  // namespace threadle::testing
