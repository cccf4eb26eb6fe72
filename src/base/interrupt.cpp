/*
 * Binds SIGINT and SIGTERM to a pipe while an InterruptScope lives: the handler writes byte 1, and
 * a watcher thread blocked on the read end cancels the context only when it reads that byte. The
 * destructor restores the former handlers before writing byte 2, which wakes the watcher without
 * cancelling, then joins it and closes both ends.
 */
#include "base/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace threadle {

namespace {

// A signal handler may only write to a pipe; a thread turns that into the cancellation.
int& writeFd() {
  // The handler lambda cannot capture, so it reaches the pipe through this static; a newer scope
  // overwrites it.
  static int fd = -1;
  return fd;
}

}  // namespace

struct InterruptScope::State {
  int fds[2] = {-1, -1};
  struct sigaction oldInt {
  }, oldTerm{};
  std::thread watcher;
};

InterruptScope::InterruptScope(Context ctx) : s_(std::make_unique<State>()) {
  // On failure no handler is installed and the watcher is never started, so the destructor's
  // joinable check skips all cleanup.
  if (pipe2(s_->fds, O_CLOEXEC) != 0) return;
  writeFd() = s_->fds[1];
  struct sigaction sa {};
  sa.sa_handler = [](int) {
    char b = 1;
    (void)!::write(writeFd(), &b, 1);
  };
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, &s_->oldInt);
  sigaction(SIGTERM, &sa, &s_->oldTerm);
  s_->watcher = std::thread([ctx, fd = s_->fds[0]] {
    char b = 0;
    while (::read(fd, &b, 1) < 0 && errno == EINTR) {
    }
    if (b == 1) ctx.cancel();
  });
}

InterruptScope::~InterruptScope() {
  if (!s_->watcher.joinable()) return;
  sigaction(SIGINT, &s_->oldInt, nullptr);
  sigaction(SIGTERM, &s_->oldTerm, nullptr);
  char b = 2;
  (void)!::write(s_->fds[1], &b, 1);
  s_->watcher.join();
  close(s_->fds[0]);
  close(s_->fds[1]);
}

}  // namespace threadle
