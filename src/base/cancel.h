// A cancellation context: cancelling a context cancels every context derived from it.
#pragma once
#include <chrono>
#include <functional>
#include <memory>

namespace threadle {

class Context {
 public:
  // A fresh context that is never cancelled unless cancel() is called.
  static Context background();
  // A context cancelled when this one is, or when its own cancel() is called.
  Context child() const;
  void cancel() const;
  bool done() const;
  // Waits up to d; true when the context was cancelled.
  bool waitFor(std::chrono::milliseconds d) const;
  void wait() const;
  // Runs f once when the context is cancelled (at once if it already is). f must not block.
  void onCancel(std::function<void()> f) const;
  // The error text of a cancelled context.
  static constexpr const char* canceledMessage = "context canceled";

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace threadle
