// Child processes: start a program with arguments and an environment, feed its input, capture or
// redirect its output, wait for it, and end it with a context. One implementation serves the
// program (git, Syncthing) and the tests (the program itself, peers such as age and unzip).
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/file.h"
#include "base/result.h"

namespace threadle {

struct SpawnOptions {
  std::string program;            // a path; use findOnPath for a bare name
  std::vector<std::string> args;  // without the program's own name
  // "K=V" entries on top of this process's environment: the caller's value of K replaces an
  // inherited one. "K" alone (no "=") leaves K out.
  std::vector<std::string> extraEnv;
  std::string dir;                   // working folder; empty: this process's
  std::optional<std::string> input;  // standard input; none: empty
  // Without input: standard input read from this file (owned by the caller, open until the child
  // has started).
  const File* inputFile = nullptr;
  // Where standard output and standard error go. ToFile sends both to file (which the caller owns
  // and keeps open until the child has started).
  enum class Output { Discard, Capture, ToFile, Inherit };
  Output out = Output::Discard;
  Output err = Output::Discard;
  const File* file = nullptr;
  // In a group of its own, so that kill() also ends what the program started itself (a supervisor
  // that starts the real worker, for example); on Windows a job object.
  bool processGroup = false;
  // With err ToFile: standard error goes to this file instead of file, so the two streams can be
  // read apart while the program runs (also owned by the caller).
  const File* errFile = nullptr;
  // Ends with this process however it ends, a SIGKILL or a crash included: on Linux it is asked to
  // stop (SIGTERM) once the thread that started it has ended, so start it from a thread that lives
  // as long as it should; on Windows a job object ends it with this process.
  bool endWithParent = false;
};

// A finished child: its exit status (128 + the signal when a signal ended it) and what it wrote to
// the captured streams.
struct Finished {
  int status = -1;
  std::string out, err;
  bool timedOut = false;  // killed at the end of finish's limit
};

class Child {
 public:
  // Starts the program; an error when it cannot start ("start <program>: <cause>").
  static Result<Child> start(const SpawnOptions& opts);
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  // A child never waited for is killed and reaped.
  ~Child();
  // Writes the input, reads the captured streams to their ends, and waits.
  Result<Finished> finish();
  // The same, but a child still running after limit is killed (its group with processGroup) and
  // reaped, with what it wrote so far and timedOut set; output that something it started still holds
  // open is not waited for.
  Result<Finished> finish(std::chrono::milliseconds limit);
  // Waits for the end without reading anything; the exit status.
  Result<int> wait();
  // Blocks until the process has ended but leaves it unreaped, so its id stays reserved: another
  // thread may still kill() or terminate() safely until wait() reaps it.
  Result<void> waitExited();
  // Ends it at once (SIGKILL; TerminateProcess/the job on Windows), its group with processGroup.
  void kill();
  // Asks it to stop (SIGTERM), so a supervising process can stop what it started first.
  void terminate();
  // The process ID.
  std::int64_t id() const;

  struct State;

 private:
  explicit Child(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// Starts a program and finishes it.
Result<Finished> runProgram(const SpawnOptions& opts);

// Ends the process with this ID at once (SIGKILL; TerminateProcess on Windows), whoever started it.
void killProcess(std::int64_t id);
// Asks the process with this ID to stop (SIGTERM, with SIGCONT so that a stopped one hears it);
// Windows has no such request and ends it at once.
void terminateProcess(std::int64_t id);
// This process's ID.
std::int64_t currentProcessId();
// When the process with this ID started, as a number that only this process has together with its
// ID (the two tell a process from a later one that got the same ID); nullopt when no such process
// runs (a zombie does not) or it cannot be looked at.
std::optional<std::int64_t> processStartTime(std::int64_t id);
// The IDs of the running processes that the process with this ID started and that still have it as
// their parent.
std::vector<std::int64_t> childProcessIds(std::int64_t id);

// The first match of name on PATH, skipping empty and relative entries (never the current folder);
// on Windows also with the extensions of PATHEXT.
std::optional<std::string> findOnPath(const std::string& name);

}  // namespace threadle
