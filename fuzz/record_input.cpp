// The JSON record input of the record commands.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "hub/json_form.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = threadle::decodeInput(std::string_view(reinterpret_cast<const char*>(data), size));
  if (in) {
    volatile std::size_t n = in->Title.size() + in->Details.size();
    (void)n;
  }
  return 0;
}
