/*
 * Implements the shared test helpers: a self-removing temporary folder, running a program with a
 * merged environment and piped standard streams, making a one-commit git repository, and small
 * file utilities. runProgram copies arguments and environment into owned strings, spawns the child
 * on three pipes, then feeds stdin while draining stdout and stderr with poll until both output
 * pipes close, and only after that reaps the exit status. runThreadle and makeRepo are thin
 * callers of runProgram.
 */
#include "testing.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace threadle::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; mkdtemp fills the XXXXXX in place, so tmpl then holds the
  // created path.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/threadle-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // make read-only folders removable again
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

std::string threadleBin() {
  const char* b = std::getenv("THREADLE_BIN");
  if (!b) throw std::runtime_error("THREADLE_BIN is not set");
  return b;
}

std::string sourceDir() {
  const char* s = std::getenv("THREADLE_SRC");
  return s && *s ? s : THREADLE_SOURCE_DIR;
}

RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env, const std::string& input, const std::string& cwd) {
  // The parent's environment is taken first and the caller's entries override it. A bare "K"
  // erases K; for example {"TZ=UTC","HOME"} sets TZ and drops HOME.
  std::map<std::string, std::string> envMap;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    auto eq = s.find('=');
    envMap[s.substr(0, eq)] = eq == std::string::npos ? "" : s.substr(eq + 1);
  }
  for (const auto& e : env) {
    auto eq = e.find('=');
    if (eq == std::string::npos) envMap.erase(e);
    else envMap[e.substr(0, eq)] = e.substr(eq + 1);
  }
  // argv and envp point into envStore and argStore, so those vectors must stay alive until the
  // spawn call returns.
  std::vector<std::string> envStore;
  for (auto& [k, v] : envMap) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStore) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore{program};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argStore) argv.push_back(s.data());
  argv.push_back(nullptr);

  int in[2], out[2], err[2];
  if (pipe(in) || pipe(out) || pipe(err)) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // The child keeps only 0, 1 and 2. A stray copy of in[1] left open in the child would stop its
  // stdin from ever reaching end of file.
  for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&fa, fd);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid;
  // A name without '/' is searched on PATH by posix_spawnp.
  int rc = program.find('/') == std::string::npos
               ? posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data())
               : posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent closes the child's pipe ends so that its reads see end of file once the child
  // exits.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  RunResult r;
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    r.err = "spawn failed";
    return r;
  }
  std::size_t written = 0;
  int inFd = in[1];
  // With no input, stdin is closed at once. Otherwise it is set non-blocking, so a full pipe
  // cannot stall the loop while the child waits for its output to be read.
  if (input.empty()) {
    close(inFd);
    inFd = -1;
  } else {
    fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  bool outOpen = true, errOpen = true;
  char buf[65536];
  while (outOpen || errOpen) {
    std::vector<pollfd> p;
    if (outOpen) p.push_back({out[0], POLLIN, 0});
    if (errOpen) p.push_back({err[0], POLLIN, 0});
    if (inFd >= 0) p.push_back({inFd, POLLOUT, 0});
    // A failed poll, such as one interrupted by a signal, is simply retried.
    if (poll(p.data(), p.size(), -1) < 0) continue;
    for (auto& q : p) {
      if (!q.revents) continue;
      if (q.fd == inFd) {
        ssize_t n = write(inFd, input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        if (n < 0 || written == input.size()) {
          close(inFd);
          inFd = -1;
        }
        continue;
      }
      ssize_t n = read(q.fd, buf, sizeof buf);
      // A read of 0 bytes or an error marks that stream finished; the loop ends once both are
      // finished.
      if (n <= 0) {
        if (q.fd == out[0]) outOpen = false;
        else errOpen = false;
      } else {
        (q.fd == out[0] ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  if (inFd >= 0) close(inFd);
  close(out[0]);
  close(err[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  // Death by a signal is reported as 128 plus the signal number, so SIGKILL (9) gives 137. A
  // failed spawn leaves status at -1.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

RunResult runThreadle(const std::vector<std::string>& args, const std::vector<std::string>& env,
                      const std::string& input, const std::string& cwd) {
  return runProgram(threadleBin(), args, env, input, cwd);
}

std::string makeRepo(const std::string& dir) {
  fs::create_directories(dir);
  // The identity is passed with -c, so the commit does not depend on the user's git configuration.
  if (runProgram("git", {"init", "-q", dir}).status != 0 ||
      runProgram("git", {"-C", dir, "-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q",
                         "--allow-empty", "-m", "first"})
              .status != 0)
    throw std::runtime_error("git init/commit failed in " + dir);
  std::string head = runProgram("git", {"-C", dir, "rev-parse", "HEAD"}).out;
  while (!head.empty() && (head.back() == '\n' || head.back() == '\r')) head.pop_back();
  return head;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

bool exists(const std::string& path) {
  std::error_code ec;
  // symlink_status makes a dangling symlink count as existing.
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

std::vector<std::string> listDir(const std::string& path, bool recursive) {
  std::vector<std::string> out;
  std::error_code ec;
  // Errors end the listing early, returning whatever was collected so far, possibly nothing.
  if (recursive) {
    for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      out.push_back(fs::relative(it->path(), path).string());
  } else {
    for (auto& e : fs::directory_iterator(path, ec)) out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace threadle::testing
