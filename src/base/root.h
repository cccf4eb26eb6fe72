// A confined folder: a handle on an open folder through which every path is resolved inside it.
// "..", absolute paths and links that leave are refused; links that stay inside are followed.
// Paths are "/"-separated and relative to the folder; "" and "." name the folder itself.
//
// Errors read "<op> <path>: <cause>" with the path named from the folder Root::open opened (a
// sub-folder opened with openDir keeps naming paths from there), and keep their kind. A Root may be
// used by several threads at once.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/result.h"

namespace threadle {

struct DirEntry {
  std::string name;
  EntryType type;
};

// What a folder listing tells of an entry without opening it, enough to see that a file changed:
// a write, a rename over it or a change of its metadata gives another stamp, an edit that puts the
// old modification time back included (the change time moves).
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // nanoseconds since 1970 (UTC)
  std::int64_t changed = 0;   // the same for the change time (POSIX ctime, NTFS ChangeTime)
  std::uint64_t id = 0;       // inode number; NTFS file id
  bool operator==(const FileStamp&) const = default;
};

struct StampedEntry {
  std::string name;
  EntryType type;
  FileStamp stamp;
};

enum class IfExists { Fail, Replace };

// How a Root's messages name paths: from the folder it opened ("个人/项目/x/项目.md" in the hub), or
// with that folder's own path in front, for a folder outside the hub that the user named (where a
// backup or a restore goes).
enum class Naming { Inside, Full };

class Root {
 public:
  // Opens a folder by its ordinary path (the hub itself).
  static Result<Root> open(const std::string& path, Naming naming = Naming::Inside);
  // Creates a folder by its ordinary path with any missing parents (owner-only), and opens it.
  static Result<Root> openOrCreate(const std::string& path);
  Root(Root&&) noexcept;
  Root& operator=(Root&&) noexcept;
  ~Root();

  // Opens a sub-folder as a confined folder of its own; its messages still name paths from this one.
  Result<Root> openDir(std::string_view rel) const;
  // Creates the folder and any missing parents, owner-only.
  Result<void> mkdirAll(std::string_view rel) const;
  // What rel is; links that stay inside are followed.
  Result<FileInfo> stat(std::string_view rel) const;
  // What rel is, not following a link in the last element.
  Result<FileInfo> lstat(std::string_view rel) const;
  // The one way files in the hub are read. Never waits on a pipe or device and never follows a link
  // in the last element: anything but a regular file fails with "open <rel>: not a regular file".
  Result<File> openRead(std::string_view rel) const;
  // The whole content, through openRead.
  Result<std::string> readFile(std::string_view rel) const;
  // A new file for reading and writing, owner-only; an existing name (a link too) fails with Exists.
  Result<File> create(std::string_view rel) const;
  // Sorted by name (byte order), without "." and "..".
  Result<std::vector<DirEntry>> list(std::string_view rel) const;
  // list() with each entry's stamp, not following links. Windows gives them with the listing itself,
  // no file opened; POSIX stats each entry, and one gone between the listing and its stat is left out.
  Result<std::vector<StampedEntry>> listStamped(std::string_view rel) const;
  // What listStamped() shows of rel in its folder (a link not followed); NotFound when it is not there.
  Result<StampedEntry> stampOf(std::string_view rel) const;
  Result<void> rename(std::string_view from, std::string_view to, IfExists mode) const;
  Result<void> link(std::string_view from, std::string_view to) const;
  // A file, an empty folder, or a link (never what it points to).
  Result<void> remove(std::string_view rel) const;
  // A folder with everything in it; links inside are removed, never followed.
  Result<void> removeAll(std::string_view rel) const;
  // Flushes the folder holding rel (or the folder itself for "") to stable storage.
  Result<void> syncDir(std::string_view rel) const;
  // Flushes everything written under this folder to stable storage at once (the whole file system
  // where the platform cannot do less); cheaper than a flush per file when there are many.
  Result<void> syncAll() const;
  // Takes an exclusive lock on the folder for as long as this handle lives, released also when the
  // process dies; false when another handle holds it.
  Result<bool> tryLock() const;
  // Whether this folder belongs to the OS user running this process (on Windows: its owner is that
  // user, or the owner the user's new files get, the Administrators group for an elevated one).
  Result<bool> ownedByCurrentUser() const;
  // rel as messages name it: from the folder that Root::open opened, e.g. "个人/项目/x/项目.md".
  std::string named(std::string_view rel) const;

  struct Handle;

 private:
  Root(std::intptr_t handle, std::string where);
  std::intptr_t h_ = -1;
  std::string where_;  // "" or the path from the opened folder (or the full path), ending in "/"
  static std::string fullNaming(const std::string& path, Naming naming);
};

// Writes data as the file name inside folder through a temporary file beside it (".td-" and 16 hex
// digits ".tmp"), flushed to stable storage, then moved (Replace) or hard-linked (Fail) into place,
// and the folder flushed too. With IfExists::Fail an existing name makes it fail with an Exists error
// and is left alone. The temporary name never outlives the call.
Result<void> publish(const Root& folder, std::string_view name, std::string_view data, IfExists mode);
// The same with content written by fill into the temporary file, and the temporary name's prefix
// given (it gets 16 hex digits; ".td-" names get ".tmp" too).
using Fill = std::function<Result<void>(File&)>;
Result<void> publishWith(const Root& folder, std::string_view name, const Fill& fill, IfExists mode,
                         std::string_view tempPrefix = ".td-");

// The error for a folder lock that another keeps holding: "<context>: <cause>", the cause worded as
// the system words a lock that would have to wait.
Error lockHeldError(const std::string& context);

}  // namespace threadle
