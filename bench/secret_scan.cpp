// The secret scan over a 32 MiB attachment against SHA-256 of the same bytes (which saving computes as
// well) and against a floor of 200 MB/s. Prints the median of RUNS passes, timed in CPU time of this
// process so that other work on a busy machine does not count.
//   usage: secret_scan [runs]   (built with -DTHREADLE_BENCH=ON)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "hub/save.h"

namespace {

template <class F>
double medianSeconds(int runs, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    timespec a{}, b{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &a);
    f();
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &b);
    t.push_back(static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9);
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  constexpr std::size_t size = threadle::kMaxAttachment;
  constexpr double floorMBs = 200;

  // Three attachments: random bytes, text full of near misses (prefixes that never complete a token),
  // and the random bytes in base64, long runs of the characters that most tokens are made of.
  std::mt19937_64 rng(7);
  std::string binary(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    auto v = rng();
    std::copy_n(reinterpret_cast<const char*>(&v), 8, binary.data() + i);
  }
  const std::string line =
      "deploy sk-short ghp_abc AKIA123 github_pat_x -----BEGIN PUBLIC KEY----- 记录 notes "
      "xoxb-your-token eyJhbGciOi sk_live_x AIzaSy postgres://db:5432/x https://u@h glpat-x SG.x npm_x\n";
  std::string text;
  text.reserve(size);
  while (text.size() + line.size() <= size) text += line;
  text.resize(size, 'x');
  static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string base64;
  base64.reserve(size);
  for (std::size_t i = 0; base64.size() + 77 <= size; i += 57) {
    for (std::size_t j = i; j < i + 57; j += 3) {
      unsigned v = static_cast<unsigned char>(binary[j]) << 16 | static_cast<unsigned char>(binary[j + 1]) << 8 |
                   static_cast<unsigned char>(binary[j + 2]);
      for (int shift : {18, 12, 6, 0}) base64 += kB64[(v >> shift) & 63];
    }
    base64 += '\n';
  }
  base64.resize(size, '\n');

  std::printf("%-26s %10s %10s %12s %12s\n", "input (32 MiB)", "scan MB/s", "sha MB/s", "scan/sha", "scan/floor");
  bool ok = true;
  for (const auto& [name, data] : {std::pair{"random bytes", &binary}, std::pair{"text with near misses", &text},
                                   std::pair{"base64 text", &base64}}) {
    bool found = false;
    double scan = medianSeconds(runs, [&] { found = threadle::secretMatch(*data); });
    volatile char sink = 0;
    double sha = medianSeconds(runs, [&] { sink = sink + threadle::sha256(*data)[0]; });
    double scanMBs = size / scan / 1e6, shaMBs = size / sha / 1e6;
    std::printf("%-26s %10.0f %10.0f %12.2f %12.2f\n", name, scanMBs, shaMBs, scanMBs / shaMBs, scanMBs / floorMBs);
    if (found) std::printf("a secret was found in %s\n", name);
    ok = ok && !found;
  }
  // and a token at the very end is still found
  text.replace(size - 22, 22, " AKIAIOSFODNN7EXAMPLE ");
  if (!threadle::secretMatch(text)) {
    std::printf("the token at the end was missed\n");
    ok = false;
  }
  return ok ? 0 : 1;
}
