#include "backup/backup.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <thread>

#include "backup/archive.h"
#include "base/file.h"
#include "base/parallel.h"
#include "base/path.h"
#include "base/root.h"
#include "base/unicode.h"
#include "hub/conflict.h"
#include "hub/names.h"
#include "hub/registry.h"

namespace threadle {

namespace {

constexpr std::size_t kCopyBuf = 256 * 1024;

bool leftOut(const Registry& areas, const std::string& path, const std::string& name) {
  // a conflict copy of the areas file is the other machine's list: the user's to settle, so kept
  if (!areas.has(path.substr(0, path.find('/'))) && path != kAreasFile && !isAreasFileCopy(path)) return true;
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

// The age writer set up on a thread of its own, its passphrase work (seconds of scrypt) running
// while the hub is read and packed; what arrives before it is ready waits in memory, up to a bound.
class PendingAge : public Sink {
 public:
  PendingAge(Sink& out, const std::string& password, int workFactor)
      : thread_(
            [this, &out, &password, workFactor] { made_.emplace(age::Writer::create(out, password, workFactor)); }) {}
  ~PendingAge() override {
    if (thread_.joinable()) thread_.join();
  }

  Result<void> write(std::string_view data) override {
    if (!writer_) {
      if (held_.size() + data.size() <= kHold) {
        held_.append(data);
        return {};
      }
      RETURN_IF_ERROR(ready());
    }
    return writer_->write(data);
  }
  // Waits for the writer and hands it what was held; its error when it could not be set up.
  Result<void> ready() {
    if (writer_) return {};
    thread_.join();
    if (!*made_) return std::move(*made_).error();
    writer_ = &**made_;
    std::string held = std::move(held_);
    return writer_->write(held);
  }
  Result<void> close() {
    RETURN_IF_ERROR(ready());
    return writer_->close();
  }

 private:
  static constexpr std::size_t kHold = 32 << 20;
  std::optional<Result<age::Writer>> made_;
  age::Writer* writer_ = nullptr;
  std::string held_;
  std::thread thread_;
};

}  // namespace

// A file read and made ready for the archive on a worker thread.
struct BackupWalk::Packed {
  enum class What { Skip, Whole, Stream, Failed } what = What::Skip;
  Error error;
  Deflated whole;  // What::Whole
  File file;       // What::Stream: too large to hold, copied by the writing thread
  uint64_t size = 0;
};

Result<void> BackupWalk::run() {
  DirEntry top{".", EntryType::Dir};
  Result<void> walked;
  if (auto v = addEntry(".", top, nullptr); !v)
    walked = std::move(v).error();
  else
    walked = walkDir(".", top);
  if (!walked) {
    if (walked.error().kind == ErrorKind::Cancelled) return walked;
    // what came before the failure goes in first, as its own errors would come first
    steps_.push_back({Step::Kind::Error, {}, std::move(walked).error()});
  }
  return pack();
}

Result<void> BackupWalk::walkDir(const std::string& path, const DirEntry& entry) {
  auto children = hub_.list(path);
  if (!children) {
    RETURN_IF_ERROR(addEntry(path, entry, &children.error()));
    return {};
  }
  for (const DirEntry& c : *children) {
    if (ctx_.done()) return fail(ErrorKind::Cancelled, kBackupInterrupted);
    std::string child = path == "." ? c.name : path + "/" + c.name;
    ASSIGN_OR_RETURN(auto v, addEntry(child, c, nullptr));
    if (c.type == EntryType::Dir && v == Visit::Continue) RETURN_IF_ERROR(walkDir(child, c));
  }
  return {};
}

Result<Visit> BackupWalk::addEntry(const std::string& path, const DirEntry& entry, const Error* walkError) {
  if (walkError) return *walkError;
  if (path == ".") return Visit::Continue;
  if (leftOut(areas_, path, entry.name)) return Visit::SkipDir;
  bool top = path.find('/') == std::string::npos;
  // A whole area (or the areas file) missing from the backup must not go unnoticed.
  if (top && entry.type == EntryType::Link) {
    if (path != kAreasFile && leadsOutside(hub_, path)) {
      progress_.note("备份已跳过（资料区指向资料库之外）：" + printable(path));
      return Visit::SkipDir;
    }
    return skip(path);
  }
  if (entry.type != EntryType::Dir && entry.type != EntryType::File) return Visit::Continue;
  // One name that cannot come back everywhere must not cost the user the whole backup.
  if (!restorableName(path) || !windowsName(entry.name)) return skip(path);
  steps_.push_back({entry.type == EntryType::Dir ? Step::Kind::Dir : Step::Kind::File, path, {}});
  return Visit::Continue;
}

Visit BackupWalk::skip(const std::string& path) {
  progress_.note("备份已跳过（文件名无法在各平台恢复）：" + printable(path));
  return Visit::SkipDir;
}

BackupWalk::Packed BackupWalk::packFile(const std::string& path) const {
  Packed p;
  // The entry was a regular file when listed; opening it never follows a link or waits on a pipe
  // swapped in meanwhile.
  auto file = hub_.openRead(path);
  if (!file) {
    // anything else in its place now is passed over, as it would have been when listed
    auto now = hub_.lstat(path);
    if (now && (now->type == EntryType::Dir || now->type == EntryType::Other)) return p;
    p.what = Packed::What::Failed;
    p.error = std::move(file).error();
    return p;
  }
  auto info = file->info();
  if (!info) {
    p.what = Packed::What::Failed;
    p.error = std::move(info).error();
    return p;
  }
  // Reached when the target folder leads into the hub through a link: reading the growing backup
  // into itself would never end.
  if (info->sameFile(self_)) {
    p.what = Packed::What::Failed;
    p.error = fail("备份文件请放在资料目录之外");
    return p;
  }
  p.size = info->size;
  if (info->size <= ZipWriter::kWholeLimit) {
    // read past the size stated, so that a file grown meanwhile is not cut short
    auto data = file->readAll();
    if (data && data->size() <= ZipWriter::kWholeLimit) {
      auto whole = ZipWriter::deflateWhole(*data);
      if (!whole) {
        p.what = Packed::What::Failed;
        p.error = std::move(whole).error();
        return p;
      }
      p.what = Packed::What::Whole;
      p.whole = std::move(*whole);
      return p;
    }
    if (!data) {
      p.what = Packed::What::Failed;
      p.error = std::move(data).error();
      return p;
    }
    if (auto back = file->seek(0); !back) {
      p.what = Packed::What::Failed;
      p.error = std::move(back).error();
      return p;
    }
  }
  p.what = Packed::What::Stream;
  p.file = std::move(*file);
  return p;
}

Result<void> BackupWalk::addPacked(const Step& step, Packed& p, std::string& buf) {
  switch (step.kind) {
    case Step::Kind::Error:
      return step.error;
    case Step::Kind::Dir:
      return zip_.addDir(step.path + "/");
    case Step::Kind::File:
      break;
  }
  switch (p.what) {
    case Packed::What::Skip:
      return {};
    case Packed::What::Failed:
      return p.error;
    case Packed::What::Whole:
      RETURN_IF_ERROR(zip_.addDeflated(step.path, p.whole));
      progress_.addFile();
      progress_.addBytes(p.whole.size);
      return {};
    case Packed::What::Stream:
      break;
  }
  RETURN_IF_ERROR(zip_.beginFile(step.path, p.size));
  progress_.addFile();
  if (buf.size() < kCopyBuf) buf.resize(kCopyBuf);
  for (;;) {
    if (ctx_.done()) return fail(ErrorKind::Cancelled, kBackupInterrupted);
    ASSIGN_OR_RETURN(auto n, p.file.read(buf.data(), buf.size()));
    if (n == 0) break;
    RETURN_IF_ERROR(zip_.write(std::string_view(buf.data(), n)));
    progress_.addBytes(n);
  }
  return {};
}

Result<void> BackupWalk::pack() {
  std::string buf;
  std::function<Packed(std::size_t)> make = [&](std::size_t i) {
    const Step& step = steps_[i];
    if (step.kind != Step::Kind::File || ctx_.done()) return Packed{};
    return packFile(step.path);
  };
  std::function<Result<void>(std::size_t, Packed&)> take = [&](std::size_t i, Packed& p) -> Result<void> {
    if (ctx_.done()) return fail(ErrorKind::Cancelled, kBackupInterrupted);
    return addPacked(steps_[i], p, buf);
  };
  // a few files ahead per thread: enough to keep them busy, little to hold
  return orderedMap<Packed>(steps_.size(), 8 * workerCount(), make, take);
}

Result<void> backupWith(const Context& ctx, const App& app, const std::string& out, const std::string& password,
                        const BackupOptions& opts) {
  if (password.empty()) return fail("请设置 THREADLE_BACKUP_PASSWORD");
  ASSIGN_OR_RETURN(auto target, absPath(out));
  std::string hubPath = cleanPath(app.Hub);
  if (auto rel = relPath(hubPath, target); rel && isLocal(*rel)) return fail("备份文件请放在资料目录之外");
  if (auto st = pathInfo(target, Links::NoFollow); st || st.error().kind != ErrorKind::NotFound)
    return fail("请选择新的备份文件名");

  std::string dir = dirName(target);
  // messages name the temporary file where the user can find it
  ASSIGN_OR_RETURN(auto folder, Root::open(dir, Naming::Full));
  Fill fill = [&](File& file) -> Result<void> {
    ASSIGN_OR_RETURN(auto self, file.info());
    FileSink sink(file);
    PendingAge writer(sink, password, opts.workFactor);
    ZipWriter zip(writer);
    // the writer's own failure comes first, as it did when it was set up before anything else
    auto root = Root::open(hubPath);
    if (!root) {
      RETURN_IF_ERROR(writer.ready());
      return std::move(root).error();
    }
    {
      Progress progress("备份");
      BackupWalk walk(*root, app.Areas, zip, progress, self, ctx);
      auto packed = walk.run();
      if (packed) packed = zip.close();
      RETURN_IF_ERROR(writer.ready());
      if (!packed) return packed;
      RETURN_IF_ERROR(writer.close());
    }
    if (opts.beforeLink) opts.beforeLink();
    return {};
  };
  // linked, never renamed: a name that appeared meanwhile makes it fail and is left alone
  return publishWith(folder, baseName(target), fill, IfExists::Fail, ".threadle-backup-");
}

Result<void> backup(const Context& ctx, const App& app, const std::string& out, const std::string& password) {
  return backupWith(ctx, app, out, password, BackupOptions{});
}

}  // namespace threadle
