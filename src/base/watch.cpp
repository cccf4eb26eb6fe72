// The folder watch's fallback, a poll of the watched folders, and the choice between it and the
// system's own watch.
#include "base/watch.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/root.h"

namespace threadle {

namespace {

// The regular files of every watched folder, by path from the root.
void snapshot(const Root& root, const WatchOptions& options, const std::string& rel, std::set<std::string>& out) {
  auto entries = root.list(rel);
  if (!entries) return;  // gone meanwhile, or unreadable: nothing to report from it
  for (const auto& e : *entries) {
    std::string path = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.type == EntryType::File)
      out.insert(std::move(path));
    else if (e.type == EntryType::Dir && options.folder(path))
      snapshot(root, options, path, out);
  }
}

class PollWatch : public FolderWatch {
 public:
  PollWatch(Root root, OnFile onFile, WatchOptions options)
      : root_(std::move(root)), onFile_(std::move(onFile)), options_(std::move(options)) {
    snapshot(root_, options_, "", seen_);
    thread_ = std::thread([this] { loop(); });
  }
  ~PollWatch() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  bool polling() const override { return true; }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    while (!wake_.wait_for(lock, options_.pollEvery, [this] { return stop_; })) {
      lock.unlock();
      std::set<std::string> now;
      snapshot(root_, options_, "", now);
      for (const auto& f : now)
        if (!seen_.contains(f)) onFile_(f);
      seen_ = std::move(now);
      lock.lock();
    }
  }

  Root root_;
  OnFile onFile_;
  WatchOptions options_;
  std::set<std::string> seen_;  // only the watch's thread touches it after the start
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<FolderWatch>> FolderWatch::start(const std::string& root, OnFile onFile, WatchOptions options) {
  auto opened = Root::open(root);
  if (!opened) return std::move(opened).error();
  if (options.mode == WatchOptions::Mode::Native) {
    auto native = startNativeWatch(root, onFile, options);
    if (native) return native;
  }
  return std::unique_ptr<FolderWatch>(new PollWatch(std::move(*opened), std::move(onFile), std::move(options)));
}

}  // namespace threadle
