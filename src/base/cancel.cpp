/*
 * Every Context copy shares one State, and cancel() sets its flag once, wakes every waiter and
 * then runs the hooks queued by onCancel. A child is linked to its parent only through a hook on
 * the parent. That hook holds a weak pointer, so the parent never keeps a child's State alive.
 * When the child's State is gone, the hook does nothing.
 */
#include "base/cancel.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace threadle {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::vector<std::function<void()>> hooks;
};

Context Context::background() {
  return Context(std::make_shared<State>());
}

Context Context::child() const {
  Context c(std::make_shared<State>());
  std::weak_ptr<State> weak = c.s_;
  onCancel([weak] {
    if (auto s = weak.lock()) Context(s).cancel();
  });
  return c;
}

void Context::cancel() const {
  // The hooks are swapped out under the lock and run after it is released, so a hook may call back
  // into this context without deadlocking. The early return for a repeated cancel keeps each hook
  // to one run.
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(s_->mu);
    if (s_->cancelled) return;
    s_->cancelled = true;
    hooks.swap(s_->hooks);
  }
  s_->cv.notify_all();
  for (auto& h : hooks) h();
}

bool Context::done() const {
  std::lock_guard lock(s_->mu);
  return s_->cancelled;
}

bool Context::waitFor(std::chrono::milliseconds d) const {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, d, [&] { return s_->cancelled; });
}

void Context::wait() const {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->cancelled; });
}

void Context::onCancel(std::function<void()> f) const {
  {
    std::lock_guard lock(s_->mu);
    if (!s_->cancelled) {
      s_->hooks.push_back(std::move(f));
      return;
    }
  }
  // On an already cancelled context, f runs at once on the caller's thread, outside the lock.
  f();
}

}  // namespace threadle
