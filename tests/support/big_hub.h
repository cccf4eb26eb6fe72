// Large fixtures: content that does not compress, and a hub big enough that a backup or a restore
// of it is still running when a test interrupts or kills it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace threadle::testing {

// bytes of pseudo-random content, the same for the same seed.
std::string noise(std::size_t bytes, std::uint64_t seed);

// Makes the project P in the first area of the hub of env (run with the built program) and puts
// noise(bytes, seed) into it as noise.bin; returns that content.
std::string makeBigHub(const std::string& hub, const std::vector<std::string>& env, std::size_t bytes,
                       std::uint64_t seed);

}  // namespace threadle::testing
