// A streaming ZIP writer: entries go out as they come, sizes follow in data descriptors.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "backup/stream.h"
#include "base/result.h"

namespace threadle {

struct ZipOptions {
  // ZIP64 records for every entry and for the end of the archive even when the sizes would fit;
  // the limits are otherwise only reached by archives too large for a quick test.
  bool forceZip64 = false;
  int level = -1;  // zlib level; -1 is zlib's default
};

// A file's whole content compressed apart from the writer, on any thread, for addDeflated.
struct Deflated {
  std::string data;
  uint32_t crc = 0;
  uint64_t size = 0;
};

// Entries carry no date, time, attributes, comment or extra field; the only extra field ever
// written is the ZIP64 one, for entries whose sizes or offsets reach past 4 GiB. Names are
// written as given, with the UTF-8 flag when they are not plain ASCII. Not thread-safe; out must
// outlive the writer.
class ZipWriter {
 public:
  explicit ZipWriter(Sink& out, ZipOptions opts = {});
  ZipWriter(ZipWriter&&) noexcept;
  ~ZipWriter();

  // A folder entry; name must end with "/". Ends any open file entry.
  Result<void> addDir(std::string_view name);
  // Starts a Deflate file entry; write() feeds its content. Ends any open file entry. sizeHint is
  // the expected content size: a large one gets its ZIP64 field from the start.
  Result<void> beginFile(std::string_view name, uint64_t sizeHint = 0);
  Result<void> write(std::string_view data);
  // Compresses content whole, as write() would with the given level; up to kWholeLimit bytes,
  // beyond which write() changes its method along the way.
  static constexpr uint64_t kWholeLimit = 1 << 20;
  static Result<Deflated> deflateWhole(std::string_view content, int level = -1);
  // A file entry of content that deflateWhole compressed: the entry beginFile and write() would
  // have written. Ends any open file entry.
  Result<void> addDeflated(std::string_view name, const Deflated& content);
  // Ends the open entry and writes the central directory. Nothing may follow.
  Result<void> close();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace threadle
