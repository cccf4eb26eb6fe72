#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "backup/archive.h"
#include "backup/backup.h"
#include "base/cancel.h"
#include "base/console.h"
#include "base/file.h"
#include "base/parallel.h"
#include "base/path.h"
#include "base/random.h"
#include "base/root.h"
#include "base/unicode.h"
#include "hub/conflict.h"
#include "hub/names.h"
#include "hub/registry.h"

namespace threadle {

namespace {

constexpr std::size_t kCopyBuf = 256 * 1024;
constexpr const char* kTargetAppeared = "恢复目标已出现，请使用新的目录";
constexpr const char* kTempPrefix = ".threadle-restore-";
constexpr const char* kCaseTwins = "备份中的条目仅大小写不同，无法在不区分大小写的文件系统上恢复：";
// Inside the temporary folder from its first moment to the rename: "threadle-restore " and the
// random part of the folder's name. No entry of a backup can have this name.
constexpr const char* kMarkFile = ".threadle-restore";

std::string markText(std::string_view id) {
  return "threadle-restore " + std::string(id) + "\n";
}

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

enum class EntryKind { File, Dir, Link };

// What an entry states it is, the way its maker meant it: Unix mode bits, or MS-DOS attributes.
EntryKind entryKind(zip_t* archive, zip_uint64_t index, bool slash) {
  constexpr zip_uint32_t kTypeBits = 0170000, kDirBits = 0040000, kLinkBits = 0120000, kDosDir = 0x10;
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  EntryKind kind = EntryKind::File;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attr) == 0) {
    switch (opsys) {
      case ZIP_OPSYS_UNIX:
      case ZIP_OPSYS_OS_X: {
        zip_uint32_t type = (attr >> 16) & kTypeBits;
        if (type == kLinkBits) kind = EntryKind::Link;
        if (type == kDirBits) kind = EntryKind::Dir;
        break;
      }
      case ZIP_OPSYS_DOS:
      case ZIP_OPSYS_WINDOWS_NTFS:
      case ZIP_OPSYS_VFAT:
        if (attr & kDosDir) kind = EntryKind::Dir;
        break;
      default:
        break;
    }
  }
  // A trailing "/" makes a folder of anything but a link, which is refused whatever its name.
  if (slash && kind != EntryKind::Link) kind = EntryKind::Dir;
  return kind;
}

// The first two paths, or folders on the way to them, whose names differ only in case.
std::optional<std::pair<std::string, std::string>> caseTwins(const std::vector<std::string_view>& names) {
  std::unordered_map<std::string, std::string_view> seen;  // upper case -> first spelling
  for (std::string_view name : names) {
    // upper case keeps every "/" and makes none, so the n-th folder is the n-th in both
    const std::string upper = toUpper(name);
    std::size_t at = 0, upAt = 0;
    for (;;) {
      at = name.find('/', at);
      upAt = upper.find('/', upAt);
      std::string_view prefix = name.substr(0, at);
      auto [it, fresh] = seen.emplace(upper.substr(0, upAt), prefix);
      if (!fresh && it->second != prefix) return std::pair(std::string(it->second), std::string(prefix));
      if (at == std::string_view::npos) break;
      ++at;
      ++upAt;
    }
  }
  return std::nullopt;
}

// Whether folder takes the names a and b, both leading to what a names now, for one.
bool oneName(const Root& folder, const std::string& a, const std::string& b) {
  auto x = folder.lstat(a), y = folder.lstat(b);
  return x && y && x->sameFile(*y);
}

// Whether nothing at all exists at path; a failure to look counts as something.
bool nothingAt(const std::string& path) {
  auto st = pathInfo(path, Links::NoFollow);
  return !st && st.error().kind == ErrorKind::NotFound;
}

// Locks the folder name in parent; nullopt when another process holds it or the name no longer
// leads to the folder that was locked.
std::optional<Root> lockFolder(const Root& parent, const std::string& name) {
  auto folder = parent.openDir(name);
  if (!folder) return std::nullopt;
  auto locked = folder->tryLock();
  if (!locked || !*locked) return std::nullopt;
  auto held = folder->stat(".");
  auto named = parent.lstat(name);
  if (!held || !named || !held->sameFile(*named)) return std::nullopt;
  return std::move(*folder);
}

// Removes the folder name in parent through its open handle: what it holds goes, whatever the name
// leads to meanwhile, and the name itself only while it is still that folder, now empty (another
// account renaming folders in a shared parent cannot make it remove one of the user's own).
void removeHeld(const Root& parent, const std::string& name, const Root& held) {
  // the mark goes last: a folder that cannot go yet (another program holds it or something in it)
  // keeps what proves it ours to the sweep of a later restore
  if (auto entries = held.list("")) {
    for (const DirEntry& e : *entries)
      if (e.name != kMarkFile) (void)held.removeAll(e.name);
  }
  auto now = parent.lstat(name);
  auto was = held.stat(".");
  if (!now || !was || !now->sameFile(*was)) return;
  (void)held.remove(kMarkFile);
  if (parent.remove(name)) return;
  if (auto mark = held.create(kMarkFile)) {
    (void)mark->writeAll(markText(std::string_view(name).substr(std::string_view(kTempPrefix).size())));
    (void)mark->close();
  }
}

// The temporary folder and all it holds go away unless it was moved to its name. The lock on it
// tells a later restore that the folder is in use; it goes when the process dies, so a folder
// left unlocked is a leftover of a killed restore.
struct TempFolder {
  const Root& parent;
  std::string name, path;
  std::optional<Root> lock;
  bool keep = false;
  ~TempFolder() {
    if (keep || !lock) return;
    removeHeld(parent, name, *lock);
  }
};

// Whether a folder named like a temporary one proves to be what a restore of this user left: the
// user's own, closed to everyone else as a restore makes it, holding the mark that restore wrote for
// this very name in a file only the user can have written. Another account can rename the user's
// own open folder to the name after writing a mark into it, so ownership of the folder alone proves
// nothing.
bool leftByUs(const Root& folder, std::string_view name) {
  auto mine = folder.ownedByCurrentUser();
  if (!mine || !*mine) return false;
  auto self = folder.stat(".");
  if (!self || (self->mode && (*self->mode & 0777) != 0700)) return false;
  auto mark = folder.lstat(kMarkFile);
  if (!mark || mark->type != EntryType::File || mark->links != 1) return false;
  if (!mark->mine.value_or(true) || (mark->mode && (*mark->mode & 0022) != 0)) return false;
  auto text = folder.readFile(kMarkFile);
  return text && *text == markText(name.substr(std::string_view(kTempPrefix).size()));
}

// Removes the temporary folders of earlier restores in parent that no running restore holds and
// that prove to be this user's: they are what a killed restore left, decrypted data included.
// Anything else under such a name (a link, another account's folder, one renamed to it) stays.
void removeLeftovers(const Root& parent, const std::string& parentPath) {
  auto entries = parent.list("");
  if (!entries) return;
  for (const DirEntry& e : *entries) {
    // never what a link leads to
    if (!e.name.starts_with(kTempPrefix) || e.type != EntryType::Dir) continue;
    auto lock = lockFolder(parent, e.name);
    if (!lock || !leftByUs(*lock, e.name)) continue;
    removeHeld(parent, e.name, *lock);
    if (parent.lstat(e.name)) continue;
    writeShown(Stream::Err, "已删除中断的恢复留下的临时目录：" + joinPath(parentPath, e.name) + "\n");
  }
}

// Creates, locks and marks a new temporary folder in parent. A concurrent restore clearing
// leftovers may take a folder between its creation and its lock, and removes it; a fresh name is
// then tried.
Result<void> makeTempFolder(const std::string& parentPath, TempFolder& temp) {
  for (int attempt = 0;; ++attempt) {
    auto hex = randomHex(16);
    if (!hex) return std::move(hex).error();
    std::string name = kTempPrefix + *hex;
    RETURN_IF_ERROR(temp.parent.mkdirAll(name));
    std::string path = joinPath(parentPath, name);
    if (auto lock = lockFolder(temp.parent, name)) {
      temp.name = name;
      temp.path = path;
      temp.lock = std::move(lock);
      auto mark = temp.lock->create(kMarkFile);
      if (!mark) return std::move(mark).error();
      RETURN_IF_ERROR(mark->writeAll(markText(*hex)));
      return mark->close();
    }
    // whoever holds it removes it
    if (attempt == 3) return lockHeldError("lock " + path);
  }
}

// The snapshot as libzip reads it: at offsets through the File, so libzip holds no descriptor of
// its own.
class SnapshotSource {
 public:
  static zip_source_t* create(const File& file, std::uint64_t size, zip_error_t* err) {
    auto* s = new SnapshotSource(file, size);
    zip_source_t* src = zip_source_function_create(&SnapshotSource::call, s, err);
    if (!src) delete s;
    return src;
  }

 private:
  SnapshotSource(const File& file, std::uint64_t size) : file_(file), size_(size) { zip_error_init(&err_); }
  ~SnapshotSource() { zip_error_fini(&err_); }

  static zip_int64_t call(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    return static_cast<SnapshotSource*>(self)->handle(data, len, cmd);
  }

  zip_int64_t handle(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        pos_ = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        auto* out = static_cast<char*>(data);
        zip_uint64_t got = 0;
        while (got < len && pos_ + got < size_) {
          zip_uint64_t at = pos_ + got;
          if (len - got >= kCache) {
            if (!fill(at, out + got, len - got)) return -1;
            got += lastRead_;
            if (lastRead_ == 0) break;
            continue;
          }
          // libzip asks for a header, a name, a piece of data: one read serves many
          if (at < cacheAt_ || at >= cacheAt_ + cache_.size()) {
            cache_.resize(kCache);
            if (!fill(at, cache_.data(), kCache)) return -1;
            cache_.resize(lastRead_);
            cacheAt_ = at;
            if (lastRead_ == 0) break;
          }
          zip_uint64_t n = std::min<zip_uint64_t>(len - got, cacheAt_ + cache_.size() - at);
          std::memcpy(out + got, cache_.data() + (at - cacheAt_), n);
          got += n;
        }
        pos_ += got;
        return static_cast<zip_int64_t>(got);
      }
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_STAT: {
        if (len < sizeof(zip_stat_t)) {
          zip_error_set(&err_, ZIP_ER_INVAL, 0);
          return -1;
        }
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = size_;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_SEEK: {
        zip_int64_t at = zip_source_seek_compute_offset(pos_, size_, data, len, &err_);
        if (at < 0) return -1;
        pos_ = static_cast<zip_uint64_t>(at);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(pos_);
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&err_, data, len);
      case ZIP_SOURCE_FREE:
        delete this;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                              ZIP_SOURCE_SUPPORTS, -1);
      default:
        zip_error_set(&err_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  // Reads what the file has at at, up to n bytes (fewer only at its end) into lastRead_.
  bool fill(zip_uint64_t at, char* buf, zip_uint64_t n) {
    lastRead_ = 0;
    n = std::min(n, size_ - at);
    while (lastRead_ < n) {
      auto r = file_.readAt(at + lastRead_, buf + lastRead_, n - lastRead_);
      if (!r) {
        zip_error_set(&err_, ZIP_ER_READ, EIO);
        return false;
      }
      if (*r == 0) break;
      lastRead_ += *r;
    }
    return true;
  }

  static constexpr zip_uint64_t kCache = 64 * 1024;
  const File& file_;
  std::uint64_t size_;
  zip_uint64_t pos_ = 0;
  zip_error_t err_;
  std::string cache_;
  zip_uint64_t cacheAt_ = 0;
  zip_uint64_t lastRead_ = 0;
};

class Flusher {
 public:
  explicit Flusher(const Root& folder) : thread_([this, &folder] { run(folder); }) {}
  ~Flusher() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  void run(const Root& folder) {
    std::unique_lock lock(mu_);
    while (!wake_.wait_for(lock, std::chrono::milliseconds(500), [this] { return done_; })) {
      lock.unlock();
      (void)folder.syncAll();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

struct Archive {
  zip_t* za = nullptr;
  Archive() = default;
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;
  ~Archive() {
    if (za) zip_discard(za);
  }
};

}  // namespace

bool restorableName(std::string_view name) {
  if (!safeRel(name)) return false;
  return validName(name.substr(0, name.find('/'))) || name == kAreasFile || isAreasFileCopy(name);
}

Result<void> extractFile(zip_t* archive, zip_uint64_t index, const Root& folder, const std::string& target,
                         const Context& ctx, Progress& progress, std::string& buf) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, index, 0, &st) != 0) return fail(zip_strerror(archive));
  zip_file_t* zf = zip_fopen_index(archive, index, 0);
  if (!zf) return fail(zip_strerror(archive));
  struct Close {
    zip_file_t* f;
    ~Close() { zip_fclose(f); }
  } closeEntry{zf};
  auto file = folder.create(target);
  if (!file) return std::move(file).error();
  progress.addFile();
  if (buf.size() < kCopyBuf) buf.resize(kCopyBuf);
  Result<void> copied;
  uint64_t total = 0;
  for (;;) {
    if (ctx.done()) {
      copied = fail(ErrorKind::Cancelled, kRestoreInterrupted);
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
    copied = file->writeAll(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    if (!copied) break;
    progress.addBytes(static_cast<uint64_t>(n));
  }
  auto closed = file->close();
  if (!copied) return copied;
  return closed;
}

Result<void> extract(Root folder, const std::vector<zip_t*>& archives, const std::vector<bool>& nulNames,
                     NameCase names, const Context& ctx, Progress& progress) {
  zip_t* archive = archives.front();
  zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count < 0 || nulNames.size() != static_cast<uint64_t>(count)) return zipError(ZIP_ER_INCONS);
  struct Item {
    zip_uint64_t index;
    std::string name;
    bool dir;
  };
  // Every entry up to the first one refused, which ends the restore once those before it are out.
  std::vector<Item> items;
  std::optional<Error> refused;
  for (zip_int64_t i = 0; i < count; ++i) {
    if (ctx.done()) return fail(ErrorKind::Cancelled, kRestoreInterrupted);
    auto index = static_cast<zip_uint64_t>(i);
    // as stored: a name that is no UTF-8 is refused below, not read as CP437
    const char* raw = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
    if (!raw) {
      refused = fail(zip_strerror(archive));
      break;
    }
    std::string name = raw;
    bool slash = name.ends_with('/');
    if (slash) name.pop_back();
    EntryKind kind = entryKind(archive, index, slash);
    if (nulNames[index] || !restorableName(name) || kind == EntryKind::Link) {
      refused = fail("无效备份条目");
      break;
    }
    items.push_back({index, std::move(name), kind == EntryKind::Dir});
  }
  if (names == NameCase::Folded) {
    std::vector<std::string_view> all;
    for (const Item& it : items) all.push_back(it.name);
    if (auto twins = caseTwins(all)) return fail(kCaseTwins + twins->first + "、" + twins->second);
  }

  // Folders first, then the files on several threads: the same tree as entry by entry, unless a
  // name is both a file and a folder, or a file twice, where the order decides which error stops it.
  std::unordered_set<std::string> dirs, files;
  bool ordered = true;
  for (const Item& it : items) {
    std::string_view n = it.name;
    if (!it.dir) {
      if (!files.insert(it.name).second) ordered = false;
      auto p = n.rfind('/');
      n = p == std::string_view::npos ? std::string_view() : n.substr(0, p);
    }
    while (!n.empty() && dirs.insert(std::string(n)).second) {
      auto p = n.rfind('/');
      n = p == std::string_view::npos ? std::string_view() : n.substr(0, p);
    }
  }
  for (const auto& f : files)
    if (dirs.contains(f)) ordered = false;

  std::string buf;
  if (!ordered) {
    for (const Item& it : items) {
      if (ctx.done()) return fail(ErrorKind::Cancelled, kRestoreInterrupted);
      if (it.dir) {
        RETURN_IF_ERROR(folder.mkdirAll(it.name));
        continue;
      }
      if (auto p = it.name.rfind('/'); p != std::string::npos) RETURN_IF_ERROR(folder.mkdirAll(it.name.substr(0, p)));
      RETURN_IF_ERROR(extractFile(archive, it.index, folder, it.name, ctx, progress, buf));
    }
  } else {
    std::unordered_set<std::string> made;
    std::vector<const Item*> fileItems;
    for (const Item& it : items) {
      std::string dir = it.dir ? it.name : it.name.substr(0, it.name.rfind('/') + 1);
      if (!it.dir && !dir.empty()) dir.pop_back();
      if (!dir.empty() && made.insert(dir).second) RETURN_IF_ERROR(folder.mkdirAll(dir));
      if (!it.dir) fileItems.push_back(&it);
    }
    std::vector<std::string> bufs(archives.size());
    RETURN_IF_ERROR(parallelFor(fileItems.size(), [&](std::size_t i, std::size_t worker) -> Result<void> {
      if (ctx.done()) return fail(ErrorKind::Cancelled, kRestoreInterrupted);
      const Item& it = *fileItems[i];
      return extractFile(archives[worker % archives.size()], it.index, folder, it.name, ctx, progress,
                         bufs[worker % archives.size()]);
    }));
  }
  if (refused) return *refused;
  return {};
}

Result<void> restoreWith(const Context& ctx, const std::string& in, const std::string& out, const std::string& password,
                         const RestoreOptions& opts) {
  if (password.empty()) return fail("请设置 THREADLE_BACKUP_PASSWORD");
  // the target in every form the user may type it, so that its folder is the one meant
  auto absolute = absPath(out);
  if (!absolute) return std::move(absolute).error();
  const std::string target = *absolute;
  if (!nothingAt(target)) return fail("恢复目标需指定一个尚不存在的新目录");
  std::string parentPath = dirName(target);
  // messages name the temporary folder and its files where the user can find them
  auto parent = Root::open(parentPath, Naming::Full);
  if (parent) removeLeftovers(*parent, parentPath);

  // a folder opens on some systems and then reads like a wrong passphrase
  if (auto info = pathInfo(in); info && info->type == EntryType::Dir) return fail("-in 指向的是文件夹，不是备份文件");
  // a backup may come through a pipe too: it is only read from start to end
  auto input = openInput(in);
  if (!input) return std::move(input).error();
  FileSource source(*input);
  auto reader = age::Reader::open(source, password, age::kMaxWorkFactor);
  if (!reader) return fail("备份口令不正确或文件格式不受支持");

  if (!parent) return std::move(parent).error();
  TempFolder temp{*parent, {}, {}, {}};
  RETURN_IF_ERROR(makeTempFolder(parentPath, temp));
  auto snapHex = randomHex(8);
  if (!snapHex) return std::move(snapHex).error();
  std::string snapName = "snapshot-" + *snapHex;
  auto snap = temp.lock->create(snapName);
  if (!snap) return std::move(snap).error();

  uint64_t size = 0;
  {
    Progress progress("解密", false);
    FileSink sink(*snap);
    std::string buf(kCopyBuf, '\0');
    for (;;) {
      if (ctx.done()) return fail(ErrorKind::Cancelled, kRestoreInterrupted);
      auto n = reader->read(buf.data(), buf.size());
      if (!n) return std::move(n).error();
      if (*n == 0) break;
      RETURN_IF_ERROR(sink.write(std::string_view(buf.data(), *n)));
      size += *n;
      progress.addBytes(*n);
    }
  }

  {
    // one reader of the archive for each thread that unpacks it, each reading the directory at once
    std::vector<Archive> archives(workerCount());
    RETURN_IF_ERROR(parallelFor(archives.size(), [&](std::size_t i, std::size_t) -> Result<void> {
      zip_error_t err;
      zip_error_init(&err);
      zip_source_t* src = SnapshotSource::create(*snap, size, &err);
      if (src) {
        archives[i].za = zip_open_from_source(src, ZIP_RDONLY, &err);
        if (!archives[i].za) zip_source_free(src);
      }
      if (!archives[i].za) {
        Error e = zipError(&err);
        zip_error_fini(&err);
        return e;
      }
      zip_error_fini(&err);
      return {};
    }));
    std::vector<zip_t*> readers;
    for (Archive& archive : archives) readers.push_back(archive.za);
    ReadAt readAt = [&snap](uint64_t at, char* buf, std::size_t n) { return snap->readAt(at, buf, n); };
    auto nulNames = namesWithNul(readAt, size);
    if (!nulNames) return std::move(nulNames).error();
    auto folder = Root::open(temp.path);
    if (!folder) return std::move(folder).error();
    Progress progress("恢复");
    // Flushes what is written so far while more is unpacked, so that the flush before the rename
    // finds little left to do; only that last one must succeed.
    Flusher flusher(*temp.lock);
    const NameCase names = oneName(*temp.lock, snapName, toUpper(snapName)) ? NameCase::Folded : NameCase::Kept;
    RETURN_IF_ERROR(extract(std::move(*folder), readers, *nulNames, names, ctx, progress));
  }

  RETURN_IF_ERROR(snap->close());
  RETURN_IF_ERROR(temp.lock->remove(snapName));
  RETURN_IF_ERROR(temp.lock->remove(kMarkFile));
  // One flush for the whole tree, so a crash right after the rename cannot leave it half written.
  RETURN_IF_ERROR(temp.lock->syncAll());
  if (ctx.done()) return fail(ErrorKind::Cancelled, kRestoreInterrupted);

  if (!nothingAt(target)) return fail(kTargetAppeared);
  if (opts.beforeRename) opts.beforeRename();
  // Never over a name that appeared meanwhile: a plain rename would replace an empty folder.
  if (auto moved = parent->rename(temp.name, baseName(target), IfExists::Fail); !moved) {
    if (moved.error().kind == ErrorKind::Exists) return fail(kTargetAppeared);
    return std::move(moved).error();
  }
  temp.keep = true;
  return parent->syncDir("");
}

Result<void> restore(const Context& ctx, const std::string& in, const std::string& out, const std::string& password) {
  return restoreWith(ctx, in, out, password, RestoreOptions{});
}

}  // namespace threadle
