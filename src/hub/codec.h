// The record index's own compact encoding of values into bytes: varints, texts, and a checksum
// that tells a damaged value from a good one.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace threadle::codec {

// A fast 64-bit hash of data, for telling damage (not an attacker) apart.
std::uint64_t checksum(std::string_view data);
// bytes with their checksum in front, as Writer::sealed() gives its own
std::string seal(std::string_view bytes);

class Writer {
 public:
  void u8(std::uint8_t v) { out_ += static_cast<char>(v); }
  void var(std::uint64_t v) {
    while (v >= 0x80) {
      out_ += static_cast<char>((v & 0x7F) | 0x80);
      v >>= 7;
    }
    out_ += static_cast<char>(v);
  }
  void signedVar(std::int64_t v) { var((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63)); }
  void text(std::string_view s) {
    var(s.size());
    out_ += s;
  }
  void texts(const std::vector<std::string>& v) {
    var(v.size());
    for (const auto& s : v) text(s);
  }
  std::string& data() { return out_; }
  // The bytes with their checksum in front.
  std::string sealed() const;

 private:
  std::string out_;
};

// Reads what Writer wrote; once anything does not fit, ok() is false and every read gives zero.
class Reader {
 public:
  explicit Reader(std::string_view data) : d_(data) {}
  // A reader of sealed bytes; not ok() when the checksum does not match.
  static Reader unseal(std::string_view sealed);
  std::uint8_t u8() {
    if (at_ >= d_.size()) return fail(), 0;
    return static_cast<std::uint8_t>(d_[at_++]);
  }
  std::uint64_t var() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at_ >= d_.size()) return fail(), 0;
      auto b = static_cast<unsigned char>(d_[at_++]);
      v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return v;
    }
    return fail(), 0;
  }
  std::int64_t signedVar() {
    std::uint64_t v = var();
    return static_cast<std::int64_t>((v >> 1) ^ (~(v & 1) + 1));
  }
  std::string_view text() {
    std::uint64_t n = var();
    if (n > d_.size() - at_) return fail(), std::string_view();
    auto s = d_.substr(at_, n);
    at_ += n;
    return s;
  }
  std::vector<std::string> texts() {
    std::uint64_t n = var();
    std::vector<std::string> v;
    if (n > d_.size() - at_) return fail(), v;
    v.reserve(n);
    for (std::uint64_t i = 0; i < n && ok_; ++i) v.emplace_back(text());
    return v;
  }
  bool ok() const { return ok_; }
  bool done() const { return ok_ && at_ == d_.size(); }
  void fail() {
    ok_ = false;
    at_ = d_.size();
  }

 private:
  std::string_view d_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

}  // namespace threadle::codec
