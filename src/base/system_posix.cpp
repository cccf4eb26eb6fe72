/*
 * Implements the process and machine queries for POSIX systems. It reads the environment through
 * getenv and the environ array, the XDG variables and $HOME for the user's folders, /proc/self/exe
 * for the executable, and getcwd for the current folder. It also wraps the resource-limit, malloc
 * and madvise calls that tune a server process. Each function stands alone and keeps no state.
 */
#include <limits.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "base/errno_error.h"
#include "base/path.h"
#include "base/system.h"

extern char** environ;

namespace threadle {

std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

Result<std::string> homeDir() {
  std::string h = getEnv("HOME");
  if (h.empty()) return fail("$HOME is not defined");
  return h;
}

Result<std::string> configDir() {
  std::string x = getEnv("XDG_CONFIG_HOME");
  if (!x.empty()) {
    // A relative $XDG_CONFIG_HOME is an error rather than a fallback to $HOME.
    if (x[0] != '/') return fail("path in $XDG_CONFIG_HOME is relative");
    return x;
  }
  std::string h = getEnv("HOME");
  if (h.empty()) return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return h + "/.config";
}

Result<std::string> cacheDir() {
  std::string x = getEnv("XDG_CACHE_HOME");
  if (!x.empty()) {
    if (x[0] != '/') return fail("path in $XDG_CACHE_HOME is relative");
    return x + "/threadle";
  }
  std::string h = getEnv("HOME");
  if (h.empty()) return fail("neither $XDG_CACHE_HOME nor $HOME are defined");
  return h + "/.cache/threadle";
}

Result<std::string> executableDir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return errnoError("readlink /proc/self/exe", errno);
  // readlink does not add a terminator, so exactly n bytes are taken.
  return dirName(std::string(buf, static_cast<std::size_t>(n)));
}

Result<std::string> currentDir() {
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return errnoError("getwd", errno);
  return std::string(buf);
}

Result<std::string> fullPath(const std::string& path) {
  // The path is joined to the current folder as text, with no "." or ".." resolved: with a current
  // folder of "/home/u", "a/../b" gives "/home/u/a/../b".
  if (!path.empty() && path[0] == '/') return path;
  auto cwd = currentDir();
  if (!cwd) return std::move(cwd).error();
  return *cwd + "/" + path;
}

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The buffer is zeroed and one byte is held back, so it stays terminated even when the name is
  // cut short.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::uint64_t raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised{lim.rlim_max, lim.rlim_max};
    // When raising the limit is refused, the old soft limit is the one reported.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  // An unlimited soft limit is reported as UINT64_MAX, and a failed getrlimit as 0.
  return lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(lim.rlim_cur);
}

void keepFreedMemory(std::size_t bytes) {
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(bytes));
}

void preferLargePages(void* data, std::size_t size) {
#ifdef MADV_HUGEPAGE
  // Only whole 2 MiB pages inside the buffer are advised: with data at 0x201000 and a size of 4
  // MiB, begin rounds up to 0x400000 and end rounds down to 0x600000, which leaves one page.
  constexpr std::uintptr_t huge = 2 << 20;
  auto begin = (reinterpret_cast<std::uintptr_t>(data) + huge - 1) & ~(huge - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(huge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

void fixLocalZone() {
  // the zone glibc reads when TZ is unset, named so that it is read once
  if (!std::getenv("TZ")) ::setenv("TZ", ":/etc/localtime", 1);
}

std::vector<std::string> envNames() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // An entry without '=' gives its whole text, because find returns npos.
    out.emplace_back(entry.substr(0, entry.find('=')));
  }
  return out;
}

std::optional<std::string> findEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace threadle
