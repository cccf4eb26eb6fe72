// Files of the platform behind one handle type: a descriptor on POSIX, a HANDLE on Windows.
//
// Errors read "<op> <name>: <cause>" (e.g. "open 个人/项目/x/项目.md: No such file or directory") and
// keep their kind: a missing file is NotFound, an existing one where a new one was asked for Exists.
// A File is used by one thread at a time, except readAt, which any number of threads may call.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"

namespace threadle {

enum class EntryType { File, Dir, Link, Other };

// What the platform knows of a file.
struct FileInfo {
  EntryType type = EntryType::Other;
  std::uint64_t size = 0;
  Instant modified{};
  // Together they tell two names of one file from two files (device and inode; on Windows the
  // volume serial number and the file index).
  std::uint64_t volume = 0, index = 0;
  // How many names the file has.
  std::uint64_t links = 1;
  // Permission bits (st_mode & 07777); none where the system has no such bits (Windows).
  std::optional<std::uint32_t> mode;
  // Whether the OS user running this process owns it; none where the system does not say so cheaply
  // (Windows: Root::ownedByCurrentUser asks for a folder).
  std::optional<bool> mine;
  // The change time (POSIX ctime); none where the system does not give it with the rest (Windows).
  std::optional<Instant> changed;
  bool sameFile(const FileInfo& o) const { return volume == o.volume && index == o.index; }
};

// Whether a link in the last element of a path is followed.
enum class Links { Follow, NoFollow };

class File {
 public:
  File() = default;
  ~File();
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens an existing file for reading without ever blocking on a pipe or a device, and keeps it
  // only when it is a regular file; anything else fails with "open <path>: not a regular file". With
  // Links::NoFollow a link in the last element fails too.
  static Result<File> openRead(const std::string& path, Links links = Links::Follow);
  // Creates a new file for writing, owner-only (mode 600); an existing name fails with Exists and
  // is left alone, also when it is a link.
  static Result<File> create(const std::string& path);
  // Opens a file for writing from its start, creating it owner-only or emptying it.
  static Result<File> overwrite(const std::string& path);
  // An unnamed file for reading and writing in the temporary folder ($TMPDIR, else /tmp; on
  // Windows %TEMP%), gone when it is closed, whatever happens to the process.
  static Result<File> temporary();

  // Up to n bytes; 0 only at the end.
  Result<std::size_t> read(char* buf, std::size_t n);
  // Up to n bytes from offset, leaving the position alone; 0 only at the end.
  Result<std::size_t> readAt(std::uint64_t offset, char* buf, std::size_t n) const;
  // Everything from the position to the end.
  Result<std::string> readAll();
  Result<void> writeAll(std::string_view data);
  Result<void> seek(std::uint64_t offset);
  Result<FileInfo> info() const;
  // Flushes the content to stable storage.
  Result<void> sync();
  // Closes now and reports the error; the destructor closes silently.
  Result<void> close();

  explicit operator bool() const { return handle_ != kNone; }
  // The name errors are reported under.
  const std::string& name() const { return name_; }
  void rename(std::string name) { name_ = std::move(name); }
  // A C runtime descriptor for libraries that take one (libmicrohttpd, libzip), owned by the File;
  // -1 where the platform's files have none.
  int libraryFd() const;

  // For the platform layer's own files only.
  static constexpr std::intptr_t kNone = -1;
  File(std::intptr_t handle, std::string name) : handle_(handle), name_(std::move(name)) {}
  std::intptr_t native() const { return handle_; }
  std::intptr_t release() {
    std::intptr_t h = handle_;
    handle_ = kNone;
    return h;
  }

 private:
  std::intptr_t handle_ = kNone;
  std::string name_;
};

// The absolute path with every link resolved; errors read "resolve <path>: <cause>".
Result<std::string> realPath(const std::string& path);
// A whole file on an ordinary path (see File::openRead).
Result<std::string> readWholeFile(const std::string& path, Links links = Links::Follow);
// What the platform knows of a path; with Links::NoFollow a link is described, not its target.
Result<FileInfo> pathInfo(const std::string& path, Links links = Links::Follow);

// Takes the group's and others' permissions away from path, keeping the owner's; a no-op where they
// are already gone. With Links::NoFollow a link in the last element is left as it is. A missing
// path fails with NotFound ("stat <path>: ..."); a refused change reads "chmod <path>: <cause>". On
// Windows, where files carry no such bits, it does nothing.
Result<void> restrictToOwner(const std::string& path, Links links);
// Whether path is a folder shared by design between users, each keeping only their own entries
// in it (a sticky folder such as /tmp), whose permissions are not one user's to narrow. Errors read
// "stat <path>: <cause>". Never on Windows.
Result<bool> sharedFolder(const std::string& path);

// Lets go of file without closing it, once a library has taken over the descriptor libraryFd() gave
// and closes it itself (libmicrohttpd's file responses do); file is empty afterwards.
void handOverLibraryFd(File& file);

// Opens a file the user named as input for reading, whatever it is: unlike File::openRead, also a
// pipe or a device, whose reads wait for data ("-in /dev/stdin" fed by a pipe). Errors read
// "open <path>: <cause>".
Result<File> openInput(const std::string& path);

}  // namespace threadle
