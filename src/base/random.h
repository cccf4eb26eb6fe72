#pragma once
#include <cstddef>
#include <string>

#include "base/result.h"

namespace threadle {

// n bytes from the system's cryptographic random source.
Result<std::string> randomBytes(std::size_t n);
// n random bytes written as 2n lower-case hex digits.
Result<std::string> randomHex(std::size_t n);
std::string hexLower(std::string_view bytes);

}  // namespace threadle
