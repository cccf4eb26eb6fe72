// A confined folder: a directory handle through which every path is resolved inside it.
// "..", absolute paths and links that leave are refused; links that stay inside are followed.
// Paths are "/"-separated and relative to the folder; "" and "." name the folder itself.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/result.h"

namespace threadle {

enum class EntryType { File, Dir, Link, Other };

struct DirEntry {
  std::string name;
  EntryType type;
};

enum class IfExists { Fail, Replace };

// A regular file open for reading, with its size and modification time when it was opened.
struct RegularFile {
  Fd fd;
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modified;
};

class Root {
 public:
  // Opens a directory by its ordinary path (the hub itself).
  static Result<Root> open(const std::string& path);
  // Opens a sub-folder as a confined folder of its own; its messages still name paths from this one.
  Result<Root> openDir(std::string_view rel) const;
  // Creates the folder and any missing parents with mode.
  Result<void> mkdirAll(std::string_view rel, mode_t mode) const;
  // Follows links that stay inside.
  Result<struct stat> stat(std::string_view rel) const;
  // Does not follow a link in the last element.
  Result<struct stat> lstat(std::string_view rel) const;
  // What rel is, not following a link in the last element.
  Result<EntryType> entryType(std::string_view rel) const;
  // open(2) flags; O_CREAT|O_EXCL never follows a final link.
  Result<Fd> openFile(std::string_view rel, int flags, mode_t mode = 0) const;
  // The one way files in the hub are read. Never waits on a pipe or device and never follows a link in
  // the last element: anything but a regular file fails with "open <rel>: not a regular file".
  Result<RegularFile> openRegular(std::string_view rel) const;
  // The whole content, through openRegular.
  Result<std::string> readFile(std::string_view rel) const;
  // Sorted by name (byte order), without "." and "..".
  Result<std::vector<DirEntry>> list(std::string_view rel) const;
  Result<void> rename(std::string_view from, std::string_view to, IfExists mode) const;
  Result<void> link(std::string_view from, std::string_view to) const;
  Result<void> remove(std::string_view rel) const;
  // Flushes the folder holding rel (or the folder itself for "") to stable storage.
  Result<void> syncDir(std::string_view rel) const;
  int fd() const { return fd_.get(); }
  // rel as messages name it: from the folder that Root::open opened, e.g. "个人/项目/x/项目.md".
  std::string named(std::string_view rel) const;

 private:
  explicit Root(Fd fd, std::string where = {}) : fd_(std::move(fd)), where_(std::move(where)) {}
  Result<Fd> resolve(std::string_view rel, int flags, mode_t mode, const char* op) const;
  // The folder holding the last element, and that element's name.
  Result<std::pair<Fd, std::string>> parent(std::string_view rel, const char* op) const;
  Fd fd_;
  std::string where_;  // "" or the path from the opened folder, ending in "/"
};

// Writes data as the file name inside folder through a temporary file, durably and atomically.
// With IfExists::Fail an existing name makes it fail with an Exists error and is left alone.
Result<void> publish(const Root& folder, std::string_view name, std::string_view data, IfExists mode);

// openRegular for a file outside the hub that the user names by its ordinary path; links are followed.
Result<RegularFile> openRegularPath(const std::string& path);

// mkdir -p on an ordinary path.
Result<void> mkdirAllPlain(const std::string& path, mode_t mode);

}  // namespace threadle
