// backup and restore through their library calls, with a low scrypt work factor: what goes into the
// archive, what a restore accepts, and that every failure leaves nothing behind.
#include "backup/backup.h"

#include <gtest/gtest.h>
#include <zip.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

#include "backup/archive.h"
#include "base/random.h"
#include "base/root.h"
#include "base/testing/os.h"
#include "hub/registry.h"
#include "testing.h"

namespace threadle {
namespace {

namespace fs = std::filesystem;
using testing::exists;
using testing::listDir;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// A low scrypt work factor keeps every seal and open quick; HeaderAndPayloadFailures also finds it
// in the age header as " 10" followed by a newline.
constexpr int kFastFactor = 10;
// kFast gives backupWith that factor and no beforeLink hook, so the archive is published straight
// after it is written.
const BackupOptions kFast{.workFactor = kFastFactor, .beforeLink = {}};
// A background context that no test here cancels, so the walk and copy loops run to the end.
const Context kNever = Context::background();

// Reads the whole age file into memory and returns its plaintext; a wrong passphrase or a failed
// read is recorded as a test failure and yields an empty or partial string, so the test goes on
// and reports a mismatch.
std::string decrypt(const std::string& file, const std::string& pass) {
  std::string data = readFile(file);
  StringSource src(data);
  auto r = age::Reader::open(src, pass);
  EXPECT_TRUE(r) << r.error().message;
  if (!r) return "";
  // out is a 64 KiB buffer reused for each read, all gathers the plaintext, and a read of zero
  // bytes ends the loop.
  std::string out(1 << 16, '\0'), all;
  for (;;) {
    auto n = r->read(out.data(), out.size());
    EXPECT_TRUE(n);
    if (!n || *n == 0) return all;
    all.append(out.data(), *n);
  }
}

// The archive's entries in order: name → content.
std::vector<std::pair<std::string, std::string>> entries(const std::string& zipBytes) {
  zip_error_t err;
  // freep is 0, so libzip does not take over zipBytes; the string has to outlive za, and it does,
  // since za is discarded before the function returns.
  zip_source_t* src = zip_source_buffer_create(zipBytes.data(), zipBytes.size(), 0, &err);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  EXPECT_NE(za, nullptr);
  std::vector<std::pair<std::string, std::string>> out;
  if (!za) return out;
  // Entries come in central directory order, which is the order in which ZipWriter added them
  // during the walk.
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    std::string content;
    zip_file_t* f = zip_fopen_index(za, i, 0);
    char buf[65536];
    zip_int64_t n;
    while ((n = zip_fread(f, buf, sizeof buf)) > 0) content.append(buf, n);
    zip_fclose(f);
    // ZIP_FL_ENC_RAW returns the name bytes as stored, so the comparison sees exactly what
    // ZipWriter wrote, with no code page conversion.
    out.emplace_back(zip_get_name(za, i, ZIP_FL_ENC_RAW), content);
  }
  // zip_discard closes the read-only archive without writing anything back.
  zip_discard(za);
  return out;
}

// A registry of three areas, one of them missing on disk.
class BackupTest : public ::testing::Test {
 protected:
  // The registry is loaded from the areas file before any area folder exists, so 个人, 工作 and Zeta
  // are all registered, whichever of them a test later creates on disk.
  void SetUp() override {
    writeFile(hub + "/.threadle-subjects.json", "[\"个人\", \"工作\", \"Zeta\"]");
    auto areas = loadRegistry(hub, "");
    ASSERT_TRUE(areas);
    // backupWith reads both the hub path and the registry from app.
    app = App{hub, *areas};
  }

  // files maps each relative path the archive must hold to its content; everything makeHub writes
  // outside that map is something the walk has to leave out.
  void makeHub() {
    // Random bytes give an attachment that deflate cannot shrink, whose 200000 bytes must still
    // come back unchanged after the round trip.
    auto blob = randomBytes(200000);
    files = {
        {"个人/.obsidian/workspace.json", "{}"},
        {"个人/项目/p/B.md", "# B\n"},
        {"个人/项目/p/a.md", "# 甲\n正文\n"},
        // sync-conflict copies are the user's data: kept, the areas file's too
        {"个人/项目/p/a.sync-conflict-20261211-093000-ABCDEF7.md", "# 甲\n另一台的正文\n"},
        {".threadle-subjects.sync-conflict-20261211-093000-ABCDEF7.json", "[\"个人\"]"},
        {"个人/项目/p/my.stignore.md", "only the exact names are left out"},
        {"个人/项目/p/x.stfolder", "x"},
        {"个人/项目/p/附件/图.png", *blob},
        {".threadle-subjects.json", readFile(hub + "/.threadle-subjects.json")},
    };
    // writeFile creates the parent folders, so these paths need no create_directories of their
    // own.
    for (const auto& [rel, data] : files) writeFile(hub + "/" + rel, data);
    // 空 is an empty folder and 工作 an empty registered area: each appears only as a folder entry
    // ending in '/'.
    fs::create_directories(hub + "/个人/项目/p/空");
    fs::create_directories(hub + "/工作");
    // left out
    writeFile(hub + "/.obsidian/app.json", "{}");
    // Top-level names that are no registered area are dropped by leftOut, conflict copies
    // included; at the top only conflict copies of the areas file itself are kept.
    writeFile(hub + "/top.md", "not an area");
    writeFile(hub + "/top.sync-conflict-20261211-093000-ABCDEF7.md", "not an area either");
    // 旧区 is not in the registry, so addEntry returns SkipDir and nothing below it is visited.
    writeFile(hub + "/旧区/项目/x.md", "unregistered area");
    // leftOut drops the exact names .stignore, .stfolder and .stversions at any depth, and any
    // name starting with .syncthing. or .td-; my.stignore.md and x.stfolder are kept.
    writeFile(hub + "/个人/.stignore", ".td-*.tmp\n");
    fs::create_directories(hub + "/个人/.stfolder");
    writeFile(hub + "/个人/.stversions/old.md", "old");
    writeFile(hub + "/个人/.syncthing.a.md.tmp", "partial");
    writeFile(hub + "/个人/项目/p/.td-0123456789abcdef.tmp", "interrupted publish");
    // Links below an area are neither Dir nor File, so addEntry returns Continue without adding a
    // step and walkDir does not descend: the link to /etc is never followed.
    fs::create_symlink("a.md", hub + "/个人/项目/p/link.md");
    fs::create_symlink("p", hub + "/个人/项目/linkdir");
    fs::create_symlink("/etc", hub + "/个人/etc");
    // A FIFO is likewise neither Dir nor File, gets no step, and so packFile never opens it.
    testing::makeFifo(hub + "/个人/fifo");
  }

  TempDir t;
  std::string hub = t / "Hub";
  App app;
  // Relative path to content for each file the archive must hold; empty in tests that do not call
  // makeHub.
  std::map<std::string, std::string> files;
};

// Walk order: within each folder, names come in byte order (B.md before a.md, .obsidian before 项目,
// the dot-named areas file and its copy before the areas), and a folder's own entry precedes its
// contents.
const std::vector<std::string> kWantNames = {
    ".threadle-subjects.json",
    ".threadle-subjects.sync-conflict-20261211-093000-ABCDEF7.json",
    "个人/",
    "个人/.obsidian/",
    "个人/.obsidian/workspace.json",
    "个人/项目/",
    "个人/项目/p/",
    "个人/项目/p/B.md",
    "个人/项目/p/a.md",
    "个人/项目/p/a.sync-conflict-20261211-093000-ABCDEF7.md",
    "个人/项目/p/my.stignore.md",
    "个人/项目/p/x.stfolder",
    "个人/项目/p/空/",
    "个人/项目/p/附件/",
    "个人/项目/p/附件/图.png",
    "工作/",
};

TEST_F(BackupTest, ArchiveHoldsTheAreasInWalkOrder) {
  makeHub();
  // b.age lies beside the hub, not inside it, so it passes the relPath check in backupWith.
  auto r = backupWith(kNever, app, t / "b.age", "pw", kFast);
  ASSERT_TRUE(r) << r.error().message;
  // The published archive is readable and writable by its owner alone (0600).
  EXPECT_EQ(fs::status(t / "b.age").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto got = entries(decrypt(t / "b.age", "pw"));
  std::vector<std::string> names;
  for (const auto& [name, content] : got) {
    names.push_back(name);
    // Folder entries carry no content; each file's bytes must match what makeHub wrote, the random
    // attachment included.
    if (!name.ends_with('/')) {
      EXPECT_EQ(content, files.at(name)) << name;
    }
  }
  EXPECT_EQ(names, kWantNames);
  // Only the hub and the archive remain, so the ".threadle-backup-" temporary file is gone.
  EXPECT_EQ(listDir(t.path()), (std::vector<std::string>{"Hub", "b.age"}));  // no temporary file left

  // restored: the same names and bytes, owner-only modes
  ASSERT_TRUE(restore(kNever, t / "b.age", t / "R", "pw"));
  std::vector<std::string> restored;
  // symlink_status looks at each restored path itself, so a link could not pass for the folder or
  // file it leads to.
  for (const auto& rel : listDir(t / "R", true)) {
    auto st = fs::symlink_status(t / "R/" + rel);
    bool dir = fs::is_directory(st);
    restored.push_back(rel + (dir ? "/" : ""));
    // Restored folders are 0700 and restored files 0600.
    EXPECT_EQ(st.permissions() & fs::perms::all,
              dir ? fs::perms::owner_all : (fs::perms::owner_read | fs::perms::owner_write))
        << rel;
    if (!dir) {
      EXPECT_EQ(readFile(t / "R/" + rel), files.at(rel)) << rel;
    }
  }
  // The recursive listing is in sorted order while the archive is in walk order, so the expected
  // names are sorted before comparing.
  auto want = kWantNames;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(restored, want);
  // Only R was added beside the archive: no restore temporary folder is left.
  EXPECT_EQ(listDir(t.path()), (std::vector<std::string>{"Hub", "R", "b.age"}));
}

TEST_F(BackupTest, HubWithoutAreasFileOrAreaFolders) {
  // With the areas file removed and only a top-level .obsidian present, the walk keeps nothing,
  // yet the result is still a valid archive that restores to an empty folder.
  fs::remove(hub + "/.threadle-subjects.json");
  fs::create_directories(hub + "/.obsidian");
  ASSERT_TRUE(backupWith(kNever, app, t / "b.age", "pw", kFast));
  EXPECT_TRUE(entries(decrypt(t / "b.age", "pw")).empty());
  ASSERT_TRUE(restore(kNever, t / "b.age", t / "R", "pw"));
  EXPECT_TRUE(listDir(t / "R").empty());
}

TEST_F(BackupTest, RefusalsCreateNothing) {
  makeHub();
  // old.age, a dangling link and an existing folder each occupy a target name; pathInfo with
  // Links::NoFollow sees the link itself, so even a link to nothing counts as taken.
  writeFile(t / "old.age", "keep me");
  fs::create_symlink("nowhere", t / "dangling.age");
  fs::create_directories(t / "outside");
  // into-hub leads into area 个人 from a folder that lies lexically outside the hub; only the walk
  // can catch this, when packFile finds via sameFile that it is reading the archive being written.
  fs::create_directory_symlink(hub + "/个人", t / "outside/into-hub");
  struct Case {
    std::string name, out, password, message;
  } cases[] = {
      {"empty passphrase first", hub + "/个人/b.age", "", "请设置 THREADLE_BACKUP_PASSWORD"},
      {"inside an area", hub + "/个人/项目/b.age", "pw", "备份文件请放在资料目录之外"},
      {"in the hub folder", hub + "/b.age", "pw", "备份文件请放在资料目录之外"},
      {"the hub itself", hub, "pw", "备份文件请放在资料目录之外"},
      {"climbing back in", t / "x/../Hub/b.age", "pw", "备份文件请放在资料目录之外"},
      {"existing file", t / "old.age", "pw", "请选择新的备份文件名"},
      {"dangling link", t / "dangling.age", "pw", "请选择新的备份文件名"},
      {"existing folder", t / "outside", "pw", "请选择新的备份文件名"},
      // lexically outside, but the folder leads into an area: the walk meets the file being written
      {"through a link into the hub", t / "outside/into-hub/b.age", "pw", "备份文件请放在资料目录之外"},
  };
  // The recursive listing is taken once and must be unchanged after every refusal, including the
  // link case, which fails only after writing has begun.
  auto before = listDir(t.path(), true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty-passphrase case uses a path inside an area and still gets the passphrase message,
    // since backupWith checks the password before any path.
    auto r = backupWith(kNever, app, c.out, c.password, kFast);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(listDir(t.path(), true), before);
  }
  // A refusal never touches the file that already has the name.
  EXPECT_EQ(readFile(t / "old.age"), "keep me");

  // A target in a folder that does not exist fails when Root::open opens that folder, with
  // NotFound, and again creates nothing.
  auto r = backupWith(kNever, app, t / "missing/b.age", "pw", kFast);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(listDir(t.path(), true), before);
}

TEST_F(BackupTest, NamesThatCannotComeBackEverywhereAreSkippedAndNamed) {
  struct Case {
    std::string name, shown;  // shown empty: backed up
    bool ntfs = true;         // a name Windows can hold at all (through the verbatim form)
  } cases[] = {
      {"会议 10:30.md", "会议 10:30.md", false},
      {"a\\b.md", "a\\b.md", false},
      {"bad\xff.md", "bad\\xff.md", false},
      {"问?.md", "问?.md", false},
      {"引\"号.md", "引\"号.md", false},
      {"尾点.", "尾点."},
      {"尾空格 ", "尾空格 "},
      {"CON.md", "CON.md"},
      {"lpt9", "lpt9"},
      {"两\n行.md", "两\\x0a行.md", false},
      {" 前空格.md", ""},
      {".隐藏.md", ""},
      {"COM0.md", ""},
      {"x.CON", ""},
      {"a.b.c.md", ""},
  };
  // 工作 and Zeta never appear among the names, since both become links at the top level and are
  // skipped whole.
  std::vector<std::string> wantNames = {".threadle-subjects.json", "个人/"}, wantLines;
  // For escaped names printable writes a byte that is not UTF-8 as \xNN (bad\xff.md shows as
  // bad\\xff.md) and a control character the same way: the newline in 两\n行.md becomes \x0a.
  for (const auto& c : cases) {
#ifdef _WIN32
    // Names marked ntfs=false cannot even be created on Windows, so they are left out there.
    if (!c.ntfs) continue;
#endif
    writeFile(hub + "/个人/" + c.name, c.name);
    // An empty shown means both restorableName and windowsName accept the name: a leading space or
    // dot, COM0 (its digit is outside 1 to 9), x.CON (the stem ends at the first dot, giving X)
    // and a.b.c.md.
    if (c.shown.empty())
      wantNames.push_back("个人/" + c.name);
    else
      wantLines.push_back("备份已跳过（文件名无法在各平台恢复）：个人/" + c.shown);
  }
  // a folder is named once, without what it holds; a linked area is named as well
#ifdef _WIN32
  const std::string folder = "CON";
#else
  // A folder name that windowsName refuses; its file a.md must not get a line of its own.
  const std::string folder = "会议:记录";
#endif
  writeFile(hub + "/个人/" + folder + "/a.md", "x");
  // addEntry returns SkipDir for the refused folder, so walkDir never descends into it and only
  // the folder is named.
  wantLines.push_back("备份已跳过（文件名无法在各平台恢复）：个人/" + folder);
  writeFile(t / "elsewhere/项目/x.md", "x");
  testing::Links links;
  // 工作 now leads to a folder outside the hub: leadsOutside is true, so the note uses the outside
  // message and the whole area is skipped.
  ASSERT_TRUE(links.make(t / "elsewhere", hub + "/工作", testing::LinkKind::Dir));
  wantLines.push_back("备份已跳过（资料区指向资料库之外）：工作");
  // one that stays inside is still no area folder of its own
  ASSERT_TRUE(links.make("个人", hub + "/Zeta", testing::LinkKind::Dir));
  wantLines.push_back("备份已跳过（文件名无法在各平台恢复）：Zeta");

  ::testing::internal::CaptureStderr();
  // Progress notes go to stderr, captured here around the backup.
  auto r = backupWith(kNever, app, t / "b.age", "pw", kFast);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().message;
  std::vector<std::string> lines;
  // Splits stderr at each newline; the following assert requires a final newline, so no text past
  // the last one is lost by the split.
  for (std::size_t p = 0, nl; (nl = err.find('\n', p)) != std::string::npos; p = nl + 1)
    lines.push_back(err.substr(p, nl - p));
  ASSERT_TRUE(err.ends_with('\n')) << err;
  // Both sides are sorted, since only which notes appear matters, not their order.
  std::sort(lines.begin(), lines.end());
  std::sort(wantLines.begin(), wantLines.end());
  EXPECT_EQ(lines, wantLines);

  std::vector<std::string> names;
  for (const auto& [name, content] : entries(decrypt(t / "b.age", "pw"))) names.push_back(name);
  std::sort(names.begin(), names.end());
  std::sort(wantNames.begin(), wantNames.end());
  EXPECT_EQ(names, wantNames);
  // An archive of accepted names only must restore as well.
  ASSERT_TRUE(restore(kNever, t / "b.age", t / "R", "pw"));
}

TEST_F(BackupTest, NameTakenBeforeTheLinkIsKept) {
  BackupOptions opts = kFast;
  // beforeLink runs after the archive is written and closed, just before publishWith links it to
  // its name; the file made here makes that link fail with Exists, and the other file's content is
  // kept.
  opts.beforeLink = [&] { writeFile(t / "b.age", "someone else's"); };
  auto r = backupWith(kNever, app, t / "b.age", "pw", opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Exists);
  EXPECT_EQ(readFile(t / "b.age"), "someone else's");
  EXPECT_EQ(listDir(t.path()), (std::vector<std::string>{"Hub", "b.age"}));
}

TEST_F(BackupTest, CancelledBackupLeavesNothing) {
  makeHub();
  Context ctx = Context::background();
  // Cancelled before the call: walkDir checks ctx.done() before each child and fails with
  // Cancelled, which run returns at once without packing.
  ctx.cancel();
  auto r = backupWith(ctx, app, t / "b.age", "pw", kFast);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "备份已中断");
  // The temporary file is gone as well, leaving only the hub.
  EXPECT_EQ(listDir(t.path()), std::vector<std::string>{"Hub"});
}

// --- restore of archives built here

struct Item {
  std::string name, content;
};

// Builds an unencrypted archive in memory with ZipWriter, entries in the given order, so tests can
// put a file before its folders or repeat a name; writer failures are recorded, but the bytes are
// returned anyway.
std::string zipOf(const std::vector<Item>& items, ZipOptions opts = {}) {
  StringSink sink;
  ZipWriter w(sink, opts);
  for (const auto& it : items) {
    if (it.name.ends_with('/')) {
      EXPECT_TRUE(w.addDir(it.name));
    } else {
      EXPECT_TRUE(w.beginFile(it.name));
      EXPECT_TRUE(w.write(it.content));
    }
  }
  EXPECT_TRUE(w.close());
  return sink.data();
}

// Changes to the central directory record of one entry; -1 leaves a field as it is.
struct Patch {
  // host and external are written together, and only when host is set.
  int host = -1;  // the maker's system, with external as its attributes
  uint32_t external = 0;
  int method = -1;
  bool badCrc = false;
  int64_t size = -1;  // the declared uncompressed size
};

// Walks central directory headers by their signature and edits the first whose stored name equals
// name; local headers keep their original fields, so the two copies disagree wherever a field was
// changed.
void patch(std::string& z, const std::string& name, const Patch& change) {
  auto put = [&](std::size_t at, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) z[at + i] = char((v >> (8 * i)) & 0xff);
  };
  std::size_t p = z.find(std::string("PK\1\2", 4));
  while (p != std::string::npos) {
    // The 16-bit little-endian name length sits at offset 28 of a central directory header, and
    // the name starts at offset 46, after the fixed fields.
    std::size_t nameLen = uint8_t(z[p + 28]) | uint8_t(z[p + 29]) << 8;
    if (z.compare(p + 46, nameLen, name) == 0) {
      if (change.host >= 0) {
        // Offset 5 is the high byte of "version made by", the host system; offset 38 holds the
        // 32-bit external attributes.
        z[p + 5] = char(change.host);
        put(p + 38, change.external, 4);
      }
      // Offsets 10, 16 and 24 hold the method, the CRC-32 (flipping its lowest bit makes it wrong)
      // and the 32-bit uncompressed size.
      if (change.method >= 0) put(p + 10, change.method, 2);
      if (change.badCrc) z[p + 16] ^= 1;
      if (change.size >= 0) put(p + 24, change.size, 4);
      return;
    }
    // The search resumes past this signature, at the next central header.
    p = z.find(std::string("PK\1\2", 4), p + 4);
  }
  // No header matched: the test fails instead of running on with an archive left unpatched.
  ADD_FAILURE() << "no entry " << name;
}

// Stored entries written byte by byte, for names and fields our writer never makes.
struct RawEntry {
  std::string name;
  uint16_t flags = 0;  // bit 11: the name is UTF-8
  std::string extra = {}, content = {};
};

// Writes each stored entry as a local header, its name and its content, then a central directory
// and an end record; the extra field goes only into the central header, which the Unicode path
// cases rely on.
std::string rawZip(const std::vector<RawEntry>& entries) {
  // n little-endian bytes; zeros past the eighth
  auto put = [](std::string& s, uint64_t v, int n) {
    // Shifting a 64-bit value by 64 or more is undefined, so bytes past the eighth are written as
    // zeros rather than shifted; the 10-byte zero run below depends on it.
    for (int i = 0; i < n; ++i) s.push_back(i < 8 ? char((v >> (8 * i)) & 0xff) : '\0');
  };
  std::string z, cd;
  for (const auto& e : entries) {
    // zlib's crc32 over the content, started from 0; both headers carry it.
    auto crc = crc32(0, reinterpret_cast<const Bytef*>(e.content.data()), static_cast<uInt>(e.content.size()));
    std::size_t offset = z.size();
    // One field sequence is written twice, once into the body as the local header and once into cd
    // as the central header; the central one adds the made-by field, the trailing zero fields and
    // the local header's offset.
    for (std::string* h : {&z, &cd}) {
      bool central = h == &cd;
      put(*h, central ? 0x02014b50 : 0x04034b50, 4);
      if (central) put(*h, 20, 2);  // made by MS-DOS
      put(*h, 20, 2);
      put(*h, e.flags, 2);
      // Method 0 means stored, so both size fields equal the content length.
      put(*h, 0, 2 + 4);  // stored, no time
      put(*h, crc, 4);
      put(*h, e.content.size(), 4);
      put(*h, e.content.size(), 4);
      put(*h, e.name.size(), 2);
      put(*h, central ? e.extra.size() : 0, 2);
      if (central) {
        put(*h, 0, 2 + 2 + 2 + 4);  // comment, disk, internal and external attributes
        put(*h, offset, 4);
      }
      *h += e.name;
      if (central) *h += e.extra;
    }
    z += e.content;
  }
  // The central directory follows the last entry's content, and its offset goes into the end
  // record.
  std::size_t cdOffset = z.size();
  z += cd;
  // End record: signature, a zero 4-byte run for the two disk numbers, the entry count on this
  // disk and in total, then the directory's size and offset and a zero comment length.
  put(z, 0x06054b50, 4);
  put(z, 0, 4);
  put(z, entries.size(), 2);
  put(z, entries.size(), 2);
  put(z, cd.size(), 4);
  put(z, cdOffset, 4);
  put(z, 0, 2);
  return z;
}

// An Info-ZIP Unicode path field: the UTF-8 name that stands for the stored name plain.
std::string unicodePath(const std::string& plain, const std::string& utf8) {
  // The field's two-byte id, its data size (a one-byte version plus a 4-byte CRC, so 5 plus the
  // UTF-8 length: a 10-byte name gives 15), then version 1.
  std::string f = {'\x75', '\x70', char((5 + utf8.size()) & 0xff), char((5 + utf8.size()) >> 8), 1};
  // The CRC-32 of the stored plain name ties the field to the name it stands for.
  auto crc = crc32(0, reinterpret_cast<const Bytef*>(plain.data()), static_cast<uInt>(plain.size()));
  for (int i = 0; i < 4; ++i) f.push_back(char((crc >> (8 * i)) & 0xff));
  return f + utf8;
}

// Encrypts payload to age at the fast work factor, as backupWith would.
std::string seal(const std::string& payload, const std::string& pass = "pw") {
  StringSink sink;
  auto w = age::Writer::create(sink, pass, kFastFactor);
  EXPECT_TRUE(w);
  EXPECT_TRUE(w->write(payload));
  EXPECT_TRUE(w->close());
  return sink.data();
}

class RestoreTest : public ::testing::Test {
 protected:
  // Restores the sealed archive into t/R and checks that a failure left nothing at all.
  Result<void> run(const std::string& file, const std::string& pass = "pw", const Context& ctx = kNever) {
    writeFile(t / "in.age", file);
    // restoreWith with default options, always into t/R.
    auto r = restoreWith(ctx, t / "in.age", t / "R", pass, {});
    if (!r) {
      // On failure t may hold nothing but the input: no R and no restore temporary folder.
      EXPECT_EQ(listDir(t.path()), std::vector<std::string>{"in.age"}) << r.error().message;
    }
    return r;
  }
  TempDir t;
};

TEST_F(RestoreTest, HostileEntriesAreRefused) {
  // The Unix mode of a symbolic link with permissions 0777, shifted into the high 16 bits of the
  // external attributes, where a Unix host (3) keeps its modes.
  constexpr uint32_t kLink = 0120777u << 16;
  auto withLink = [&](std::vector<Item> items) {
    std::string z = zipOf(items);
    // Only the last item becomes a link, so harmless entries precede it and must still leave
    // nothing behind.
    patch(z, items.back().name, {.host = 3, .external = kLink});
    return z;
  };
  // The explicit length keeps the NUL and the bytes after it; building the string from the literal
  // alone would stop at the NUL.
  const std::string nul("个人/a\0b.md", 14);
  const std::string gbk = "个人/\xbb\xe1\xd2\xe9.md";  // 会议 in GBK, as Windows writes names without the UTF-8 flag
  struct Case {
    std::string name, archive;
  } cases[] = {
      {"climbing", zipOf({{"个人/", ""}, {"个人/../../evil.md", "x"}})},
      {"absolute", zipOf({{"/tmp/evil.md", "x"}})},
      {"backslash", zipOf({{"个人\\evil.md", "x"}})},
      {"colon", zipOf({{"个人/c:evil.md", "x"}})},
      {"empty component", zipOf({{"个人//evil.md", "x"}})},
      {"dot component", zipOf({{"个人/./evil.md", "x"}})},
      {"dot top-level file", zipOf({{".bashrc", "x"}})},
      {"dot top-level folder", zipOf({{".obsidian/", ""}})},
      {"invalid area name", zipOf({{"CON/x.md", "x"}})},
      {"inside a copy of the areas file",
       zipOf({{".threadle-subjects.sync-conflict-20261211-093000-ABCDEF7.json/x.json", "x"}})},
      {"two trailing slashes", zipOf({{"个人//", ""}})},
      {"symbolic link", withLink({{"个人/", ""}, {"个人/ok.md", "fine"}, {"个人/link", "/etc/passwd"}})},
      {"symbolic link named as a folder", withLink({{"个人/", ""}, {"个人/link/", ""}})},
      {"NUL in the name", rawZip({{.name = nul, .flags = 1 << 11}})},
      {"NUL in the Unicode path field",
       rawZip({{.name = "个人/ab.md", .flags = 1 << 11, .extra = unicodePath("个人/ab.md", nul)}})},
      {"no UTF-8 flag, not UTF-8", rawZip({{.name = gbk, .content = "x"}})},
  };
  // Every hostile archive gets the same message, and run checks that nothing was left.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(seal(c.archive));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "无效备份条目");
  }
}

TEST(ZipDirectory, NamesAreSeenAsStored) {
  const std::string nul("个人/a\0b.md", 14);
  // want gives one flag per entry, whether its stored name holds a NUL: only the second of these
  // three does.
  std::vector<Item> items = {{"个人/", ""}, {nul, "x"}, {"个人/c.md", "y"}};
  struct Case {
    std::string name, archive;
    std::vector<bool> want;
  } cases[] = {
      {"plain", zipOf(items), {false, true, false}},
      {"ZIP64 end records", zipOf(items, {.forceZip64 = true, .level = -1}), {false, true, false}},
      {"Unicode path field", rawZip({{.name = "个人/ab.md", .extra = unicodePath("个人/ab.md", nul)}}), {true}},
      {"Unicode path field without NUL",
       rawZip({{.name = "ab.md", .extra = unicodePath("ab.md", "个人/ab.md")}}),
       {false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Serves reads from the full archive string; at or past its end a read returns 0 bytes.
    ReadAt readAt = [&](uint64_t at, char* buf, std::size_t n) -> Result<std::size_t> {
      if (at >= c.archive.size()) return std::size_t{0};
      std::size_t k = std::min<std::size_t>(n, c.archive.size() - at);
      std::memcpy(buf, c.archive.data() + at, k);
      return k;
    };
    // namesWithNul reads the central directory through readAt within the length it is given and
    // returns one flag per entry.
    auto got = namesWithNul(readAt, c.archive.size());
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.want);
    // Dropping the last byte damages the end record, so no valid end of central directory is
    // found.
    std::string cut = c.archive.substr(0, c.archive.size() - 1);  // no end record any more
    // readAt still serves the full string; only the length passed here bounds what namesWithNul
    // may read.
    auto broken = namesWithNul(readAt, cut.size());
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message, "Zip archive inconsistent");
  }
}

TEST_F(RestoreTest, AcceptedShapes) {
  std::string z = zipOf({
      {"个人/项目/p/a.md", "file before its folders"},
      {"个人/", ""},
      {"个人/", ""},  // the same folder twice
      {"个人/.obsidian/app.json", "dot names below the top"},
      {"未登记/x.md", "an area this machine does not know"},
      {"个人/dos", ""},
      {".threadle-subjects.json", "[\"个人\"]"},
  });
  // Host 10 with external attribute 0x10 marks a folder without the trailing slash, so restore
  // must take the attribute into account to make 个人/dos a folder.
  patch(z, "个人/dos", {.host = 10, .external = 0x10});  // NTFS folder attribute, no trailing slash
  auto r = run(seal(z));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(
      listDir(t / "R", true),
      (std::vector<std::string>{".threadle-subjects.json", "个人", "个人/.obsidian", "个人/.obsidian/app.json",
                                "个人/dos", "个人/项目", "个人/项目/p", "个人/项目/p/a.md", "未登记", "未登记/x.md"}));
  // The entry must come back as a folder, not as an empty file.
  EXPECT_TRUE(fs::is_directory(testing::fsPath(t / "R/个人/dos")));
  EXPECT_EQ(readFile(t / "R/个人/项目/p/a.md"), "file before its folders");
  // Nothing but R was added beside the input.
  EXPECT_EQ(listDir(t.path()), (std::vector<std::string>{"R", "in.age"}));

  struct Case {
    std::string name, archive;
  } more[] = {
      {"ZIP64 end records, as large backups have", zipOf({{"个人/会议.md", "x"}}, {.forceZip64 = true, .level = -1})},
      // Info-ZIP on Linux writes UTF-8 names without the flag
      {"UTF-8 name without the flag", rawZip({{.name = "个人/会议.md", .content = "x"}})},
  };
  for (const auto& c : more) {
    SCOPED_TRACE(c.name);
    // The previous case's R is removed so each restore gets a new target.
    fs::remove_all(testing::fsPath(t / "R"));
    auto r = run(seal(c.archive));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(listDir(t / "R", true), (std::vector<std::string>{"个人", "个人/会议.md"}));
  }
}

TEST_F(RestoreTest, BrokenArchivesFailWithTheReadersError) {
  // The second entry for the same name fails when its file is opened, with kind Exists; a file
  // over a folder fails the same way.
  std::string twice = zipOf({{"个人/a.md", "1"}, {"个人/a.md", "2"}});
  std::string fileOverFolder = zipOf({{"个人/a/", ""}, {"个人/a", "x"}});
  std::string badMethod = zipOf({{"个人/a.md", "x"}});
  patch(badMethod, "个人/a.md", {.method = 6});  // Implode
  std::string badCrc = zipOf({{"个人/a.md", "some text"}});
  patch(badCrc, "个人/a.md", {.badCrc = true});
  // Deflate content that ends before, or runs past, the size the directory declares
  std::string longer = zipOf({{"个人/a.md", "some text"}}), shorter = longer;
  // A declared size of 4 is less than the 9 bytes "some text" inflates to, and 400 far more, so
  // the content runs past or stops short of the directory's size.
  patch(longer, "个人/a.md", {.size = 4});
  patch(shorter, "个人/a.md", {.size = 400});
  // Files are unpacked on several threads, and still the first failure in archive order is reported:
  // a damaged file among many, before other damaged ones and a refused name.
  std::vector<Item> many;
  // 200 files let extraction spread over several threads; damaged entries f120, f150 and f170 and
  // a climbing name follow in that order, and only the first, the CRC error, may be reported.
  for (int i = 0; i < 200; ++i) many.push_back({"个人/f" + std::to_string(i) + ".md", "text " + std::to_string(i)});
  many.push_back({"个人/../evil.md", "x"});
  std::string firstOfMany = zipOf(many);
  patch(firstOfMany, "个人/f120.md", {.badCrc = true});
  patch(firstOfMany, "个人/f150.md", {.size = 4});
  patch(firstOfMany, "个人/f170.md", {.method = 6});
  struct Case {
    std::string name, payload, message;
    ErrorKind kind = ErrorKind::Other;
  } cases[] = {
      {"two entries for one file", twice, "open 个人/a.md: File exists", ErrorKind::Exists},
      {"a file where a folder is", fileOverFolder, "open 个人/a: File exists", ErrorKind::Exists},
      {"unsupported method", badMethod, "Compression method not supported"},
      {"CRC mismatch", badCrc, "CRC error"},
      {"content longer than declared", longer, "Zip archive inconsistent"},
      {"content shorter than declared", shorter, "Zip archive inconsistent"},
      {"not a ZIP archive", "hello", "Not a zip archive"},
      {"the first of several failures", firstOfMany, "CRC error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(seal(c.payload));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    // Kind defaults to Other, so each case also pins the error's kind.
    EXPECT_EQ(r.error().kind, c.kind);
  }
}

TEST_F(RestoreTest, HeaderAndPayloadFailures) {
  // 200000 random bytes make the payload long, so a cut 40000 bytes in lands inside the encrypted
  // payload, not at its end.
  std::string good = seal(zipOf({{"个人/a.bin", *randomBytes(200000)}}));
  std::string factor23 = good;
  // The header states the scrypt work factor as " 10" on its own line; the same file stating 23
  // must be refused with the header message.
  factor23.replace(factor23.find(" 10\n"), 4, " 23\n");
  // The payload starts after "\n--- ", the 43-character base64 header MAC and its newline.
  std::size_t payload = good.find("\n--- ") + 5 + 43 + 1;
  const std::string kHeader = "备份口令不正确或文件格式不受支持";
  struct Case {
    std::string name, file, pass, message;
  } cases[] = {
      {"empty passphrase", good, "", "请设置 THREADLE_BACKUP_PASSWORD"},
      {"wrong passphrase", good, "PW", kHeader},
      {"work factor 23", factor23, "pw", kHeader},
      {"not an age file", "PK\3\4 not encrypted", "pw", kHeader},
      {"cut header", good.substr(0, 30), "pw", kHeader},
      {"cut payload", good.substr(0, payload + 40000), "pw", "age: payload damaged or truncated"},
      {"trailing data", good + "x", "pw", "age: payload damaged or truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.file, c.pass);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
  }
  // The unaltered file still restores, so each failure above comes from its own change.
  ASSERT_TRUE(run(good));
}

TEST_F(RestoreTest, ExistingTargetRefusedBeforeTheFileIsOpened) {
  const std::string kMessage = "恢复目标需指定一个尚不存在的新目录";
  fs::create_directories(t / "empty");
  writeFile(t / "file", "");
  fs::create_symlink("nowhere", t / "dangling");
  // Each existing target (an empty folder, the same with a slash, a file, a dangling link) is
  // refused although the input does not exist, so the target is checked first.
  for (std::string target : {"empty", "empty/", "file", "dangling"}) {
    SCOPED_TRACE(target);
    auto r = restore(kNever, t / "no-such.age", t / target, "pw");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kMessage);
  }
  // Refusals create and remove nothing.
  EXPECT_EQ(listDir(t.path()), (std::vector<std::string>{"dangling", "empty", "file"}));
  // With a target that is new, the missing input is reached and fails with NotFound.
  auto r = restore(kNever, t / "no-such.age", t / "new", "pw");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::NotFound);
}

TEST_F(RestoreTest, TargetThatAppearsMeanwhileIsNeverReplaced) {
  RestoreOptions opts;
  // after the last look, just before the move: only the rename itself can still refuse
  opts.beforeRename = [&] { fs::create_directories(t / "R"); };
  writeFile(t / "in.age", seal(zipOf({{"个人/a.md", "x"}})));
  auto r = restoreWith(kNever, t / "in.age", t / "R", "pw", opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "恢复目标已出现，请使用新的目录");
  // The folder made by the hook stays empty: restored content never went into it, and the
  // temporary folder is gone.
  EXPECT_TRUE(listDir(t / "R").empty());
  EXPECT_EQ(listDir(t.path()), (std::vector<std::string>{"R", "in.age"}));
}

#ifdef _WIN32
// Another program (the indexer, a virus scanner) may open the folder just unpacked; the move to
// its name waits for it about two seconds, then names it, and the target is never made.
TEST_F(RestoreTest, FolderHeldByAnotherProgramIsWaitedForThenNamed) {
  testing::holdIfAsked();
  TempDir marks;
  writeFile(t / "in.age", seal(zipOf({{"个人/a.md", "x"}})));
  std::optional<Child> holder;
  std::string temp;
  int ms = 500;
  RestoreOptions opts;
  opts.beforeRename = [&] {
    // Finds the restore's temporary folder by its ".threadle-restore-" prefix and starts a process
    // that holds it open for ms milliseconds.
    for (const auto& name : listDir(t.path()))
      if (name.starts_with(".threadle-restore-")) temp = t / name;
    holder = testing::holdOpen(temp, ms, marks / std::to_string(ms));
  };
  auto r = restoreWith(kNever, t / "in.age", t / "R", "pw", opts);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(readFile(t / "R/个人/a.md"), "x");
  EXPECT_TRUE(holder->wait());

  // 8000 ms outlasts the wait, so the move gives up with the in-use message naming the temporary
  // folder.
  ms = 8000;
  r = restoreWith(kNever, t / "in.age", t / "R2", "pw", opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "文件被其他程序占用：" + temp);
  EXPECT_FALSE(testing::exists(t / "R2"));
  // what the other program still holds cannot go yet; the next restore sweeps it once it is let go
  holder->kill();
  ASSERT_TRUE(holder->wait());
  // With the hook cleared the restore runs plainly and, as the listing shows, also removes the
  // released leftover.
  opts.beforeRename = {};
  ASSERT_TRUE(restoreWith(kNever, t / "in.age", t / "R2", "pw", opts));
  EXPECT_EQ(listDir(t.path()), (std::vector<std::string>{"R", "R2", "in.age"}));
}
#endif

TEST_F(RestoreTest, CancelledRestoreLeavesNothing) {
  Context ctx = Context::background();
  ctx.cancel();
  // Cancelled before the call; run checks that t holds only in.age afterwards.
  auto r = run(seal(zipOf({{"个人/a.md", "x"}})), "pw", ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "恢复已中断");
}

TEST_F(RestoreTest, LeftoversOfKilledRestoresGoFoldersInUseStay) {
  const std::string stale = ".threadle-restore-0123456789abcdef", live = ".threadle-restore-fedcba9876543210";
  writeFile(t / stale + "/snapshot-0123456789abcdef", "decrypted data of a killed restore");
  writeFile(t / stale + "/个人/a.md", "x");
  // The mark names its own folder's suffix, the mark is 0600 and the folder 0700: what a killed
  // restore leaves, so this folder is removed.
  writeFile(t / stale + "/.threadle-restore", "threadle-restore 0123456789abcdef\n");
  fs::permissions(t / stale + "/.threadle-restore", fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);
  fs::permissions(t / stale, fs::perms::owner_all, fs::perm_options::replace);
  // a concurrent restore holds the lock on its folder
  writeFile(t / live + "/个人/a.md", "being restored");
  auto held = Root::open(t / live);
  ASSERT_TRUE(held);
  // held keeps the lock until the test ends, so the restore must pass over this folder and its
  // data.
  ASSERT_EQ(held->tryLock().value_or(false), true);
  // only folders of that name are removed, never what a link leads to
  writeFile(t / "elsewhere/keep.md", "x");
  // A link and a plain file carrying the prefix are kept, and the folder the link leads to is left
  // untouched.
  fs::create_directory_symlink(t / "elsewhere", t / ".threadle-restore-link");
  writeFile(t / ".threadle-restore-file", "x");

  writeFile(t / "in.age", seal(zipOf({{"个人/a.md", "x"}})));
  auto r = restore(kNever, t / "in.age", t / "R", "pw");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(listDir(t.path()), (std::vector<std::string>{".threadle-restore-fedcba9876543210", ".threadle-restore-file",
                                                         ".threadle-restore-link", "R", "elsewhere", "in.age"}));
  EXPECT_EQ(readFile(t / live + "/个人/a.md"), "being restored");
  EXPECT_EQ(readFile(t / "elsewhere/keep.md"), "x");
}

// A hub made on Linux may hold names that differ only in case, which Windows and macOS take for one.
TEST_F(RestoreTest, NamesDifferingOnlyInCase) {
  const std::string kMessage = "备份中的条目仅大小写不同，无法在不区分大小写的文件系统上恢复：";
  struct Case {
    std::string name, archive, a, b;
  };
  // a and b are the two names the refusal must list, in archive order, joined by 、.
  const Case cases[] = {
      {"two files", zipOf({{"个人/", ""}, {"个人/Notes.md", "1"}, {"个人/notes.md", "2"}}), "个人/Notes.md",
       "个人/notes.md"},
      {"two folders, each with its own file", zipOf({{"个人/A/x.md", "1"}, {"个人/a/y.md", "2"}}), "个人/A", "个人/a"},
      {"two areas", zipOf({{"Work/", ""}, {"WORK/", ""}}), "Work", "WORK"},
  };
  // what the file system here does with such names
  writeFile(t / "probe-a", "");
  // If the file is found under its uppercase name, this file system folds case and restore must
  // refuse; otherwise both names are restored side by side.
  const bool folds = testing::exists(t / "PROBE-A");
  fs::remove(testing::fsPath(t / "probe-a"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(testing::fsPath(t / "R"));
    auto r = run(seal(c.archive));
    if (folds) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, kMessage + c.a + "、" + c.b);
    } else {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_TRUE(testing::exists(t / "R" + "/" + c.a));
      EXPECT_TRUE(testing::exists(t / "R" + "/" + c.b));
    }

    // where names fold, nothing is unpacked before the refusal (on any system)
    TempDir u;
    // Whatever the host does with case, extract is run directly with NameCase::Folded into an
    // empty folder and must refuse before writing anything.
    auto folder = Root::open(u.path());
    ASSERT_TRUE(folder);
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(c.archive.data(), c.archive.size(), 0, &err);
    zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
    ASSERT_TRUE(za);
    zip_error_fini(&err);
    ReadAt readAt = [&](uint64_t at, char* buf, std::size_t n) -> Result<std::size_t> {
      // k is 0 at or past the end, so memcpy copies nothing there.
      std::size_t k = at >= c.archive.size() ? 0 : std::min<std::size_t>(n, c.archive.size() - at);
      std::memcpy(buf, c.archive.data() + at, k);
      return k;
    };
    auto nul = namesWithNul(readAt, c.archive.size());
    ASSERT_TRUE(nul);
    Progress progress("恢复");
    auto folded = extract(std::move(*folder), {za}, *nul, NameCase::Folded, kNever, progress);
    // The archive is discarded before the asserts, so a failing check still releases it.
    zip_discard(za);
    ASSERT_FALSE(folded);
    EXPECT_EQ(folded.error().message, kMessage + c.a + "、" + c.b);
    EXPECT_TRUE(listDir(u.path()).empty());
  }
}

// In a folder others may write to, another account can give any folder a temporary folder's name,
// the user's own open folders included: only one that proves to be what a restore of this user left
// (its owner, closed to others, the mark written for that very name by the user alone) is removed.
TEST_F(RestoreTest, LeftoversAreRemovedOnlyWhenTheyProveOurs) {
  const std::string mark = "/.threadle-restore";
  struct Case {
    std::string name;
    std::string suffix;  // of the folder's name
    std::function<void(const std::string& folder)> make;
    bool removed;
    // chown to another account needs root, so those cases are skipped otherwise.
    bool needsRoot = false;
  };
  // Only the first case meets every condition: the mark names this folder's own suffix, is the
  // user's and 0600 with a single link, in a folder closed to others.
  const Case cases[] = {
      {"left by a killed restore", "1111",
       [&](const std::string& f) {
         writeFile(f + mark, "threadle-restore 1111\n");
         fs::permissions(f + mark, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
       },
       true},
      {"no mark: a folder renamed to the name", "2222", [](const std::string&) {}, false},
      {"the mark of another name", "3333",
       [&](const std::string& f) { writeFile(f + mark, "threadle-restore 1111\n"); }, false},
      {"a mark that is a link", "4444",
       [&](const std::string& f) {
         writeFile(t / "mark-elsewhere", "threadle-restore 4444\n");
         fs::create_symlink(t / "mark-elsewhere", f + mark);
       },
       false},
      {"a mark that is a folder", "5555", [&](const std::string& f) { fs::create_directories(f + mark); }, false},
      {"another user's", "6666",
       [&](const std::string& f) {
         writeFile(f + mark, "threadle-restore 6666\n");
         // perms::all with the default replace option opens the folder to everyone before it is
         // handed to uid and gid 65534.
         fs::permissions(f, fs::perms::all);
         EXPECT_EQ(::threadle::testing::runProgram("chown", {"-R", "65534:65534", f}).status, 0);
       },
       false, true},
      {"the user's folder open to all, renamed with a mark put in", "8888",
       [&](const std::string& f) {
         writeFile(f + mark, "threadle-restore 8888\n");
         // Still the user's folder, but open to all with the sticky bit, so anyone could have put
         // the mark in.
         fs::permissions(f, fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
       },
       false},
      {"a mark others may write", "9999",
       [&](const std::string& f) {
         writeFile(f + mark, "threadle-restore 9999\n");
         // Adds write permission for others to the mark, leaving the folder closed.
         fs::permissions(f + mark, fs::perms::others_write, fs::perm_options::add);
       },
       false},
      {"a mark with a second name", "aaaa",
       [&](const std::string& f) {
         writeFile(f + mark, "threadle-restore aaaa\n");
         // A hard link elsewhere gives the mark a link count of two.
         fs::create_hard_link(f + mark, t / "mark-aaaa");
       },
       false},
      {"a mark another account wrote into the user's closed folder", "bbbb",
       [&](const std::string& f) {
         writeFile(f + mark, "threadle-restore bbbb\n");
         // Only the mark changes owner; the folder stays the user's and closed.
         EXPECT_EQ(::threadle::testing::runProgram("chown", {"65534:65534", f + mark}).status, 0);
       },
       false, true},
  };
  writeFile(t / "in.age", seal(zipOf({{"个人/a.md", "x"}})));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !::threadle::testing::runningAsRoot()) continue;
    const std::string folder = t / (".threadle-restore-" + c.suffix);
    // Data that must survive in every case that keeps the folder.
    writeFile(folder + "/个人/a.md", "someone's data");
    // as a restore makes it
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    c.make(folder);
    auto r = restore(kNever, t / "in.age", t / "R", "pw");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(exists(folder), !c.removed);
    if (!c.removed) {
      EXPECT_EQ(readFile(folder + "/个人/a.md"), "someone's data");
    }
    // Both go before the next case, so each restore gets a new R and each folder a clean start.
    fs::remove_all(t / "R");
    fs::remove_all(folder);
  }
  // a link of that name to a folder that would prove ours: neither goes
  writeFile(t / "marked/.threadle-restore", "threadle-restore 7777\n");
  // A link carrying the prefix that leads to a folder whose mark would pass: neither the link nor
  // that folder is removed.
  fs::create_directory_symlink(t / "marked", t / ".threadle-restore-7777");
  ASSERT_TRUE(restore(kNever, t / "in.age", t / "R", "pw"));
  EXPECT_TRUE(exists(t / "marked/.threadle-restore"));
  EXPECT_TRUE(fs::is_symlink(t / ".threadle-restore-7777"));
}

TEST_F(RestoreTest, BareTargetNameUsesTheCurrentFolder) {
  writeFile(t / "in.age", seal(zipOf({{"个人/a.md", "x"}})));
  auto cwd = fs::current_path();
  // Relative names resolve in t only while the working folder is changed; it is restored before
  // any assertion, since a failing ASSERT returns early and would leave the process inside a
  // temporary folder that is then deleted.
  fs::current_path(t.path());
  auto r = restore(kNever, "in.age", "R", "pw");
  fs::current_path(cwd);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(readFile(t / "R/个人/a.md"), "x");
  EXPECT_EQ(listDir(t.path()), (std::vector<std::string>{"R", "in.age"}));
}

}  // namespace
}  // namespace threadle
