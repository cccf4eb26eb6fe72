// Path forms under both systems' lexical rules, whichever system runs: the input is two paths, a
// base and a target, split at the first line feed.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/path.h"
#include "base/unicode.h"

namespace {

struct Rules {
  std::string (*clean)(const std::string&);
  std::optional<std::string> (*rel)(const std::string&, const std::string&);
  std::string (*base)(const std::string&);
  std::string (*dir)(const std::string&);
  bool (*local)(const std::string&);
  bool windows;
};

constexpr Rules kPosix{threadle::posix_rules::cleanPath, threadle::posix_rules::relPath,
                       threadle::posix_rules::baseName,  threadle::posix_rules::dirName,
                       threadle::posix_rules::isLocal,   false};
constexpr Rules kWindows{threadle::windows_rules::cleanPath, threadle::windows_rules::relPath,
                         threadle::windows_rules::baseName,  threadle::windows_rules::dirName,
                         threadle::windows_rules::isLocal,   true};

// a and b one after the other, with one separator between them.
std::string join(const std::string& a, const std::string& b) {
  return a.ends_with('/') ? a + b : a + "/" + b;
}

// Whether two paths name the same place. A share's root has two forms ("//h/s" and "//h/s/"), and
// Windows does not tell case apart, so both are compared with an element after them.
bool samePlace(const Rules& r, const std::string& a, const std::string& b) {
  std::string x = r.clean(join(r.clean(a), "z")), y = r.clean(join(r.clean(b), "z"));
  return r.windows ? threadle::toLower(x) == threadle::toLower(y) : x == y;
}

bool separator(const Rules& r, char c) {
  return c == '/' || (r.windows && c == '\\');
}

void check(const Rules& r, const std::string& base, const std::string& target) {
  for (const std::string& p : {base, target}) {
    std::string c = r.clean(p);
    if (c.empty() || r.clean(c) != c) __builtin_trap();
    // the folder and the last element make the path again (a trailing separator names the folder
    // itself as the last element, so that form is left out)
    if (!p.empty() && !separator(r, p.back()) && !samePlace(r, join(r.dir(p), r.base(p)), p)) __builtin_trap();
    if (r.base(p).empty() || r.dir(p).empty()) __builtin_trap();
  }
  auto rel = r.rel(base, target);
  if (!rel) return;
  if (rel->empty()) __builtin_trap();
  // the relative path leads from the base to the target, and stays inside when it goes down only
  if (!samePlace(r, join(r.clean(base), *rel), target)) __builtin_trap();
  bool up = *rel == ".." || rel->starts_with("../");
  if (r.local(*rel) == up && (up || !r.windows)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1024) return 0;
  std::string in(reinterpret_cast<const char*>(data), size);
  std::size_t nl = in.find('\n');
  std::string base = in.substr(0, nl), target = nl == std::string::npos ? "" : in.substr(nl + 1);
  check(kPosix, base, target);
  check(kWindows, base, target);
  return 0;
}
