#include "backup/backup.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "backup/archive.h"
#include "base/fd.h"
#include "base/path.h"
#include "base/random.h"
#include "base/unicode.h"
#include "hub/names.h"
#include "hub/registry.h"

namespace threadle {

namespace {

constexpr std::size_t kCopyBuf = 256 * 1024;

bool leftOut(const std::string& path, const std::string& name) {
  std::string first = path.substr(0, path.find('/'));
  const auto& areas = subjects();
  if (std::find(areas.begin(), areas.end(), first) == areas.end() && path != kAreasFile) return true;
  if (name == ".stfolder" || name == ".stignore" || name == ".stversions") return true;
  return name.starts_with(".syncthing.") || name.starts_with(".td-");
}

// Windows cannot hold these names: its file API drops a trailing dot or space, and the device
// names are taken whatever their extension.
bool windowsName(std::string_view name) {
  if (name.ends_with('.') || name.ends_with(' ')) return false;
  for (unsigned char c : name)
    if (c < 0x20 || std::string_view("<>:\"\\|?*").find(static_cast<char>(c)) != std::string_view::npos) return false;
  std::string stem(name.substr(0, name.find('.')));
  for (auto& c : stem)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return false;
  return !(stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' &&
           stem[3] <= '9');
}

// The path as one line of text: control characters and bytes that are no UTF-8 are escaped.
std::string printable(std::string_view path) {
  std::string out;
  for (std::size_t i = 0; i < path.size();) {
    std::size_t start = i;
    int32_t c = nextCodePoint(path, i);
    if (c < 0 || c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(path[start]));
    } else if (c >= 0x80 && c <= 0x9f) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out.append(path.substr(start, i - start));
    }
  }
  return out;
}

std::string join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

void syncFolder(const std::string& dir) {
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d) (void)::fsync(d.get());
}

}  // namespace

Result<void> BackupWalk::run() {
  DirEntry top{".", EntryType::Dir};
  auto v = addEntry(".", top, nullptr);
  if (!v) return std::move(v).error();
  return walkDir(".", top);
}

Result<void> BackupWalk::walkDir(const std::string& path, const DirEntry& entry) {
  auto children = hub_.list(path);
  if (!children) {
    auto v = addEntry(path, entry, &children.error());
    if (!v) return std::move(v).error();
    return {};
  }
  for (const DirEntry& c : *children) {
    std::string child = path == "." ? c.name : path + "/" + c.name;
    auto v = addEntry(child, c, nullptr);
    if (!v) return std::move(v).error();
    if (c.type == EntryType::Dir && *v == Visit::Continue) RETURN_IF_ERROR(walkDir(child, c));
  }
  return {};
}

Result<Visit> BackupWalk::addEntry(const std::string& path, const DirEntry& entry, const Error* walkError) {
  if (walkError) return *walkError;
  if (path == ".") return Visit::Continue;
  if (leftOut(path, entry.name)) return Visit::SkipDir;
  bool top = path.find('/') == std::string::npos;
  // A whole area (or the areas file) missing from the backup must not go unnoticed.
  if (top && entry.type == EntryType::Link) return skip(path);
  if (entry.type != EntryType::Dir && entry.type != EntryType::File) return Visit::Continue;
  // One name that cannot come back everywhere must not cost the user the whole backup.
  if (!restorableName(path) || !windowsName(entry.name)) return skip(path);
  if (entry.type == EntryType::Dir) {
    RETURN_IF_ERROR(zip_.addDir(path + "/"));
    return Visit::Continue;
  }
  RETURN_IF_ERROR(addFile(path));
  return Visit::Continue;
}

Visit BackupWalk::skip(const std::string& path) {
  progress_.note("备份已跳过（文件名无法在各平台恢复）：" + printable(path));
  return Visit::SkipDir;
}

Result<void> BackupWalk::addFile(const std::string& path) {
  // The entry was a regular file when listed; O_NOFOLLOW and the fstat keep a link or a pipe
  // swapped in meanwhile from being followed or blocking the backup.
  auto fd = hub_.openFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return std::move(fd).error();
  struct stat st;
  if (fstat(fd->get(), &st) != 0) return errnoError("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return {};
  // Reached when the target folder leads into the hub through a link: reading the growing backup
  // into itself would never end.
  if (st.st_dev == selfDev_ && st.st_ino == selfIno_) return fail("备份文件请放在资料目录之外");
  RETURN_IF_ERROR(zip_.beginFile(path, static_cast<uint64_t>(st.st_size)));
  progress_.addFile();
  std::string buf(kCopyBuf, '\0');
  for (;;) {
    ssize_t n = ::read(fd->get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError("read " + path, errno);
    }
    if (n == 0) break;
    RETURN_IF_ERROR(zip_.write(std::string_view(buf.data(), static_cast<std::size_t>(n))));
    progress_.addBytes(static_cast<uint64_t>(n));
  }
  return {};
}

Result<void> backupWith(const std::string& hub, const std::string& out, const std::string& password,
                        const BackupOptions& opts) {
  if (password.empty()) return fail("请设置 THREADLE_BACKUP_PASSWORD");
  auto target = absPath(out);
  if (!target) return std::move(target).error();
  std::string hubPath = cleanPath(hub);
  if (auto rel = relPath(hubPath, *target); rel && isLocal(*rel)) return fail("备份文件请放在资料目录之外");
  struct stat st;
  if (::lstat(target->c_str(), &st) == 0 || errno != ENOENT) return fail("请选择新的备份文件名");

  auto hex = randomHex(8);
  if (!hex) return std::move(hex).error();
  std::string dir = dirName(*target);
  std::string tmp = join(dir, ".threadle-backup-" + *hex);
  Fd file(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file) return errnoError("open " + tmp, errno);
  struct Unlink {
    const std::string& path;
    ~Unlink() { (void)::unlink(path.c_str()); }
  } unlinkTmp{tmp};
  struct stat self;
  if (fstat(file.get(), &self) != 0) return errnoError("stat " + tmp, errno);

  FdSink sink(file.get(), tmp);
  auto writer = age::Writer::create(sink, password, opts.workFactor);
  if (!writer) return std::move(writer).error();
  ZipWriter zip(*writer);
  auto root = Root::open(hubPath);
  if (!root) return std::move(root).error();
  {
    Progress progress("备份");
    BackupWalk walk(*root, zip, progress, self.st_dev, self.st_ino);
    RETURN_IF_ERROR(walk.run());
    RETURN_IF_ERROR(zip.close());
    RETURN_IF_ERROR(writer->close());
  }
  if (::fsync(file.get()) != 0) return errnoError("sync " + tmp, errno);
  if (file.close() != 0) return errnoError("close " + tmp, errno);

  if (opts.beforeLink) opts.beforeLink();
  // linkat never replaces: a name that appeared meanwhile makes it fail with EEXIST
  if (::linkat(AT_FDCWD, tmp.c_str(), AT_FDCWD, target->c_str(), 0) != 0)
    return errnoError("link " + tmp + " " + *target, errno);
  syncFolder(dir);
  return {};
}

Result<void> backup(const std::string& hub, const std::string& out, const std::string& password) {
  return backupWith(hub, out, password, BackupOptions{});
}

}  // namespace threadle
