#include "big_hub.h"

#include <random>
#include <stdexcept>

#include "testing.h"

namespace threadle::testing {

std::string noise(std::size_t bytes, std::uint64_t seed) {
  std::string out(bytes, '\0');
  std::mt19937_64 rng(seed);
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

std::string makeBigHub(const std::string& hub, const std::vector<std::string>& env, std::size_t bytes,
                       std::uint64_t seed) {
  auto made = runThreadle({"project", "-project", "P"}, env);
  if (made.status != 0) throw std::runtime_error("threadle project: " + made.err);
  std::string content = noise(bytes, seed);
  writeFile(hub + "/个人/项目/P/noise.bin", content);
  return content;
}

}  // namespace threadle::testing
