/*
 * Adapts the console layer to the POSIX standard descriptors 0, 1 and 2. Writes loop over partial
 * writes and EINTR, and reads of stdin stop at a byte limit or at end of input. readSecret reads
 * one line from the controlling terminal with echo off. InterruptScope turns SIGINT, SIGTERM and,
 * unless it is ignored, SIGHUP into cancelling a Context: the handler only writes a byte into a
 * pipe, and a watcher thread reading the other end does the cancelling.
 */
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "base/console.h"
#include "base/errno_error.h"

namespace threadle {

namespace {

int fdOf(Stream s) {
  return s == Stream::In ? 0 : s == Stream::Out ? 1 : 2;
}

// A signal handler may only write to a pipe; a thread turns that into the cancellation.
int& writeFd() {
  // Holds the write end of the pipe of the most recently built InterruptScope, because a handler
  // cannot capture state; it is -1 until a scope opens its pipe.
  static int fd = -1;
  return fd;
}

}  // namespace

std::vector<std::string> startConsole(int argc, char** argv) {
  // Skips argv[0] when present: with argc 3 the result holds argv[1] and argv[2], and with argc 0
  // it is empty.
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void write(Stream s, std::string_view text) {
  // stdio may hold earlier text of the same stream
  std::fflush(s == Stream::Err ? stderr : stdout);
  // A write may take fewer bytes than asked, so the written part is dropped and the rest retried;
  // EINTR retries, and any other error silently gives up.
  while (!text.empty()) {
    ssize_t n = ::write(fdOf(s), text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

Result<void> writeAll(Stream s, std::string_view text) {
  std::fflush(s == Stream::Err ? stderr : stdout);
  while (!text.empty()) {
    ssize_t n = ::write(fdOf(s), text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError(s == Stream::Err ? "write stderr" : "write stdout", errno);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void ignoreBrokenPipe() {
  ::signal(SIGPIPE, SIG_IGN);
}

bool isTerminal(Stream s) {
  return ::isatty(fdOf(s)) == 1;
}

Result<std::string> readInput(std::size_t limit) {
  std::string data;
  char buf[65536];
  while (data.size() < limit) {
    // Each read asks for at most the room left below limit, so data never grows past it; with
    // limit 100 and 70 bytes held, it asks for 30.
    ssize_t n = ::read(0, buf, std::min(sizeof buf, limit - data.size()));
    if (n > 0)
      data.append(buf, static_cast<std::size_t>(n));
    else if (n == 0)
      break;
    else if (errno != EINTR)
      return errnoError("read stdin", errno);
  }
  return data;
}

Result<std::string> readSecret(std::string_view prompt) {
  // Opening the terminal itself lets the prompt and the answer bypass redirected standard streams.
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errnoError("open /dev/tty", errno);
  termios old{};
  bool restore = ::tcgetattr(fd, &old) == 0;
  if (restore) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // ECHONL still echoes the newline, so the cursor moves on after the hidden answer.
    quiet.c_lflag |= ECHONL;
    (void)::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  (void)!::write(fd, prompt.data(), prompt.size());
  std::string line;
  Error err;
  bool failed = false;
  for (;;) {
    char c;
    // Reading one byte at a time consumes nothing past the newline.
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errnoError("read /dev/tty", errno);
      failed = true;
    }
    if (n <= 0 || c == '\n') break;
    line.push_back(c);
  }
  // The settings are restored on every path out of the loop, a read error included.
  if (restore) (void)::tcsetattr(fd, TCSAFLUSH, &old);
  ::close(fd);
  if (failed) return err;
  // A trailing carriage return is dropped as well, so "abc\r\n" yields "abc".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

struct InterruptScope::State {
  int fds[2] = {-1, -1};
  struct sigaction oldInt {
  }, oldTerm{}, oldHup{};
  bool hup = false;
  std::thread watcher;
};

InterruptScope::InterruptScope(Context ctx) : s_(std::make_unique<State>()) {
  // Without a pipe no handler is installed and no watcher starts, so the destructor finds no
  // joinable thread and returns.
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
  // A closed terminal or a dropped SSH session (SIGHUP) ends the work like Ctrl+C, unless the program
  // was started to outlive its terminal (nohup: the signal ignored).
  struct sigaction hup {};
  if (sigaction(SIGHUP, nullptr, &hup) == 0 && hup.sa_handler != SIG_IGN)
    s_->hup = sigaction(SIGHUP, &sa, &s_->oldHup) == 0;
  // Byte 1 from the handler cancels ctx; byte 2 from the destructor, end of input or an error
  // leaves it untouched and ends the thread.
  s_->watcher = std::thread([ctx, fd = s_->fds[0]] {
    char b = 0;
    while (::read(fd, &b, 1) < 0 && errno == EINTR) {
    }
    if (b == 1) ctx.cancel();
  });
}

InterruptScope::~InterruptScope() {
  if (!s_->watcher.joinable()) return;
  // The old handlers come back before the wake-up byte and the join, and the pipe closes only
  // after the watcher has ended.
  sigaction(SIGINT, &s_->oldInt, nullptr);
  sigaction(SIGTERM, &s_->oldTerm, nullptr);
  if (s_->hup) sigaction(SIGHUP, &s_->oldHup, nullptr);
  char b = 2;
  (void)!::write(s_->fds[1], &b, 1);
  s_->watcher.join();
  close(s_->fds[0]);
  close(s_->fds[1]);
}

}  // namespace threadle
