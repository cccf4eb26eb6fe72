// The folder watch on Linux: inotify, one watch per watched folder.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <set>
#include <thread>

#include "base/errno_error.h"
#include "base/posix.h"
#include "base/root.h"
#include "base/watch.h"

namespace threadle {

namespace {

constexpr uint32_t kMask =
    IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_DELETE | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

class InotifyWatch : public FolderWatch {
 public:
  InotifyWatch(Root root, std::string base, OnFile onFile, WatchOptions options, Fd in, Fd stop)
      : root_(std::move(root)),
        base_(std::move(base)),
        onFile_(std::move(onFile)),
        options_(std::move(options)),
        in_(std::move(in)),
        stop_(std::move(stop)) {}

  ~InotifyWatch() override {
    if (thread_.joinable()) {
      uint64_t one = 1;
      (void)!::write(stop_.get(), &one, sizeof one);
      thread_.join();
    }
  }

  bool polling() const override { return false; }

  // Watches rel and the watched folders below it; with report, the files found are reported, as
  // they arrived with a folder that appeared. False when the system refuses a watch.
  bool addTree(const std::string& rel, bool report) {
    const std::string path = rel.empty() ? base_ : base_ + "/" + rel;
    int wd = ::inotify_add_watch(in_.get(), path.c_str(), kMask);
    if (wd < 0) {
      refused_ = errno;
      return false;
    }
    dirs_[wd] = rel;
    auto entries = root_.list(rel);
    if (!entries) return true;
    bool ok = true;
    for (const auto& e : *entries) {
      std::string child = rel.empty() ? e.name : rel + "/" + e.name;
      if (e.type == EntryType::File && report)
        onFile_(child);
      else if (e.type == EntryType::Dir && options_.folder(child))
        ok = addTree(child, report) && ok;
    }
    return ok;
  }

  int refused() const { return refused_; }

  void run() {
    thread_ = std::thread([this] { loop(); });
  }

 private:
  void loop() {
    alignas(inotify_event) char buf[65536];
    for (;;) {
      pollfd fds[2] = {{in_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      ssize_t n = ::read(in_.get(), buf, sizeof buf);
      if (n <= 0) continue;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        handle(*ev);
        p += sizeof(inotify_event) + ev->len;
      }
    }
  }

  void handle(const inotify_event& ev) {
    if (ev.mask & IN_IGNORED) {
      dirs_.erase(ev.wd);
      return;
    }
    auto dir = dirs_.find(ev.wd);
    if (dir == dirs_.end() || ev.len == 0) return;
    const std::string rel = dir->second.empty() ? std::string(ev.name) : dir->second + "/" + ev.name;
    if (ev.mask & IN_ISDIR) {
      if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
        if (options_.folder(rel)) (void)addTree(rel, true);
      } else if (ev.mask & IN_MOVED_FROM) {
        forget(rel);
      }
      return;
    }
    if (ev.mask & (IN_MOVED_FROM | IN_DELETE)) {
      pending_.erase(rel);
    } else if (ev.mask & IN_MOVED_TO) {
      pending_.erase(rel);
      if (regular(rel)) onFile_(rel);
    } else if (ev.mask & IN_CREATE) {
      // A hard link arrives whole; a new empty file is being written and counts once it is closed.
      auto info = root_.lstat(rel);
      if (!info || info->type != EntryType::File) return;
      if (info->size > 0)
        onFile_(rel);
      else
        pending_.insert(rel);
    } else if (ev.mask & IN_CLOSE_WRITE) {
      if (pending_.erase(rel) > 0) onFile_(rel);
    }
  }

  bool regular(const std::string& rel) const {
    auto info = root_.lstat(rel);
    return info && info->type == EntryType::File;
  }

  // A folder moved away: its watches and those below it would report under a stale path.
  void forget(const std::string& rel) {
    for (auto it = dirs_.begin(); it != dirs_.end();) {
      const std::string& d = it->second;
      if (d == rel || d.starts_with(rel + "/")) {
        ::inotify_rm_watch(in_.get(), it->first);
        it = dirs_.erase(it);
      } else {
        ++it;
      }
    }
  }

  Root root_;
  std::string base_;
  OnFile onFile_;
  WatchOptions options_;
  Fd in_, stop_;
  // Touched by the thread that starts the watch, then only by the watch's own thread.
  std::map<int, std::string> dirs_;  // watch descriptor → folder
  std::set<std::string> pending_;    // files created in place and not yet closed
  int refused_ = 0;                  // errno of the last watch the system refused
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<FolderWatch>> startNativeWatch(const std::string& root, FolderWatch::OnFile onFile,
                                                      const WatchOptions& options) {
  auto opened = Root::open(root);
  if (!opened) return std::move(opened).error();
  Fd in(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!in) return errnoError("inotify_init1", errno);
  Fd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop) return errnoError("eventfd", errno);
  auto w = std::make_unique<InotifyWatch>(std::move(*opened), root, std::move(onFile), options, std::move(in),
                                          std::move(stop));
  // Past the system's limit on watches the tree is polled instead, as a whole.
  if (!w->addTree("", false)) return errnoError("inotify_add_watch " + root, w->refused());
  w->run();
  return std::unique_ptr<FolderWatch>(std::move(w));
}

}  // namespace threadle
