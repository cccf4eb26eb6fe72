// The age reader. The first byte picks one of two ways in:
//  even: the rest is a whole file, opened with the passphrase "fuzz" (work factors up to 2 only, so
//        every run stays cheap) and read in pieces whose size the first byte also picks;
//  odd:  the rest describes a plaintext and one kind of damage; the plaintext is encrypted with our
//        writer, damaged, and read back. An undamaged file must give the plaintext back, a damaged
//        one must fail: the reader never hands out bytes that were not written.
#include <cstddef>
#include <cstdint>
#include <string>

#include "backup/age.h"

namespace {

using threadle::StringSink;
using threadle::StringSource;
namespace age = threadle::age;

constexpr char kPassphrase[] = "fuzz";
constexpr int kMaxFactor = 2;

struct Bytes {
  const uint8_t* p;
  size_t n;
  uint64_t take(int count) {
    uint64_t v = 0;
    for (int i = 0; i < count; ++i) {
      v = v << 8 | (n ? *p : 0);
      if (n) ++p, --n;
    }
    return v;
  }
};

// Reads to the end, or to the first failure.
threadle::Result<std::string> readAll(age::Reader& r, size_t piece) {
  std::string out;
  std::string buf(piece, '\0');
  for (;;) {
    auto n = r.read(buf.data(), buf.size());
    if (!n) return std::move(n).error();
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

void wholeFile(uint8_t mode, Bytes in) {
  size_t chunk = mode >> 1 ? mode >> 1 : SIZE_MAX;
  StringSource src(std::string_view(reinterpret_cast<const char*>(in.p), in.n), chunk);
  auto r = age::Reader::open(src, kPassphrase, kMaxFactor);
  if (!r) return;
  (void)readAll(*r, chunk == SIZE_MAX ? 65536 : chunk * 7);
}

void damaged(Bytes in) {
  // plaintext length up to a little over three chunks, so every chunk boundary is in reach
  size_t len = in.take(3) % (3 * 65536 + 100);
  size_t writePiece = in.take(2) + 1;
  size_t readChunk = in.take(2) + 1;
  uint8_t damage = in.take(1) % 4;
  uint64_t at = in.take(3);
  uint8_t value = in.take(1) | 1;
  std::string plain(len, '\0');
  for (size_t i = 0; i < len; ++i) plain[i] = in.n ? char(in.p[i % in.n]) : char(i);

  StringSink sink;
  auto w = age::Writer::create(sink, kPassphrase, 1);
  if (!w) __builtin_trap();
  for (size_t i = 0; i < len; i += writePiece)
    if (!w->write(std::string_view(plain).substr(i, writePiece))) __builtin_trap();
  if (!w->close()) __builtin_trap();
  std::string file = sink.data();
  switch (damage) {
    case 0:
      break;
    case 1:
      file.resize(at % file.size());
      break;
    case 2:
      file[at % file.size()] ^= char(value);
      break;
    case 3:
      file.append(at % 17 + 1, char(value));
      break;
  }

  StringSource src(file, readChunk);
  auto r = age::Reader::open(src, kPassphrase, kMaxFactor);
  if (!r) {
    if (damage == 0) __builtin_trap();
    return;
  }
  auto got = readAll(*r, readChunk);
  if (damage == 0 ? !got || *got != plain : bool(got)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Bytes in{data + 1, size - 1};
  if (data[0] & 1)
    damaged(in);
  else
    wholeFile(data[0], in);
  return 0;
}
