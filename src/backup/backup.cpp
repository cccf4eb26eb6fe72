#include "backup/backup.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "backup/archive.h"
#include "base/file.h"
#include "base/path.h"
#include "base/root.h"
#include "base/unicode.h"
#include "hub/names.h"
#include "hub/registry.h"

namespace threadle {

namespace {

constexpr std::size_t kCopyBuf = 256 * 1024;

bool leftOut(const Registry& areas, const std::string& path, const std::string& name) {
  if (!areas.has(path.substr(0, path.find('/'))) && path != kAreasFile) return true;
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
    if (ctx_.done()) return fail(kBackupInterrupted);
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
  if (leftOut(areas_, path, entry.name)) return Visit::SkipDir;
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
  // The entry was a regular file when listed; opening it never follows a link or waits on a pipe
  // swapped in meanwhile.
  auto file = hub_.openRead(path);
  if (!file) {
    // anything else in its place now is passed over, as it would have been when listed
    auto now = hub_.lstat(path);
    if (now && (now->type == EntryType::Dir || now->type == EntryType::Other)) return {};
    return std::move(file).error();
  }
  auto info = file->info();
  if (!info) return std::move(info).error();
  // Reached when the target folder leads into the hub through a link: reading the growing backup
  // into itself would never end.
  if (info->sameFile(self_)) return fail("备份文件请放在资料目录之外");
  RETURN_IF_ERROR(zip_.beginFile(path, info->size));
  progress_.addFile();
  std::string buf(kCopyBuf, '\0');
  for (;;) {
    if (ctx_.done()) return fail(kBackupInterrupted);
    auto n = file->read(buf.data(), buf.size());
    if (!n) return std::move(n).error();
    if (*n == 0) break;
    RETURN_IF_ERROR(zip_.write(std::string_view(buf.data(), *n)));
    progress_.addBytes(*n);
  }
  return {};
}

Result<void> backupWith(const Context& ctx, const App& app, const std::string& out, const std::string& password,
                        const BackupOptions& opts) {
  if (password.empty()) return fail("请设置 THREADLE_BACKUP_PASSWORD");
  auto target = absPath(out);
  if (!target) return std::move(target).error();
  std::string hubPath = cleanPath(app.Hub);
  if (auto rel = relPath(hubPath, *target); rel && isLocal(*rel)) return fail("备份文件请放在资料目录之外");
  if (auto st = pathInfo(*target, Links::NoFollow); st || st.error().kind != ErrorKind::NotFound)
    return fail("请选择新的备份文件名");

  std::string dir = dirName(*target);
  auto folder = Root::open(dir);
  if (!folder) return std::move(folder).error();
  Fill fill = [&](File& file) -> Result<void> {
    // messages name the temporary file where the user can find it
    file.rename(dir == "/" ? "/" + file.name() : dir + "/" + file.name());
    auto self = file.info();
    if (!self) return std::move(self).error();
    FileSink sink(file);
    auto writer = age::Writer::create(sink, password, opts.workFactor);
    if (!writer) return std::move(writer).error();
    ZipWriter zip(*writer);
    auto root = Root::open(hubPath);
    if (!root) return std::move(root).error();
    {
      Progress progress("备份");
      BackupWalk walk(*root, app.Areas, zip, progress, *self, ctx);
      RETURN_IF_ERROR(walk.run());
      RETURN_IF_ERROR(zip.close());
      RETURN_IF_ERROR(writer->close());
    }
    if (opts.beforeLink) opts.beforeLink();
    return {};
  };
  // linked, never renamed: a name that appeared meanwhile makes it fail and is left alone
  return publishWith(*folder, baseName(*target), fill, IfExists::Fail, ".threadle-backup-");
}

Result<void> backup(const Context& ctx, const App& app, const std::string& out, const std::string& password) {
  return backupWith(ctx, app, out, password, BackupOptions{});
}

}  // namespace threadle
