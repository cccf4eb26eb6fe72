#include "backup/zip_writer.h"

#include <zlib.h>

#include <algorithm>
#include <vector>

namespace threadle {

namespace {

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kDescriptorSig = 0x08074b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint16_t kFlagDescriptor = 1 << 3;
constexpr uint16_t kFlagUtf8 = 1 << 11;
constexpr uint16_t kStored = 0, kDeflate = 8;
constexpr uint16_t kVersion20 = 20, kVersion45 = 45;
constexpr uint16_t kMadeByUnix = 3 << 8;
// Unix mode in the high half; a folder also carries the MS-DOS folder bit.
constexpr uint32_t kFileAttributes = 0100644u << 16, kDirAttributes = (040755u << 16) | 0x10;
constexpr uint64_t kMax32 = 0xffffffff;
constexpr uint64_t kMax16 = 0xffff;
// Files this large may end up past 4 GiB once compressed (Deflate can grow what it cannot shrink).
constexpr uint64_t kLargeFile = 0xf0000000;
constexpr std::size_t kOutBuf = 64 * 1024;
// Content that Deflate cannot shrink (photos, PDFs, archives) is passed on in stored Deflate blocks,
// which costs a fraction of searching it for matches; every so often a stretch is tried again.
constexpr uint64_t kProbe = ZipWriter::kWholeLimit;
constexpr uint64_t kStoredRun = 8 << 20;

void put16(std::string& s, uint64_t v) {
  s.push_back(char(v & 0xff));
  s.push_back(char((v >> 8) & 0xff));
}
void put32(std::string& s, uint64_t v) {
  put16(s, v & 0xffff);
  put16(s, (v >> 16) & 0xffff);
}
void put64(std::string& s, uint64_t v) {
  put32(s, v & kMax32);
  put32(s, v >> 32);
}

bool ascii(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

struct Entry {
  std::string name;
  uint16_t flags = 0;
  uint16_t method = kStored;
  uint32_t crc = 0;
  uint64_t csize = 0, usize = 0, offset = 0;
  bool zip64 = false;  // ZIP64 from its local header on
};

}  // namespace

struct ZipWriter::State {
  Sink* out = nullptr;
  ZipOptions opts;
  uint64_t offset = 0;
  std::vector<Entry> entries;
  bool inFile = false;
  bool closed = false;
  bool zReady = false;
  z_stream z{};
  std::string zout = std::string(kOutBuf, '\0');
  int level = Z_DEFAULT_COMPRESSION;     // the level in use for the open entry
  uint64_t windowIn = 0, windowOut = 0;  // the entry's sizes when the current stretch began

  ~State() {
    if (zReady) deflateEnd(&z);
  }

  Result<void> emit(std::string_view data) {
    RETURN_IF_ERROR(out->write(data));
    offset += data.size();
    return {};
  }

  static bool sizes64(const Entry& e) { return e.zip64 || e.usize >= kMax32 || e.csize >= kMax32; }

  // deflating: whether write() is to feed the entry (not for folders nor content deflated already)
  Result<void> start(std::string_view name, bool dir, uint64_t sizeHint, bool deflating) {
    if (closed) return fail("ZIP: write after close");
    RETURN_IF_ERROR(endFile());
    if (name.size() > kMax16) return fail("ZIP: name too long: " + std::string(name));
    Entry e;
    e.name = name;
    e.offset = offset;
    e.flags = ascii(name) ? 0 : kFlagUtf8;
    // Decided up front so that the local header can say so: Info-ZIP's unzip misreads non-ASCII
    // names of entries that have a ZIP64 field in the central directory but none locally.
    e.zip64 = opts.forceZip64 || offset >= kMax32 || sizeHint >= kLargeFile;
    if (!dir) {
      e.flags |= kFlagDescriptor;
      e.method = kDeflate;
    }
    std::string h;
    put32(h, kLocalSig);
    put16(h, e.zip64 ? kVersion45 : kVersion20);
    put16(h, e.flags);
    put16(h, e.method);
    put16(h, 0);  // time
    put16(h, 0);  // date
    put32(h, 0);  // crc and sizes: zero for folders, in the data descriptor for files
    put32(h, e.zip64 ? kMax32 : 0);
    put32(h, e.zip64 ? kMax32 : 0);
    put16(h, name.size());
    put16(h, e.zip64 ? 20 : 0);
    h.append(name);
    if (e.zip64) {
      put16(h, 0x0001);
      put16(h, 16);
      put64(h, 0);
      put64(h, 0);
    }
    RETURN_IF_ERROR(emit(h));
    entries.push_back(std::move(e));
    if (deflating) {
      if (!zReady) {
        if (deflateInit2(&z, opts.level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
          return fail("ZIP: deflate init failed");
        zReady = true;
      } else if (deflateReset(&z) != Z_OK) {
        return fail("ZIP: deflate reset failed");
      }
      inFile = true;
      windowIn = windowOut = 0;
      if (level != opts.level) RETURN_IF_ERROR(setLevel(opts.level));
    }
    return {};
  }

  Result<void> deflateSome(int flush) {
    Entry& e = entries.back();
    for (;;) {
      z.next_out = reinterpret_cast<Bytef*>(zout.data());
      z.avail_out = static_cast<uInt>(zout.size());
      int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) return fail("ZIP: deflate failed");
      std::size_t n = zout.size() - z.avail_out;
      if (n > 0) {
        RETURN_IF_ERROR(emit(std::string_view(zout).substr(0, n)));
        e.csize += n;
      }
      if (flush == Z_FINISH ? rc == Z_STREAM_END : z.avail_out != 0) return {};
    }
  }

  Result<void> setLevel(int to) {
    RETURN_IF_ERROR(deflateSome(Z_BLOCK));  // what came so far goes out with the old level
    for (;;) {
      z.next_out = reinterpret_cast<Bytef*>(zout.data());
      z.avail_out = static_cast<uInt>(zout.size());
      int rc = deflateParams(&z, to, Z_DEFAULT_STRATEGY);
      std::size_t n = zout.size() - z.avail_out;
      if (n > 0) {
        RETURN_IF_ERROR(emit(std::string_view(zout).substr(0, n)));
        entries.back().csize += n;
      }
      if (rc == Z_OK) break;
      if (rc != Z_BUF_ERROR) return fail("ZIP: deflate level change failed");
    }
    level = to;
    windowIn = entries.back().usize;
    windowOut = entries.back().csize;
    return {};
  }

  // After each stretch: store what does not shrink, and try compressing again after a while.
  Result<void> adapt() {
    const Entry& e = entries.back();
    uint64_t in = e.usize - windowIn;
    if (level != 0 && in >= kProbe) {
      RETURN_IF_ERROR(deflateSome(Z_BLOCK));  // count what the stretch really became
      if ((e.csize - windowOut) * 100 >= in * 98) return setLevel(0);
      windowIn = e.usize;
      windowOut = e.csize;
    } else if (level == 0 && in >= kStoredRun) {
      return setLevel(opts.level);
    }
    return {};
  }

  Result<void> endFile() {
    if (!inFile) return {};
    inFile = false;
    z.next_in = nullptr;
    z.avail_in = 0;
    RETURN_IF_ERROR(deflateSome(Z_FINISH));
    return writeDescriptor(entries.back());
  }

  Result<void> writeDescriptor(const Entry& e) {
    std::string d;
    put32(d, kDescriptorSig);
    put32(d, e.crc);
    if (sizes64(e)) {
      put64(d, e.csize);
      put64(d, e.usize);
    } else {
      put32(d, e.csize);
      put32(d, e.usize);
    }
    return emit(d);
  }

  Result<void> writeCentral(const Entry& e) {
    bool bigSizes = sizes64(e);
    bool bigOffset = opts.forceZip64 || e.offset >= kMax32;
    bool z64 = bigSizes || bigOffset;
    std::string extra;
    if (z64) {
      std::string fields;
      if (bigSizes) {
        put64(fields, e.usize);
        put64(fields, e.csize);
      }
      if (bigOffset) put64(fields, e.offset);
      put16(extra, 0x0001);
      put16(extra, fields.size());
      extra += fields;
    }
    uint16_t version = z64 ? kVersion45 : kVersion20;
    std::string h;
    put32(h, kCentralSig);
    // Made on Unix: Info-ZIP's unzip takes flagged UTF-8 names as they are only from Unix makers (it
    // converts an MS-DOS maker's names from the OEM code page); plain modes, no time or owner.
    const bool dir = e.name.ends_with('/');
    put16(h, kMadeByUnix | version);
    put16(h, version);
    put16(h, e.flags);
    put16(h, e.method);
    put16(h, 0);
    put16(h, 0);
    put32(h, e.crc);
    put32(h, bigSizes ? kMax32 : e.csize);
    put32(h, bigSizes ? kMax32 : e.usize);
    put16(h, e.name.size());
    put16(h, extra.size());
    put16(h, 0);  // comment
    put16(h, 0);  // disk
    put16(h, 0);  // internal attributes
    put32(h, dir ? kDirAttributes : kFileAttributes);
    put32(h, bigOffset ? kMax32 : e.offset);
    h += e.name;
    h += extra;
    return emit(h);
  }
};

ZipWriter::ZipWriter(Sink& out, ZipOptions opts) : s_(std::make_unique<State>()) {
  s_->out = &out;
  s_->opts = opts;
  s_->level = opts.level;
}
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter::~ZipWriter() = default;

Result<void> ZipWriter::addDir(std::string_view name) {
  if (!name.ends_with('/')) return fail("ZIP: folder name must end with /: " + std::string(name));
  return s_->start(name, true, 0, false);
}

Result<void> ZipWriter::beginFile(std::string_view name, uint64_t sizeHint) {
  return s_->start(name, false, sizeHint, true);
}

Result<void> ZipWriter::write(std::string_view data) {
  if (!s_->inFile) return fail("ZIP: no file entry open");
  Entry& e = s_->entries.back();
  while (!data.empty()) {
    // small steps, so that the level can follow the content
    std::size_t k = std::min<std::size_t>(data.size(), 256 * 1024);
    e.crc = static_cast<uint32_t>(crc32_z(e.crc, reinterpret_cast<const Bytef*>(data.data()), k));
    e.usize += k;
    s_->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s_->z.avail_in = static_cast<uInt>(k);
    RETURN_IF_ERROR(s_->deflateSome(Z_NO_FLUSH));
    RETURN_IF_ERROR(s_->adapt());
    data.remove_prefix(k);
  }
  return {};
}

Result<Deflated> ZipWriter::deflateWhole(std::string_view content, int level) {
  if (content.size() > kWholeLimit) return fail("ZIP: content too large to compress whole");
  // one stream per thread, reset for each content: setting one up costs more than a small file
  struct Stream {
    z_stream z{};
    int level = 0;
    bool ready = false;
    ~Stream() {
      if (ready) deflateEnd(&z);
    }
  };
  thread_local Stream st;
  if (st.ready && st.level != level) {
    deflateEnd(&st.z);
    st.ready = false;
  }
  if (!st.ready) {
    st.z = z_stream{};
    if (deflateInit2(&st.z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      return fail("ZIP: deflate init failed");
    st.ready = true;
    st.level = level;
  } else if (deflateReset(&st.z) != Z_OK) {
    return fail("ZIP: deflate reset failed");
  }
  Deflated out;
  out.size = content.size();
  out.crc = static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(content.data()), content.size()));
  out.data.resize(deflateBound(&st.z, static_cast<uLong>(content.size())));
  st.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  st.z.avail_in = static_cast<uInt>(content.size());
  st.z.next_out = reinterpret_cast<Bytef*>(out.data.data());
  st.z.avail_out = static_cast<uInt>(out.data.size());
  if (deflate(&st.z, Z_FINISH) != Z_STREAM_END) return fail("ZIP: deflate failed");
  out.data.resize(out.data.size() - st.z.avail_out);
  return out;
}

Result<void> ZipWriter::addDeflated(std::string_view name, const Deflated& content) {
  RETURN_IF_ERROR(s_->start(name, false, content.size, false));
  Entry& e = s_->entries.back();
  e.crc = content.crc;
  e.usize = content.size;
  e.csize = content.data.size();
  RETURN_IF_ERROR(s_->emit(content.data));
  return s_->writeDescriptor(e);
}

Result<void> ZipWriter::close() {
  if (s_->closed) return {};
  RETURN_IF_ERROR(s_->endFile());
  s_->closed = true;
  uint64_t cdOffset = s_->offset;
  for (const Entry& e : s_->entries) RETURN_IF_ERROR(s_->writeCentral(e));
  uint64_t cdSize = s_->offset - cdOffset;
  uint64_t count = s_->entries.size();
  bool force = s_->opts.forceZip64;
  std::string t;
  if (force || count >= kMax16 || cdSize >= kMax32 || cdOffset >= kMax32) {
    uint64_t z64Offset = s_->offset;
    put32(t, kZip64EndSig);
    put64(t, 44);  // size of the rest of this record
    put16(t, kVersion45);
    put16(t, kVersion45);
    put32(t, 0);
    put32(t, 0);
    put64(t, count);
    put64(t, count);
    put64(t, cdSize);
    put64(t, cdOffset);
    put32(t, kZip64LocatorSig);
    put32(t, 0);
    put64(t, z64Offset);
    put32(t, 1);
  }
  put32(t, kEndSig);
  put16(t, 0);
  put16(t, 0);
  put16(t, force || count >= kMax16 ? kMax16 : count);
  put16(t, force || count >= kMax16 ? kMax16 : count);
  put32(t, force || cdSize >= kMax32 ? kMax32 : cdSize);
  put32(t, force || cdOffset >= kMax32 ? kMax32 : cdOffset);
  put16(t, 0);
  return s_->emit(t);
}

}  // namespace threadle
