#include "base/path.h"

#include <algorithm>
#include <vector>

#include "base/system.h"
#include "base/unicode.h"

namespace threadle {

namespace {

std::vector<std::string> elements(const std::string& p) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    std::string el = p.substr(start, end - start);
    if (!el.empty() && el != ".") out.push_back(el);
    start = end + 1;
  }
  return out;
}

// The POSIX rules, which on Windows apply to what follows the volume name.
std::string cleanRest(const std::string& path) {
  bool abs = !path.empty() && path[0] == '/';
  std::vector<std::string> out;
  for (auto& el : elements(path)) {
    if (el == "..") {
      if (!out.empty() && out.back() != "..")
        out.pop_back();
      else if (!abs)
        out.push_back("..");
    } else {
      out.push_back(el);
    }
  }
  std::string s = abs ? "/" : "";
  for (std::size_t i = 0; i < out.size(); ++i) s += (i ? "/" : "") + out[i];
  return s.empty() ? "." : s;
}

// Windows' file names do not tell case apart (NTFS compares them upper-cased).
bool sameElement(const std::string& a, const std::string& b, bool windows) {
  return a == b || (windows && toUpper(a) == toUpper(b));
}

std::optional<std::string> relRest(const std::string& b, const std::string& t, bool windows) {
  bool ba = b[0] == '/', ta = t[0] == '/';
  if (ba != ta) return std::nullopt;
  auto be = elements(b), te = elements(t);
  std::size_t i = 0;
  while (i < be.size() && i < te.size() && sameElement(be[i], te[i], windows)) ++i;
  for (std::size_t k = i; k < be.size(); ++k)
    if (be[k] == "..") return std::nullopt;
  std::string out;
  for (std::size_t k = i; k < be.size(); ++k) out += out.empty() ? ".." : "/..";
  for (std::size_t k = i; k < te.size(); ++k) out += (out.empty() ? "" : "/") + te[k];
  return out.empty() ? "." : out;
}

// A "/"-separated relative path without "." elements, or nullopt when one element is "..".
std::optional<std::string> typedRest(const std::string& path) {
  std::string out;
  for (const auto& el : elements(path)) {
    if (el == "..") return std::nullopt;
    out += (out.empty() ? "" : "/") + el;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string baseRest(const std::string& path) {
  if (path.empty()) return ".";
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/") return "/";
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool driveLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// On Windows "\" separates too; inside the program paths use "/", and a verbatim path is the
// ordinary one it spells ("//?/C:/x" is "C:/x", "//?/UNC/host/share" is "//host/share").
std::string slashes(std::string p) {
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.starts_with("//?/UNC/"))
    p.erase(2, 6);
  else if (p.starts_with("//?/") && p.size() >= 6 && driveLetter(p[4]) && p[5] == ':')
    p.erase(0, 4);
  return p;
}

// The length of the volume name at the start of a "/"-separated path: a drive ("C:") or a share
// ("//host/share"); 0 when there is none.
std::size_t volumeLength(const std::string& p) {
  if (p.size() >= 2 && p[1] == ':' && driveLetter(p[0])) return 2;
  if (p.size() < 5 || p[0] != '/' || p[1] != '/' || p[2] == '/') return 0;
  std::size_t host = p.find('/', 2);
  if (host == std::string::npos || host + 1 >= p.size() || p[host + 1] == '/') return 0;
  std::size_t share = p.find('/', host + 1);
  return share == std::string::npos ? p.size() : share;
}

}  // namespace

namespace posix_rules {

std::string cleanPath(const std::string& path) {
  return cleanRest(path);
}

std::optional<std::string> relPath(const std::string& base, const std::string& target) {
  return relRest(cleanPath(base), cleanPath(target), false);
}

std::string baseName(const std::string& path) {
  return baseRest(path);
}

std::string dirName(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return cleanPath(path.substr(0, slash + 1));
}

bool isLocal(const std::string& rel) {
  if (rel.empty() || rel[0] == '/') return false;
  return !(rel == ".." || rel.starts_with("../"));
}

std::optional<std::string> typedRelPath(const std::string& path) {
  if (path.empty() || path[0] == '/') return std::nullopt;
  return typedRest(path);
}

}  // namespace posix_rules

namespace windows_rules {

std::string cleanPath(const std::string& path) {
  std::string p = slashes(path);
  std::size_t v = volumeLength(p);
  std::string rest = p.substr(v);
  // a share is a root of its own: "//host/share" stays as it is
  if (v > 2 && rest.empty()) return p;
  std::string out = p.substr(0, v) + cleanRest(rest);
  // a relative path must stay one: "./C:" names a file "C:" here, while "C:" is a place on drive C
  if (v == 0 && volumeLength(out) > 0) out = "./" + out;
  return out;
}

std::optional<std::string> relPath(const std::string& base, const std::string& target) {
  std::string b = cleanPath(base), t = cleanPath(target);
  std::size_t bv = volumeLength(b), tv = volumeLength(t);
  if (!sameElement(b.substr(0, bv), t.substr(0, tv), true)) return std::nullopt;
  std::string br = b.substr(bv), tr = t.substr(tv);
  return relRest(br.empty() ? "/" : br, tr.empty() ? "/" : tr, true);
}

std::string baseName(const std::string& path) {
  std::string p = slashes(path);
  return baseRest(p.substr(volumeLength(p)));
}

std::string dirName(const std::string& path) {
  std::string p = slashes(path);
  std::size_t v = volumeLength(p);
  auto slash = p.rfind('/');
  if (slash == std::string::npos || slash < v) return v > 2 ? p.substr(0, v) : cleanPath(p.substr(0, v) + ".");
  return cleanPath(p.substr(0, slash + 1));
}

bool isLocal(const std::string& rel) {
  std::string r = slashes(rel);
  if (r.empty() || r[0] == '/' || volumeLength(r) > 0) return false;
  return !(r == ".." || r.starts_with("../"));
}

std::optional<std::string> typedRelPath(const std::string& path) {
  std::string p = slashes(path);
  // "C:x" is relative to a drive's current folder, not to the folder meant here
  if (p.empty() || p[0] == '/' || volumeLength(p) > 0) return std::nullopt;
  auto out = typedRest(p);
  if (out && volumeLength(*out) > 0) return std::nullopt;
  return out;
}

}  // namespace windows_rules

#ifdef _WIN32
namespace rules = windows_rules;
#else
namespace rules = posix_rules;
#endif

std::string cleanPath(const std::string& path) {
  return rules::cleanPath(path);
}
std::optional<std::string> relPath(const std::string& base, const std::string& target) {
  return rules::relPath(base, target);
}
std::string baseName(const std::string& path) {
  return rules::baseName(path);
}
std::string dirName(const std::string& path) {
  return rules::dirName(path);
}
bool isLocal(const std::string& rel) {
  return rules::isLocal(rel);
}
std::optional<std::string> typedRelPath(const std::string& path) {
  return rules::typedRelPath(path);
}
std::string joinPath(const std::string& dir, const std::string& rel) {
  return cleanPath(dir + "/" + rel);
}

#ifdef _WIN32

Result<std::string> absPath(const std::string& path) {
  std::string p = slashes(path);
  std::size_t v = volumeLength(p);
  if (v > 2 || (v == 2 && p.size() > 2 && p[2] == '/')) return cleanPath(p);
  // the rest (relative, drive-relative, rooted on the current drive) as Windows reads it
  auto full = fullPath(p.empty() ? "." : p);
  if (!full) return std::move(full).error();
  return cleanPath(*full);
}

#else

Result<std::string> absPath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return cleanPath(path);
  auto cwd = currentDir();
  if (!cwd) return std::move(cwd).error();
  return cleanPath(*cwd + "/" + path);
}

#endif

}  // namespace threadle
