/*
 * Implements Root on Linux: a Root owns one directory descriptor in h_ plus a display prefix in
 * where_, and resolves relative paths beneath that descriptor with openat2 and RESOLVE_BENEATH, so
 * absolute paths, ".." climbing out, and links leading out all fail. Calls that act on a name
 * rather than an open file go through Handle::parent. It opens the containing folder beneath the
 * root, then applies an *at call to the last element, which that call does not follow. Errors
 * carry named(), the path as seen from the hub, such as "open p/a.txt: ...".
 */
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/errno_error.h"
#include "base/posix.h"
#include "base/root.h"

namespace threadle {

namespace {

// Returns a descriptor or -1 with errno set, retrying only on EINTR. Mode is passed only when
// creating, since openat2 rejects a nonzero mode otherwise. RESOLVE_BENEATH refuses any path that
// would leave dirfd, and RESOLVE_NO_MAGICLINKS refuses /proc-style magic links.
int openat2(int dirfd, const char* path, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<unsigned long long>(flags) | O_CLOEXEC;
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long rc = syscall(SYS_openat2, dirfd, path, &how, sizeof how);
    if (rc >= 0 || errno != EINTR) return static_cast<int>(rc);
  }
}

// An empty path means the root itself, and openat2 needs "." for that, because an empty path is
// not found.
std::string clean(std::string_view rel) {
  std::string s(rel);
  return s.empty() ? std::string(".") : s;
}

// Sockets, pipes and devices all map to Other.
EntryType typeOf(mode_t m) {
  if (S_ISREG(m)) return EntryType::File;
  if (S_ISDIR(m)) return EntryType::Dir;
  if (S_ISLNK(m)) return EntryType::Link;
  return EntryType::Other;
}

// O_NONBLOCK lets opening a pipe that has no writer return at once instead of waiting. O_NOCTTY
// stops a terminal from becoming the controlling terminal.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;

}  // namespace

// The POSIX side of Root: resolving paths beneath the folder's descriptor.
struct Root::Handle {
  // h_ stores the descriptor widened to intptr_t.
  static int fd(const Root& r) { return static_cast<int>(r.h_); }

  // Builds the error text from op and the hub-relative name, for example "open p/none: No such
  // file or directory".
  static Result<Fd> resolve(const Root& r, std::string_view rel, int flags, mode_t mode, const char* op) {
    std::string p = clean(rel);
    int fd = openat2(Handle::fd(r), p.c_str(), flags, mode);
    if (fd < 0) return errnoError(std::string(op) + " " + r.named(p), errno);
    return Fd(fd);
  }

  // The folder holding the last element, and that element's name.
  static Result<std::pair<Fd, std::string>> parent(const Root& r, std::string_view rel, const char* op) {
    // Trailing slashes are dropped first, so "a/b/c/" splits into dir "a/b" and base "c", while a
    // bare "c" splits into dir "." and base "c".
    std::string p(rel);
    while (!p.empty() && p.back() == '/') p.pop_back();
    auto slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? "." : p.substr(0, slash);
    std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
    // A base of "", "." or ".." would make the *at call act on the folder itself or its parent, so
    // these fail with EINVAL. For example, "/" strips to "" and fails here.
    if (base.empty() || base == "." || base == "..") return errnoError(std::string(op) + " " + r.named(p), EINVAL);
    // O_PATH needs no read permission on the folder; the folder is only used as the anchor for the
    // *at call.
    auto d = resolve(r, dir, O_PATH | O_DIRECTORY, 0, op);
    if (!d) return std::move(d).error();
    return std::pair<Fd, std::string>(std::move(*d), base);
  }

  // Removes everything inside the open folder dfd, never following a link.
  static Result<void> clear(int dfd, const std::string& named) {
    // closedir closes the descriptor it was given, so a duplicate goes to fdopendir and dfd stays
    // with the caller.
    DIR* d = fdopendir(::dup(dfd));
    if (!d) return errnoError("readdir " + named, errno);
    // All names are collected before anything is removed, so unlinking does not disturb the
    // readdir walk.
    std::vector<std::pair<std::string, bool>> entries;
    while (struct dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      bool dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        // lstat-style, so a link is never taken for a folder and is later unlinked as a plain
        // name.
        dir = fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      entries.emplace_back(std::move(name), dir);
    }
    closedir(d);
    for (const auto& [name, dir] : entries) {
      if (dir) {
        // O_NOFOLLOW makes the open fail if a link replaced the folder after it was listed, rather
        // than descending into the link's target.
        Fd sub(::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) return errnoError("open " + named + "/" + name, errno);
        RETURN_IF_ERROR(clear(sub.get(), named + "/" + name));
      }
      // A folder is emptied by the recursive call above before AT_REMOVEDIR runs. ENOENT is
      // ignored, since the entry may already be gone.
      if (::unlinkat(dfd, name.c_str(), dir ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
        return errnoError("remove " + named + "/" + name, errno);
    }
    return {};
  }
};

Root::Root(std::intptr_t handle, std::string where) : h_(handle), where_(std::move(where)) {}

// Leaving -1 in the source stops its destructor from closing the descriptor now owned here.
Root::Root(Root&& o) noexcept : h_(std::exchange(o.h_, -1)), where_(std::move(o.where_)) {}

Root& Root::operator=(Root&& o) noexcept {
  if (this != &o) {
    // The descriptor this Root held is closed before it takes the other's.
    if (h_ >= 0) ::close(static_cast<int>(h_));
    h_ = std::exchange(o.h_, -1);
    where_ = std::move(o.where_);
  }
  return *this;
}

Root::~Root() {
  if (h_ >= 0) ::close(static_cast<int>(h_));
}

Result<Root> Root::open(const std::string& path, Naming naming) {
  // A plain open follows links anywhere on the way. Only paths below this folder are confined.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errnoError("open " + path, errno);
  return Root(fd, fullNaming(path, naming));
}

// Creates each prefix in turn. "a/b/c" runs mkdir on "a", then "a/b", then "a/b/c". A leading "/"
// gives an empty prefix, which is skipped.
Result<Root> Root::openOrCreate(const std::string& path) {
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    std::string p = path.substr(0, slash);
    pos = slash + 1;
    if (p.empty()) continue;
    if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return errnoError("mkdir " + p, errno);
  }
  // EEXIST was tolerated above, so a non-folder sitting at the path is caught here as ENOTDIR.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errnoError("mkdir " + path, errno == ENOTDIR ? ENOTDIR : errno);
  return Root(fd, {});
}

// where_ is empty or ends in '/', as openDir sets it. With where_ "p/", "." gives "p" and "a.txt"
// gives "p/a.txt".
std::string Root::named(std::string_view rel) const {
  std::string p = clean(rel);
  if (p == "." && !where_.empty()) return where_.size() > 1 ? where_.substr(0, where_.size() - 1) : where_;
  return where_ + p;
}

Result<Root> Root::openDir(std::string_view rel) const {
  auto fd = Handle::resolve(*this, rel, O_RDONLY | O_DIRECTORY, 0, "open");
  if (!fd) return std::move(fd).error();
  // The child's prefix extends this one, so errors from nested Roots name the whole path from the
  // hub.
  return Root(fd->release(), named(rel) + "/");
}

// Checks each prefix up to a slash in order: "a/b" visits "a", then "a/b". Empty prefixes and
// those ending in '/' are skipped.
Result<void> Root::mkdirAll(std::string_view rel) const {
  std::string p(rel);
  std::size_t pos = 0;
  for (;;) {
    std::size_t slash = p.find('/', pos);
    std::string prefix = p.substr(0, slash);
    if (!prefix.empty() && prefix.back() != '/') {
      auto existing = Handle::resolve(*this, prefix, O_PATH | O_DIRECTORY, 0, "mkdir");
      if (!existing) {
        // Any failure other than NotFound aborts, including a link that leads outside.
        if (existing.error().kind != ErrorKind::NotFound) return std::move(existing).error();
        auto par = Handle::parent(*this, prefix, "mkdir");
        if (!par) return std::move(par).error();
        // EEXIST is accepted in case another process created the folder first.
        if (mkdirat(par->first.get(), par->second.c_str(), 0700) != 0 && errno != EEXIST)
          return errnoError("mkdir " + named(prefix), errno);
        // Resolving again confirms the name is now a folder beneath the root, and fails if
        // something else was there.
        auto again = Handle::resolve(*this, prefix, O_PATH | O_DIRECTORY, 0, "mkdir");
        if (!again) return std::move(again).error();
      }
    }
    if (slash == std::string::npos) return {};
    pos = slash + 1;
  }
}

Result<FileInfo> Root::stat(std::string_view rel) const {
  // O_PATH resolution follows a final link, as long as it stays beneath the root.
  auto fd = Handle::resolve(*this, rel, O_PATH, 0, "stat");
  if (!fd) return std::move(fd).error();
  struct stat st;
  if (fstat(fd->get(), &st) != 0) return errnoError("stat " + named(rel), errno);
  return infoOf(st);
}

Result<FileInfo> Root::lstat(std::string_view rel) const {
  // The root has no last element for parent to split off, so it is stat'ed instead.
  if (clean(rel) == ".") return stat(rel);
  auto par = Handle::parent(*this, rel, "lstat");
  if (!par) return std::move(par).error();
  struct stat st;
  if (fstatat(par->first.get(), par->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errnoError("lstat " + named(rel), errno);
  return infoOf(st);
}

Result<File> Root::openRead(std::string_view rel) const {
  const std::string p = clean(rel);
  // O_NOFOLLOW refuses a final link, even one that points inside the root.
  int fd = openat2(Handle::fd(*this), p.c_str(), kReadFlags | O_NOFOLLOW, 0);
  if (fd < 0) {
    int err = errno;
    // O_NOFOLLOW reports a final link as a loop; say what it is
    if (err == ELOOP) {
      // ELOOP also comes from a real loop in the path, so lstat tells whether the final element is
      // a link before choosing the message.
      auto st = lstat(rel);
      if (st && st->type == EntryType::Link) return fail("open " + named(p) + ": not a regular file");
    }
    return errnoError("open " + named(p), err);
  }
  return regularOnly(fd, named(p));
}

Result<std::string> Root::readFile(std::string_view rel) const {
  auto file = openRead(rel);
  if (!file) return std::move(file).error();
  return file->readAll();
}

Result<File> Root::create(std::string_view rel) const {
  // O_EXCL fails with EEXIST on any existing name, a final link included. New files get mode 0600.
  auto fd = Handle::resolve(*this, rel, O_RDWR | O_CREAT | O_EXCL, 0600, "open");
  if (!fd) return std::move(fd).error();
  return File(fd->release(), named(rel));
}

Result<std::vector<DirEntry>> Root::list(std::string_view rel) const {
  auto fd = Handle::resolve(*this, rel, O_RDONLY | O_DIRECTORY, 0, "open");
  if (!fd) return std::move(fd).error();
  // fdopendir takes ownership of the descriptor when it succeeds, so it is released from Fd. On
  // failure it is closed by hand.
  int dfd = fd->release();
  DIR* d = fdopendir(dfd);
  if (!d) {
    int e = errno;
    ::close(dfd);
    return errnoError("readdir " + named(rel), e);
  }
  std::vector<DirEntry> out;
  // readdir returns null both at the end and on error, so errno is cleared first to tell the two
  // apart afterwards.
  errno = 0;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    EntryType t;
    switch (e->d_type) {
      case DT_REG:
        t = EntryType::File;
        break;
      case DT_DIR:
        t = EntryType::Dir;
        break;
      case DT_LNK:
        t = EntryType::Link;
        break;
      case DT_UNKNOWN: {
        struct stat st;
        t = fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? typeOf(st.st_mode) : EntryType::Other;
        break;
      }
      default:
        t = EntryType::Other;
    }
    out.push_back({std::move(name), t});
  }
  int err = errno;
  closedir(d);
  if (err != 0) return errnoError("readdir " + named(rel), err);
  // Sorting compares bytes, so "B.md" comes before "a.md".
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Result<std::vector<StampedEntry>> Root::listStamped(std::string_view rel) const {
  auto fd = Handle::resolve(*this, rel, O_RDONLY | O_DIRECTORY, 0, "open");
  if (!fd) return std::move(fd).error();
  int dfd = fd->release();
  DIR* d = fdopendir(dfd);
  if (!d) {
    int e = errno;
    ::close(dfd);
    return errnoError("readdir " + named(rel), e);
  }
  // Converts to nanoseconds: 2 s and 5 ns give 2000000005.
  auto nanos = [](const struct timespec& t) { return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  std::vector<StampedEntry> out;
  int err = 0;
  for (;;) {
    // Cleared on every pass, because the fstatat below also sets errno.
    errno = 0;
    struct dirent* e = readdir(d);
    if (!e) {
      err = errno;
      break;
    }
    if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
    struct stat st;
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry deleted between readdir and fstatat is skipped rather than failing the listing.
      if (errno == ENOENT) continue;
      err = errno;
      break;
    }
    FileStamp s{static_cast<std::uint64_t>(st.st_size), nanos(st.st_mtim), nanos(st.st_ctim),
                static_cast<std::uint64_t>(st.st_ino)};
    out.push_back({e->d_name, typeOf(st.st_mode), s});
  }
  closedir(d);
  if (err != 0) return errnoError("readdir " + named(rel), err);
  std::sort(out.begin(), out.end(), [](const StampedEntry& a, const StampedEntry& b) { return a.name < b.name; });
  return out;
}

Result<StampedEntry> Root::stampOf(std::string_view rel) const {
  // Unlike lstat, an empty path or "." reaches parent and fails with EINVAL. The last element is
  // not followed.
  auto par = Handle::parent(*this, rel, "stat");
  if (!par) return std::move(par).error();
  struct stat st;
  if (fstatat(par->first.get(), par->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errnoError("stat " + named(rel), errno);
  auto nanos = [](const struct timespec& t) { return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return StampedEntry{par->second, typeOf(st.st_mode),
                      FileStamp{static_cast<std::uint64_t>(st.st_size), nanos(st.st_mtim), nanos(st.st_ctim),
                                static_cast<std::uint64_t>(st.st_ino)}};
}

Result<void> Root::rename(std::string_view from, std::string_view to, IfExists mode) const {
  auto a = Handle::parent(*this, from, "rename");
  if (!a) return std::move(a).error();
  auto b = Handle::parent(*this, to, "rename");
  if (!b) return std::move(b).error();
  // RENAME_NOREPLACE makes the kernel refuse an existing target with EEXIST, with no gap between
  // the check and the rename.
  unsigned flags = mode == IfExists::Fail ? RENAME_NOREPLACE : 0;
  if (renameat2(a->first.get(), a->second.c_str(), b->first.get(), b->second.c_str(), flags) != 0)
    return errnoError("rename " + named(from) + " " + named(to), errno);
  return {};
}

Result<void> Root::link(std::string_view from, std::string_view to) const {
  auto a = Handle::parent(*this, from, "link");
  if (!a) return std::move(a).error();
  auto b = Handle::parent(*this, to, "link");
  if (!b) return std::move(b).error();
  // Flag 0 means a link at from is hard-linked as itself, not its target.
  if (linkat(a->first.get(), a->second.c_str(), b->first.get(), b->second.c_str(), 0) != 0)
    return errnoError("link " + named(from) + " " + named(to), errno);
  return {};
}

Result<void> Root::remove(std::string_view rel) const {
  auto a = Handle::parent(*this, rel, "remove");
  if (!a) return std::move(a).error();
  if (unlinkat(a->first.get(), a->second.c_str(), 0) != 0) {
    // On Linux, unlinkat on a folder fails with EISDIR, so the folder is retried with
    // AT_REMOVEDIR. That retry succeeds only if the folder is empty.
    if (errno == EISDIR && unlinkat(a->first.get(), a->second.c_str(), AT_REMOVEDIR) == 0) return {};
    return errnoError("remove " + named(rel), errno);
  }
  return {};
}

Result<void> Root::removeAll(std::string_view rel) const {
  auto a = Handle::parent(*this, rel, "remove");
  if (!a) return std::move(a).error();
  // O_NOFOLLOW keeps a link at rel from being entered. If the open fails (a file, a link or
  // nothing there), clearing is skipped and remove reports the outcome, for example NotFound for a
  // missing path.
  Fd dir(::openat(a->first.get(), a->second.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir) RETURN_IF_ERROR(Handle::clear(dir.get(), named(rel)));
  return remove(rel);
}

Result<void> Root::syncDir(std::string_view rel) const {
  auto fd = Handle::resolve(*this, rel, O_RDONLY | O_DIRECTORY, 0, "open");
  if (!fd) return std::move(fd).error();
  // Syncing the folder itself makes the entries it holds durable, such as new names and renames.
  if (fsync(fd->get()) != 0) return errnoError("sync " + named(rel), errno);
  return {};
}

Result<void> Root::syncAll() const {
  // syncfs flushes the whole filesystem that holds the root, not only this folder.
  if (syncfs(Handle::fd(*this)) != 0) return errnoError("sync " + named("."), errno);
  return {};
}

Result<bool> Root::ownedByCurrentUser() const {
  struct stat st;
  if (::fstat(Handle::fd(*this), &st) != 0) return errnoError("stat " + named("."), errno);
  // Compares the owner with the effective, not real, user id.
  return st.st_uid == ::geteuid();
}

Result<bool> Root::tryLock() const {
  // flock locks belong to the open file description. A second call through this Root succeeds,
  // another open of the same folder sees EWOULDBLOCK, and the lock ends when the descriptor closes
  // or the process exits.
  if (::flock(Handle::fd(*this), LOCK_EX | LOCK_NB) == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  return errnoError("lock " + named("."), errno);
}

}  // namespace threadle
