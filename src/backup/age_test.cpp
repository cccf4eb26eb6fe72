// The age format: the community test vectors, and our writer read back by our reader.
#include "backup/age.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/random.h"
#include "base/sha256.h"
#include "testing.h"

namespace threadle::age {
namespace {

namespace fs = std::filesystem;

// Work factor 10, so scrypt cost 2^10. RefusesDamage caps readers at one below it, so these files
// then count as over the cap.
constexpr int kFastFactor = 10;  // tests about the format need no real key stretching

// Reads pieces of at most piece bytes until read returns 0, which the reader does only after a
// valid last chunk. Any error is returned at once and the bytes read so far are dropped. A small
// piece, such as 333, makes reads cross chunk boundaries.
Result<std::string> readAll(Source& in, std::size_t piece = 65536) {
  std::string out, buf(piece, '\0');
  for (;;) {
    auto n = in.read(buf.data(), buf.size());
    if (!n) return std::move(n).error();
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

// Wrong passphrase, bad header, cap exceeded and damaged payload all come back as the same kind of
// error result, from open or from readAll.
Result<std::string> decrypt(std::string_view file, std::string_view passphrase, int maxFactor = kMaxWorkFactor) {
  StringSource src(file);
  auto r = Reader::open(src, passphrase, maxFactor);
  if (!r) return std::move(r).error();
  return readAll(*r);
}

// Writes in 7777-byte pieces, which do not divide 65536, so writes straddle chunk boundaries.
// Failures become gtest expectations rather than a returned error, so a broken writer still yields
// whatever the sink holds. Without close the file would lack its last chunk.
std::string encrypt(std::string_view plain, std::string_view passphrase, std::size_t piece = 7777) {
  StringSink sink;
  auto w = Writer::create(sink, passphrase, kFastFactor);
  EXPECT_TRUE(w) << w.error().message;
  for (std::size_t i = 0; i < plain.size(); i += piece) EXPECT_TRUE(w->write(plain.substr(i, piece)));
  EXPECT_TRUE(w->close());
  return sink.data();
}

// Turns each pair of hex digits into one byte, so "0aff" gives the bytes 0x0a and 0xff. A trailing
// odd digit is dropped by the i + 1 < size bound.
std::string unhex(const std::string& h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(char(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// Inflates a zlib stream, not gzip or raw deflate, since inflateInit uses the default window bits.
// It loops while inflate reports Z_OK, appending the filled part of the 64 KiB buffer each time.
// Any other code ends the loop, and only Z_STREAM_END passes the check.
std::string inflateZlib(const std::string& in) {
  z_stream z{};
  inflateInit(&z);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[65536];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

// One testkit file. payload is the hex SHA-256 of the expected plaintext, fileKey holds raw bytes
// after unhex, and body is the age file itself.
struct Vector {
  std::string name, expect, payload, fileKey, body;
  std::vector<std::string> passphrases;
  bool armored = false;
};

// The header ends at the first blank line, and each header line is "key: value". passphrase may
// repeat and is collected in order. The mere presence of compressed means the body is
// zlib-inflated.
Vector loadVector(const fs::path& p) {
  std::string text = testing::readFile(p.string());
  auto split = text.find("\n\n");
  Vector v;
  v.name = p.filename().string();
  std::istringstream head(text.substr(0, split));
  bool compressed = false;
  for (std::string line; std::getline(head, line);) {
    auto colon = line.find(": ");
    std::string key = line.substr(0, colon), value = line.substr(colon + 2);
    if (key == "expect") v.expect = value;
    if (key == "payload") v.payload = value;
    if (key == "file key") v.fileKey = unhex(value);
    if (key == "passphrase") v.passphrases.push_back(value);
    if (key == "armored") v.armored = value == "yes";
    if (key == "compressed") compressed = true;
  }
  v.body = text.substr(split + 2);
  if (compressed) v.body = inflateZlib(v.body);
  return v;
}

fs::path testkit() {
  return fs::path(testing::sourceDir()) / "tests" / "data" / "age-testkit";
}

TEST(Age, CommunityVectors) {
  std::vector<fs::path> files;
  // Everything in the folder except these three files is taken as a vector.
  for (const auto& e : fs::directory_iterator(testkit())) {
    auto name = e.path().filename().string();
    if (name != "README.md" && name != "LICENSE" && name != ".gitattributes") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  // Guards against a missing or emptied testkit folder letting the loop pass without checking
  // anything.
  ASSERT_GT(files.size(), 100u);
  int endToEnd = 0;
  for (const auto& f : files) {
    Vector v = loadVector(f);
    SCOPED_TRACE(v.name + " (" + v.expect + ")");
    // Our only identity is a passphrase: only scrypt vectors can succeed; every other kind (X25519,
    // hybrid, armor) must be refused.
    bool wantOk = v.expect == "success" && !v.passphrases.empty() && !v.armored;
    // Vectors without a passphrase are still tried with one, so non-scrypt files must be refused
    // by open rather than skipped.
    auto passphrases = v.passphrases.empty() ? std::vector<std::string>{"password"} : v.passphrases;
    for (const auto& pass : passphrases) {
      auto plain = decrypt(v.body, pass);
      if (wantOk) {
        ASSERT_TRUE(plain) << plain.error().message;
        EXPECT_EQ(hexLower(sha256(*plain)), v.payload);
        ++endToEnd;
      } else {
        EXPECT_FALSE(plain);
      }
    }
    // With the file key, the header MAC and the payload can be checked whatever the recipient.
    if (v.armored || v.expect == "header failure" || v.fileKey.empty()) continue;
    StringSource src(v.body);
    auto r = Reader::openWithFileKey(src, v.fileKey);
    // The header MAC is checked inside openWithFileKey, so this failure must show there and not in
    // the payload.
    if (v.expect == "HMAC failure") {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    auto plain = readAll(*r);
    if (v.expect == "payload failure") {
      EXPECT_FALSE(plain);
    } else {
      ASSERT_TRUE(plain) << plain.error().message;
      if (!v.payload.empty()) {
        EXPECT_EQ(hexLower(sha256(*plain)), v.payload);
      }
    }
  }
  // Makes sure at least one scrypt vector actually decrypted end to end.
  EXPECT_GE(endToEnd, 1);
}

TEST(Age, RoundTripAtChunkBoundaries) {
  auto random = randomBytes(3 * 65536 + 10);
  ASSERT_TRUE(random);
  // Sizes around the 65536-byte chunk: empty, one byte, one short of, exactly and one past a
  // chunk, two full chunks, and three plus ten bytes.
  for (std::size_t size : {0, 1, 65535, 65536, 65537, 2 * 65536, 3 * 65536 + 10}) {
    SCOPED_TRACE(size);
    std::string plain = random->substr(0, size);
    std::string file = encrypt(plain, "pässwörd ");
    // a full last chunk carries the last flag itself: no empty chunk follows it
    std::size_t chunks = size == 0 ? 1 : (size + 65535) / 65536;
    // The payload starts after "\n--- " (5 characters), the 43-character MAC and its newline.
    std::string_view payload = std::string_view(file).substr(file.find("\n--- ") + 5 + 43 + 1);
    // A 16-byte nonce, plus a 16-byte tag per chunk. For example 65537 bytes makes 2 chunks and 16
    // + 65537 + 32 = 65585 bytes, and 0 bytes makes 1 chunk and 32 bytes.
    EXPECT_EQ(payload.size(), 16 + size + 16 * chunks);
    StringSource src(file, 1000);  // the reader must cope with short reads
    auto r = Reader::open(src, "pässwörd ", kFastFactor);
    ASSERT_TRUE(r) << r.error().message;
    auto back = readAll(*r, 333);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, plain);
  }
}

TEST(Age, HeaderShape) {
  // Two encryptions of the same input and passphrase, compared at the end.
  std::string a = encrypt("x", "pw"), b = encrypt("x", "pw");
  std::istringstream in(a);
  std::string version, stanza, body, mac;
  std::getline(in, version);
  std::getline(in, stanza);
  std::getline(in, body);
  std::getline(in, mac);
  EXPECT_EQ(version, "age-encryption.org/v1");
  // "-> scrypt " followed by 22 base64 characters of the 16-byte salt and " 10", the work factor.
  ASSERT_EQ(stanza.size(), std::string("-> scrypt ").size() + 22 + 3);
  EXPECT_TRUE(stanza.starts_with("-> scrypt ")) << stanza;
  EXPECT_TRUE(stanza.ends_with(" 10")) << stanza;
  EXPECT_EQ(body.size(), 43u);  // 32 bytes: the sealed 16-byte file key
  EXPECT_TRUE(mac.starts_with("--- "));
  // "--- " followed by the 43-character base64 header MAC.
  EXPECT_EQ(mac.size(), 4 + 43u);
  // fresh salt and file key every time
  EXPECT_NE(a.substr(0, a.find("\n---")), b.substr(0, b.find("\n---")));
}

TEST(Age, RefusesDamage) {
  std::string plain(2 * 65536 + 500, 'a');
  std::string file = encrypt(plain, "pw");
  std::size_t payload = file.find("\n--- ") + 5 + 43 + 1;
  // The end of the first chunk: nonce, 65536 bytes of data and its tag. The plaintext fills two
  // full chunks and a 500-byte last one.
  std::size_t firstChunk = payload + 16 + 65536 + 16;
  // Each case gets its own copy, with the lowest bit of one byte toggled.
  auto flip = [&](std::size_t at) {
    std::string f = file;
    f[at] ^= 1;
    return f;
  };
  // headerFails cases must fail in open. The others open fine and must fail while reading.
  struct Case {
    std::string name, file, pass;
    int maxFactor;
    bool headerFails;  // refused by open, before any payload is read
  } cases[] = {
      {"wrong passphrase", file, "pW", kMaxWorkFactor, true},
      {"work factor above the cap", file, "pw", kFastFactor - 1, true},
      {"empty file", "", "pw", kMaxWorkFactor, true},
      {"cut in the header", file.substr(0, payload - 10), "pw", kMaxWorkFactor, true},
      {"cut in the nonce", file.substr(0, payload + 8), "pw", kMaxWorkFactor, true},
      {"header MAC changed", flip(payload - 3), "pw", kMaxWorkFactor, true},
      {"stanza body changed", flip(file.find('\n', 30) - 2), "pw", kMaxWorkFactor, true},
      {"nonce only", file.substr(0, payload + 16), "pw", kMaxWorkFactor, false},
      {"cut inside a chunk", file.substr(0, firstChunk - 100), "pw", kMaxWorkFactor, false},
      {"cut after a full chunk", file.substr(0, firstChunk), "pw", kMaxWorkFactor, false},
      {"cut in the last tag", file.substr(0, file.size() - 1), "pw", kMaxWorkFactor, false},
      {"trailing byte", file + "x", "pw", kMaxWorkFactor, false},
      {"trailing chunk", file + file.substr(payload + 16, 65552), "pw", kMaxWorkFactor, false},
      {"payload byte changed", flip(firstChunk + 20), "pw", kMaxWorkFactor, false},
      {"tag byte changed", flip(file.size() - 1), "pw", kMaxWorkFactor, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringSource src(c.file);
    auto r = Reader::open(src, c.pass, c.maxFactor);
    if (c.headerFails) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    auto back = readAll(*r);
    ASSERT_FALSE(back);
    // Payload failures carry the reader's "age: " prefix, unlike errors from the source.
    EXPECT_TRUE(back.error().message.starts_with("age: ")) << back.error().message;
    // the failure sticks
    char b;
    EXPECT_FALSE(r->read(&b, 1));
  }
  // The untouched file, under a cap exactly at its factor, still decrypts, so each refusal above
  // comes from its own change.
  EXPECT_EQ(*decrypt(file, "pw", kFastFactor), plain);
}

}  // namespace
}  // namespace threadle::age
