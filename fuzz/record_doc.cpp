// Record documents: the front-matter split and reader, sections and lines, and writing back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/unicode.h"
#include "hub/record.h"

namespace {

// A YAML text holds only Unicode, so the writer turns each undecodable byte into U+FFFD; a field
// read from a damaged file cannot come back byte for byte and is expected in that form.
std::string written(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    if (threadle::nextCodePoint(s, i) < 0)
      out += "\xEF\xBF\xBD";
    else
      out.append(s.substr(start, i - start));
  }
  return out;
}

std::vector<std::string> written(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(written(item));
  return out;
}

// The document form reads every CR LF as LF, so a body that still holds one (the file had CR CR LF)
// reads back with one CR less each time it is written and read; records are never rewritten from
// what was read, so this is the form's limit, not a loss.
std::string crlfAsLf(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (s[i] != '\r' || i + 1 == s.size() || s[i + 1] != '\n') out += s[i];
  return out;
}

}  // namespace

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
  if (!body2 || *body2 != crlfAsLf(*body) || again.ID != written(meta.ID) || again.Kind != written(meta.Kind) ||
      again.Created != meta.Created || again.Title != written(meta.Title) || again.Sources != written(meta.Sources) ||
      again.Asset != written(meta.Asset) || again.SHA != written(meta.SHA) || again.Creds != written(meta.Creds) ||
      again.Due != written(meta.Due) || again.Parent != written(meta.Parent))
    __builtin_trap();
  return 0;
}
