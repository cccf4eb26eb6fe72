#include <cstdio>
#include <string>
#include <vector>

#include "cmd/run.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto r = threadle::run(args);
  std::fflush(stdout);
  if (!r) {
    std::string line = "线记 · " + r.error().message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  return 0;
}
