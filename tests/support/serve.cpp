/*
 * Runs the workstation as a child process for tests and reads its address from the first line of
 * its output. start sends standard output to a temporary file and polls that file, while a watcher
 * thread waits for the exit. interrupt and wait then reap the child only after the watcher has
 * seen it end. On Windows under wine, the program runs through this test binary acting as a
 * console shell, and the interrupt goes through the host instead.
 */
#include "serve.h"

#include "base/system.h"
#include "base/testing/os.h"
#include "http_client.h"
#include "testing.h"

namespace threadle::testing {

#ifdef _WIN32
namespace {

constexpr const char* kShell = "THREADLE_TEST_SHELL";

// Under wine the program runs under this test binary in the role of a console shell (see start).
const bool kShellTaken = [] {
  // Runs during static initialisation, before main, whenever the variable is set, which
  // throughConsoleShell arranges for the shell it starts.
  if (findEnv(kShell)) runAsShell(ownArguments());
  return false;
}();

}  // namespace
#endif

SpawnOptions throughConsoleShell(SpawnOptions opts) {
#ifdef _WIN32
  if (underWine()) {
    // The real program becomes the shell's first argument, and this binary takes its place.
    opts.args.insert(opts.args.begin(), opts.program);
    opts.program = selfPath();
    opts.extraEnv.push_back(std::string(kShell) + "=1");
    opts.processGroup = true;
  }
#endif
  return opts;
}

void consoleInterrupt(Child& child, const std::vector<std::string>& args) {
#ifdef _WIN32
  if (underWine()) {
    (void)hostInterrupt(args);
    return;
  }
#endif
  (void)args;
  interrupt(child);
}

ServeProcess::ServeProcess(std::vector<std::string> args, std::vector<std::string> env)
    : args_(std::move(args)), env_(std::move(env)) {}

ServeProcess::~ServeProcess() {
  if (child_ && !reaped_) child_->kill();
  if (watcher_.joinable()) watcher_.join();
}

bool ServeProcess::start(const std::string& errFile) {
  auto out = File::temporary();
  auto err = File::overwrite(errFile);
  if (!out || !err) return false;
  out_ = std::move(*out);
  err_ = std::move(*err);
  SpawnOptions opts;
  opts.program = threadleBin();
  opts.args = args_;
  opts.extraEnv = env_;
  opts = throughConsoleShell(std::move(opts));
  opts.out = opts.err = SpawnOptions::Output::ToFile;
  opts.file = &out_;
  opts.errFile = &err_;
  auto c = Child::start(opts);
  if (!c) return false;
  child_.emplace(std::move(*c));
  watcher_ = std::thread([this] {
    (void)child_->waitExited();
    exited_ = true;
  });

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    // Noted before the output is read, so nothing written before the end is missed.
    const bool ended = exited_;
    char buf[512];
    for (;;) {
      // Reading at the offset of what is already held fetches only new bytes, repeating until none
      // remain.
      auto n = out_.readAt(banner_.size(), buf, sizeof buf);
      if (!n || *n == 0) break;
      banner_.append(buf, *n);
    }
    if (banner_.find('\n') != std::string::npos || ended || std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string prefix = "线记工作站 http://";
  if (!banner_.starts_with(prefix) || banner_.find('\n') == std::string::npos) return false;
  addr_ = banner_.substr(prefix.size(), banner_.find('\n') - prefix.size());
  return true;
}

std::int64_t ServeProcess::id() const {
  if (!child_ || reaped_) return -1;
#ifdef _WIN32
  if (underWine()) {
    auto started = childProcesses(child_->id());
    // Under wine the child is the shell, so the program's ID is the shell's one child process.
    // None or several gives -1.
    return started.size() == 1 ? started[0] : -1;
  }
#endif
  return child_->id();
}

int ServeProcess::interrupt(std::chrono::seconds limit) {
  if (!child_ || reaped_) return -1;
  consoleInterrupt(*child_, args_);
  return wait(limit);
}

int ServeProcess::wait(std::chrono::seconds limit) {
  if (!child_ || reaped_) return -1;
  if (!waitUntil([&] { return exited_.load(); }, limit)) return -1;
  // The watcher is joined before child_->wait reaps, so its thread is done with child_ first.
  watcher_.join();
  auto status = child_->wait();
  reaped_ = true;
  return status ? *status : -1;
}

std::string pageToken(const std::string& addr) {
  auto a = send(addr, Req("GET", "/?view=new"));
  const std::string mark = "name=\"token\" value=\"";
  auto at = a.body.find(mark);
  if (at == std::string::npos) return "";
  // Takes up to 64 characters after the mark; substr yields fewer if the body ends sooner.
  return a.body.substr(at + mark.size(), 64);
}

}  // namespace threadle::testing
