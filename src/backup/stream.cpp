/*
 * Reads an in-memory view in capped pieces, and repeats reads on any Source until a buffer fills
 * or the stream ends.
 */
#include "backup/stream.h"

#include <algorithm>
#include <cstring>

namespace threadle {

Result<std::size_t> StringSource::read(char* buf, std::size_t n) {
  // The smallest of request, chunk cap and remainder; k is 0 only once the view is used up.
  std::size_t k = std::min({n, chunk_, data_.size() - pos_});
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

Result<std::size_t> readFull(Source& in, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ASSIGN_OR_RETURN(auto r, in.read(buf + got, n - got));
    if (r == 0) break;
    got += r;
  }
  return got;
}

}  // namespace threadle
