// The central directory read directly, for what libzip hides: it replaces a NUL in a name with a
// space, and cuts a name from an Info-ZIP Unicode path field at its first NUL.
#include <zip.h>

#include <algorithm>

#include "backup/archive.h"

namespace threadle {

namespace {

constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint16_t kUnicodePath = 0x7075;
constexpr std::size_t kEndLen = 22, kLocatorLen = 20, kZip64EndLen = 56, kCentralLen = 46;

uint64_t le(std::string_view s, std::size_t at, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

Error inconsistent() {
  zip_error_t e;
  zip_error_init_with_code(&e, ZIP_ER_INCONS);
  Error err = fail(zip_error_strerror(&e));
  zip_error_fini(&e);
  return err;
}

// Reads forward through the archive in large pieces.
class Reader {
 public:
  Reader(const ReadAt& readAt, uint64_t size) : readAt_(readAt), size_(size) {}
  // n bytes at offset at; fails past the end of the archive. The view lasts until the next get.
  Result<std::string_view> get(uint64_t at, std::size_t n) {
    if (at > size_ || n > size_ - at) return inconsistent();
    if (at < start_ || at + n > start_ + buf_.size()) {
      buf_.resize(std::max<std::size_t>(n, 1 << 16));
      std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(buf_.size(), size_ - at)), got = 0;
      while (got < want) {
        ASSIGN_OR_RETURN(auto r, readAt_(at + got, buf_.data() + got, want - got));
        if (r == 0) return inconsistent();
        got += r;
      }
      buf_.resize(want);
      start_ = at;
    }
    return std::string_view(buf_).substr(static_cast<std::size_t>(at - start_), n);
  }

 private:
  const ReadAt& readAt_;
  uint64_t size_;
  uint64_t start_ = 0;
  std::string buf_;
};

bool hasNul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

// Whether an Info-ZIP Unicode path field in extra states a name with a NUL.
bool unicodePathHasNul(std::string_view extra) {
  while (extra.size() >= 4) {
    auto id = le(extra, 0, 2);
    std::size_t len = le(extra, 2, 2);
    if (len > extra.size() - 4) return false;
    // version (1 byte) and the CRC-32 of the plain name (4 bytes) come before the name
    if (id == kUnicodePath && len >= 5 && hasNul(extra.substr(4 + 5, len - 5))) return true;
    extra.remove_prefix(4 + len);
  }
  return false;
}

}  // namespace

Result<std::vector<bool>> namesWithNul(const ReadAt& readAt, uint64_t size) {
  Reader in(readAt, size);
  // The end record is the last one whose comment reaches exactly to the end of the file.
  std::size_t tailLen = static_cast<std::size_t>(std::min<uint64_t>(size, kEndLen + 0xffff));
  ASSIGN_OR_RETURN(auto tail, in.get(size - tailLen, tailLen));
  std::string t(tail);
  std::size_t end = std::string::npos;
  for (std::size_t p = t.size() >= kEndLen ? t.size() - kEndLen + 1 : 0; p-- > 0;) {
    if (le(t, p, 4) == kEndSig && p + kEndLen + le(t, p + 20, 2) == t.size()) {
      end = p;
      break;
    }
  }
  if (end == std::string::npos) return inconsistent();
  uint64_t endAt = size - tailLen + end;
  uint64_t count = le(t, end + 10, 2), offset = le(t, end + 16, 4);
  if (endAt >= kLocatorLen) {
    ASSIGN_OR_RETURN(auto loc, in.get(endAt - kLocatorLen, kLocatorLen));
    if (le(loc, 0, 4) == kZip64LocatorSig) {
      ASSIGN_OR_RETURN(auto rec, in.get(le(loc, 8, 8), kZip64EndLen));
      if (le(rec, 0, 4) != kZip64EndSig) return inconsistent();
      count = le(rec, 32, 8);
      offset = le(rec, 48, 8);
    }
  }
  std::vector<bool> out;
  for (uint64_t i = 0; i < count; ++i) {
    ASSIGN_OR_RETURN(auto head, in.get(offset, kCentralLen));
    if (le(head, 0, 4) != kCentralSig) return inconsistent();
    std::size_t nameLen = le(head, 28, 2), extraLen = le(head, 30, 2), commentLen = le(head, 32, 2);
    ASSIGN_OR_RETURN(auto rest, in.get(offset + kCentralLen, nameLen + extraLen));
    out.push_back(hasNul(rest.substr(0, nameLen)) || unicodePathHasNul(rest.substr(nameLen)));
    offset += kCentralLen + nameLen + extraLen + commentLen;
  }
  return out;
}

}  // namespace threadle
