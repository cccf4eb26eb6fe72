#include "hub/root.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/random.h"

namespace threadle {

namespace {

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

std::string clean(std::string_view rel) {
  std::string s(rel);
  return s.empty() ? std::string(".") : s;
}

EntryType typeOf(mode_t m) {
  if (S_ISREG(m)) return EntryType::File;
  if (S_ISDIR(m)) return EntryType::Dir;
  if (S_ISLNK(m)) return EntryType::Link;
  return EntryType::Other;
}

// Takes fd only when it holds a regular file; a pipe or device opened without blocking is let go
// before anything reads from it.
Result<RegularFile> regularFile(Fd fd, const std::string& what) {
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return errnoError("stat " + what, errno);
  if (!S_ISREG(st.st_mode)) return fail("open " + what + ": not a regular file");
  auto modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return RegularFile{std::move(fd), static_cast<std::uint64_t>(st.st_size), modified};
}

constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;

}  // namespace

Result<Root> Root::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errnoError("open " + path, errno);
  return Root(Fd(fd));
}

Result<Fd> Root::resolve(std::string_view rel, int flags, mode_t mode, const char* op) const {
  std::string p = clean(rel);
  int fd = openat2(fd_.get(), p.c_str(), flags, mode);
  if (fd < 0) return errnoError(std::string(op) + " " + named(p), errno);
  return Fd(fd);
}

Result<std::pair<Fd, std::string>> Root::parent(std::string_view rel, const char* op) const {
  std::string p(rel);
  while (!p.empty() && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  std::string dir = slash == std::string::npos ? "." : p.substr(0, slash);
  std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") return errnoError(std::string(op) + " " + named(p), EINVAL);
  auto d = resolve(dir, O_PATH | O_DIRECTORY, 0, op);
  if (!d) return std::move(d).error();
  return std::pair<Fd, std::string>(std::move(*d), base);
}

Result<Root> Root::openDir(std::string_view rel) const {
  auto fd = resolve(rel, O_RDONLY | O_DIRECTORY, 0, "open");
  if (!fd) return std::move(fd).error();
  return Root(std::move(*fd), named(rel) + "/");
}

std::string Root::named(std::string_view rel) const {
  std::string p = clean(rel);
  if (p == "." && !where_.empty()) return where_.substr(0, where_.size() - 1);
  return where_ + p;
}

Result<void> Root::mkdirAll(std::string_view rel, mode_t mode) const {
  std::string p(rel);
  std::size_t pos = 0;
  for (;;) {
    std::size_t slash = p.find('/', pos);
    std::string prefix = p.substr(0, slash);
    if (!prefix.empty() && prefix.back() != '/') {
      auto existing = resolve(prefix, O_PATH | O_DIRECTORY, 0, "mkdir");
      if (!existing) {
        if (existing.error().kind != ErrorKind::NotFound) return std::move(existing).error();
        auto par = parent(prefix, "mkdir");
        if (!par) return std::move(par).error();
        if (mkdirat(par->first.get(), par->second.c_str(), mode) != 0 && errno != EEXIST)
          return errnoError("mkdir " + named(prefix), errno);
        auto again = resolve(prefix, O_PATH | O_DIRECTORY, 0, "mkdir");
        if (!again) return std::move(again).error();
      }
    }
    if (slash == std::string::npos) return {};
    pos = slash + 1;
  }
}

Result<struct stat> Root::stat(std::string_view rel) const {
  auto fd = resolve(rel, O_PATH, 0, "stat");
  if (!fd) return std::move(fd).error();
  struct stat st;
  if (fstat(fd->get(), &st) != 0) return errnoError("stat " + named(rel), errno);
  return st;
}

Result<struct stat> Root::lstat(std::string_view rel) const {
  if (clean(rel) == ".") return stat(rel);
  auto par = parent(rel, "lstat");
  if (!par) return std::move(par).error();
  struct stat st;
  if (fstatat(par->first.get(), par->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errnoError("lstat " + named(rel), errno);
  return st;
}

Result<EntryType> Root::entryType(std::string_view rel) const {
  auto st = lstat(rel);
  if (!st) return std::move(st).error();
  return typeOf(st->st_mode);
}

Result<Fd> Root::openFile(std::string_view rel, int flags, mode_t mode) const {
  return resolve(rel, flags, mode, "open");
}

Result<RegularFile> Root::openRegular(std::string_view rel) const {
  const std::string p = clean(rel);
  int fd = openat2(fd_.get(), p.c_str(), kReadFlags | O_NOFOLLOW, 0);
  if (fd < 0) {
    int err = errno;
    // O_NOFOLLOW reports a final link as a loop; say what it is
    if (err == ELOOP) {
      auto st = lstat(rel);
      if (st && S_ISLNK(st->st_mode)) return fail("open " + named(p) + ": not a regular file");
    }
    return errnoError("open " + named(p), err);
  }
  return regularFile(Fd(fd), named(p));
}

Result<std::string> Root::readFile(std::string_view rel) const {
  auto file = openRegular(rel);
  if (!file) return std::move(file).error();
  std::string out;
  out.reserve(static_cast<std::size_t>(file->size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(file->fd.get(), buf, sizeof buf);
    if (n > 0)
      out.append(buf, static_cast<std::size_t>(n));
    else if (n == 0)
      break;
    else if (errno != EINTR)
      return errnoError("read " + named(rel), errno);
  }
  return out;
}

Result<std::vector<DirEntry>> Root::list(std::string_view rel) const {
  auto fd = resolve(rel, O_RDONLY | O_DIRECTORY, 0, "open");
  if (!fd) return std::move(fd).error();
  int dfd = fd->release();
  DIR* d = fdopendir(dfd);
  if (!d) {
    int e = errno;
    ::close(dfd);
    return errnoError("readdir " + named(rel), e);
  }
  std::vector<DirEntry> out;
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
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Result<void> Root::rename(std::string_view from, std::string_view to, IfExists mode) const {
  auto a = parent(from, "rename");
  if (!a) return std::move(a).error();
  auto b = parent(to, "rename");
  if (!b) return std::move(b).error();
  unsigned flags = mode == IfExists::Fail ? RENAME_NOREPLACE : 0;
  if (renameat2(a->first.get(), a->second.c_str(), b->first.get(), b->second.c_str(), flags) != 0)
    return errnoError("rename " + named(from) + " " + named(to), errno);
  return {};
}

Result<void> Root::link(std::string_view from, std::string_view to) const {
  auto a = parent(from, "link");
  if (!a) return std::move(a).error();
  auto b = parent(to, "link");
  if (!b) return std::move(b).error();
  if (linkat(a->first.get(), a->second.c_str(), b->first.get(), b->second.c_str(), 0) != 0)
    return errnoError("link " + named(from) + " " + named(to), errno);
  return {};
}

Result<void> Root::remove(std::string_view rel) const {
  auto a = parent(rel, "remove");
  if (!a) return std::move(a).error();
  if (unlinkat(a->first.get(), a->second.c_str(), 0) != 0) {
    if (errno == EISDIR && unlinkat(a->first.get(), a->second.c_str(), AT_REMOVEDIR) == 0) return {};
    return errnoError("remove " + named(rel), errno);
  }
  return {};
}

Result<void> Root::syncDir(std::string_view rel) const {
  auto fd = resolve(rel, O_RDONLY | O_DIRECTORY, 0, "open");
  if (!fd) return std::move(fd).error();
  if (fsync(fd->get()) != 0) return errnoError("sync " + named(rel), errno);
  return {};
}

Result<void> publish(const Root& folder, std::string_view name, std::string_view data, IfExists mode) {
  auto hex = randomHex(8);
  if (!hex) return std::move(hex).error();
  std::string n(name);
  auto slash = n.rfind('/');
  std::string dir = slash == std::string::npos ? "" : n.substr(0, slash);
  std::string tmp = (dir.empty() ? "" : dir + "/") + ".td-" + *hex + ".tmp";

  auto fd = folder.openFile(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return std::move(fd).error();
  struct Cleanup {
    const Root& f;
    const std::string& t;
    ~Cleanup() { (void)f.remove(t); }
  } cleanup{folder, tmp};

  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::write(fd->get(), data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errnoError("write " + folder.named(tmp), errno);
    }
    off += static_cast<std::size_t>(w);
  }
  if (fsync(fd->get()) != 0) return errnoError("sync " + folder.named(tmp), errno);
  if (fd->close() != 0) return errnoError("close " + folder.named(tmp), errno);

  if (mode == IfExists::Replace) {
    RETURN_IF_ERROR(folder.rename(tmp, n, IfExists::Replace));
  } else {
    RETURN_IF_ERROR(folder.link(tmp, n));
    (void)folder.remove(tmp);  // before the folder flush, so the flush covers it
  }
  return folder.syncDir(dir);
}

Result<RegularFile> openRegularPath(const std::string& path) {
  int fd = ::open(path.c_str(), kReadFlags | O_CLOEXEC);
  if (fd < 0) return errnoError("open " + path, errno);
  return regularFile(Fd(fd), path);
}

Result<void> mkdirAllPlain(const std::string& path, mode_t mode) {
  std::string p;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    p = path.substr(0, slash);
    pos = slash + 1;
    if (p.empty()) continue;
    if (::mkdir(p.c_str(), mode) != 0 && errno != EEXIST) return errnoError("mkdir " + p, errno);
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errnoError("mkdir " + path, errno);
  if (!S_ISDIR(st.st_mode)) return errnoError("mkdir " + path, ENOTDIR);
  return {};
}

}  // namespace threadle
