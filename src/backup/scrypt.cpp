#include "backup/scrypt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "base/system.h"

namespace threadle::age {

namespace {

// Four 32-bit lanes; GCC turns these into SSE2 on x86-64 and NEON elsewhere.
typedef uint32_t V4 __attribute__((vector_size(16)));

// Lane i of the result is lane (i + n) % 4 of x. __builtin_shufflevector is the spelling both GCC
// (12 on) and clang accept; GCC's __builtin_shuffle is unknown to clang.
template <int n>
inline V4 turn(V4 x) {
  return __builtin_shufflevector(x, x, n % 4, (n + 1) % 4, (n + 2) % 4, (n + 3) % 4);
}

// A 64-byte Salsa20 block held as its four diagonals, so that a column round and a row round are
// each four lane-wise steps. Word k of the stored block is word kDiagonal[k] of the plain one.
struct Block {
  V4 v[4];
};
constexpr int kDiagonal[16] = {0, 5, 10, 15, 12, 1, 6, 11, 8, 13, 2, 7, 4, 9, 14, 3};

inline V4 rotl(V4 x, int n) {
  return (x << n) | (x >> (32 - n));
}

inline Block operator^(const Block& a, const Block& b) {
  return {{a.v[0] ^ b.v[0], a.v[1] ^ b.v[1], a.v[2] ^ b.v[2], a.v[3] ^ b.v[3]}};
}

// Salsa20/8 of b, in place.
inline void salsa8(Block& b) {
  V4 x0 = b.v[0], x1 = b.v[1], x2 = b.v[2], x3 = b.v[3];
  for (int i = 0; i < 4; ++i) {
    // columns
    x3 ^= rotl(x0 + x1, 7);
    x2 ^= rotl(x3 + x0, 9);
    x1 ^= rotl(x2 + x3, 13);
    x0 ^= rotl(x1 + x2, 18);
    // rows, after turning the diagonals so that each row lines up with x0
    x1 = turn<1>(x1);
    x2 = turn<2>(x2);
    x3 = turn<3>(x3);
    x1 ^= rotl(x0 + x3, 7);
    x2 ^= rotl(x1 + x0, 9);
    x3 ^= rotl(x2 + x1, 13);
    x0 ^= rotl(x3 + x2, 18);
    x1 = turn<3>(x1);
    x2 = turn<2>(x2);
    x3 = turn<1>(x3);
  }
  b.v[0] += x0;
  b.v[1] += x1;
  b.v[2] += x2;
  b.v[3] += x3;
}

// BlockMix of the 2r blocks in, written to out (which must not overlap in); with mix set, each
// block of in is first xored with the same block of mix.
inline void blockMix(const Block* in, const Block* mix, Block* out, unsigned r) {
  Block x = mix ? in[2 * r - 1] ^ mix[2 * r - 1] : in[2 * r - 1];
  for (unsigned i = 0; i < 2 * r; ++i) {
    x = x ^ (mix ? in[i] ^ mix[i] : in[i]);
    salsa8(x);
    // even outputs to the first half, odd ones to the second
    out[(i & 1) * r + i / 2] = x;
  }
}

inline uint32_t load32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void store32(unsigned char* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

void toBlocks(const unsigned char* bytes, Block* blocks, std::size_t count) {
  for (std::size_t b = 0; b < count; ++b) {
    for (int k = 0; k < 16; ++k) blocks[b].v[k / 4][k % 4] = load32(bytes + 64 * b + 4 * kDiagonal[k]);
  }
}

void fromBlocks(const Block* blocks, unsigned char* bytes, std::size_t count) {
  for (std::size_t b = 0; b < count; ++b) {
    for (int k = 0; k < 16; ++k) store32(bytes + 64 * b + 4 * kDiagonal[k], blocks[b].v[k / 4][k % 4]);
  }
}

// ROMix of one 128·r-byte chunk, with v holding N·2r blocks and x, y 2r each.
void roMix(unsigned char* chunk, unsigned r, uint64_t n, Block* v, Block* x, Block* y) {
  const std::size_t w = 2 * r;
  toBlocks(chunk, x, w);
  for (uint64_t i = 0; i < n; i += 2) {
    std::memcpy(v + i * w, x, w * sizeof(Block));
    blockMix(x, nullptr, y, r);
    std::memcpy(v + (i + 1) * w, y, w * sizeof(Block));
    blockMix(y, nullptr, x, r);
  }
  // Integerify: the first word of the last block, which the diagonal layout keeps first
  auto integer = [&](const Block* b) { return b[w - 1].v[0][0] & (n - 1); };
  for (uint64_t i = 0; i < n; i += 2) {
    blockMix(x, v + integer(x) * w, y, r);
    blockMix(y, v + integer(y) * w, x, r);
  }
  fromBlocks(x, chunk, w);
}

constexpr std::size_t kAlign = 2 << 20;

struct FreeAligned {
  void operator()(Block* p) const { ::operator delete[](p, std::align_val_t(kAlign)); }
};

}  // namespace

Result<std::string> scryptKey(std::string_view passphrase, std::string_view salt, int logN, unsigned r, unsigned p,
                              std::size_t dkLen) {
  if (logN < 1 || logN > 40 || r == 0 || p == 0) return fail("scrypt: bad parameters");
  const uint64_t n = uint64_t(1) << logN;
  const std::size_t chunk = 128 * std::size_t(r);
  std::string b(chunk * p, '\0');
  auto pbkdf2 = [&](std::string_view s, unsigned char* out, std::size_t len) {
    return PKCS5_PBKDF2_HMAC(passphrase.data(), int(passphrase.size()),
                             reinterpret_cast<const unsigned char*>(s.data()), int(s.size()), 1, EVP_sha256(), int(len),
                             out) == 1;
  };
  auto* bytes = reinterpret_cast<unsigned char*>(b.data());
  if (!pbkdf2(salt, bytes, b.size())) return fail("scrypt: PBKDF2 failed");

  // V is 128·r·N bytes, filled once in order: large pages spare most of its page faults
  const std::size_t vBytes = n * 2 * r * sizeof(Block);
  std::unique_ptr<Block, FreeAligned> v(
      static_cast<Block*>(::operator new[](vBytes, std::align_val_t(kAlign), std::nothrow)));
  std::unique_ptr<Block[]> xy(new (std::nothrow) Block[4 * r]);
  if (!v || !xy) return fail("scrypt: out of memory");
  preferLargePages(v.get(), vBytes);
  for (unsigned i = 0; i < p; ++i) roMix(bytes + i * chunk, r, n, v.get(), xy.get(), xy.get() + 2 * r);
  OPENSSL_cleanse(v.get(), vBytes);
  OPENSSL_cleanse(xy.get(), 4 * r * sizeof(Block));

  std::string out(dkLen, '\0');
  bool ok = pbkdf2(b, reinterpret_cast<unsigned char*>(out.data()), dkLen);
  OPENSSL_cleanse(b.data(), b.size());
  if (!ok) return fail("scrypt: PBKDF2 failed");
  return out;
}

}  // namespace threadle::age
