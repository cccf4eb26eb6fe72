#include "base/console.h"

#include <iostream>

#include "base/unicode.h"

namespace threadle {

void writeShown(Stream s, std::string_view text) {
  if (isTerminal(s))
    write(s, visibleControls(text));
  else
    write(s, text);
}

// The standard streams stop sharing the C library's buffers, so that the stream can tell how much
// has arrived without waiting for more.
ArrivingInput::ArrivingInput() {
  std::ios::sync_with_stdio(false);
}

std::string ArrivingInput::next() const {
  std::streambuf* in = std::cin.rdbuf();
  if (in->sgetc() == std::char_traits<char>::eof()) return {};  // waits for input
  std::string chunk(static_cast<std::size_t>(in->in_avail()), '\0');
  chunk.resize(static_cast<std::size_t>(in->sgetn(chunk.data(), static_cast<std::streamsize>(chunk.size()))));
  return chunk;
}

}  // namespace threadle
