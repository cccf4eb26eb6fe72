// What the workstation remembers while it runs: the forms it saved, and the sync state of the header.
#include "web/site.h"

namespace threadle::web {

// SavedForms keeps a repeated form post from saving twice, and SyncWatch keeps the header's sync
// state current. For SavedForms, claim blocks while another post with the same id is in flight,
// then either returns the remembered redirect or marks the id as acting. done clears that mark,
// records a successful location in a first-in, first-out list bounded by capacity_, and wakes all
// waiters. For SyncWatch, a background thread polls the engine every every_, turns each report
// into a State with of(), stores it under mu_ and calls changed_ with the lock released. current()
// waits up to one second for the first poll, and only on its first call.
std::optional<std::string> SavedForms::claim(const std::string& id) {
  std::unique_lock lock(mu_);
  // The predicate is rechecked after each wakeup, so a second post with the same id sleeps until
  // the first calls done. It then sees the first post's result in saved_.
  released_.wait(lock, [&] { return !acting_.contains(id); });
  if (auto it = saved_.find(id); it != saved_.end()) return it->second;
  acting_.insert(id);
  return std::nullopt;
}

void SavedForms::done(const std::string& id, std::optional<std::string> location) {
  {
    std::lock_guard lock(mu_);
    acting_.erase(id);
    // emplace's second is false when the id is already remembered, so an id never enters order_
    // twice. saved_ and order_ therefore stay the same size. With capacity 1000, the 1001st new id
    // evicts the oldest one.
    if (location && saved_.emplace(id, std::move(*location)).second) {
      order_.push_back(id);
      if (order_.size() > capacity_) {
        saved_.erase(order_.front());
        order_.pop_front();
      }
    }
  }
  released_.notify_all();
}

SyncWatch::State SyncWatch::of(const SyncState& s) {
  if (!s.Error.empty()) return {"off", s.Error};
  if (s.Peers.empty()) return {"off", "尚未配对设备"};
  std::string away;
  for (const auto& p : s.Peers) {
    if (p.Connected) continue;
    if (!away.empty()) away += "、";
    // A peer without a name is shown by its ID up to the first '-'; "ABC-DEF" shows as "ABC". With
    // no '-', find gives npos and substr keeps the whole ID.
    away += p.Name.empty() ? p.ID.substr(0, p.ID.find('-')) : p.Name;
  }
  if (!away.empty()) return {"off", away + " 未连接"};
  // The checks run in a fixed order, and a failure always wins over "busy": engine error, then no
  // peers, then disconnected peers, then a folder line reporting errors.
  for (const auto& line : s.Folders)
    if (line.find("项错误") != std::string::npos) return {"off", line};
  for (const auto& line : s.Folders)
    if (!line.ends_with("本机已就绪")) return {"busy", "正在同步"};
  return {"on", ""};
}

std::unique_ptr<SyncWatch> SyncWatch::start(Engine* engine, std::chrono::milliseconds every,
                                            std::function<void(const State&)> changed) {
  std::unique_ptr<SyncWatch> w(new SyncWatch());
  if (!engine) {
    w->state_ = {"local", "仅本地工作"};
    w->known_ = true;
    return w;
  }
  w->engine_ = engine;
  w->every_ = every;
  w->changed_ = std::move(changed);
  w->poller_ = std::thread([self = w.get()] { self->loop(); });
  return w;
}

SyncWatch::~SyncWatch() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (poller_.joinable()) poller_.join();
}

SyncWatch::State SyncWatch::current() {
  std::unique_lock lock(mu_);
  // The first page of a run should not guess, but only that one waits: an engine that does not
  // answer holds up no page for longer.
  if (!known_ && !waited_) {
    cv_.wait_for(lock, std::chrono::seconds(1), [this] { return known_ || stopping_; });
    waited_ = true;
  }
  if (!known_) return {"busy", "正在检查同步"};
  return state_;
}

void SyncWatch::loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // status() is called without mu_, so a slow engine never blocks current().
    lock.unlock();
    State s = of(engine_->status());
    lock.lock();
    const bool changed = !known_ || s != state_;
    state_ = s;
    known_ = true;
    cv_.notify_all();
    if (changed && changed_) {
      lock.unlock();
      changed_(s);
      lock.lock();
    }
    cv_.wait_for(lock, every_, [this] { return stopping_; });
  }
}

}  // namespace threadle::web
