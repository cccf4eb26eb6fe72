#include "backup/age.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "backup/scrypt.h"
#include "base/random.h"

namespace threadle::age {

namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kTag = 16;
constexpr std::size_t kSealedChunk = kChunk + kTag;
constexpr std::size_t kFileKeySize = 16;
constexpr std::size_t kNonceSize = 16;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kBodyLine = 64;
// Bounds what a hostile header can make us hold; real headers are a few hundred bytes.
constexpr std::size_t kMaxHeader = 64 * 1024;
constexpr std::string_view kVersionLine = "age-encryption.org/v1";
constexpr std::string_view kScryptLabel = "age-encryption.org/v1/scrypt";

Error ageError(const std::string& what) {
  return fail("age: " + what);
}

// --- base64, standard alphabet, unpadded, canonical only

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string b64encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kB64[(v >> s) & 63]);
  }
  std::size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = uint8_t(in[i]) << 16;
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
  } else if (rest == 2) {
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8;
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
  }
  return out;
}

int b64value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Refuses padding, foreign characters, and encodings whose unused low bits are not zero, so that
// every byte string has exactly one accepted text.
std::optional<std::string> b64decode(std::string_view in) {
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = b64value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xff));
    }
  }
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// --- primitives over OpenSSL

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, CtxFree>;

// A string whose bytes are wiped when it goes away.
struct Secret {
  std::string bytes;
  Secret() = default;
  explicit Secret(std::string b) : bytes(std::move(b)) {}
  Secret(Secret&& o) noexcept : bytes(std::move(o.bytes)) {}
  Secret& operator=(Secret&& o) noexcept {
    wipe();
    bytes = std::move(o.bytes);
    return *this;
  }
  ~Secret() { wipe(); }
  void wipe() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

KdfCtx kdfContext(const char* name) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, name, nullptr);
  if (!kdf) return KdfCtx(nullptr);
  KdfCtx ctx(EVP_KDF_CTX_new(kdf));
  EVP_KDF_free(kdf);
  return ctx;
}

void* ptr(std::string_view s) {
  return const_cast<char*>(s.data());
}

Result<Secret> scrypt(std::string_view passphrase, std::string_view salt, int logN) {
  auto key = scryptKey(passphrase, std::string(kScryptLabel) + std::string(salt), logN, 8, 1, kKeySize);
  if (!key) return ageError(key.error().message);
  return Secret(std::move(*key));
}

Result<Secret> hkdf(std::string_view key, std::string_view salt, std::string_view info) {
  KdfCtx ctx = kdfContext("HKDF");
  if (!ctx) return ageError("HKDF unavailable");
  char digest[] = "SHA256";
  std::vector<OSSL_PARAM> params = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ptr(key), key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, ptr(info), info.size()),
  };
  // An absent salt is a string of zeros, which HMAC treats exactly like an empty one.
  if (!salt.empty()) params.push_back(OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ptr(salt), salt.size()));
  params.push_back(OSSL_PARAM_construct_end());
  Secret out(std::string(kKeySize, '\0'));
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.bytes.data()), kKeySize, params.data()) != 1)
    return ageError("HKDF failed");
  return out;
}

Result<std::string> headerMac(std::string_view fileKey, std::string_view header) {
  ASSIGN_OR_RETURN(auto key, hkdf(fileKey, "", "header"));
  unsigned char mac[32];
  std::size_t len = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.bytes.data(), key.bytes.size(),
                 reinterpret_cast<const unsigned char*>(header.data()), header.size(), mac, sizeof mac, &len) ||
      len != sizeof mac)
    return ageError("HMAC failed");
  return std::string(reinterpret_cast<char*>(mac), len);
}

Result<CipherCtx> aeadContext(std::string_view key, bool encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr,
                                reinterpret_cast<const unsigned char*>(key.data()), nullptr, encrypt ? 1 : 0) != 1)
    return ageError("ChaCha20-Poly1305 unavailable");
  return ctx;
}

using Nonce = unsigned char[12];

// plain (n bytes) → out (n + 16 bytes: ciphertext, then tag).
bool aeadSeal(EVP_CIPHER_CTX* c, const Nonce nonce, const char* plain, std::size_t n, char* out) {
  auto* o = reinterpret_cast<unsigned char*>(out);
  int len = 0;
  if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nonce, 1) != 1) return false;
  if (n > 0 && EVP_CipherUpdate(c, o, &len, reinterpret_cast<const unsigned char*>(plain), int(n)) != 1) return false;
  if (EVP_CipherFinal_ex(c, o + n, &len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, int(kTag), o + n) == 1;
}

// sealed (n bytes, tag last) → out (n - 16 bytes); false when it does not authenticate.
bool aeadOpen(EVP_CIPHER_CTX* c, const Nonce nonce, const char* sealed, std::size_t n, char* out) {
  if (n < kTag) return false;
  auto* o = reinterpret_cast<unsigned char*>(out);
  std::size_t m = n - kTag;
  unsigned char tag[kTag];
  std::memcpy(tag, sealed + m, kTag);
  int len = 0;
  if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nonce, 0) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, int(kTag), tag) != 1) return false;
  if (m > 0 && EVP_CipherUpdate(c, o, &len, reinterpret_cast<const unsigned char*>(sealed), int(m)) != 1) return false;
  return EVP_CipherFinal_ex(c, o + m, &len) == 1;
}

void chunkNonce(Nonce out, uint64_t counter, bool last) {
  std::memset(out, 0, 12);
  for (int i = 0; i < 8; ++i) out[10 - i] = static_cast<unsigned char>(counter >> (8 * i));
  out[11] = last ? 1 : 0;
}

// --- header

struct Stanza {
  std::vector<std::string> args;  // args[0] is the type
  std::string body;
};

struct Header {
  std::vector<Stanza> stanzas;
  std::string macInput;  // everything up to and including "---"
  std::string mac;
};

// Buffered input shared by the header parser and the payload reader.
class Input {
 public:
  explicit Input(Source& in) : in_(&in) {}

  std::size_t available() const { return data_.size() - pos_; }
  const char* peek() const { return data_.data() + pos_; }
  void consume(std::size_t n) { pos_ += n; }

  // Reads until want bytes are buffered or the input ends.
  Result<void> fill(std::size_t want) {
    if (available() >= want || eof_) return {};
    if (pos_ > 0) {
      data_.erase(0, pos_);
      pos_ = 0;
    }
    std::size_t have = data_.size();
    data_.resize(std::max(want, have + 4096));
    while (have < want) {
      auto r = in_->read(data_.data() + have, data_.size() - have);
      if (!r) {
        data_.resize(have);
        return std::move(r).error();
      }
      if (*r == 0) {
        eof_ = true;
        break;
      }
      have += *r;
    }
    data_.resize(have);
    return {};
  }

  // One line without its "\n"; a line must end with "\n". total counts header bytes read so far.
  Result<std::string> line(std::size_t& total) {
    std::size_t scanned = 0;
    for (;;) {
      const char* start = peek();
      const void* nl = std::memchr(start + scanned, '\n', available() - scanned);
      if (nl) {
        std::size_t len = static_cast<const char*>(nl) - start;
        std::string out(start, len);
        consume(len + 1);
        total += len + 1;
        if (total > kMaxHeader) return ageError("header too long");
        return out;
      }
      scanned = available();
      if (total + scanned > kMaxHeader) return ageError("header too long");
      if (eof_) return ageError("truncated header");
      RETURN_IF_ERROR(fill(available() + 4096));
    }
  }

 private:
  Source* in_;
  std::string data_;
  std::size_t pos_ = 0;
  bool eof_ = false;
};

bool isVisible(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

Result<Header> readHeader(Input& in) {
  std::size_t total = 0;
  ASSIGN_OR_RETURN(auto first, in.line(total));
  if (first != kVersionLine) return ageError("not an age v1 file");
  Header h;
  h.macInput = first + "\n";
  for (;;) {
    ASSIGN_OR_RETURN(auto l, in.line(total));
    if (l.starts_with("---")) {
      h.macInput += "---";
      if (!l.starts_with("--- ")) return ageError("malformed header MAC line");
      auto mac = b64decode(std::string_view(l).substr(4));
      if (!mac || mac->size() != 32) return ageError("malformed header MAC");
      h.mac = std::move(*mac);
      return h;
    }
    h.macInput += l + "\n";
    if (!l.starts_with("-> ")) return ageError("malformed header line");
    Stanza s;
    std::string rest = l.substr(3);
    std::size_t start = 0;
    for (;;) {
      std::size_t sp = rest.find(' ', start);
      s.args.push_back(rest.substr(start, sp == std::string::npos ? std::string::npos : sp - start));
      if (!isVisible(s.args.back())) return ageError("malformed stanza arguments");
      if (sp == std::string::npos) break;
      start = sp + 1;
    }
    for (;;) {
      ASSIGN_OR_RETURN(auto b, in.line(total));
      h.macInput += b + "\n";
      if (b.size() > kBodyLine) return ageError("stanza body line too long");
      auto bytes = b64decode(b);
      if (!bytes) return ageError("malformed stanza body");
      s.body += *bytes;
      if (b.size() < kBodyLine) break;
    }
    h.stanzas.push_back(std::move(s));
  }
}

// The file key from the one scrypt stanza. Every refusal happens before scrypt runs, except a
// wrong passphrase, which only the unwrapping reveals.
Result<Secret> unwrapScrypt(const Header& h, std::string_view passphrase, int maxWorkFactor) {
  bool any = std::any_of(h.stanzas.begin(), h.stanzas.end(), [](const Stanza& s) { return s.args[0] == "scrypt"; });
  if (!any) return ageError("no scrypt recipient");
  if (h.stanzas.size() != 1) return ageError("an scrypt stanza must be the only one");
  const Stanza& s = h.stanzas[0];
  if (s.args.size() != 3) return ageError("malformed scrypt stanza");
  auto salt = b64decode(s.args[1]);
  if (!salt || salt->size() != 16) return ageError("malformed scrypt salt");
  const std::string& logN = s.args[2];
  if (logN[0] < '1' || logN[0] > '9' ||
      !std::all_of(logN.begin(), logN.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return ageError("malformed scrypt work factor");
  if (logN.size() > 2 || std::stoi(logN) > maxWorkFactor) return ageError("scrypt work factor too large");
  if (s.body.size() != kFileKeySize + kTag) return ageError("malformed scrypt body");
  ASSIGN_OR_RETURN(auto wrapKey, scrypt(passphrase, *salt, std::stoi(logN)));
  ASSIGN_OR_RETURN(auto ctx, aeadContext(wrapKey.bytes, false));
  Nonce zero{};
  Secret fileKey(std::string(kFileKeySize, '\0'));
  if (!aeadOpen(ctx.get(), zero, s.body.data(), s.body.size(), fileKey.bytes.data()))
    return ageError("incorrect passphrase");
  return fileKey;
}

}  // namespace

// --- writer

struct Writer::State {
  Sink* out = nullptr;
  CipherCtx ctx;
  std::string buf;  // plaintext of the chunk being filled
  std::string sealed = std::string(kSealedChunk, '\0');
  uint64_t counter = 0;
  bool closed = false;

  Result<void> flush(bool last) {
    Nonce nonce;
    chunkNonce(nonce, counter, last);
    if (!aeadSeal(ctx.get(), nonce, buf.data(), buf.size(), sealed.data())) return ageError("encryption failed");
    ++counter;
    RETURN_IF_ERROR(out->write(std::string_view(sealed).substr(0, buf.size() + kTag)));
    buf.clear();
    return {};
  }
};

Writer::Writer(std::unique_ptr<State> s) : s_(std::move(s)) {}
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;
Writer::~Writer() = default;

Result<Writer> Writer::create(Sink& out, std::string_view passphrase, int workFactor) {
  if (workFactor < 1 || workFactor > kMaxWorkFactor) return ageError("unsupported scrypt work factor");
  ASSIGN_OR_RETURN(auto key, randomBytes(kFileKeySize));
  Secret fileKey(std::move(key));
  ASSIGN_OR_RETURN(auto salt, randomBytes(16));
  ASSIGN_OR_RETURN(auto wrapKey, scrypt(passphrase, salt, workFactor));
  ASSIGN_OR_RETURN(auto wrap, aeadContext(wrapKey.bytes, true));
  Nonce zero{};
  std::string body(kFileKeySize + kTag, '\0');
  if (!aeadSeal(wrap.get(), zero, fileKey.bytes.data(), kFileKeySize, body.data()))
    return ageError("encryption failed");

  std::string header = std::string(kVersionLine) + "\n-> scrypt " + b64encode(salt) + " " + std::to_string(workFactor) +
                       "\n" + b64encode(body) + "\n---";
  ASSIGN_OR_RETURN(auto mac, headerMac(fileKey.bytes, header));
  ASSIGN_OR_RETURN(auto nonce, randomBytes(kNonceSize));
  RETURN_IF_ERROR(out.write(header + " " + b64encode(mac) + "\n" + nonce));

  ASSIGN_OR_RETURN(auto payloadKey, hkdf(fileKey.bytes, nonce, "payload"));
  ASSIGN_OR_RETURN(auto ctx, aeadContext(payloadKey.bytes, true));
  auto s = std::make_unique<State>();
  s->out = &out;
  s->ctx = std::move(ctx);
  s->buf.reserve(kChunk);
  return Writer(std::move(s));
}

Result<void> Writer::write(std::string_view data) {
  if (s_->closed) return ageError("write after close");
  while (!data.empty()) {
    // A full chunk goes out only once more data follows, so the last chunk is never empty.
    if (s_->buf.size() == kChunk) RETURN_IF_ERROR(s_->flush(false));
    std::size_t k = std::min(kChunk - s_->buf.size(), data.size());
    s_->buf.append(data.substr(0, k));
    data.remove_prefix(k);
  }
  return {};
}

Result<void> Writer::close() {
  if (s_->closed) return {};
  s_->closed = true;
  return s_->flush(true);
}

// --- reader

struct Reader::State {
  explicit State(Source& src) : in(src) {}
  Input in;
  CipherCtx ctx;
  std::string plain = std::string(kChunk, '\0');
  std::size_t plainPos = 0, plainLen = 0;
  uint64_t counter = 0;
  bool done = false;
  std::optional<Error> failed;

  Result<void> nextChunk() {
    // One byte beyond a full chunk tells whether this chunk is the last.
    RETURN_IF_ERROR(in.fill(kSealedChunk + 1));
    std::size_t avail = in.available();
    bool last = avail <= kSealedChunk;
    std::size_t n = last ? avail : kSealedChunk;
    if (n < kTag) return ageError(counter == 0 ? "payload missing" : "payload truncated");
    if (last && n == kTag && counter > 0) return ageError("payload ends with an empty chunk");
    Nonce nonce;
    chunkNonce(nonce, counter, last);
    if (!aeadOpen(ctx.get(), nonce, in.peek(), n, plain.data()))
      return ageError(last ? "payload damaged or truncated" : "payload damaged");
    in.consume(n);
    ++counter;
    plainPos = 0;
    plainLen = n - kTag;
    done = last;
    return {};
  }
};

Reader::Reader(std::unique_ptr<State> s) : s_(std::move(s)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

namespace {

Result<CipherCtx> startPayload(Input& in, const Header& h, std::string_view fileKey) {
  ASSIGN_OR_RETURN(auto mac, headerMac(fileKey, h.macInput));
  if (mac.size() != h.mac.size() || CRYPTO_memcmp(mac.data(), h.mac.data(), mac.size()) != 0)
    return ageError("header MAC mismatch");
  RETURN_IF_ERROR(in.fill(kNonceSize));
  if (in.available() < kNonceSize) return ageError("payload nonce missing");
  std::string nonce(in.peek(), kNonceSize);
  in.consume(kNonceSize);
  ASSIGN_OR_RETURN(auto key, hkdf(fileKey, nonce, "payload"));
  return aeadContext(key.bytes, false);
}

}  // namespace

Result<Reader> Reader::open(Source& in, std::string_view passphrase, int maxWorkFactor) {
  auto s = std::make_unique<State>(in);
  ASSIGN_OR_RETURN(auto h, readHeader(s->in));
  ASSIGN_OR_RETURN(auto fileKey, unwrapScrypt(h, passphrase, maxWorkFactor));
  ASSIGN_OR_RETURN(auto ctx, startPayload(s->in, h, fileKey.bytes));
  s->ctx = std::move(ctx);
  return Reader(std::move(s));
}

Result<Reader> Reader::openWithFileKey(Source& in, std::string_view fileKey) {
  if (fileKey.size() != kFileKeySize) return ageError("file key must be 16 bytes");
  auto s = std::make_unique<State>(in);
  ASSIGN_OR_RETURN(auto h, readHeader(s->in));
  ASSIGN_OR_RETURN(auto ctx, startPayload(s->in, h, fileKey));
  s->ctx = std::move(ctx);
  return Reader(std::move(s));
}

Result<std::size_t> Reader::read(char* buf, std::size_t n) {
  if (s_->failed) return *s_->failed;
  while (s_->plainPos == s_->plainLen) {
    if (s_->done) return 0;
    if (auto r = s_->nextChunk(); !r) {
      s_->failed = r.error();
      return std::move(r).error();
    }
  }
  std::size_t k = std::min(n, s_->plainLen - s_->plainPos);
  std::memcpy(buf, s_->plain.data() + s_->plainPos, k);
  s_->plainPos += k;
  return k;
}

}  // namespace threadle::age
