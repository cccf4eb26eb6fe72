#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "backup/archive.h"
#include "backup/backup.h"
#include "base/cancel.h"
#include "base/fd.h"
#include "base/path.h"
#include "base/random.h"
#include "hub/names.h"
#include "hub/registry.h"

namespace threadle {

namespace {

constexpr std::size_t kCopyBuf = 256 * 1024;
constexpr const char* kTargetAppeared = "恢复目标已出现，请使用新的目录";
constexpr const char* kTempPrefix = ".threadle-restore-";

Error zipError(zip_error_t* e) {
  return fail(zip_error_strerror(e));
}

Error zipError(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  Error err = zipError(&e);
  zip_error_fini(&e);
  return err;
}

// The mode an entry states, the way its maker meant it: Unix mode bits, or MS-DOS attributes.
mode_t entryMode(zip_t* archive, zip_uint64_t index, bool slash) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  mode_t mode = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attr) == 0) {
    switch (opsys) {
      case ZIP_OPSYS_UNIX:
      case ZIP_OPSYS_OS_X:
        mode = static_cast<mode_t>(attr >> 16);
        break;
      case ZIP_OPSYS_DOS:
      case ZIP_OPSYS_WINDOWS_NTFS:
      case ZIP_OPSYS_VFAT:
        mode = (attr & 0x10) ? S_IFDIR : S_IFREG;
        break;
      default:
        break;
    }
  }
  // A trailing "/" makes a folder of anything but a link, which is refused whatever its name.
  if (slash && !S_ISLNK(mode)) mode = (mode & ~S_IFMT) | S_IFDIR;
  return mode;
}

std::string parentOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// The temporary folder and all it holds go away unless it was moved to its name. The lock on it
// tells a later restore that the folder is in use; the kernel drops it when the process dies, so
// a folder left unlocked is a leftover of a killed restore.
struct TempFolder {
  std::string path;
  Fd lock;
  bool keep = false;
  ~TempFolder() {
    if (keep || path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Whether path still names the folder open as fd.
bool stillNamed(const std::string& path, int fd) {
  struct stat a, b;
  return ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Locks the folder at path; false when another process holds it or the folder went away.
bool lockFolder(const std::string& path, Fd& lock) {
  lock = Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return lock && ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0 && stillNamed(path, lock.get());
}

// Removes the temporary folders of earlier restores in parent that no running restore holds:
// they are what a killed restore left, decrypted data included.
void removeLeftovers(const std::string& parent) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(kTempPrefix)) continue;
    std::string path = join(parent, name);
    Fd lock;
    if (!lockFolder(path, lock)) continue;
    std::error_code rm;
    std::filesystem::remove_all(path, rm);
  }
}

// Creates and locks a new temporary folder in parent. A concurrent restore clearing leftovers may
// take a folder between its creation and its lock, and removes it; a fresh name is then tried.
Result<void> makeTempFolder(const std::string& parent, TempFolder& temp) {
  for (int attempt = 0;; ++attempt) {
    auto hex = randomHex(8);
    if (!hex) return std::move(hex).error();
    std::string path = join(parent, kTempPrefix + *hex);
    if (::mkdir(path.c_str(), 0700) != 0) return errnoError("mkdir " + path, errno);
    Fd lock;
    if (lockFolder(path, lock)) {
      temp.path = path;
      temp.lock = std::move(lock);
      return {};
    }
    // whoever holds it removes it
    if (attempt == 3) return errnoError("lock " + path, EWOULDBLOCK);
  }
}

struct Archive {
  zip_t* za = nullptr;
  ~Archive() {
    if (za) zip_discard(za);
  }
};

}  // namespace

bool restorableName(std::string_view name) {
  if (!safeRel(name)) return false;
  return validName(name.substr(0, name.find('/'))) || name == kAreasFile;
}

Result<void> extractFile(zip_t* archive, zip_uint64_t index, const Root& folder, const std::string& target,
                         const Context& ctx, Progress& progress) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, index, 0, &st) != 0) return fail(zip_strerror(archive));
  zip_file_t* zf = zip_fopen_index(archive, index, 0);
  if (!zf) return fail(zip_strerror(archive));
  struct Close {
    zip_file_t* f;
    ~Close() { zip_fclose(f); }
  } closeEntry{zf};
  auto fd = folder.openFile(target, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return std::move(fd).error();
  progress.addFile();
  std::string buf(kCopyBuf, '\0');
  Result<void> copied;
  uint64_t total = 0;
  for (;;) {
    if (ctx.done()) {
      copied = fail(kRestoreInterrupted);
      break;
    }
    zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
    if (n < 0) {
      copied = fail(zip_file_strerror(zf));
      break;
    }
    total += static_cast<uint64_t>(n);
    // libzip checks the size of stored entries only; a Deflate stream may end early or run on.
    if ((st.valid & ZIP_STAT_SIZE) && (total > st.size || (n == 0 && total != st.size))) {
      copied = zipError(ZIP_ER_INCONS);
      break;
    }
    if (n == 0) break;
    copied = FdSink(fd->get(), target).write(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    if (!copied) break;
    progress.addBytes(static_cast<uint64_t>(n));
  }
  int rc = fd->close();
  if (!copied) return copied;
  if (rc != 0) return errnoError("close " + target, errno);
  return {};
}

Result<void> extract(Root folder, zip_t* archive, const std::vector<bool>& nulNames, const Context& ctx,
                     Progress& progress) {
  zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count < 0 || nulNames.size() != static_cast<uint64_t>(count)) return zipError(ZIP_ER_INCONS);
  for (zip_int64_t i = 0; i < count; ++i) {
    if (ctx.done()) return fail(kRestoreInterrupted);
    auto index = static_cast<zip_uint64_t>(i);
    // as stored: a name that is no UTF-8 is refused below, not read as CP437
    const char* raw = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
    if (!raw) return fail(zip_strerror(archive));
    std::string name = raw;
    bool slash = name.ends_with('/');
    if (slash) name.pop_back();
    mode_t mode = entryMode(archive, index, slash);
    if (nulNames[index] || !restorableName(name) || S_ISLNK(mode)) return fail("无效备份条目");
    if (S_ISDIR(mode)) {
      RETURN_IF_ERROR(folder.mkdirAll(name, 0700));
      continue;
    }
    if (auto p = name.rfind('/'); p != std::string::npos) RETURN_IF_ERROR(folder.mkdirAll(name.substr(0, p), 0700));
    RETURN_IF_ERROR(extractFile(archive, index, folder, name, ctx, progress));
  }
  return {};
}

Result<void> restoreWith(const Context& ctx, const std::string& in, const std::string& out, const std::string& password,
                         const RestoreOptions& opts) {
  if (password.empty()) return fail("请设置 THREADLE_BACKUP_PASSWORD");
  std::string target = out;
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  struct stat st;
  if (::lstat(target.c_str(), &st) == 0 || errno != ENOENT) return fail("恢复目标需指定一个尚不存在的新目录");
  std::string parent = parentOf(target);
  removeLeftovers(parent);

  Fd input(::open(in.c_str(), O_RDONLY | O_CLOEXEC));
  if (!input) return errnoError("open " + in, errno);
  FdSource source(input.get(), in);
  auto reader = age::Reader::open(source, password, age::kMaxWorkFactor);
  if (!reader) return fail("备份口令不正确或文件格式不受支持");

  TempFolder temp;
  RETURN_IF_ERROR(makeTempFolder(parent, temp));
  auto snapHex = randomHex(8);
  if (!snapHex) return std::move(snapHex).error();
  std::string snapPath = temp.path + "/snapshot-" + *snapHex;
  Fd snap(::open(snapPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!snap) return errnoError("open " + snapPath, errno);

  uint64_t size = 0;
  {
    Progress progress("解密", false);
    FdSink sink(snap.get(), snapPath);
    std::string buf(kCopyBuf, '\0');
    for (;;) {
      if (ctx.done()) return fail(kRestoreInterrupted);
      auto n = reader->read(buf.data(), buf.size());
      if (!n) return std::move(n).error();
      if (*n == 0) break;
      RETURN_IF_ERROR(sink.write(std::string_view(buf.data(), *n)));
      size += *n;
      progress.addBytes(*n);
    }
  }

  {
    Archive archive;
    int dupFd = ::dup(snap.get());
    if (dupFd < 0) return errnoError("dup " + snapPath, errno);
    int code = 0;
    archive.za = zip_fdopen(dupFd, 0, &code);
    if (!archive.za) {
      ::close(dupFd);
      return zipError(code);
    }
    ReadAt readAt = [fd = snap.get()](uint64_t at, char* buf, std::size_t n) -> Result<std::size_t> {
      for (;;) {
        ssize_t r = ::pread(fd, buf, n, static_cast<off_t>(at));
        if (r >= 0) return static_cast<std::size_t>(r);
        if (errno != EINTR) return errnoError("read archive", errno);
      }
    };
    auto nulNames = namesWithNul(readAt, size);
    if (!nulNames) return std::move(nulNames).error();
    auto folder = Root::open(temp.path);
    if (!folder) return std::move(folder).error();
    Progress progress("恢复");
    RETURN_IF_ERROR(extract(std::move(*folder), archive.za, *nulNames, ctx, progress));
  }

  if (snap.close() != 0) return errnoError("close " + snapPath, errno);
  if (::unlink(snapPath.c_str()) != 0) return errnoError("remove " + snapPath, errno);
  // One flush for the whole tree, so a crash right after the rename cannot leave it half written.
  {
    Fd dir(::open(temp.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || ::syncfs(dir.get()) != 0) return errnoError("sync " + temp.path, errno);
  }
  if (ctx.done()) return fail(kRestoreInterrupted);

  if (::lstat(target.c_str(), &st) == 0 || errno != ENOENT) return fail(kTargetAppeared);
  if (opts.beforeRename) opts.beforeRename();
  // A plain rename would silently replace an empty folder that appeared meanwhile.
  if (::renameat2(AT_FDCWD, temp.path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return fail(kTargetAppeared);
    return errnoError("rename " + temp.path + " " + target, errno);
  }
  temp.keep = true;
  Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) (void)::fsync(dir.get());
  return {};
}

Result<void> restore(const Context& ctx, const std::string& in, const std::string& out, const std::string& password) {
  return restoreWith(ctx, in, out, password, RestoreOptions{});
}

}  // namespace threadle
