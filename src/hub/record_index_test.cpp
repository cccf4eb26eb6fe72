/*
 * Tests that listing a project and ranking its records through the record index give what reading
 * the files alone gives: warm, cold, after each kind of change, for racy files, after damage, and
 * with two writers at once. The fixture writes three records into one project and waits until they
 * are old enough to be trusted. Its read helper lists the project through an index, flushing
 * afterwards, or straight from the files. It returns one line of text per file and how many files
 * the reader was asked for. searchVia does the same for ranking, and most tests compare the
 * indexed result with the file-only one.
 */
#include "hub/record_index.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/system.h"
#include "hub/conflict.h"
#include "hub/record.h"
#include "hub/sqlite.h"
#include "testing.h"

namespace threadle {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// What a listing of one project reads of each file, as the program's own reader does, in short.
FileRead readOne(const Root& dir, const std::string& path, Bodies bodies) {
  FileRead f;
  f.Path = path;
  auto data = dir.readFile(path);
  // A failed read is an error of the system, not of the bytes: Keep is false so the index does not
  // remember it and reads the file again next time.
  if (!data) {
    f.Problem = 1;
    f.Cause = data.error().message;
    f.Keep = false;
    return f;
  }
  Record r;
  auto body = parseDoc(*data, r);
  // A parse failure follows from the bytes alone, so Keep stays true and the problem is kept and
  // handed back like a record.
  if (!body) {
    f.Problem = 2;
    f.Cause = body.error().message;
    return f;
  }
  f.IsRecord = true;
  r.Path = path;
  // HasBody marks whether Rec.Body was filled; with Bodies::Skip the record carries front matter
  // only.
  if (bodies == Bodies::Keep) {
    r.Body = std::move(*body);
    f.HasBody = true;
  }
  f.Rec = std::move(r);
  return f;
}

bool countsAsRecord(const StampedEntry& e) {
  // Conflict copies end in .md too, so they are excluded by name; the index must skip them just as
  // the file-only listing does.
  return e.type == EntryType::File && e.name.ends_with(".md") && !isConflictCopy(e.name);
}

// One line per file, what a view would show of it.
std::string describe(const std::vector<FileRead>& files) {
  // Bodies are part of each line, so a warm read also proves the bodies the index hands back match
  // the files.
  std::string out;
  for (const auto& f : files) {
    out += f.Path + " ";
    if (f.IsRecord)
      out += "record " + f.Rec.ID + " " + f.Rec.Title + " [" + f.Rec.Body + "]";
    else
      out += "problem " + std::to_string(f.Problem) + " " + f.Cause;
    out += "\n";
  }
  return out;
}

std::string doc(const std::string& id, const std::string& title, const std::string& body = "正文") {
  // Every record gets the same created time, so ordering in the tests depends on other fields.
  return "---\nid: " + id + "\nkind: capture\ncreated: 2025-03-01T00:00:00Z\ntitle: " + title + "\n---\n\n# " + title +
         "\n\n" + body + "\n";
}

using testing::fsPath;
using testing::writeFile;

// Waits until files written just now are old enough for the index to trust what it reads of them.
void settle() {
  // 120 ms is past the 50 ms window in which a stamp cannot prove a file with fine-grained times.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
}

struct Fixture : ::testing::Test {
  TempDir tmp;
  std::string hub = tmp / "Hub";
  std::string proj = hub + "/个人/项目/p";
  std::unique_ptr<testing::ScopedEnv> cache;
  void SetUp() override {
    // Points the cache folder into the temporary folder, so each test gets its own index file.
    cache = std::make_unique<testing::ScopedEnv>(testing::kCacheVariable, tmp / "cache");
    for (int i = 0; i < 3; ++i)
      writeFile(proj + "/资料/r" + std::to_string(i) + ".md",
                doc("id" + std::to_string(i), "标题" + std::to_string(i)));
    settle();
  }
  std::string path(const std::string& rel) const { return proj + "/" + rel; }
  // The project's files through ix (or the files alone without one), and how many were read.
  std::pair<std::string, std::size_t> read(RecordIndex* ix, Bodies bodies = Bodies::Keep) {
    auto dir = Root::open(proj);
    EXPECT_TRUE(dir) << dir.error().message;
    // Without an index, each kind folder is listed in kKinds order and one that cannot be listed
    // is skipped, matching the order projectFiles gives.
    if (!ix) {
      std::vector<FileRead> files;
      for (const auto& k : kKinds) {
        auto list = dir->listStamped(std::string(k.label));
        if (!list) continue;
        for (const auto& e : *list)
          if (countsAsRecord(e)) files.push_back(readOne(*dir, std::string(k.label) + "/" + e.name, bodies));
      }
      return {describe(files), files.size()};
    }
    std::size_t before = ix->filesRead();
    // Bodies::Keep asks for every body (from the index where held); Bodies::Skip asks for none.
    auto files = ix->projectFiles(Ref{"个人", "p"}, *dir,
                                  bodies == Bodies::Keep ? RecordIndex::BodyUse::All : RecordIndex::BodyUse::None,
                                  countsAsRecord, readOne);
    EXPECT_TRUE(files) << files.error().message;
    // Flushing after each read writes what was read, so the next read, or a newly opened index,
    // can prove those files without reading them.
    ix->flush();
    // The count is the reader calls made during this read alone, taken as a difference of
    // filesRead.
    return {files ? describe(*files) : "", ix->filesRead() - before};
  }
};

using RecordIndexTest = Fixture;

TEST_F(RecordIndexTest, WarmReadsNothingAndMatchesTheFiles) {
  const std::string want = read(nullptr).first;
  auto ix = RecordIndex::open(hub);
  ASSERT_TRUE(ix);
  // Cold: all three files are read; warm: none.
  EXPECT_EQ(read(ix.get()), std::make_pair(want, std::size_t(3)));
  EXPECT_EQ(read(ix.get()), std::make_pair(want, std::size_t(0)));
  // a new process sees the same without reading; bodies come from the index too
  ix.reset();
  auto again = RecordIndex::open(hub);
  // A new index on the same file still reads nothing, and bodies come from it.
  EXPECT_EQ(read(again.get()), std::make_pair(want, std::size_t(0)));
  // a view without bodies, then with them
  EXPECT_EQ(read(again.get(), Bodies::Skip).first, read(nullptr, Bodies::Skip).first);
  EXPECT_EQ(read(again.get()).first, want);
}

TEST_F(RecordIndexTest, EveryKindOfChangeIsSeenAtTheNextRead) {
  auto ix = RecordIndex::open(hub);
  ASSERT_TRUE(ix);
  read(ix.get());
  struct Case {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"add", [&] { writeFile(path("资料/r9.md"), doc("id9", "新的")); }},
      {"edit", [&] { writeFile(path("资料/r0.md"), doc("id0", "改过的标题", "更长的正文")); }},
      {"same size, old time put back",
       [&] {
         auto p = path("资料/r1.md");
         auto t = fs::last_write_time(fsPath(p));
         writeFile(p, doc("id1", "标题X"));
         fs::last_write_time(fsPath(p), t);
       }},
      {"delete", [&] { fs::remove(fsPath(path("资料/r2.md"))); }},
      {"rename", [&] { fs::rename(fsPath(path("资料/r9.md")), fsPath(path("资料/r8.md"))); }},
      {"a conflict copy arrives",
       [&] { writeFile(path("资料/r0.sync-conflict-20250301-120000-ABCDEFG.md"), doc("idc", "副本")); }},
      {"a broken record", [&] { writeFile(path("资料/r7.md"), "no front matter"); }},
      {"a new kind folder", [&] { writeFile(path("决策/d.md"), doc("idd", "决定")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Settling first means each change lands on files the index already trusts, so only the stamp
    // comparison can catch it.
    settle();  // each change lands on files the index already trusts
    c.change();
    EXPECT_EQ(read(ix.get()).first, read(nullptr).first);
  }
}

// The program's own reader gives each file's stamp as it reads it, so a project the index does not
// know yet is listed without a stat of each file: those stamps must prove the files as the
// listing's would, and still show an edit made afterwards.
TEST_F(RecordIndexTest, StampsTakenWhileReadingProveTheFilesLikeTheListings) {
  auto ix = RecordIndex::open(hub);
  ASSERT_TRUE(ix);
  auto dir = Root::open(proj);
  ASSERT_TRUE(dir);
  auto titles = [&](RecordIndex* index) {
    // readRecords is the program's own reader, which takes each file's stamp while reading it.
    auto list = readRecords(*dir, Bodies::Keep, index, Ref{"个人", "p"});
    EXPECT_TRUE(list) << list.error().message;
    if (index) index->flush();
    std::string out;
    if (list)
      for (const auto& r : list->Records) out += r.Path + " " + r.Title + " [" + r.Body + "]\n";
    return out;
  };
  const std::string want = titles(nullptr);
  EXPECT_EQ(titles(ix.get()), want);
  // An index that did not know the project reads all three files once.
  EXPECT_EQ(ix->filesRead(), 3u);
  settle();
  EXPECT_EQ(titles(ix.get()), want);
  // Those stamps, once older than the racy window, prove the files without another read.
  EXPECT_EQ(ix->filesRead(), 3u);
  auto p = path("资料/r1.md");
  auto t = fs::last_write_time(fsPath(p));
  writeFile(p, doc("id1", "标题X"));
  fs::last_write_time(fsPath(p), t);
  EXPECT_EQ(titles(ix.get()), titles(nullptr));
  // The same-size edit with its old time put back is caught: exactly one more file is read, 3
  // becomes 4.
  EXPECT_EQ(ix->filesRead(), 4u);
}

TEST_F(RecordIndexTest, RacyFileIsReadAgainUntilOlder) {
  auto ix = RecordIndex::open(hub);
  ASSERT_TRUE(ix);
  // Written without settling, so r0's times are just now when it is first read.
  writeFile(path("资料/r0.md"), doc("id0", "刚改的"));  // its times are now
  EXPECT_EQ(read(ix.get()).second, 3u);
  // the same stamp again, but taken too close to its times to prove it: read again
  EXPECT_EQ(read(ix.get()).second, 1u);
  settle();
  // After settling, r0 is read once more because the stamp kept last time was still taken inside
  // the window; this read's stamp is old enough, so the next read reads nothing.
  EXPECT_EQ(read(ix.get()).second, 1u);
  EXPECT_EQ(read(ix.get()).second, 0u);
}

TEST_F(RecordIndexTest, DamagedOrForeignIndexIsMadeAnew) {
  const std::string want = read(nullptr).first;
  auto file = RecordIndex::fileFor(hub);
  ASSERT_TRUE(file);
  struct Case {
    const char* what;
    std::function<void()> damage;
  } cases[] = {
      {"deleted", [&] { fs::remove(fsPath(*file)); }},
      {"garbage", [&] { writeFile(*file, std::string(8192, 'x')); }},
      {"truncated", [&] { fs::resize_file(fsPath(*file), 1000); }},
      {"bytes flipped inside",
       [&] {
         std::fstream f(fsPath(*file), std::ios::in | std::ios::out | std::ios::binary);
         auto size = fs::file_size(fsPath(*file));
         // Starting at 4096 leaves the file's beginning intact, so the damage lies only inside the
         // data.
         for (std::uintmax_t at = 4096; at < size; at += 997) {
           f.seekp(static_cast<std::streamoff>(at));
           f.put('\x5A');
         }
       }},
      {"empty", [&] { writeFile(*file, ""); }},
      {"another format",
       [&] {
         auto db = Database::open(*file, Database::Mode::ReadWrite);
         ASSERT_TRUE(db);
         // A user_version the index does not use: the file opens fine but is of another version
         // and must be made anew.
         ASSERT_TRUE(db->exec("PRAGMA user_version=999"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      auto ix = RecordIndex::open(hub);
      ASSERT_TRUE(ix);
      read(ix.get());
    }
    // Removes the index's companion files so the next open sees only the damaged main file.
    fs::remove(fsPath(*file + "-wal"));
    fs::remove(fsPath(*file + "-shm"));
    c.damage();
    auto ix = RecordIndex::open(hub);
    ASSERT_TRUE(ix);
    EXPECT_EQ(read(ix.get()).first, want);
    // The second read checks the index made anew after the damage, not just the fallback.
    EXPECT_EQ(read(ix.get()).first, want);
  }
}

TEST_F(RecordIndexTest, NoCacheFolderMeansNoIndex) {
  writeFile(tmp / "file", "x");
  // The cache folder would lie below a regular file, so it can never be made and open gives
  // nullptr.
  testing::ScopedEnv env(testing::kCacheVariable, tmp / "file/below");
  EXPECT_FALSE(RecordIndex::open(hub));
}

TEST_F(RecordIndexTest, TwoWritersAtOnce) {
  // two connections refreshing the same project while its files change
  std::atomic<bool> stop = false;
  std::thread changer([&] {
    for (int i = 0; i < 40; ++i) {
      // Five files are rewritten forty times, 2 ms apart, so many reads land on racy or changing
      // files.
      writeFile(path("资料/w" + std::to_string(i % 5) + ".md"), doc("w" + std::to_string(i), "第" + std::to_string(i)));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop = true;
  });
  // Each worker opens its own index, a separate connection to the same file, as two processes
  // would.
  auto work = [&] {
    auto ix = RecordIndex::open(hub);
    ASSERT_TRUE(ix);
    while (!stop) read(ix.get());
  };
  std::thread a(work), b(work);
  changer.join();
  a.join();
  b.join();
  settle();
  auto ix = RecordIndex::open(hub);
  ASSERT_TRUE(ix);
  // After the writers stop and the files settle, a fresh index must match the files and then read
  // nothing: neither writer left a wrong row behind.
  EXPECT_EQ(read(ix.get()).first, read(nullptr).first);
  EXPECT_EQ(read(ix.get()).second, 0u);
}

// Ranks the project's records for query through ix (or from the files alone without one).
std::vector<std::string> searchVia(RecordIndex* ix, const std::string& proj, const std::string& query,
                                   std::size_t* added = nullptr) {
  auto dir = Root::open(proj);
  std::vector<FileRead> files;
  if (ix) {
    // BodyUse::Read gives bodies only for the files read now; proved files come back without one.
    auto got = ix->projectFiles(Ref{"个人", "p"}, *dir, RecordIndex::BodyUse::Read, countsAsRecord, readOne);
    if (got) files = std::move(*got);
  } else {
    for (const auto& k : kKinds) {
      auto list = dir->listStamped(std::string(k.label));
      if (!list) continue;
      for (const auto& e : *list)
        if (countsAsRecord(e)) files.push_back(readOne(*dir, std::string(k.label) + "/" + e.name, Bodies::Keep));
    }
  }
  std::vector<const Record*> recs;
  std::vector<const FileRead*> reads;
  std::vector<SearchDoc> docs;
  for (const auto& f : files)
    if (f.IsRecord) {
      recs.push_back(&f.Rec);
      reads.push_back(&f);
      // Without an index, records are numbered 1, 2, 3, … in listing order, each used once.
      docs.push_back({ix ? f.Doc : static_cast<std::uint32_t>(docs.size() + 1), 0, f.Rec.Created});
    }
  // the body of a record the index proved unchanged is read again only when its postings are wanted
  auto text = [&](std::size_t i) {
    // A record proved unchanged has no body, so it is read again from its file only when its
    // postings are wanted.
    if (reads[i]->HasBody) return std::pair{recs[i]->Title, recs[i]->Body};
    return std::pair{recs[i]->Title, readOne(*dir, reads[i]->Path, Bodies::Keep).Rec.Body};
  };
  if (added) {
    std::vector<RankDoc> ranked;
    for (const auto& d : docs) ranked.push_back({d.Doc, 0, {}, 0, 0, 0});
    // SearchPostings needs its docs sorted by Doc, each once; the text lambda maps a sorted
    // position back to docs by matching Doc.
    std::sort(ranked.begin(), ranked.end(), [](const RankDoc& a, const RankDoc& b) { return a.Doc < b.Doc; });
    SearchPostings p(
        ix, ranked,
        [&](std::size_t i) {
          for (std::size_t k = 0; k < docs.size(); ++k)
            if (docs[k].Doc == ranked[i].Doc) return text(k);
          return std::pair<std::string, std::string>();
        },
        true);
    *added = p.added();
  }
  std::vector<std::string> out;
  // One place for every doc (Place 0), wholeHub true, at most 10 hits.
  for (auto i : rankRecords(ix, queryTerms(query), docs, {"p 个人"}, text, true, 10))
    out.push_back(recs[i]->Path + " " + recs[i]->Title);
  if (ix) ix->flush();
  return out;
}

TEST_F(RecordIndexTest, SearchRanksTheSameWithTheIndexAsWithout) {
  const char* words[] = {"Redis 集群", "PostgreSQL 迁移", "Kafka 选型", "税务申报", "回滚步骤", "migrations"};
  for (int i = 0; i < 30; ++i)
    writeFile(path("资料/s" + std::to_string(i) + ".md"),
              doc("s" + std::to_string(i), std::string(words[i % 6]) + " " + std::to_string(i),
                  std::string(words[(i * 7) % 6]) + "，" + words[(i * 5) % 6] + "。第 " + std::to_string(i) + " 条"));
  settle();
  const std::vector<std::string> queries = {"Redis", "postgres", "税", "为什么不用 Kafka", "migration 回滚", "个人"};
  auto check = [&](RecordIndex* ix, const char* when) {
    SCOPED_TRACE(when);
    for (const auto& q : queries) {
      SCOPED_TRACE(q);
      auto want = searchVia(nullptr, proj, q);
      EXPECT_FALSE(want.empty());
      EXPECT_EQ(searchVia(ix, proj, q), want);
    }
  };
  auto ix = RecordIndex::open(hub);
  ASSERT_TRUE(ix);
  std::size_t added = 0;
  searchVia(ix.get(), proj, "Redis", &added);
  // 30 new records plus the fixture's 3 give 33 added cold.
  EXPECT_EQ(added, 33u);  // cold: every record into the postings
  check(ix.get(), "cold, then stored");
  searchVia(ix.get(), proj, "Redis", &added);
  EXPECT_EQ(added, 0u);  // warm
  // single edits, each adding a segment, until they are merged
  for (int round = 0; round < 12; ++round) {
    // Each round rewrites one record, adding a one-record segment; round 5 also deletes s20, which
    // adds nothing.
    writeFile(path("资料/s" + std::to_string(round) + ".md"),
              doc("s" + std::to_string(round), "改过 Redis " + std::to_string(round),
                  "新的正文 税 " + std::to_string(round)));
    if (round == 5) fs::remove(fsPath(path("资料/s20.md")));
    settle();
    searchVia(ix.get(), proj, "Redis", &added);
    EXPECT_EQ(added, 1u);
  }
  check(ix.get(), "after merges");
  {
    // thirteen segments were written; merging kept them few
    auto db = Database::open(*RecordIndex::fileFor(hub), Database::Mode::ReadOnly);
    ASSERT_TRUE(db);
    auto n = db->prepare("SELECT count(*) FROM seg");
    ASSERT_TRUE(n && n->step());
    EXPECT_LE(n->integer(0), 8);
  }
  // a damaged postings row: the ranking is made again without the index, which is made anew
  {
    auto file = RecordIndex::fileFor(hub);
    ix.reset();
    auto db = Database::open(*file, Database::Mode::ReadWrite);
    ASSERT_TRUE(db);
    // Damages the postings of the term "redis", which the "Redis" query reads.
    ASSERT_TRUE(db->exec("UPDATE post SET data = x'00112233445566778899' WHERE term = CAST('redis' AS BLOB)"));
  }
  ix = RecordIndex::open(hub);
  ASSERT_TRUE(ix);
  check(ix.get(), "damaged postings");
  // Opening again gets the index made anew after the damage was found, which must still rank the
  // same.
  ix = RecordIndex::open(hub);
  check(ix.get(), "made anew");
}

}  // namespace
}  // namespace threadle
