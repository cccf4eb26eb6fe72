// The streaming ZIP writer, read back with libzip, Info-ZIP's unzip and a parser of the raw records.
#include "backup/zip_writer.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <map>

#include "base/random.h"
#include "testing.h"

namespace threadle {
namespace {

// Reads n bytes at offset at as a little-endian number, starting from the last byte so the first
// ends up lowest. For example, bytes 34 12 with n = 2 give 0x1234. s.at throws on a read past the
// end.
uint64_t le(const std::string& s, std::size_t at, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s.at(at + i));
  return v;
}

// What the central directory and the local headers say about one entry.
struct RawEntry {
  std::string name;
  // These fields are read from the central directory. csize, usize and offset are replaced by
  // their ZIP64 values when the 32-bit field holds 0xffffffff.
  uint64_t flags, method, time, date, crc, csize, usize, offset, external, madeBy;
  uint64_t extraLen, commentLen, localExtraLen, localTime, localDate, localFlags;
  bool zip64Extra = false;
};

struct RawArchive {
  std::vector<RawEntry> entries;
  // endCount is the 16-bit entry count of the plain end record.
  uint64_t endCount = 0, endCommentLen = 0;
  bool zip64End = false;
};

// A small reader of the records, independent of the writer's code, to check what libzip hides.
RawArchive parseRaw(const std::string& z) {
  RawArchive a;
  // The end record is searched for from the back. Since the archive has no comment, it must be the
  // last 22 bytes. In it, offset 10 holds the entry count, 16 the directory offset and 20 the
  // comment length.
  std::size_t end = z.rfind(std::string("PK\5\6", 4));
  EXPECT_NE(end, std::string::npos);
  a.endCount = le(z, end + 10, 2);
  a.endCommentLen = le(z, end + 20, 2);
  EXPECT_EQ(end + 22, z.size());  // no archive comment
  uint64_t count = a.endCount, cd = le(z, end + 16, 4);
  // The ZIP64 locator is 20 bytes and sits right before the end record. Its offset 8 points at the
  // ZIP64 end record, whose 64-bit count at 32 and directory offset at 48 override the narrow
  // values.
  if (end >= 20 && z.compare(end - 20, 4, std::string("PK\6\7", 4)) == 0) {
    a.zip64End = true;
    uint64_t rec = le(z, end - 20 + 8, 8);
    EXPECT_EQ(z.compare(rec, 4, std::string("PK\6\6", 4)), 0);
    count = le(z, rec + 32, 8);
    cd = le(z, rec + 48, 8);
  }
  // Each central header is 46 fixed bytes followed by the name, the extra field and the comment.
  std::size_t p = cd;
  for (uint64_t i = 0; i < count; ++i) {
    EXPECT_EQ(z.compare(p, 4, std::string("PK\1\2", 4)), 0);
    RawEntry e;
    e.madeBy = le(z, p + 4, 2);
    e.flags = le(z, p + 8, 2);
    e.method = le(z, p + 10, 2);
    e.time = le(z, p + 12, 2);
    e.date = le(z, p + 14, 2);
    e.crc = le(z, p + 16, 4);
    e.csize = le(z, p + 20, 4);
    e.usize = le(z, p + 24, 4);
    uint64_t nameLen = le(z, p + 28, 2);
    e.extraLen = le(z, p + 30, 2);
    e.commentLen = le(z, p + 32, 2);
    e.external = le(z, p + 38, 4);
    e.offset = le(z, p + 42, 4);
    e.name = z.substr(p + 46, nameLen);
    // Takes the extra field to be the single ZIP64 one (id 1). After its 4-byte id and length, it
    // holds only the saturated values, in the order usize, csize, offset. Saturated sizes alone
    // give 4 + 16 = 20 bytes; with the offset as well, 28.
    if (e.extraLen > 0) {
      std::size_t x = p + 46 + nameLen;
      e.zip64Extra = le(z, x, 2) == 1;
      std::size_t f = x + 4;
      if (e.usize == 0xffffffff) e.usize = le(z, f, 8), f += 8;
      if (e.csize == 0xffffffff) e.csize = le(z, f, 8), f += 8;
      if (e.offset == 0xffffffff) e.offset = le(z, f, 8), f += 8;
    }
    // Follows the offset to the local header. There the flags are at 6, time at 10, date at 12,
    // name length at 26, extra length at 28 and the name at 30.
    EXPECT_EQ(z.compare(e.offset, 4, std::string("PK\3\4", 4)), 0);
    e.localFlags = le(z, e.offset + 6, 2);
    e.localTime = le(z, e.offset + 10, 2);
    e.localDate = le(z, e.offset + 12, 2);
    e.localExtraLen = le(z, e.offset + 28, 2);
    EXPECT_EQ(z.substr(e.offset + 30, le(z, e.offset + 26, 2)), e.name);
    a.entries.push_back(e);
    p += 46 + nameLen + e.extraLen + e.commentLen;
  }
  return a;
}

// name → content ("/" suffix for folders), as libzip reads it; CRCs are checked on the way.
std::vector<std::pair<std::string, std::string>> readBack(const std::string& z) {
  zip_error_t err;
  // A freep of 0 leaves the buffer owned by z. ZIP_CHECKCONS has libzip check the local headers
  // against the directory.
  zip_source_t* src = zip_source_buffer_create(z.data(), z.size(), 0, &err);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  EXPECT_NE(za, nullptr) << zip_error_strerror(&err);
  std::vector<std::pair<std::string, std::string>> out;
  if (!za) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    // ZIP_FL_ENC_RAW returns the name bytes as stored, so they compare directly with the UTF-8
    // that was written.
    std::string name = zip_get_name(za, i, ZIP_FL_ENC_RAW);
    std::string content;
    zip_file_t* f = zip_fopen_index(za, i, 0);
    EXPECT_NE(f, nullptr);
    char buf[65536];
    zip_int64_t n;
    while ((n = zip_fread(f, buf, sizeof buf)) > 0) content.append(buf, n);
    // zip_fread returns -1 on a read error such as a CRC mismatch, so only 0 means the entry ended
    // cleanly.
    EXPECT_EQ(n, 0) << name << ": " << zip_file_strerror(f);
    zip_fclose(f);
    out.emplace_back(name, content);
  }
  zip_discard(za);
  return out;
}

// Files are fed in 10000-byte writes, so longer content spans several write calls and empty
// content makes none.
std::string build(const std::vector<std::pair<std::string, std::string>>& entries, ZipOptions opts = {}) {
  StringSink sink;
  ZipWriter w(sink, opts);
  for (const auto& [name, content] : entries) {
    if (name.ends_with('/')) {
      EXPECT_TRUE(w.addDir(name));
      continue;
    }
    EXPECT_TRUE(w.beginFile(name));
    for (std::size_t i = 0; i < content.size(); i += 10000)
      EXPECT_TRUE(w.write(std::string_view(content).substr(i, 10000)));
  }
  EXPECT_TRUE(w.close());
  return sink.data();
}

void unzipTest(const std::string& archive) {
  testing::TempDir t;
  testing::writeFile(t / "a.zip", archive);
  // unzip -t tests every entry, and status 0 means all of them passed.
  auto r = testing::runProgram("unzip", {"-tq", t / "a.zip"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// unzip extracts every entry under the name it was written with, Chinese ones too.
void unzipNames(const std::string& archive, const std::vector<std::pair<std::string, std::string>>& entries) {
  testing::TempDir t;
  testing::writeFile(t / "a.zip", archive);
  auto r = testing::runProgram("unzip", {"-q", t / "a.zip", "-d", t / "out"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const auto& [name, data] : entries) {
    SCOPED_TRACE(name);
    if (name.ends_with('/'))
      EXPECT_TRUE(testing::exists(t / ("out/" + name)));
    else
      EXPECT_EQ(testing::readFile(t / ("out/" + name)), data);
  }
}

// Mixes empty files, highly compressible text, 300000 random bytes, nested Chinese folders and
// ASCII-only names, so the UTF-8 flag is tested both set and clear.
std::vector<std::pair<std::string, std::string>> sampleEntries() {
  auto random = randomBytes(300000);
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "- 第 " + std::to_string(i) + " 行 line\n";
  return {
      {"个人/", ""},
      {"个人/项目/", ""},
      {"个人/项目/空.md", ""},
      {"个人/项目/notes.md", text},
      {"个人/项目/附件/", ""},
      {"个人/项目/附件/blob.bin", *random},
      {".threadle-subjects.json", "[\n  \"个人\"\n]"},
      {"plain/ascii.txt", "x"},
  };
}

TEST(ZipWriter, EntriesReadBackExactly) {
  for (bool zip64 : {false, true}) {
    SCOPED_TRACE(zip64 ? "forced ZIP64" : "plain");
    auto entries = sampleEntries();
    std::string z = build(entries, {.forceZip64 = zip64});
    EXPECT_EQ(readBack(z), entries);
    unzipTest(z);
    unzipNames(z, entries);
  }
}

TEST(ZipWriter, RecordsCarryNoDatesAttributesOrExtras) {
  for (bool zip64 : {false, true}) {
    SCOPED_TRACE(zip64 ? "forced ZIP64" : "plain");
    auto entries = sampleEntries();
    RawArchive a = parseRaw(build(entries, {.forceZip64 = zip64}));
    ASSERT_EQ(a.entries.size(), entries.size());
    // An archive this small gets ZIP64 end records only when they are forced.
    EXPECT_EQ(a.zip64End, zip64);
    EXPECT_EQ(a.endCommentLen, 0u);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const RawEntry& e = a.entries[i];
      SCOPED_TRACE(e.name);
      EXPECT_EQ(e.name, entries[i].first);  // in the order written
      bool dir = e.name.ends_with('/');
      bool ascii = std::all_of(e.name.begin(), e.name.end(), [](char c) { return (unsigned char)c < 0x80; });
      EXPECT_EQ(e.time | e.date | e.localTime | e.localDate, 0u);
      // The upper 16 bits hold the Unix mode. Folders add the MS-DOS directory bit 0x10.
      EXPECT_EQ(e.external, dir ? (040755u << 16) | 0x10 : 0100644u << 16);
      EXPECT_EQ(e.madeBy >> 8, 3u);  // Unix: unzip keeps UTF-8 names only from a Unix maker
      EXPECT_EQ(e.commentLen, 0u);
      // Forced ZIP64 puts both sizes in the local field (4 + 16 bytes), and the central field adds
      // the 8-byte offset (28 bytes).
      EXPECT_EQ(e.localExtraLen, zip64 ? 20u : 0u);  // only the ZIP64 field
      EXPECT_EQ(e.extraLen, zip64 ? 28u : 0u);
      EXPECT_EQ(e.zip64Extra, zip64);
      // Bit 11 is the UTF-8 name flag and bit 3 marks a data descriptor. Folders have no data, so
      // they get neither a descriptor nor Deflate.
      EXPECT_EQ((e.flags >> 11) & 1, ascii ? 0u : 1u);
      EXPECT_EQ((e.flags >> 3) & 1, dir ? 0u : 1u);  // sizes follow the data
      EXPECT_EQ(e.localFlags, e.flags);
      EXPECT_EQ(e.method, dir ? 0u : 8u);
      EXPECT_EQ(e.usize, entries[i].second.size());
      if (dir) {
        EXPECT_EQ(e.csize, 0u);
      }
    }
  }
}

// 70000 entries exceed the 65535 the 16-bit count can hold, so the ZIP64 end record is needed even
// though every offset fits.
TEST(ZipWriter, ManyEntriesSwitchToZip64End) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < 70000; ++i) entries.push_back({"a/" + std::to_string(i) + "/", ""});
  entries.push_back({"a/last.txt", "end"});
  std::string z = build(entries);
  RawArchive a = parseRaw(z);
  EXPECT_TRUE(a.zip64End);
  EXPECT_EQ(a.endCount, 0xffffu);
  EXPECT_EQ(a.entries.size(), entries.size());
  EXPECT_EQ(a.entries.back().extraLen, 0u);  // small entries stay plain
  auto back = readBack(z);
  ASSERT_EQ(back.size(), entries.size());
  EXPECT_EQ(back.back(), entries.back());
  unzipTest(z);
}

TEST(ZipWriter, LargeFileGetsZip64FromItsLocalHeader) {
  StringSink sink;
  ZipWriter w(sink);
  // A hint near 4 GiB puts the ZIP64 field into the local header before any data is known. The
  // field stays there even though only 3 bytes follow, while a hint of 10 keeps the next entry
  // plain.
  ASSERT_TRUE(w.beginFile("大/a.bin", 0xf0000000));
  ASSERT_TRUE(w.write("abc"));
  ASSERT_TRUE(w.beginFile("大/b.bin", 10));
  ASSERT_TRUE(w.write("def"));
  ASSERT_TRUE(w.close());
  RawArchive a = parseRaw(sink.data());
  ASSERT_EQ(a.entries.size(), 2u);
  EXPECT_EQ(a.entries[0].localExtraLen, 20u);
  EXPECT_EQ(a.entries[0].extraLen, 20u);  // sizes only; the offset fits
  EXPECT_EQ(a.entries[0].usize, 3u);
  EXPECT_EQ(a.entries[1].localExtraLen, 0u);
  EXPECT_EQ(a.entries[1].extraLen, 0u);
  EXPECT_FALSE(a.zip64End);
  auto back = readBack(sink.data());
  EXPECT_EQ(back, (std::vector<std::pair<std::string, std::string>>{{"大/a.bin", "abc"}, {"大/b.bin", "def"}}));
  unzipTest(sink.data());
}

TEST(ZipWriter, ContentThatDoesNotShrinkIsStoredAndRetried) {
  std::string noise = *randomBytes(3 << 20), text;
  while (text.size() < (12u << 20)) text += "第 " + std::to_string(text.size()) + " 行：同样的句子一再出现。\n";
  // The content is 3 MiB of noise, at least 12 MiB of repeating text and 2 MiB of noise. The test
  // requires the output to grow by at most 0.1% and to come out below three quarters of the input.
  std::string content = noise + text + noise.substr(0, 2 << 20);
  std::string z = build({{"a.bin", content}});
  RawArchive a = parseRaw(z);
  ASSERT_EQ(a.entries.size(), 1u);
  EXPECT_EQ(a.entries[0].usize, content.size());
  EXPECT_LE(a.entries[0].csize, content.size() + content.size() / 1000);  // stored blocks barely grow
  EXPECT_LT(a.entries[0].csize, content.size() * 3 / 4);  // the text after the noise is compressed again
  EXPECT_EQ(readBack(z), (std::vector<std::pair<std::string, std::string>>{{"a.bin", content}}));
  unzipTest(z);
}

// deflateWhole plus addDeflated must give byte for byte the archive that beginFile with the same
// sizeHint and one write give, at both levels. The text stays just under kWholeLimit.
TEST(ZipWriter, ContentDeflatedApartMakesTheSameArchive) {
  auto noise = randomBytes(300 * 1024);
  ASSERT_TRUE(noise);
  std::string text;
  while (text.size() < ZipWriter::kWholeLimit - 100) text += "迁移缓存到新的 Redis 集群，核对监控指标。\n";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"个人/empty.md", ""}, {"个人/a.md", "# a\n"}, {"个人/noise.bin", *noise}, {"个人/text.md", text}};
  for (int level : {-1, 1}) {
    SCOPED_TRACE(level);
    StringSink streamed, apart;
    ZipWriter a(streamed, {.level = level}), b(apart, {.level = level});
    for (const auto& [name, content] : files) {
      ASSERT_TRUE(a.beginFile(name, content.size()));
      ASSERT_TRUE(a.write(content));
      auto d = ZipWriter::deflateWhole(content, level);
      ASSERT_TRUE(d) << d.error().message;
      ASSERT_TRUE(b.addDeflated(name, *d));
    }
    ASSERT_TRUE(a.addDir("个人/x/"));
    ASSERT_TRUE(b.addDir("个人/x/"));
    ASSERT_TRUE(a.close());
    ASSERT_TRUE(b.close());
    EXPECT_EQ(apart.data(), streamed.data());
  }
  // One byte over kWholeLimit is refused.
  EXPECT_FALSE(ZipWriter::deflateWhole(std::string(ZipWriter::kWholeLimit + 1, 'x')));
}

TEST(ZipWriter, MisuseFails) {
  StringSink sink;
  ZipWriter w(sink);
  EXPECT_FALSE(w.write("x"));  // no entry open
  EXPECT_FALSE(w.addDir("no-slash"));
  // A 70000-byte name cannot fit the 16-bit name length field. Close succeeds on an empty archive,
  // and nothing is accepted after it.
  EXPECT_FALSE(w.beginFile(std::string(70000, 'a')));
  EXPECT_TRUE(w.close());
  EXPECT_FALSE(w.beginFile("late"));
}

}  // namespace
}  // namespace threadle
