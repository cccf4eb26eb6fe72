// Shared test helpers: temporary folders and running the built threadle as a child process.
#pragma once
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
// Runs any program found on PATH or by path, same conventions.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {}, const std::string& input = "",
                     const std::string& cwd = "");

// A git repository at dir with one empty commit; returns its HEAD.
std::string makeRepo(const std::string& dir);

std::string threadleBin();
std::string sourceDir();
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data);
bool exists(const std::string& path);
// Names in a folder, sorted; recursive lists relative paths of every file and folder.
std::vector<std::string> listDir(const std::string& path, bool recursive = false);

}  // namespace threadle::testing
