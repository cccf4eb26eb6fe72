#include <string>
#include <vector>

#include "base/console.h"
#include "cmd/run.h"

namespace {

// EX_UNAVAILABLE: packaging/threadle.service does not restart on it.
constexpr int kHeldByOtherStatus = 69;

}  // namespace

int main(int argc, char** argv) {
  auto r = threadle::run(threadle::startConsole(argc, argv));
  if (!r) {
    // an error without a message was reported in the command's own output
    if (!r.error().message.empty()) threadle::writeShown(threadle::Stream::Err, "线记 · " + r.error().message + "\n");
    return r.error().kind == threadle::ErrorKind::HeldByOther ? kHeldByOtherStatus : 1;
  }
  return 0;
}
