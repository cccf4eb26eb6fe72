/*
 * Starts child programs with posix_spawn and owns them through Child, plus a few environment and
 * folder lookups. start builds argv and the environment from SpawnOptions, sets stdin to
 * /dev/null, and sends output to /dev/null, a pipe or a given descriptor. The Child keeps the pid
 * and the pipe's read end. wait, or waitCapture which drains the pipe first, reaps the child
 * exactly once. After that, kill and terminate do nothing, and the destructor kills and reaps any
 * child still unwaited.
 */
#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern char** environ;

namespace threadle {

Result<Child> Child::start(const SpawnOptions& opts) {
  // argv points into argvStore's strings, so argvStore must outlive the posix_spawn call. argv[0]
  // is the program itself.
  std::vector<std::string> argvStore;
  argvStore.push_back(opts.program);
  for (auto& a : opts.args) argvStore.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The caller's entries win: a child reads the first entry of a name, so an inherited one of the
  // same name is left out rather than shadowing it.
  auto nameOf = [](std::string_view e) { return e.substr(0, e.find('=')); };
  std::vector<std::string> envStore;
  for (char** e = environ; e && *e; ++e) {
    std::string_view inherited(*e);
    bool replaced = false;
    // An extraEnv entry drops any inherited entry with the same name. For example, "PATH=/x"
    // removes the inherited PATH, so the child sees only the caller's value.
    for (const auto& x : opts.extraEnv) replaced = replaced || nameOf(x) == nameOf(inherited);
    if (!replaced) envStore.emplace_back(inherited);
  }
  for (auto& e : opts.extraEnv) envStore.push_back(e);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pipeFds[2] = {-1, -1};
  // With O_CLOEXEC, neither pipe end leaks into the child except as the dup2 copy on fd 1, which
  // does not keep the flag.
  if (opts.output == SpawnOptions::Output::Capture && pipe2(pipeFds, O_CLOEXEC) != 0) return errnoError("pipe", errno);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Every mode gives the child /dev/null as stdin.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  switch (opts.output) {
    case SpawnOptions::Output::Null:
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
      break;
    case SpawnOptions::Output::Capture:
      posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 1);
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
      break;
    // File mode sends both stdout and stderr to the caller's descriptor.
    case SpawnOptions::Output::File:
      posix_spawn_file_actions_adddup2(&fa, opts.outputFd, 1);
      posix_spawn_file_actions_adddup2(&fa, opts.outputFd, 2);
      break;
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // posix_spawn keeps ignored dispositions and the blocked mask. Resetting SIGINT, SIGTERM and
  // SIGPIPE to their defaults and clearing the mask lets these signals stop the child even when
  // this process ignores or blocks them.
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGINT);
  sigaddset(&def, SIGTERM);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (opts.processGroup) {
    // Process group 0 makes the child lead a new group numbered by its pid, so kill(-pid) also
    // reaches its descendants.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid;
  int rc = posix_spawn(&pid, opts.program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent closes its write end so that read sees EOF once the child's side is closed.
  if (pipeFds[1] >= 0) close(pipeFds[1]);
  if (rc != 0) {
    if (pipeFds[0] >= 0) close(pipeFds[0]);
    // posix_spawn returns the error number instead of setting errno.
    return errnoError("start " + opts.program, rc);
  }
  Child c;
  c.pid_ = pid;
  c.outFd_ = pipeFds[0];
  c.group_ = opts.processGroup;
  return c;
}

// The moved-from Child gets pid -1 and fd -1, so its destructor neither kills, reaps nor closes
// anything.
Child::Child(Child&& o) noexcept : pid_(o.pid_), outFd_(o.outFd_), reaped_(o.reaped_), group_(o.group_) {
  o.pid_ = -1;
  o.outFd_ = -1;
}

// Swapping hands this object's old child and fd to o, whose destructor then kills and reaps or
// closes them.
Child& Child::operator=(Child&& o) noexcept {
  std::swap(pid_, o.pid_);
  std::swap(outFd_, o.outFd_);
  std::swap(reaped_, o.reaped_);
  std::swap(group_, o.group_);
  return *this;
}

Child::~Child() {
  if (outFd_ >= 0) close(outFd_);
  if (pid_ > 0 && !reaped_) {
    // never leave a zombie behind: an unwaited child is killed and reaped
    ::kill(group_ ? -pid_ : pid_, SIGKILL);
    int st;
    // Retries on EINTR so the child is really reaped.
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
}

// A second wait fails rather than waiting on a pid that may have been reused.
Result<int> Child::wait() {
  if (reaped_ || pid_ <= 0) return fail("process already waited for");
  int st = 0;
  for (;;) {
    if (waitpid(pid_, &st, 0) >= 0) break;
    if (errno != EINTR) return errnoError("wait", errno);
  }
  reaped_ = true;
  // A normal exit gives its status, death by a signal gives 128 + the signal (SIGKILL 9 gives
  // 137), and anything else gives -1.
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

Result<std::pair<int, std::string>> Child::waitCapture() {
  std::string out;
  if (outFd_ >= 0) {
    // Reads to EOF before waiting, so a child that fills the pipe cannot block forever. A read
    // error other than EINTR ends reading but keeps what was read.
    char buf[65536];
    for (;;) {
      ssize_t n = read(outFd_, buf, sizeof buf);
      if (n > 0)
        out.append(buf, static_cast<std::size_t>(n));
      else if (n == 0)
        break;
      else if (errno != EINTR)
        break;
    }
    close(outFd_);
    outFd_ = -1;
  }
  auto st = wait();
  if (!st) return std::move(st).error();
  return std::pair<int, std::string>(*st, std::move(out));
}

// WNOWAIT leaves the exited child unreaped and reaped_ unchanged, so wait can still collect its
// status.
Result<void> Child::waitExited() {
  if (reaped_ || pid_ <= 0) return fail("process already waited for");
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0)
    if (errno != EINTR) return errnoError("wait", errno);
  return {};
}

// Both kill and terminate do nothing once the child is reaped, since its pid may then belong to
// another process.
void Child::kill() {
  if (pid_ > 0 && !reaped_) ::kill(group_ ? -pid_ : pid_, SIGKILL);
}

void Child::terminate() {
  if (pid_ > 0 && !reaped_) ::kill(group_ ? -pid_ : pid_, SIGTERM);
}

// Capture is forced whatever opts asks for, and the result is the exit code from wait plus all of
// stdout.
Result<std::pair<int, std::string>> runCapture(const SpawnOptions& opts) {
  SpawnOptions o = opts;
  o.output = SpawnOptions::Output::Capture;
  auto c = Child::start(o);
  if (!c) return std::move(c).error();
  return c->waitCapture();
}

std::optional<std::string> findOnPath(const std::string& name) {
  // A name containing "/" is a path, not something to search PATH for.
  if (name.find('/') != std::string::npos) return std::nullopt;
  std::string path = getEnv("PATH");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    // Empty and relative PATH entries are skipped, so only absolute folders are searched. The
    // first regular, executable match wins.
    if (dir.empty() || dir[0] != '/') continue;
    std::string full = dir + "/" + name;
    struct stat st;
    if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(full.c_str(), X_OK) == 0) return full;
    if (end == path.size()) break;
  }
  return std::nullopt;
}

std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

Result<std::string> homeDir() {
  std::string h = getEnv("HOME");
  if (h.empty()) return fail("$HOME is not defined");
  return h;
}

// XDG_CONFIG_HOME must be absolute when it is set; otherwise the result is $HOME/.config.
Result<std::string> configDir() {
  std::string x = getEnv("XDG_CONFIG_HOME");
  if (!x.empty()) {
    if (x[0] != '/') return fail("path in $XDG_CONFIG_HOME is relative");
    return x;
  }
  std::string h = getEnv("HOME");
  if (h.empty()) return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return h + "/.config";
}

Result<std::string> executableDir() {
  char buf[PATH_MAX];
  // readlink writes no terminator, so n gives the length, and the buffer keeps one byte spare.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return errnoError("readlink /proc/self/exe", errno);
  std::string p(buf, static_cast<std::size_t>(n));
  auto slash = p.rfind('/');
  // "/usr/bin/prog" gives "/usr/bin", while "/prog" has its slash at 0 and gives "/".
  return slash == 0 ? std::string("/") : p.substr(0, slash);
}

}  // namespace threadle
