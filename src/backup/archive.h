// The steps of backup and restore, open to this folder's tests.
#pragma once
#include <zip.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/age.h"
#include "backup/progress.h"
#include "backup/zip_writer.h"
#include "base/cancel.h"
#include "base/result.h"
#include "base/root.h"
#include "hub/app.h"

namespace threadle {

struct BackupOptions {
  int workFactor = age::kWorkFactor;
  std::function<void()> beforeLink;  // runs once the archive is written, before it is linked to its name
};
struct RestoreOptions {
  std::function<void()> beforeRename;  // runs just before the folder is moved to its name
};

// The messages of a backup or restore stopped by its context.
inline constexpr const char* kBackupInterrupted = "备份已中断";
inline constexpr const char* kRestoreInterrupted = "恢复已中断";

Result<void> backupWith(const Context& ctx, const App& app, const std::string& out, const std::string& password,
                        const BackupOptions& opts);
Result<void> restoreWith(const Context& ctx, const std::string& in, const std::string& out, const std::string& password,
                         const RestoreOptions& opts);

enum class Visit { Continue, SkipDir };

// The entry names restore accepts: a safe relative path under a valid area name, the areas file, or
// a sync-conflict copy of it.
bool restorableName(std::string_view name);

// Writes the hub's areas and areas file into zip, in walk order, through the confined hub folder.
// The walk lists what goes in first; files are then read and compressed on a few threads, and
// written in that order.
class BackupWalk {
 public:
  // self is the backup file being written, which must never be read back. A cancelled ctx stops it.
  BackupWalk(const Root& hub, const Registry& areas, ZipWriter& zip, Progress& progress, const FileInfo& self,
             Context ctx)
      : hub_(hub), areas_(areas), zip_(zip), progress_(progress), self_(self), ctx_(std::move(ctx)) {}
  Result<void> run();
  // The visitor: path is relative to the hub with "/" ("." for the hub itself); walkError is the
  // failure to read the folder at path, if any.
  Result<Visit> addEntry(const std::string& path, const DirEntry& entry, const Error* walkError);

  // One entry of the archive as the walk found it, or the error that ended the walk there.
  struct Step {
    enum class Kind { Dir, File, Error } kind;
    std::string path;
    Error error;
  };
  struct Packed;

 private:
  Result<void> walkDir(const std::string& path, const DirEntry& entry);
  Result<void> pack();
  Packed packFile(const std::string& path) const;
  Result<void> addPacked(const Step& step, Packed& packed, std::string& buf);
  // Names path on standard error as left out of the backup.
  Visit skip(const std::string& path);
  const Root& hub_;
  const Registry& areas_;
  ZipWriter& zip_;
  Progress& progress_;
  FileInfo self_;
  Context ctx_;
  std::vector<Step> steps_;
};

// Reads up to n bytes at offset at into buf; 0 only past the end.
using ReadAt = std::function<Result<std::size_t>(uint64_t at, char* buf, std::size_t n)>;
// For each entry of the ZIP archive of size bytes, in central-directory order: whether a name it
// states holds a NUL byte, which libzip would bend (into a space, or by cutting the name short).
// An archive whose directory cannot be walked fails with the reader's "inconsistent" error.
Result<std::vector<bool>> namesWithNul(const ReadAt& readAt, uint64_t size);

// Whether the file system written to tells names that differ only in case apart (Linux) or takes
// them for one name (Windows, macOS).
enum class NameCase { Kept, Folded };

// Unpacks every entry of the archive into folder, with the outcome of doing so in central-directory
// order; folder is closed when it returns. archives are readers of that one archive, one for each
// thread at work (the first lists it). nulNames is namesWithNul of the archive. Where names is
// Folded, two entries (or their folders) that differ only in case fail it before anything is
// written. A cancelled ctx stops it.
Result<void> extract(Root folder, const std::vector<zip_t*>& archives, const std::vector<bool>& nulNames,
                     NameCase names, const Context& ctx, Progress& progress);
// Writes one file entry as the new file target inside folder, copying through buf.
Result<void> extractFile(zip_t* archive, zip_uint64_t index, const Root& folder, const std::string& target,
                         const Context& ctx, Progress& progress, std::string& buf);

}  // namespace threadle
