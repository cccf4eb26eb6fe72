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

}  // namespace

Result<Root> Root::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errnoError("open " + path, errno);
  return Root(Fd(fd));
}

Result<Fd> Root::resolve(std::string_view rel, int flags, mode_t mode, const char* op) const {
  std::string p = clean(rel);
  int fd = openat2(fd_.get(), p.c_str(), flags, mode);
  if (fd < 0) return errnoError(std::string(op) + " " + p, errno);
  return Fd(fd);
}

Result<std::pair<Fd, std::string>> Root::parent(std::string_view rel, const char* op) const {
  std::string p(rel);
  while (!p.empty() && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  std::string dir = slash == std::string::npos ? "." : p.substr(0, slash);
  std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") return errnoError(std::string(op) + " " + p, EINVAL);
  auto d = resolve(dir, O_PATH | O_DIRECTORY, 0, op);
  if (!d) return std::move(d).error();
  return std::pair<Fd, std::string>(std::move(*d), base);
}

Result<Root> Root::openDir(std::string_view rel) const {
  auto fd = resolve(rel, O_RDONLY | O_DIRECTORY, 0, "open");
  if (!fd) return std::move(fd).error();
  return Root(std::move(*fd));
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
          return errnoError("mkdir " + prefix, errno);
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
  if (fstat(fd->get(), &st) != 0) return errnoError("stat " + clean(rel), errno);
  return st;
}

Result<struct stat> Root::lstat(std::string_view rel) const {
  if (clean(rel) == ".") return stat(rel);
  auto par = parent(rel, "lstat");
  if (!par) return std::move(par).error();
  struct stat st;
  if (fstatat(par->first.get(), par->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errnoError("lstat " + clean(rel), errno);
  return st;
}

Result<Fd> Root::openFile(std::string_view rel, int flags, mode_t mode) const {
  return resolve(rel, flags, mode, "open");
}

Result<std::string> Root::readFile(std::string_view rel) const {
  auto fd = resolve(rel, O_RDONLY, 0, "open");
  if (!fd) return std::move(fd).error();
  struct stat st;
  std::string out;
  if (fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode)) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    else if (n == 0) break;
    else if (errno != EINTR) return errnoError("read " + clean(rel), errno);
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
    return errnoError("readdir " + clean(rel), e);
  }
  std::vector<DirEntry> out;
  errno = 0;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    EntryType t;
    switch (e->d_type) {
      case DT_REG: t = EntryType::File; break;
      case DT_DIR: t = EntryType::Dir; break;
      case DT_LNK: t = EntryType::Link; break;
      case DT_UNKNOWN: {
        struct stat st;
        t = fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? typeOf(st.st_mode) : EntryType::Other;
        break;
      }
      default: t = EntryType::Other;
    }
    out.push_back({std::move(name), t});
  }
  int err = errno;
  closedir(d);
  if (err != 0) return errnoError("readdir " + clean(rel), err);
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
    return errnoError("rename " + std::string(from) + " " + std::string(to), errno);
  return {};
}

Result<void> Root::link(std::string_view from, std::string_view to) const {
  auto a = parent(from, "link");
  if (!a) return std::move(a).error();
  auto b = parent(to, "link");
  if (!b) return std::move(b).error();
  if (linkat(a->first.get(), a->second.c_str(), b->first.get(), b->second.c_str(), 0) != 0)
    return errnoError("link " + std::string(from) + " " + std::string(to), errno);
  return {};
}

Result<void> Root::remove(std::string_view rel) const {
  auto a = parent(rel, "remove");
  if (!a) return std::move(a).error();
  if (unlinkat(a->first.get(), a->second.c_str(), 0) != 0) {
    if (errno == EISDIR && unlinkat(a->first.get(), a->second.c_str(), AT_REMOVEDIR) == 0) return {};
    return errnoError("remove " + std::string(rel), errno);
  }
  return {};
}

Result<void> Root::syncDir(std::string_view rel) const {
  auto fd = resolve(rel, O_RDONLY | O_DIRECTORY, 0, "open");
  if (!fd) return std::move(fd).error();
  if (fsync(fd->get()) != 0) return errnoError("sync " + clean(rel), errno);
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
      return errnoError("write " + tmp, errno);
    }
    off += static_cast<std::size_t>(w);
  }
  if (fsync(fd->get()) != 0) return errnoError("sync " + tmp, errno);
  if (fd->close() != 0) return errnoError("close " + tmp, errno);

  if (mode == IfExists::Replace) {
    RETURN_IF_ERROR(folder.rename(tmp, n, IfExists::Replace));
  } else {
    RETURN_IF_ERROR(folder.link(tmp, n));
    (void)folder.remove(tmp);  // before the folder flush, so the flush covers it
  }
  return folder.syncDir(dir);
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
