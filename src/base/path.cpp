#include "base/path.h"

#include <vector>

#include "base/system.h"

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

}  // namespace

std::string cleanPath(const std::string& path) {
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

Result<std::string> absPath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return cleanPath(path);
  auto cwd = currentDir();
  if (!cwd) return std::move(cwd).error();
  return cleanPath(*cwd + "/" + path);
}

std::optional<std::string> relPath(const std::string& base, const std::string& target) {
  std::string b = cleanPath(base), t = cleanPath(target);
  bool ba = b[0] == '/', ta = t[0] == '/';
  if (ba != ta) return std::nullopt;
  auto be = elements(b), te = elements(t);
  std::size_t i = 0;
  while (i < be.size() && i < te.size() && be[i] == te[i]) ++i;
  for (std::size_t k = i; k < be.size(); ++k)
    if (be[k] == "..") return std::nullopt;
  std::string out;
  for (std::size_t k = i; k < be.size(); ++k) out += out.empty() ? ".." : "/..";
  for (std::size_t k = i; k < te.size(); ++k) out += (out.empty() ? "" : "/") + te[k];
  return out.empty() ? "." : out;
}

std::string baseName(const std::string& path) {
  if (path.empty()) return ".";
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/") return "/";
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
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

}  // namespace threadle
