#pragma once
#include <string>
#include <string_view>

namespace threadle {

// Raw 32-byte SHA-256 digest.
std::string sha256(std::string_view data);

}  // namespace threadle
