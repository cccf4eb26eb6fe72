// `threadle serve` as a child process: started with its banner read for the address, stopped with
// the console interrupt as a user would.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/process.h"

namespace threadle::testing {

class ServeProcess {
 public:
  // Runs the threadle executable with args; env entries "K=V" are added to this process's
  // environment (see runThreadle).
  ServeProcess(std::vector<std::string> args, std::vector<std::string> env);
  // Kills it when it still runs.
  ~ServeProcess();
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  // Starts it with standard error to errFile and waits for the banner; false (with banner() holding
  // what came) when the process ended or 30 s passed without one.
  bool start(const std::string& errFile);
  // The console interrupt, then the exit status as wait gives it.
  int interrupt(std::chrono::seconds limit = std::chrono::seconds(20));
  // The exit status (128 + the signal when a signal ended it); -1 when it did not end within limit.
  int wait(std::chrono::seconds limit);

  // What the banner names, e.g. "127.0.0.1:17431".
  const std::string& addr() const { return addr_; }
  // Standard output up to and including the banner's line.
  const std::string& banner() const { return banner_; }
  // The program's own process ID (under wine the stand-in shell's program's, not the shell's); -1
  // when it is not running.
  std::int64_t id() const;

 private:
  std::vector<std::string> args_, env_;
  std::optional<Child> child_;
  File out_, err_;
  std::thread watcher_;  // waits for the end without reaping, so the ID stays the child's
  std::atomic<bool> exited_{false};
  bool reaped_ = false;
  std::string banner_, addr_;
};

// wine carries no console event to a process group (Child::interrupt sends Ctrl+Break there), and
// the SIGINT it takes for Ctrl+C a process group of its own ignores, as Windows does. Under wine
// these options run the program under a stand-in console shell instead: in the shell's group, with
// Ctrl+C enabled, in a job that kill() ends whole. Elsewhere they are returned as they are.
SpawnOptions throughConsoleShell(SpawnOptions opts);
// The console interrupt to a child started with options from throughConsoleShell; args are the
// program's own arguments (under wine the host's SIGINT goes to the process they name).
void consoleInterrupt(Child& child, const std::vector<std::string>& args);

// The form token of a running workstation, read from its page; empty when none is found.
std::string pageToken(const std::string& addr);

}  // namespace threadle::testing
