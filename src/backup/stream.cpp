#include "backup/stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace threadle {

Result<void> FdSink::write(std::string_view data) {
  while (!data.empty()) {
    ssize_t w = ::write(fd_, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return errnoError("write " + name_, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(w));
  }
  return {};
}

Result<std::size_t> FdSource::read(char* buf, std::size_t n) {
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) return errnoError("read " + name_, errno);
  }
}

Result<std::size_t> StringSource::read(char* buf, std::size_t n) {
  std::size_t k = std::min({n, chunk_, data_.size() - pos_});
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

Result<std::size_t> readFull(Source& in, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    auto r = in.read(buf + got, n - got);
    if (!r) return std::move(r).error();
    if (*r == 0) break;
    got += *r;
  }
  return got;
}

}  // namespace threadle
