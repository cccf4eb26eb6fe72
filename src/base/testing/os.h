// For tests: what they need of the system that the program does not (setting the environment,
// interrupting a child, looking at other processes, making links and pipes, telling wine from
// Windows). Part of the platform layer's test library, linked only into test binaries.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/process.h"

namespace threadle {

// Sets or removes a variable of this process's environment (children inherit it).
void setEnv(const char* name, const std::string& value);
void unsetEnv(const char* name);

// The console interrupt to a child (SIGINT, to its group when it leads one; on Windows Ctrl+Break,
// the interrupt a single child can be sent, which console programs take as one).
void interrupt(Child& child);

}  // namespace threadle

namespace threadle::testing {

// The running test binary, to start again in a helper role.
std::string selfPath();
// This process's arguments, without the program's name, whenever asked (also before main).
std::vector<std::string> ownArguments();
std::int64_t processId();
// Whether the process with this ID still runs (a zombie does not).
bool processRunning(std::int64_t id);
// The number of threads the process with this ID runs; 0 when there is no such process.
std::size_t threadCount(std::int64_t id);

#ifndef _WIN32
// A closed terminal or a dropped SSH session, as the process with this ID hears of it (SIGHUP).
void hangUp(std::int64_t id);
// Freezes the process with this ID (SIGSTOP): none of its threads runs until it is ended.
void freeze(std::int64_t id);
#endif

#ifdef _WIN32
// The IDs of the running processes that the process with this ID started.
std::vector<std::int64_t> childProcesses(std::int64_t id);
#endif

// Whether the tests run under wine, whose Windows differs in ways the tests must know.
bool underWine();

// Ends this process at once with status, running no destructors or exit handlers: the end of a
// helper role whose threads may still run.
[[noreturn]] void endNow(int status);

// The role this run of the test binary was started in by helper(); empty in an ordinary run. A
// test that uses a helper starts by acting out its roles.
std::string helperRole();
// Options that start this test binary again in role, running only the current test.
SpawnOptions helper(const std::string& role, std::vector<std::string> env = {});

#ifdef _WIN32
// A named pipe that is listening and never writes: reading it would wait forever. Windows keeps its
// pipes apart from folders, at //./pipe/<name>.
class ListeningPipe {
 public:
  ListeningPipe();
  ~ListeningPipe();
  ListeningPipe(const ListeningPipe&) = delete;
  ListeningPipe& operator=(const ListeningPipe&) = delete;
  explicit operator bool() const { return open_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::intptr_t h_ = 0;
  bool open_ = false;
};

// Another program holding a file or folder open the way editors, indexers and virus scanners do:
// others may read and write it, but not rename or delete it. The test binary plays that program,
// started again in the role "hold-open": a test that uses holdOpen starts with holdIfAsked().
void holdIfAsked();
// Has a second process hold path for ms milliseconds; returns once it does. mark names a file
// it makes then, outside what the test looks at.
Child holdOpen(const std::string& path, int ms, const std::string& mark);

// Runs the program in argv (the path, then its arguments) as a console shell does and ends with
// its exit status: Ctrl+C enabled, which a process group of its own (as Child::start makes) has
// not, and ignored by the shell itself while the program runs; the standard handles passed on.
[[noreturn]] void runAsShell(const std::vector<std::string>& argv);

// Under wine: SIGINT from the host to each of its processes whose arguments end with args (the
// host sees a wine program's own), which wine hands to the program's console handlers as Ctrl+C;
// it carries no console control event between its programs without a console window. False when
// no such process was found.
bool hostInterrupt(const std::vector<std::string>& args);
#endif

enum class LinkKind { File, Dir, Junction };

// Symbolic links (and junctions) for one test, made at link to target ("/"-separated, relative to
// the link's folder unless absolute). make is false when this system lets the tests make none
// (Windows without developer mode or administrator rights). Declared after the test's TempDir: wine
// can neither make nor remove the host's links it follows, so the host's ln and rm do, and the
// links go before the folder does.
class Links {
 public:
  Links() = default;
  Links(const Links&) = delete;
  Links& operator=(const Links&) = delete;
  ~Links();

  bool make(const std::string& target, const std::string& link, LinkKind kind);

 private:
  // (host path, Windows path) of each link wine could not make
  [[maybe_unused]] std::vector<std::pair<std::string, std::string>> host_;
};

}  // namespace threadle::testing
