// Shared test helpers: temporary folders, files, running the built threadle and other programs as
// child processes, git repositories, processes left behind, waiting, and private network namespaces.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace threadle::testing {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

struct RunResult {
  int status = -1;
  std::string out, err;
};

// Runs the threadle executable (THREADLE_BIN) with args, extra "K=V" env entries (an entry "K" alone
// unsets K) and stdin text.
RunResult runThreadle(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                      const std::string& input = "", const std::string& cwd = "");
// runThreadle, killing the program when it is still running after limit.
RunResult runThreadleWithin(std::chrono::seconds limit, const std::vector<std::string>& args,
                            const std::vector<std::string>& env = {}, const std::string& input = "",
                            const std::string& cwd = "");
// Runs any program found on PATH or by path, same conventions.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {}, const std::string& input = "",
                     const std::string& cwd = "");

// A git repository at dir with one empty commit; returns its HEAD.
std::string makeRepo(const std::string& dir);
// A git repository at dir whose own settings run commands when git looks at it: an fsmonitor hook and
// a clean filter, each creating a file in markers ("fsmonitor", "filter") when it runs. Its one file's
// timestamp no longer matches the index, so a plain git status runs the filter too. POSIX shells only.
void makeHostileRepo(const std::string& dir, const std::string& markers);
// git -C dir with a test identity and no signing; its output without the final line breaks, or
// std::runtime_error when git fails.
std::string gitIn(const std::string& dir, std::vector<std::string> args);

// The variable the program takes the user's home folder from.
#ifdef _WIN32
inline const std::string kHomeVariable = "USERPROFILE";
#else
inline const std::string kHomeVariable = "HOME";
#endif

// The variable the program takes its cache folder from (the record index lives there).
// and the program's own folder beneath it.
#ifdef _WIN32
inline const std::string kCacheVariable = "LOCALAPPDATA";
inline const std::string kCacheFolder = "Threadle/Cache";
#else
inline const std::string kCacheVariable = "XDG_CACHE_HOME";
inline const std::string kCacheFolder = "threadle";
#endif

// Sets an environment variable of this process for its lifetime, then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::string threadleBin();
std::string sourceDir();
std::string readFile(const std::string& path);
// Writes the file at exactly that name (exactPath), making the missing folders.
void writeFile(const std::string& path, const std::string& data);
bool exists(const std::string& path);
// Names in a folder, sorted; recursive lists relative paths of every file and folder.
std::vector<std::string> listDir(const std::string& path, bool recursive = false);
// A named pipe at path (a file the program must never wait on).
void makeFifo(const std::string& path);
// The permission bits of path (octal 777 and the sticky bits), not following a link.
unsigned modeOf(const std::string& path);

// Whether the tests run as root (needed to act as another user or to make network namespaces).
bool runningAsRoot();
// Polls done every 20 ms until it holds or limit has passed; its last answer.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));
// IDs of live processes other than this one whose command line mentions marker (zombies have none).
std::vector<std::int64_t> processesMentioning(const std::string& marker);
// Waits up to limit for every process mentioning marker to be gone.
bool processesGone(const std::string& marker, std::chrono::milliseconds limit = std::chrono::seconds(5));

// Runs the current test again in a private network namespace (loopback up), so that fixed ports
// (the engine's) never clash with another test. True inside, where the caller goes on with the test;
// outside it checks the inner run and returns false. Every process the inner run left behind (found
// by its temporary folder) is killed and fails the test. Skips when not root.
bool insidePrivateNetwork();

// A UTF-8 path as std::filesystem takes it, and back ("/"-separated). On Windows a plain std::string
// would be read in the ANSI code page.
std::filesystem::path fsPath(const std::string& utf8);
std::string utf8Path(const std::filesystem::path& p);
// fsPath, and on Windows in the verbatim form (\\?\C:\...), which reaches the names the ordinary
// form changes or turns into devices ("a.", "a ", "CON.md"): files that only come from elsewhere.
std::filesystem::path exactPath(const std::string& utf8);

}  // namespace threadle::testing
