/*
 * Implements the checksum and sealing for the codec. checksum folds the data into a 64-bit value
 * eight bytes at a time, then the leftover bytes. seal puts that value in front of the bytes as
 * eight bytes, low byte first. Reader::unseal reads the value back and marks the reader failed
 * when the bytes do not match it or when the input is shorter than eight bytes.
 */
#include "hub/codec.h"

namespace threadle::codec {

std::uint64_t checksum(std::string_view data) {
  constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
  // Mixing in the size keeps apart inputs that the zero-filled tail would merge, such as "a" and
  // "a\0", whose tail words are both 0x61.
  std::uint64_t h = 0x243F6A8885A308D3ull ^ (data.size() * kMul);
  std::size_t i = 0;
  for (; i + 8 <= data.size(); i += 8) {
    std::uint64_t w;
    // memcpy reads the word with no alignment demand; its value follows the host's byte order.
    std::memcpy(&w, data.data() + i, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 29;
  }
  std::uint64_t tail = 0;
  for (std::size_t k = 0; i < data.size(); ++i, k += 8)
    tail |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[i])) << k;
  h = (h ^ tail) * kMul;
  h ^= h >> 32;
  return h;
}

std::string seal(std::string_view bytes) {
  std::string out;
  out.reserve(8 + bytes.size());
  const std::uint64_t sum = checksum(bytes);
  for (int i = 0; i < 8; ++i) out += static_cast<char>(sum >> (8 * i));
  out.append(bytes);
  return out;
}

std::string Writer::sealed() const {
  return seal(out_);
}

Reader Reader::unseal(std::string_view sealed) {
  if (sealed.size() < 8) {
    Reader r({});
    // Calling fail also moves the position to the end, so every later read on this reader gives
    // zero.
    r.fail();
    return r;
  }
  std::uint64_t sum = 0;
  for (int i = 0; i < 8; ++i) sum |= static_cast<std::uint64_t>(static_cast<unsigned char>(sealed[i])) << (8 * i);
  Reader r(sealed.substr(8));
  if (checksum(sealed.substr(8)) != sum) r.fail();
  return r;
}

}  // namespace threadle::codec
