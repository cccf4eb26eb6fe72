/*
 * Starts and manages child processes on POSIX systems and answers questions about other processes
 * through /proc. Child::start builds argv, the environment and a plan for the three standard
 * streams, then runs the program with posix_spawn, or with fork and execve when endWithParent asks
 * for a signal at the parent's death. The parent's ends of the pipes and the pending input live in
 * Child::State. finish() serves those pipes until they close and then reaps through wait(). A
 * State destroyed before its child was reaped kills and reaps it.
 */
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

#include "base/errno_error.h"
#include "base/launch.h"
#include "base/process.h"
#include "base/system.h"

// The inherited environment that environmentFor copies from.
extern char** environ;

namespace threadle {

// Owned by Child through a unique_ptr. reaped stops signals once the pid may belong to another
// process.
struct Child::State {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;  // our ends of the pipes
  std::string input;
  bool reaped = false;
  bool group = false;

  // Closes our pipe ends first, then kills an unreaped child (its group with group set) and waits
  // so no zombie stays.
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
  // A negative pid makes kill reach the whole process group that start created with processGroup.
  void signal(int sig) const {
    if (pid > 0 && !reaped) ::kill(group ? -pid : pid, sig);
  }
};

namespace {

// The text before the first '=', or the whole entry when there is none, so "K" and "K=V" both give
// "K".
std::string_view nameOf(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

}  // namespace

// Drops each inherited entry whose exact name appears among extra, then appends the extras that
// have an '=' in the caller's order. For example, environ A=1, AB=2 with extra {"A=3"} gives AB=2,
// A=3, and extra {"AB"} gives A=1.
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

namespace {

// Null-terminated pointers into the strings of items, as execve and posix_spawn expect; they stay
// valid only while items is alive and unchanged.
std::vector<char*> pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// One standard stream of a child: a copy of from, /dev/null opened with devNull's flags, or (neither)
// this process's own.
struct StreamPlan {
  // Descriptor to copy onto the stream; it wins over devNull.
  int from = -1;
  // open flags for /dev/null; -1 in both fields leaves this process's own stream.
  int devNull = -1;
};

// Path used without endWithParent. It sets up the same streams, folder, group and signal state
// that execChild sets up by hand.
Result<pid_t> spawn(const SpawnOptions& opts, const StreamPlan (&plan)[3], char** argv, char** envp) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd = 0; fd < 3; ++fd) {
    if (plan[fd].from >= 0)
      posix_spawn_file_actions_adddup2(&fa, plan[fd].from, fd);
    else if (plan[fd].devNull >= 0)
      posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", plan[fd].devNull, 0);
  }
  // File actions run in order, so the folder changes after the streams are set up, as in
  // execChild.
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGINT);
  sigaddset(&def, SIGTERM);
  sigaddset(&def, SIGPIPE);
  // SIGINT, SIGTERM and SIGPIPE are reset to default in the program even if this process ignores
  // them.
  posix_spawnattr_setsigdefault(&attr, &def);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (opts.processGroup) {
    // Group 0 makes the child's own pid its group id, which State::signal then targets with -pid.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid;
  int rc = ::posix_spawn(&pid, opts.program.c_str(), &fa, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return errnoError("start " + opts.program, rc);
  return pid;
}

// Sends errno as a raw int on the report pipe and leaves with _exit, which runs none of the exit
// handlers copied from the parent.
[[noreturn]] void reportAndExit(int report) {
  int e = errno;
  (void)!::write(report, &e, sizeof e);
  ::_exit(127);
}

// The child's side of forkExec: only async-signal-safe calls, as another thread may have held a lock
// (malloc's, for one) at the fork. Reports a failure's errno on report and ends.
[[noreturn]] void execChild(const SpawnOptions& opts, const StreamPlan (&plan)[3], char** argv, char** envp,
                            pid_t parent, int report) {
  auto fail = [report] { reportAndExit(report); };
  // asked for before the check: a parent that died in between is seen by getppid
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail();
  // A parent that died before the prctl took effect shows up as a different parent pid, so the
  // child fails with ESRCH instead of running unbound.
  if (::getppid() != parent) {
    errno = ESRCH;
    fail();
  }
  if (opts.processGroup && ::setpgid(0, 0) != 0) fail();
  for (int fd = 0; fd < 3; ++fd) {
    int from = plan[fd].from;
    // /dev/null opened with O_CLOEXEC; the dup2 below yields a copy without that flag.
    if (from < 0 && plan[fd].devNull >= 0 && (from = ::open("/dev/null", plan[fd].devNull | O_CLOEXEC)) < 0) fail();
    if (from < 0) continue;
    // When the descriptor already sits on fd, dup2 would be a no-op and keep FD_CLOEXEC, so the
    // flag is cleared instead. Our O_CLOEXEC pipe ends vanish at exec.
    if (from == fd ? ::fcntl(fd, F_SETFD, 0) != 0 : ::dup2(from, fd) < 0) fail();
  }
  if (!opts.dir.empty() && ::chdir(opts.dir.c_str()) != 0) fail();
  // this process's handlers mean nothing in the program; ignored signals stay ignored, as with
  // posix_spawn, except the three it resets
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa {};
    if (::sigaction(sig, nullptr, &sa) != 0) continue;
    bool reset = sig == SIGINT || sig == SIGTERM || sig == SIGPIPE;
    if (!reset && (sa.sa_handler == SIG_DFL || sa.sa_handler == SIG_IGN)) continue;
    sa = {};
    sa.sa_handler = SIG_DFL;
    (void)::sigaction(sig, &sa, nullptr);
  }
  // The child inherited the fully blocked mask that forkExec set before fork.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(opts.program.c_str(), argv, envp);
  // Reached only when execve failed.
  reportAndExit(report);
}

// posix_spawn cannot ask for a signal at the parent's death; this child alone is forked.
Result<pid_t> forkExec(const SpawnOptions& opts, const StreamPlan (&plan)[3], char** argv, char** envp) {
  // O_CLOEXEC on the report pipe: a successful execve closes the child's write end, so the
  // parent's read returns 0.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errnoError("start " + opts.program, errno);
  const pid_t parent = ::getpid();
  // no handler of ours may run in the child before its exec
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) execChild(opts, plan, argv, envp, parent, report[1]);
  // errno is saved before pthread_sigmask and close can overwrite it.
  int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return errnoError("start " + opts.program, forkErr);
  }
  int childErr = 0;
  ssize_t n;
  while ((n = ::read(report[0], &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  // Otherwise a full errno arrived: the child has already exited, so it is reaped before the error
  // is returned.
  if (n <= 0) return pid;  // the exec closed the pipe
  int st;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return errnoError("start " + opts.program, childErr);
}

struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirClose>;

// Closes both ends on every early return from start; take hands one end over so the destructor
// leaves it open.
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
  // argv[0] is the program path as given.
  std::vector<std::string> argvStore{opts.program};
  argvStore.insert(argvStore.end(), opts.args.begin(), opts.args.end());
  auto argv = pointers(argvStore);
  std::vector<std::string> envStore = environmentFor(opts.extraEnv);
  auto envp = pointers(envStore);

  using Output = SpawnOptions::Output;
  Pipe in, out, err;
  // Pipes exist only for the streams that need them. O_CLOEXEC keeps our ends out of the program;
  // its ends reach it through dup2.
  if (opts.input && ::pipe2(in.fds, O_CLOEXEC) != 0) return errnoError("pipe", errno);
  if (opts.out == Output::Capture && ::pipe2(out.fds, O_CLOEXEC) != 0) return errnoError("pipe", errno);
  if (opts.err == Output::Capture && ::pipe2(err.fds, O_CLOEXEC) != 0) return errnoError("pipe", errno);
  // Standard error falls back to file when errFile is null.
  const File* errFile = opts.errFile ? opts.errFile : opts.file;
  // Checked before anything runs; pipes already made are closed by the Pipe destructors.
  if ((opts.out == Output::ToFile && (!opts.file || !*opts.file)) ||
      (opts.err == Output::ToFile && (!errFile || !*errFile)))
    return fail("start " + opts.program + ": no output file");

  // What each standard stream of the child is: a descriptor of ours, or /dev/null.
  StreamPlan plan[3];
  // Precedence: input, then an open inputFile, then /dev/null.
  if (opts.input)
    plan[0].from = in.fds[0];
  else if (opts.inputFile && *opts.inputFile)
    plan[0].from = static_cast<int>(opts.inputFile->native());
  else
    plan[0].devNull = O_RDONLY;
  auto route = [&](Output o, Pipe& p, StreamPlan& to, const File* file) {
    switch (o) {
      case Output::Discard:
        to.devNull = O_WRONLY;
        break;
      case Output::Capture:
        // The child writes into the pipe; we keep the read end.
        to.from = p.fds[1];
        break;
      case Output::ToFile:
        to.from = static_cast<int>(file->native());
        break;
      // Both fields stay -1, so the child shares this process's stream.
      case Output::Inherit:
        break;
    }
  };
  route(opts.out, out, plan[1], opts.file);
  route(opts.err, err, plan[2], errFile);

  // fork is used only for endWithParent, because posix_spawn cannot set the death signal.
  auto pid =
      opts.endWithParent ? forkExec(opts, plan, argv.data(), envp.data()) : spawn(opts, plan, argv.data(), envp.data());
  if (!pid) return std::move(pid).error();

  // On return the Pipe destructors close our copies of the child's ends, which is what lets finish
  // see end of file once the program closes its own.
  auto s = std::make_unique<State>();
  s->pid = *pid;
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
  // -1 for a moved-from Child.
  return s_ ? s_->pid : -1;
}

Result<int> Child::wait() {
  // A second call fails instead of waiting on a pid that may be reused.
  if (!s_ || s_->reaped || s_->pid <= 0) return fail("process already waited for");
  int st = 0;
  while (::waitpid(s_->pid, &st, 0) < 0)
    if (errno != EINTR) return errnoError("wait", errno);
  s_->reaped = true;
  // Exit code, or 128 plus the signal number: SIGKILL (9) gives 137; any other state gives -1.
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

Result<Finished> Child::finish() {
  // A negative limit means no limit.
  return finish(std::chrono::milliseconds(-1));
}

Result<Finished> Child::finish(std::chrono::milliseconds limit) {
  if (!s_) return fail("process already waited for");
  const bool limited = limit.count() >= 0;
  const auto deadline = std::chrono::steady_clock::now() + (limited ? limit : std::chrono::milliseconds(0));
  State& s = *s_;
  Finished f;
  std::size_t written = 0;
  // Empty input is closed at once, so the child sees end of file without a round of poll.
  if (s.in >= 0 && s.input.empty()) {
    ::close(s.in);
    s.in = -1;
  }
  // Non-blocking, so a write takes only what the pipe accepts now; written tracks partial writes.
  if (s.in >= 0) (void)::fcntl(s.in, F_SETFL, O_NONBLOCK);
  // A child that ends before it has read all its input must not end this process with SIGPIPE.
  sigset_t pipeSignal, oldMask;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &oldMask);
  // On every return it discards a SIGPIPE raised while blocked (zero-timeout sigtimedwait), then
  // restores the mask, so the signal is not delivered on unblocking.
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
    int waitMs = -1;
    if (limited) {
      // Rounded up so a fraction left still waits: 0.4 ms left gives a 1 ms poll, not a busy 0.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      waitMs = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
    }
    int ready = ::poll(fds, static_cast<nfds_t>(n), waitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return errnoError("poll", errno);
    }
    // The child is killed and all pipes closed so the loop ends; output already read stays in f
    // and wait() below reaps it.
    if (ready == 0 && limited) {
      s.signal(SIGKILL);
      f.timedOut = true;
      for (int* fd : {&s.in, &s.out, &s.err})
        if (*fd >= 0) {
          ::close(*fd);
          *fd = -1;
        }
      break;
    }
    for (int i = 0; i < n; i++) {
      // revents also reports POLLHUP and POLLERR; the write or read below then fails or returns 0,
      // and the descriptor is closed.
      if (!fds[i].revents) continue;
      int fd = fds[i].fd;
      if (fd == s.in) {
        // With 100 KiB of input, 64 KiB already written and a pipe that takes 36 KiB, written
        // reaches 100 KiB and the pipe closes.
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
      // An interrupted read is retried on the next poll round.
      if (r < 0 && errno == EINTR) continue;
      if (r > 0) {
        (fd == s.out ? f.out : f.err).append(buf, static_cast<std::size_t>(r));
        continue;
      }
      ::close(fd);
      (fd == s.out ? s.out : s.err) = -1;
    }
  }
  // Reaps the child; on failure the collected output is dropped with f.
  auto st = wait();
  if (!st) return std::move(st).error();
  f.status = *st;
  return f;
}

Result<void> Child::waitExited() {
  if (!s_ || s_->reaped || s_->pid <= 0) return fail("process already waited for");
  siginfo_t info{};
  // WNOWAIT leaves the child a zombie, so its pid cannot be reused and reaped stays false for
  // kill() and wait().
  while (::waitid(P_PID, static_cast<id_t>(s_->pid), &info, WEXITED | WNOWAIT) != 0)
    if (errno != EINTR) return errnoError("wait", errno);
  return {};
}

void Child::kill() {
  // Does nothing after wait() has reaped the child.
  if (s_) s_->signal(SIGKILL);
}

void Child::terminate() {
  if (s_) s_->signal(SIGTERM);
}

Result<Finished> runProgram(const SpawnOptions& opts) {
  auto c = Child::start(opts);
  if (!c) return std::move(c).error();
  return c->finish();
}

void killProcess(std::int64_t id) {
  if (id > 0) ::kill(static_cast<pid_t>(id), SIGKILL);
}

void terminateProcess(std::int64_t id) {
  if (id <= 0) return;
  ::kill(static_cast<pid_t>(id), SIGTERM);
  ::kill(static_cast<pid_t>(id), SIGCONT);
}

std::int64_t currentProcessId() {
  return ::getpid();
}

std::optional<std::int64_t> processStartTime(std::int64_t id) {
  if (id <= 0) return std::nullopt;
  // A missing process yields an empty string, which has no ")" and so gives nullopt.
  std::ifstream f("/proc/" + std::to_string(id) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // the name in parentheses may hold anything, blanks and parentheses too: fields count from the last ")"
  auto paren = stat.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(paren + 1));
  std::string state, field;
  fields >> state;
  // Z and X are a zombie and a dead process, which count as not running.
  if (state.empty() || state == "Z" || state == "X") return std::nullopt;
  // the start time is the 22nd field, the state the 3rd
  for (int i = 4; i <= 22; ++i)
    if (!(fields >> field)) return std::nullopt;
  try {
    return std::stoll(field);
  } catch (...) {
    return std::nullopt;
  }
}

// A name containing '/' is refused, not searched.
std::optional<std::string> findOnPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return std::nullopt;
  std::string path = getEnv("PATH");
  std::size_t start = 0;
  // "<=" gives a trailing ':' an empty last entry, which is skipped. ":rel:.:/x/bin" tries only
  // /x/bin.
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

// Reads the children file of each thread; an id that cannot be read gives an empty list.
std::vector<std::int64_t> childProcessIds(std::int64_t id) {
  std::vector<std::int64_t> out;
  // each thread lists the children it started
  std::string task = "/proc/" + std::to_string(id) + "/task";
  Dir dir(::opendir(task.c_str()));
  if (!dir) return out;
  while (dirent* e = ::readdir(dir.get())) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(task + "/" + e->d_name + "/children");
    for (std::int64_t child; f >> child;) out.push_back(child);
  }
  return out;
}

}  // namespace threadle
