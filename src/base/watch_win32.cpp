// The folder watch on Windows: ReadDirectoryChangesW over the whole tree, overlapped, so that the
// watch's thread also waits for its stop.
#include <set>
#include <thread>
#include <vector>

#include "base/root.h"
#include "base/watch.h"
#include "base/win32.h"

namespace threadle {

namespace {

constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_SIZE;
constexpr std::size_t kBufferBytes = 64 * 1024;  // the most a network share accepts
// Files of folders moved in whole have no events of their own to take them off the listed ones.
constexpr std::size_t kListedMost = 10000;

class ChangesWatch : public FolderWatch {
 public:
  ChangesWatch(Root root, Handle dir, Handle changed, Handle stop, OnFile onFile, WatchOptions options)
      : root_(std::move(root)),
        dir_(std::move(dir)),
        changed_(std::move(changed)),
        stop_(std::move(stop)),
        onFile_(std::move(onFile)),
        options_(std::move(options)),
        buf_(kBufferBytes / sizeof(DWORD)) {}

  ~ChangesWatch() override {
    if (thread_.joinable()) {
      ::SetEvent(stop_.get());
      thread_.join();
    }
  }

  bool polling() const override { return false; }

  // Asks for the next batch of changes; those made in between are kept by the system.
  bool arm() {
    ::ResetEvent(changed_.get());
    ov_ = OVERLAPPED{};
    ov_.hEvent = changed_.get();
    return ::ReadDirectoryChangesW(dir_.get(), buf_.data(), static_cast<DWORD>(buf_.size() * sizeof(DWORD)), TRUE,
                                   kFilter, nullptr, &ov_, nullptr) != 0;
  }

  void run() {
    thread_ = std::thread([this] { loop(); });
  }

 private:
  void loop() {
    for (;;) {
      HANDLE events[2] = {changed_.get(), stop_.get()};
      DWORD which = ::WaitForMultipleObjects(2, events, FALSE, INFINITE);
      DWORD bytes = 0;
      if (which != WAIT_OBJECT_0) {
        // The buffer must outlive the request: cancel it and wait for it to end.
        ::CancelIoEx(dir_.get(), &ov_);
        ::GetOverlappedResult(dir_.get(), &ov_, &bytes, TRUE);
        return;
      }
      if (!::GetOverlappedResult(dir_.get(), &ov_, &bytes, FALSE)) return;
      // No bytes: the system's buffer overflowed and the changes are lost.
      std::vector<std::pair<DWORD, std::string>> changes;
      if (bytes > 0) changes = decode();
      if (!arm()) return;
      // what was listed waits for events that are lost now; so does what was moved in whole
      if (bytes == 0 || listed_.size() > kListedMost) listed_.clear();
      for (const auto& [action, rel] : changes) handle(action, rel);
    }
  }

  std::vector<std::pair<DWORD, std::string>> decode() const {
    std::vector<std::pair<DWORD, std::string>> out;
    const auto* base = reinterpret_cast<const char*>(buf_.data());
    for (std::size_t at = 0;;) {
      const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + at);
      std::string rel = narrow(std::wstring_view(info->FileName, info->FileNameLength / sizeof(WCHAR)));
      for (char& c : rel)
        if (c == '\\') c = '/';
      out.emplace_back(info->Action, std::move(rel));
      if (info->NextEntryOffset == 0) return out;
      at += info->NextEntryOffset;
    }
  }

  // Whether every folder above rel is watched.
  bool watched(const std::string& rel) const {
    for (std::size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1))
      if (!options_.folder(std::string_view(rel).substr(0, slash))) return false;
    return true;
  }

  void handle(DWORD action, const std::string& rel) {
    if (action == FILE_ACTION_REMOVED || action == FILE_ACTION_RENAMED_OLD_NAME) {
      pending_.erase(rel);
      listed_.erase(rel);
      return;
    }
    if (!watched(rel)) return;
    auto info = root_.lstat(rel);
    if (!info) return;
    if (info->type == EntryType::Dir) {
      // The whole tree is watched already; what came in with the folder is reported from a listing.
      if ((action == FILE_ACTION_ADDED || action == FILE_ACTION_RENAMED_NEW_NAME) && options_.folder(rel))
        reportTree(rel);
      return;
    }
    if (info->type != EntryType::File) return;
    // Reported already from the listing of the folder it came into, which may have run after it
    // was made and before this event was read.
    if ((action == FILE_ACTION_ADDED || action == FILE_ACTION_RENAMED_NEW_NAME) && listed_.erase(rel) > 0) return;
    if (action == FILE_ACTION_RENAMED_NEW_NAME) {
      pending_.erase(rel);
      onFile_(rel);
    } else if (action == FILE_ACTION_ADDED) {
      // A hard link arrives whole; a new empty file counts once something was written to it.
      if (info->size > 0)
        onFile_(rel);
      else
        pending_.insert(rel);
    } else if (action == FILE_ACTION_MODIFIED && info->size > 0 && pending_.erase(rel) > 0) {
      onFile_(rel);
    }
  }

  void reportTree(const std::string& rel) {
    auto entries = root_.list(rel);
    if (!entries) return;
    for (const auto& e : *entries) {
      std::string child = rel + "/" + e.name;
      if (e.type == EntryType::File) {
        if (listed_.insert(child).second) onFile_(child);
      } else if (e.type == EntryType::Dir && options_.folder(child))
        reportTree(child);
    }
  }

  Root root_;
  Handle dir_, changed_, stop_;
  OnFile onFile_;
  WatchOptions options_;
  std::vector<DWORD> buf_;  // FILE_NOTIFY_INFORMATION records are DWORD-aligned
  OVERLAPPED ov_{};
  // Only the watch's thread touches these.
  std::set<std::string> pending_;
  std::set<std::string> listed_;  // reported from a listing, their own events not yet read
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<FolderWatch>> startNativeWatch(const std::string& root, FolderWatch::OnFile onFile,
                                                      const WatchOptions& options) {
  auto opened = Root::open(root);
  if (!opened) return std::move(opened).error();
  Handle dir(::CreateFileW(nativePath(root).c_str(), FILE_LIST_DIRECTORY,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
  if (!dir) return lastError("open " + root);
  Handle changed(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!changed || !stop) return lastError("CreateEvent");
  auto w = std::make_unique<ChangesWatch>(std::move(*opened), std::move(dir), std::move(changed), std::move(stop),
                                          std::move(onFile), options);
  if (!w->arm()) return lastError("ReadDirectoryChangesW " + root);
  w->run();
  return std::unique_ptr<FolderWatch>(std::move(w));
}

}  // namespace threadle
