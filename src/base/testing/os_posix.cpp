/*
 * Implements the test library on POSIX through /proc and signals. The binary's path, its
 * arguments, and other processes' state and thread counts are read from /proc, while interrupts,
 * hang-ups and freezes are sent with kill. Links come from std::filesystem, and any error makes
 * make() return false.
 */
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/testing/os.h"

namespace threadle {

void setEnv(const char* name, const std::string& value) {
  ::setenv(name, value.c_str(), 1);
}

void unsetEnv(const char* name) {
  ::unsetenv(name);
}

// A child started with processGroup leads a group of its own: the interrupt goes to all of it, as
// a terminal's Ctrl+C would.
void interrupt(Child& child) {
  const auto pid = static_cast<pid_t>(child.id());
  // kill treats 0 or a negative pid as a process group, so such IDs are never signalled.
  if (pid <= 0) return;
  ::kill(::getpgid(pid) == pid ? -pid : pid, SIGINT);
}

}  // namespace threadle

namespace threadle::testing {

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string selfPath() {
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

std::vector<std::string> ownArguments() {
  std::string all = readAll("/proc/self/cmdline");
  std::vector<std::string> out;
  // Each argument ends in a NUL, and starting after the first one skips the program's name:
  // "prog\0-a\0b\0" gives {"-a", "b"}, and the final NUL ends the loop.
  for (std::size_t at = all.find('\0'); at != std::string::npos && at + 1 < all.size();) {
    std::size_t end = all.find('\0', at + 1);
    out.push_back(all.substr(at + 1, end - at - 1));
    at = end;
  }
  return out;
}

std::int64_t processId() {
  return ::getpid();
}

bool processRunning(std::int64_t id) {
  std::string stat = readAll("/proc/" + std::to_string(id) + "/stat");
  auto paren = stat.rfind(')');
  // The state letter sits two past the last ')', found with rfind because the name may hold
  // parentheses; an unreadable file gives false.
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

std::size_t threadCount(std::int64_t id) {
  std::size_t n = 0;
  std::error_code ec;
  // Each task entry is one thread; a missing process fails the iterator and leaves the count at 0.
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(id) + "/task", ec), end; !ec && it != end;
       it.increment(ec))
    n++;
  return n;
}

void hangUp(std::int64_t id) {
  ::kill(static_cast<pid_t>(id), SIGHUP);
}

void freeze(std::int64_t id) {
  ::kill(static_cast<pid_t>(id), SIGSTOP);
}

bool underWine() {
  return false;
}

Links::~Links() = default;

bool Links::make(const std::string& target, const std::string& link, LinkKind kind) {
  std::error_code ec;
  if (kind == LinkKind::File)
    std::filesystem::create_symlink(target, link, ec);
  else
    std::filesystem::create_directory_symlink(target, link, ec);
  return !ec;
}

}  // namespace threadle::testing
