#include <string>
#include <vector>

#include "base/console.h"
#include "cmd/run.h"

int main(int argc, char** argv) {
  auto r = threadle::run(threadle::startConsole(argc, argv));
  if (!r) {
    threadle::write(threadle::Stream::Err, "线记 · " + r.error().message + "\n");
    return 1;
  }
  return 0;
}
