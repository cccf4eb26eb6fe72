// scrypt (RFC 7914), the passphrase work of every backup and restore: its seconds are most of a
// small backup's time, so it has its own vectorised core instead of OpenSSL's portable one.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace threadle::age {

// dkLen bytes derived from passphrase and salt with cost N = 2^logN, block size r and
// parallelism p. Fails only when the memory (128·r·N bytes) cannot be had.
Result<std::string> scryptKey(std::string_view passphrase, std::string_view salt, int logN, unsigned r, unsigned p,
                              std::size_t dkLen);

}  // namespace threadle::age
