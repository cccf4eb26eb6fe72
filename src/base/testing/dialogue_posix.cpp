/*
 * Runs a program on a new pseudo-terminal and answers its prompts. forkpty starts the child with
 * the terminal as its controlling terminal and standard streams. The parent then reads the master
 * side until end of file or the deadline. After each read it asks prompts how many prompts the
 * whole output holds so far and types one answer line per prompt not yet answered. Finally it
 * closes the master and reaps the child for its exit status.
 */
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/errno_error.h"
#include "base/launch.h"
#include "base/testing/dialogue.h"

namespace threadle {

namespace {

// The pointers point into items' buffers, so items must outlive them and must not be changed while
// they are used.
std::vector<char*> pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The exit status as Child::wait gives it: 128 + the signal when a signal ended it.
Result<int> reap(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0)
    if (errno != EINTR) return errnoError("wait", errno);
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  // Any other status gives -1.
  return -1;
}

}  // namespace

Result<Finished> runDialogue(const SpawnOptions& opts, const PromptCounter& prompts,
                             const std::vector<std::string>& answers, std::chrono::seconds timeout) {
  // argv[0] is also the path given to execve, so the program is not searched for on PATH.
  std::vector<std::string> argvStore{opts.program};
  argvStore.insert(argvStore.end(), opts.args.begin(), opts.args.end());
  auto argv = pointers(argvStore);
  std::vector<std::string> envStore = environmentFor(opts.extraEnv);
  auto envp = pointers(envStore);
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return errnoError("forkpty", errno);
  if (pid == 0) {
    // A failed chdir or exec ends the child with status 127, which the caller sees as its exit
    // status.
    if (!opts.dir.empty() && ::chdir(opts.dir.c_str()) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  Finished f;
  std::size_t answered = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{master, POLLIN, 0};
    // Both an expired deadline and a poll that times out kill the child; the loop still closes and
    // reaps it.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    char buf[4096];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error or end of file ends the loop.
    if (n <= 0) break;  // EIO once the program has gone
    f.out.append(buf, static_cast<std::size_t>(n));
    // The output is recounted in full after each read: with answers {"a","b"} and a count of 3,
    // the lines typed are "a", "b" and "b".
    for (; answered < prompts(f.out); ++answered) {
      std::string line = (answers.empty() ? "" : answers[std::min(answered, answers.size() - 1)]) + "\n";
      if (::write(master, line.data(), line.size()) < 0) break;
    }
  }
  ::close(master);
  // Reaping after closing the master collects the status of a child that was killed as well.
  auto st = reap(pid);
  if (!st) return std::move(st).error();
  f.status = *st;
  return f;
}

}  // namespace threadle
