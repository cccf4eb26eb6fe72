// Files that appear in a folder tree: created, moved or hard-linked in, by this program or another
// (the sync engine, an editor, a shell). The system's own notifications where it has them (inotify,
// ReadDirectoryChangesW), else a poll of the watched folders.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace threadle {

struct WatchOptions {
  // Whether the folder rel ("/"-separated, relative to the root, never "") is watched; a folder is
  // asked only when its parent is watched. The root itself always is.
  std::function<bool(std::string_view rel)> folder = [](std::string_view) { return true; };
  // Poll forces the fallback; Native falls back to it when the system's watch cannot start.
  enum class Mode { Native, Poll } mode = Mode::Native;
  std::chrono::milliseconds pollEvery{2000};
};

class FolderWatch {
 public:
  // Called on the watch's own thread, one call at a time, with the path of a regular file relative
  // to the root ("/"-separated) once it has appeared: at once when it was moved or linked in, once
  // it is closed when it was written in place. Files already there when the watch starts are not
  // reported; those inside a folder that appears later are.
  using OnFile = std::function<void(const std::string& rel)>;

  // Starts watching root, an existing folder; fails with the error of opening it. Events the system
  // drops (its queue overflowing) are lost, not guessed at.
  static Result<std::unique_ptr<FolderWatch>> start(const std::string& root, OnFile onFile, WatchOptions options = {});
  // Stops: once it returns, onFile is not running and is not called again.
  virtual ~FolderWatch() = default;
  // Whether the folders are polled rather than watched by the system.
  virtual bool polling() const = 0;
};

// The system's own watch (watch_posix.cpp, watch_win32.cpp); an error where it cannot start.
Result<std::unique_ptr<FolderWatch>> startNativeWatch(const std::string& root, FolderWatch::OnFile onFile,
                                                      const WatchOptions& options);

}  // namespace threadle
