// Record documents: the front-matter split and reader, sections and lines, and writing back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "hub/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  threadle::Meta meta;
  auto body = threadle::parseDoc(text, meta);
  if (!body) return 0;
  (void)threadle::field(*body, "记录");
  (void)threadle::lines(*body);
  // whatever was read must write back and read back the same
  std::string doc = threadle::writeDoc(threadle::metaYaml(meta), *body);
  threadle::Meta again;
  auto body2 = threadle::parseDoc(doc, again);
  if (!body2 || *body2 != *body || again.Title != meta.Title || again.Sources != meta.Sources ||
      again.Due != meta.Due || again.ID != meta.ID)
    __builtin_trap();
  return 0;
}
