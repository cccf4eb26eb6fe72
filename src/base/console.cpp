#include "base/console.h"

#include "base/unicode.h"

namespace threadle {

void writeShown(Stream s, std::string_view text) {
  if (isTerminal(s))
    write(s, visibleControls(text));
  else
    write(s, text);
}

}  // namespace threadle
