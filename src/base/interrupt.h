// The console interrupt as a cancellation: SIGINT and SIGTERM end a context for as long as a scope
// lives, instead of ending the process.
#pragma once
#include <memory>

#include "base/cancel.h"

namespace threadle {

class InterruptScope {
 public:
  // From here on, SIGINT or SIGTERM cancels ctx. If the signals cannot be bound (no pipe), they
  // keep their former effect.
  explicit InterruptScope(Context ctx);
  // The signals get their former handlers back.
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace threadle
