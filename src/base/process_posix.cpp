#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/process.h"
#include "base/system.h"

extern char** environ;

namespace threadle {

struct Child::State {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;  // our ends of the pipes
  std::string input;
  bool reaped = false;
  bool group = false;

  ~State() {
    for (int fd : {in, out, err})
      if (fd >= 0) ::close(fd);
    if (pid > 0 && !reaped) {
      // never leave a zombie behind: an unwaited child is killed and reaped
      ::kill(group ? -pid : pid, SIGKILL);
      int st;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }
  }
  void signal(int sig) const {
    if (pid > 0 && !reaped) ::kill(group ? -pid : pid, sig);
  }
};

namespace {

std::string_view nameOf(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

// The child's environment: ours, with the caller's entries replacing (or removing) those of the same
// name; a child reads the first entry of a name, so no inherited duplicate may stay.
std::vector<std::string> environmentFor(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view inherited(*e);
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || nameOf(x) == nameOf(inherited);
    if (!replaced) env.emplace_back(inherited);
  }
  for (const auto& x : extra)
    if (x.find('=') != std::string::npos) env.push_back(x);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct Pipe {
  int fds[2] = {-1, -1};
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  int take(int i) { return std::exchange(fds[i], -1); }
};

}  // namespace

Child::Child(std::unique_ptr<State> s) : s_(std::move(s)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

Result<Child> Child::start(const SpawnOptions& opts) {
  std::vector<std::string> argvStore{opts.program};
  argvStore.insert(argvStore.end(), opts.args.begin(), opts.args.end());
  auto argv = pointers(argvStore);
  std::vector<std::string> envStore = environmentFor(opts.extraEnv);
  auto envp = pointers(envStore);

  using Output = SpawnOptions::Output;
  Pipe in, out, err;
  if (opts.input && ::pipe2(in.fds, O_CLOEXEC) != 0) return errnoError("pipe", errno);
  if (opts.out == Output::Capture && ::pipe2(out.fds, O_CLOEXEC) != 0) return errnoError("pipe", errno);
  if (opts.err == Output::Capture && ::pipe2(err.fds, O_CLOEXEC) != 0) return errnoError("pipe", errno);
  const File* errFile = opts.errFile ? opts.errFile : opts.file;
  if ((opts.out == Output::ToFile && (!opts.file || !*opts.file)) ||
      (opts.err == Output::ToFile && (!errFile || !*errFile)))
    return fail("start " + opts.program + ": no output file");

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (opts.input)
    posix_spawn_file_actions_adddup2(&fa, in.fds[0], 0);
  else if (opts.inputFile && *opts.inputFile)
    posix_spawn_file_actions_adddup2(&fa, static_cast<int>(opts.inputFile->native()), 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  auto route = [&](Output o, Pipe& p, int target, const File* file) {
    switch (o) {
      case Output::Discard:
        posix_spawn_file_actions_addopen(&fa, target, "/dev/null", O_WRONLY, 0);
        break;
      case Output::Capture:
        posix_spawn_file_actions_adddup2(&fa, p.fds[1], target);
        break;
      case Output::ToFile:
        posix_spawn_file_actions_adddup2(&fa, static_cast<int>(file->native()), target);
        break;
      case Output::Inherit:
        break;
    }
  };
  route(opts.out, out, 1, opts.file);
  route(opts.err, err, 2, errFile);
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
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
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid;
  int rc = ::posix_spawn(&pid, opts.program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return errnoError("start " + opts.program, rc);

  auto s = std::make_unique<State>();
  s->pid = pid;
  s->group = opts.processGroup;
  if (opts.input) {
    s->in = in.take(1);
    s->input = *opts.input;
  }
  s->out = out.take(0);
  s->err = err.take(0);
  return Child(std::move(s));
}

std::int64_t Child::id() const {
  return s_ ? s_->pid : -1;
}

Result<int> Child::wait() {
  if (!s_ || s_->reaped || s_->pid <= 0) return fail("process already waited for");
  int st = 0;
  while (::waitpid(s_->pid, &st, 0) < 0)
    if (errno != EINTR) return errnoError("wait", errno);
  s_->reaped = true;
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

Result<Finished> Child::finish() {
  if (!s_) return fail("process already waited for");
  State& s = *s_;
  Finished f;
  std::size_t written = 0;
  if (s.in >= 0 && s.input.empty()) {
    ::close(s.in);
    s.in = -1;
  }
  if (s.in >= 0) (void)::fcntl(s.in, F_SETFL, O_NONBLOCK);
  // A child that ends before it has read all its input must not end this process with SIGPIPE.
  sigset_t pipeSignal, oldMask;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &oldMask);
  struct Unblock {
    sigset_t& pending;
    sigset_t& old;
    ~Unblock() {
      timespec none{};
      while (::sigtimedwait(&pending, nullptr, &none) > 0) {
      }
      ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
  } unblock{pipeSignal, oldMask};
  // Input and both outputs at once: a child that writes much before it reads all its input would
  // otherwise wait for us while we wait for it.
  while (s.in >= 0 || s.out >= 0 || s.err >= 0) {
    pollfd fds[3];
    int n = 0;
    if (s.in >= 0) fds[n++] = {s.in, POLLOUT, 0};
    if (s.out >= 0) fds[n++] = {s.out, POLLIN, 0};
    if (s.err >= 0) fds[n++] = {s.err, POLLIN, 0};
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      return errnoError("poll", errno);
    }
    for (int i = 0; i < n; i++) {
      if (!fds[i].revents) continue;
      int fd = fds[i].fd;
      if (fd == s.in) {
        ssize_t w = ::write(fd, s.input.data() + written, s.input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == s.input.size()) {
          ::close(s.in);  // a child that stopped reading loses the rest, as with a shell pipe
          s.in = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r > 0) {
        (fd == s.out ? f.out : f.err).append(buf, static_cast<std::size_t>(r));
        continue;
      }
      ::close(fd);
      (fd == s.out ? s.out : s.err) = -1;
    }
  }
  auto st = wait();
  if (!st) return std::move(st).error();
  f.status = *st;
  return f;
}

Result<void> Child::waitExited() {
  if (!s_ || s_->reaped || s_->pid <= 0) return fail("process already waited for");
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(s_->pid), &info, WEXITED | WNOWAIT) != 0)
    if (errno != EINTR) return errnoError("wait", errno);
  return {};
}

void Child::kill() {
  if (s_) s_->signal(SIGKILL);
}

void Child::terminate() {
  if (s_) s_->signal(SIGTERM);
}

void Child::interrupt() {
  if (s_) s_->signal(SIGINT);
}

Result<Finished> runProgram(const SpawnOptions& opts) {
  auto c = Child::start(opts);
  if (!c) return std::move(c).error();
  return c->finish();
}

// Makes a Child of a process started by forkpty.
class Terminal {
 public:
  static Child adopt(pid_t pid) {
    auto s = std::make_unique<Child::State>();
    s->pid = pid;
    return Child(std::move(s));
  }
};

Result<Finished> runOnTerminal(const SpawnOptions& opts, const PromptCounter& prompts, std::string_view answer,
                               std::chrono::seconds timeout) {
  return runDialogue(opts, prompts, {std::string(answer)}, timeout);
}

void killProcess(std::int64_t id) {
  if (id > 0) ::kill(static_cast<pid_t>(id), SIGKILL);
}

std::optional<std::string> findOnPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return std::nullopt;
  std::string path = getEnv("PATH");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir[0] != '/') continue;
    std::string full = dir + "/" + name;
    struct stat st;
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0) return full;
    if (end == path.size()) break;
  }
  return std::nullopt;
}

Result<Finished> runDialogue(const SpawnOptions& opts, const PromptCounter& prompts,
                             const std::vector<std::string>& answers, std::chrono::seconds timeout) {
  std::vector<std::string> argvStore{opts.program};
  argvStore.insert(argvStore.end(), opts.args.begin(), opts.args.end());
  auto argv = pointers(argvStore);
  std::vector<std::string> envStore = environmentFor(opts.extraEnv);
  auto envp = pointers(envStore);
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return errnoError("forkpty", errno);
  if (pid == 0) {
    if (!opts.dir.empty() && ::chdir(opts.dir.c_str()) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  Child child = Terminal::adopt(pid);
  Finished f;
  std::size_t answered = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{master, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
      child.kill();
      break;
    }
    char buf[4096];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once the program has gone
    f.out.append(buf, static_cast<std::size_t>(n));
    for (; answered < prompts(f.out); ++answered) {
      std::string line = (answers.empty() ? "" : answers[std::min(answered, answers.size() - 1)]) + "\n";
      if (::write(master, line.data(), line.size()) < 0) break;
    }
  }
  ::close(master);
  auto st = child.wait();
  if (!st) return std::move(st).error();
  f.status = *st;
  return f;
}

}  // namespace threadle
