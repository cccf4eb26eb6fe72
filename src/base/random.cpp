/*
 * Draws n bytes from OpenSSL's random generator and writes them as lower-case hex, two digits per
 * byte; randomHex chains the two, and a failed draw returns an error.
 */
#include "base/random.h"

#include <openssl/rand.h>

namespace threadle {

Result<std::string> randomBytes(std::size_t n) {
  std::string out(n, '\0');
  // Zero bytes skip the generator and give an empty string.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    return fail("random source failed");
  return out;
}

std::string hexLower(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

Result<std::string> randomHex(std::size_t n) {
  auto b = randomBytes(n);
  if (!b) return std::move(b).error();
  return hexLower(*b);
}

}  // namespace threadle
