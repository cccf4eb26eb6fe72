// Child processes: posix_spawn with stdin from /dev/null, stdout captured, discarded or sent to a
// file, and an extended environment.
#pragma once
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/result.h"

namespace threadle {

struct SpawnOptions {
  std::string program;            // a path; use findOnPath for a bare name
  std::vector<std::string> args;  // without argv[0]
  // "K=V" entries appended to this process's environment; each replaces an inherited entry of the
  // same name.
  std::vector<std::string> extraEnv;
  enum class Output { Null, Capture, File } output = Output::Null;
  int outputFd = -1;  // with Output::File: both stdout and stderr go here
  // In a process group of its own, so that kill() also ends what the program started itself
  // (a supervisor that forks the real worker, for example).
  bool processGroup = false;
};

class Child {
 public:
  // Starts the program. With Output::Capture, read its output with waitCapture().
  static Result<Child> start(const SpawnOptions& opts);
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();
  // Waits for the end; returns the exit status (128+signal when killed).
  Result<int> wait();
  // Reads all captured output, then waits.
  Result<std::pair<int, std::string>> waitCapture();
  // Blocks until the process has ended but leaves it unreaped, so its pid stays reserved: another
  // thread may still kill() safely until wait() reaps it.
  Result<void> waitExited();
  // SIGKILL to the process, or to its whole group with processGroup.
  void kill();
  // SIGTERM likewise: lets a supervising process stop what it started before it ends itself.
  void terminate();
  pid_t pid() const { return pid_; }

 private:
  Child() = default;
  pid_t pid_ = -1;
  int outFd_ = -1;
  bool reaped_ = false;
  bool group_ = false;
};

// Runs a program to its end, capturing stdout. Error when it cannot start.
Result<std::pair<int, std::string>> runCapture(const SpawnOptions& opts);

// The first match of name on PATH, skipping empty and relative entries (never the current folder).
std::optional<std::string> findOnPath(const std::string& name);

// Environment variable, or empty text when unset.
std::string getEnv(const char* name);
// $HOME; error when it is unset or empty.
Result<std::string> homeDir();
// $XDG_CONFIG_HOME, else $HOME/.config.
Result<std::string> configDir();
// Folder of the running executable.
Result<std::string> executableDir();

}  // namespace threadle
