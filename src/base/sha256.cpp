/*
 * Returns the raw 32-byte SHA-256 digest of data as a binary string by calling OpenSSL's one-shot
 * SHA256.
 */
#include "base/sha256.h"

#include <openssl/sha.h>

namespace threadle {

std::string sha256(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

}  // namespace threadle
