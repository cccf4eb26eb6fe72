// The one module for the paths a user types and the program keeps: joining, splitting, making
// absolute, naming. Inside the program paths are "/"-separated; on Windows "\" separates as well,
// a path may start with a volume ("C:", "//host/share"), and the verbatim forms ("\\?\C:\...",
// "\\?\UNC\host\share\...") are read as the ordinary ones they spell.
#pragma once
#include <optional>
#include <string>

#include "base/result.h"

namespace threadle {

// Drops redundant separators and "." elements and resolves ".." lexically; "" becomes ".".
std::string cleanPath(const std::string& path);
// Makes path absolute against the current folder, then cleans it. On Windows it is resolved as
// Windows resolves it: "D:x" against drive D's own current folder (its root when it has none),
// "\x" against the current drive.
Result<std::string> absPath(const std::string& path);
// dir and rel joined by one separator, then cleaned; rel is taken as relative even when it starts
// with a separator.
std::string joinPath(const std::string& dir, const std::string& rel);
// target relative to base, lexically; nullopt when one is absolute and the other not.
std::optional<std::string> relPath(const std::string& base, const std::string& target);
// The last element of a path ("/" for the root, "." for empty).
std::string baseName(const std::string& path);
// Everything but the last element, cleaned.
std::string dirName(const std::string& path);
// true when rel (from relPath) stays inside: not empty, not absolute, no leading ".."; "." is local.
bool isLocal(const std::string& rel);
// A path relative to some folder as a user typed it, in the form records keep: "/"-separated,
// without "." elements or a trailing separator ("./code\app\" on Windows gives "code/app").
// nullopt when it is empty or ".", absolute, names a volume (also "C:x"), or has a ".." element.
std::optional<std::string> typedRelPath(const std::string& path);

// The lexical rules of each system, whichever one this is: the functions above follow the running
// system's. Windows' take "\\" as a separator too, a drive ("C:") or a share ("//host/share") as the
// volume before the path, and names that differ only in case as the same.
namespace posix_rules {
std::string cleanPath(const std::string& path);
std::optional<std::string> relPath(const std::string& base, const std::string& target);
std::string baseName(const std::string& path);
std::string dirName(const std::string& path);
bool isLocal(const std::string& rel);
std::optional<std::string> typedRelPath(const std::string& path);
}  // namespace posix_rules
namespace windows_rules {
std::string cleanPath(const std::string& path);
std::optional<std::string> relPath(const std::string& base, const std::string& target);
std::string baseName(const std::string& path);
std::string dirName(const std::string& path);
bool isLocal(const std::string& rel);
std::optional<std::string> typedRelPath(const std::string& path);
}  // namespace windows_rules

}  // namespace threadle
