// Lexical path helpers on "/"-separated paths.
#pragma once
#include <optional>
#include <string>

#include "base/result.h"

namespace threadle {

// Drops redundant separators and "." elements and resolves ".." lexically; "" becomes ".".
std::string cleanPath(const std::string& path);
// Makes path absolute against the current folder, then cleans it.
Result<std::string> absPath(const std::string& path);
// target relative to base, lexically; nullopt when one is absolute and the other not.
std::optional<std::string> relPath(const std::string& base, const std::string& target);
// The last element of a path ("/" for the root, "." for empty).
std::string baseName(const std::string& path);
// Everything but the last element, cleaned.
std::string dirName(const std::string& path);
// true when rel (from relPath) stays inside: not empty, not absolute, no leading ".."; "." is local.
bool isLocal(const std::string& rel);

// The lexical rules of each system, whichever one this is: the functions above follow the running
// system's. Windows' take "\\" as a separator too, a drive ("C:") or a share ("//host/share") as the
// volume before the path, and names that differ only in case as the same.
namespace posix_rules {
std::string cleanPath(const std::string& path);
std::optional<std::string> relPath(const std::string& base, const std::string& target);
std::string baseName(const std::string& path);
std::string dirName(const std::string& path);
bool isLocal(const std::string& rel);
}  // namespace posix_rules
namespace windows_rules {
std::string cleanPath(const std::string& path);
std::optional<std::string> relPath(const std::string& base, const std::string& target);
std::string baseName(const std::string& path);
std::string dirName(const std::string& path);
bool isLocal(const std::string& rel);
}  // namespace windows_rules

}  // namespace threadle
