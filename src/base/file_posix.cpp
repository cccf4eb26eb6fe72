/*
 * Implements File on POSIX, where the handle is a descriptor that the File owns. The descriptor is
 * closed on destruction or when another File is move-assigned over it, and release hands it out.
 * The open functions build Files, and reads and writes retry on EINTR and partial transfers.
 * Errors go through errnoError with the operation and the name. infoOf turns stat results into
 * FileInfo for File::info and pathInfo, and the path helpers stat, chmod or resolve paths without
 * a File.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/errno_error.h"
#include "base/file.h"
#include "base/posix.h"
#include "base/system.h"

namespace threadle {

namespace {

int fdOf(const File& f) {
  return static_cast<int>(f.native());
}

}  // namespace

// Entries other than regular files, folders and links stay Other; every optional field is filled
// here, with mode limited to 07777.
FileInfo infoOf(const struct stat& st) {
  FileInfo i;
  if (S_ISREG(st.st_mode))
    i.type = EntryType::File;
  else if (S_ISDIR(st.st_mode))
    i.type = EntryType::Dir;
  else if (S_ISLNK(st.st_mode))
    i.type = EntryType::Link;
  i.size = static_cast<std::uint64_t>(st.st_size);
  // Adding the nanoseconds keeps sub-second precision in the time.
  i.modified = Instant(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  i.volume = static_cast<std::uint64_t>(st.st_dev);
  i.index = static_cast<std::uint64_t>(st.st_ino);
  i.links = static_cast<std::uint64_t>(st.st_nlink);
  i.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  // Compared with the effective user id, which governs this process's access.
  i.mine = st.st_uid == ::geteuid();
  i.changed = Instant(std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec));
  return i;
}

Result<File> regularOnly(int fd, const std::string& name) {
  // The File owns fd before the checks, so a failing check drops it and closes the descriptor.
  File f(fd, name);
  struct stat st;
  if (::fstat(fd, &st) != 0) return errnoError("stat " + name, errno);
  if (!S_ISREG(st.st_mode)) return fail("open " + name + ": not a regular file");
  return f;
}

File::~File() {
  if (handle_ != kNone) ::close(fdOf(*this));
}

File::File(File&& o) noexcept : handle_(o.release()), name_(std::move(o.name_)) {}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    // The current descriptor is closed before taking o's; self-assignment is skipped because it
    // would close the descriptor being kept.
    if (handle_ != kNone) ::close(fdOf(*this));
    handle_ = o.release();
    name_ = std::move(o.name_);
  }
  return *this;
}

Result<File> File::openRead(const std::string& path, Links links) {
  // O_NONBLOCK stops open from waiting on a FIFO without a writer; regularOnly then rejects
  // anything not regular.
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (links == Links::NoFollow ? O_NOFOLLOW : 0);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    int err = errno;
    // O_NOFOLLOW reports a final link as a loop; say what it is
    struct stat st;
    // ELOOP becomes "not a regular file" only when lstat confirms that the last element is a link;
    // a real loop keeps its errno message.
    if (err == ELOOP && links == Links::NoFollow && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return fail("open " + path + ": not a regular file");
    return errnoError("open " + path, err);
  }
  return regularOnly(fd, path);
}

Result<File> File::create(const std::string& path) {
  // O_EXCL makes any existing name, a dangling link included, fail with EEXIST, which maps to
  // Exists.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errnoError("open " + path, errno);
  return File(fd, path);
}

Result<File> File::overwrite(const std::string& path) {
  // Mode 0600 applies only on creation; an existing file is truncated and keeps its permissions.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errnoError("open " + path, errno);
  return File(fd, path);
}

Result<File> File::temporary() {
  std::string dir = getEnv("TMPDIR");
  if (dir.empty()) dir = "/tmp";
  // Unnamed from the start, so nothing is left behind whatever happens to the process.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return File(fd, dir + "/(temporary)");
  // This fallback runs where O_TMPFILE fails: the name exists only until the unlink right after
  // creation, and then the data lives only through the descriptor.
  std::string name = dir + "/threadle-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return errnoError("create temporary file in " + dir, errno);
  ::unlink(name.c_str());
  return File(fd, name);
}

Result<std::size_t> File::read(char* buf, std::size_t n) {
  for (;;) {
    ssize_t r = ::read(fdOf(*this), buf, n);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) return errnoError("read " + name_, errno);
  }
}

Result<std::size_t> File::readAt(std::uint64_t offset, char* buf, std::size_t n) const {
  for (;;) {
    // pread leaves the shared file offset alone, so concurrent readAt calls do not disturb each
    // other or read.
    ssize_t r = ::pread(fdOf(*this), buf, n, static_cast<off_t>(offset));
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) return errnoError("read " + name_, errno);
  }
}

Result<std::string> File::readAll() {
  std::string out;
  struct stat st;
  // The size only sizes the reservation; reading continues until a zero-length read, so a growing
  // file is read to its real end.
  if (::fstat(fdOf(*this), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    auto n = read(buf, sizeof buf);
    if (!n) return std::move(n).error();
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

Result<void> File::writeAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t w = ::write(fdOf(*this), data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return errnoError("write " + name_, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(w));
  }
  return {};
}

Result<void> File::seek(std::uint64_t offset) {
  if (::lseek(fdOf(*this), static_cast<off_t>(offset), SEEK_SET) < 0) return errnoError("seek " + name_, errno);
  return {};
}

Result<FileInfo> File::info() const {
  struct stat st;
  if (::fstat(fdOf(*this), &st) != 0) return errnoError("stat " + name_, errno);
  return infoOf(st);
}

Result<void> File::sync() {
  if (::fsync(fdOf(*this)) != 0) return errnoError("sync " + name_, errno);
  return {};
}

Result<void> File::close() {
  if (handle_ == kNone) return {};
  // Releasing first means the destructor will not close again, even after a failed close.
  int rc = ::close(static_cast<int>(release()));
  if (rc != 0) return errnoError("close " + name_, errno);
  return {};
}

int File::libraryFd() const {
  return fdOf(*this);
}

Result<std::string> readWholeFile(const std::string& path, Links links) {
  auto f = File::openRead(path, links);
  if (!f) return std::move(f).error();
  return f->readAll();
}

Result<std::string> realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return errnoError("resolve " + path, errno);
  return std::string(buf);
}

Result<FileInfo> pathInfo(const std::string& path, Links links) {
  struct stat st;
  int rc = links == Links::Follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return errnoError((links == Links::Follow ? "stat " : "lstat ") + path, errno);
  return infoOf(st);
}

Result<void> restrictToOwner(const std::string& path, Links links) {
  struct stat st;
  if ((links == Links::Follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
    return errnoError("stat " + path, errno);
  // Links are skipped because chmod would act on the target, and modes without group or other
  // bits, such as 0700, need no change.
  if (S_ISLNK(st.st_mode) || (st.st_mode & 077) == 0) return {};
  // 07700 keeps the setuid, setgid, sticky and owner bits, so 0644 becomes 0600 and 02775 becomes
  // 02700.
  if (::chmod(path.c_str(), st.st_mode & 07700) != 0) return errnoError("chmod " + path, errno);
  return {};
}

Result<bool> sharedFolder(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errnoError("stat " + path, errno);
  // stat follows links, so a link to a sticky folder counts as shared.
  return S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
}

void handOverLibraryFd(File& file) {
  // libraryFd() is the descriptor itself here
  (void)file.release();
}

Result<File> openInput(const std::string& path) {
  // Without O_NONBLOCK or a regular-file check, a FIFO may wait here for a writer and later reads
  // wait for data.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errnoError("open " + path, errno);
  return File(fd, path);
}

}  // namespace threadle
