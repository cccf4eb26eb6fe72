// The record index: a per-machine cache of what the hub's record files and project documents hold,
// so that a view reads again only the files that changed. It lives in the user's cache folder, one
// file per hub named by a hash of the hub's path, never in the hub: the hub stays the only truth,
// and deleting the index loses nothing.
//
// A file's stamp (size, modification and change time, file id) proves it unchanged since it was
// read; a stamp taken right after its times (50 ms; 2 s where times are whole seconds) could hide a
// change made in the same tick of the file system's clock, so such a file is read again until it is
// older (git's racy case).
// What a file gave is kept as the reader made it, a problem as well as a record, and handed back
// unchanged: a view reads the same with the index warm, cold, deleted or damaged.
//
// SQLite in WAL mode: the server, the command line and the MCP server use one index at once. A
// damaged index, or one of another version, is made anew without a word; where none can be written
// (a read-only or missing cache folder) open() gives none and the views read the files.
// An index may be used by several threads at once.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/root.h"
#include "hub/names.h"
#include "hub/ranking.h"
#include "hub/record.h"
#include "hub/sqlite.h"

namespace threadle {

// What reading one record file gave: a record, or a problem the listing names.
struct FileRead {
  std::string Path;  // <label>/<file>, relative to the project folder
  bool IsRecord = false;
  Record Rec;                // IsRecord: its front matter and Path; its Body when HasBody
  bool HasBody = false;      // the body was read (Bodies::Keep)
  std::uint8_t Flags = 0;    // IsRecord: the reader's marks, kept as they are
  std::uint8_t Problem = 0;  // otherwise: the kind of problem, as the reader numbers them
  std::string Cause;
  // Whether the outcome follows from the file's bytes alone and may be kept; an error of the system
  // (a refused open, a file locked for a moment) is not kept and the file is read again next time.
  bool Keep = true;
  std::uint32_t Doc = 0;  // given by the index: the record's number in the search postings
  // The file's stamp as the reader found it open, where the system gives it with the read: then a
  // folder the index knows nothing of yet is listed without a stat of each file.
  std::optional<FileStamp> Stamp;
};
// Reads one record file of the project folder dir (path as FileRead's).
using ReadRecordFile = std::function<FileRead(const Root& dir, const std::string& path, Bodies bodies)>;
// Whether an entry of a kind folder is a record file to read.
using CountsAsRecord = std::function<bool(const StampedEntry& e)>;

// What reading a project document gave: its repository, or the error.
struct DocRead {
  bool Ok = false;
  std::string Repo;
  Error Err;
  bool Keep = true;  // as FileRead's
};
// Reads the project document docPath ("<project>/项目.md") of the area's projects folder dir.
using ReadProjectDoc = std::function<DocRead(const Root& dir, const std::string& docPath)>;

class RecordIndex {
 public:
  // The index of the hub at the absolute path hub, opened or made in the cache folder; nullptr when
  // none can be had there (then the files are read as they are).
  static std::unique_ptr<RecordIndex> open(const std::string& hub);
  // The index of hub that this process shares among its views, opened at the first use; nullptr
  // when none can be had (tried again at the next use).
  static std::shared_ptr<RecordIndex> forHub(const std::string& hub);
  // Lets go of the shared indexes, as a new process would start (for tests and benchmarks).
  static void closeShared();
  // The index file of a hub: <cache folder>/index-<32 hex digits of the path's SHA-256>.db.
  static Result<std::string> fileFor(const std::string& hub);
  ~RecordIndex();

  // Which bodies a reading of files gives: none; those of the files read now (the index keeps none
  // of them: for search, which keeps postings instead); or every one, from the index where it holds
  // it, kept there otherwise (for the views of one project).
  enum class BodyUse { None, Read, All };
  // The record files of project key, whose folder dir is, in the order of kinds and then of names:
  // those the index proves unchanged from it, the others read with read and remembered. A kind
  // folder that cannot be listed fails it with the listing's error; a missing one has no files.
  Result<std::vector<FileRead>> projectFiles(const Ref& key, const Root& dir, BodyUse use, const CountsAsRecord& counts,
                                             const ReadRecordFile& read);
  // The document of project name in the area's projects folder dir (<area>/项目), as read would give it.
  // nullopt when there is no such file (or it is no file): the caller reads it to say why.
  std::optional<DocRead> projectDoc(const std::string& area, const Root& dir, const std::string& name,
                                    const ReadProjectDoc& read);

  // Writes what was read since the last flush. Nothing to say when it cannot (another process
  // writing for too long, a full disk): those files are read again next time.
  void flush();

  // false once the index was given up after damage: a new one is to be opened.
  bool usable();

  // For tests: how many files the readers were asked to read since open.
  std::size_t filesRead() const { return filesRead_; }

 private:
  friend class SearchPostings;
  struct Pending;
  struct Statements;
  RecordIndex(Database db, std::string path);
  Result<void> prepare();
  Result<void> writePending();
  // Gives up the index after damage: it is removed, made anew by the next open, and until then
  // nothing is read from it or written.
  void giveUp();
  // A new record number, handed out in blocks by the index so processes never share one.
  std::uint32_t newDoc();
  // Reads every project document's row into docs_ at the first use: one query instead of one a project.
  void loadDocs();

  std::mutex mu_;  // guards everything below
  Database db_;
  std::string path_;
  bool usable_ = true;    // false once given up
  bool writable_ = true;  // false once numbers could not be had: what is read is not kept
  std::unique_ptr<Statements> st_;
  std::unique_ptr<Pending> pending_;
  std::uint32_t nextDoc_ = 0, endDoc_ = 0, localDoc_ = 0x80000000u;
  std::size_t filesRead_ = 0;
  // The project documents' rows as read from the index or kept since: a row proves only what its
  // stamp proves, so one another process has replaced since is still sound to compare against.
  struct KeptDoc {
    FileStamp Stamp;
    std::int64_t Checked = 0;
    DocRead Read;
  };
  std::map<std::pair<std::string, std::string>, KeptDoc> docs_;
  bool docsLoaded_ = false;
};

// The postings of the records searched, for ranking them: the index's segments, and a table made
// now of those it does not hold yet (or of all, without an index), which is then stored as a new
// segment. Sets each doc's Segment and Lengths. Holds a reading snapshot of the index while it lives,
// so another process merging segments meanwhile changes nothing it sees.
class SearchPostings : public PostingSource {
 public:
  // docs sorted by Doc, each once; text(i) gives the title and body of docs[i] when they are needed.
  // wholeHub says docs are every record of the hub, so that segments may be merged and what no
  // record uses any more dropped.
  using Text = std::function<std::pair<std::string, std::string>(std::size_t)>;
  SearchPostings(RecordIndex* index, std::vector<RankDoc>& docs, const Text& text, bool wholeHub);
  ~SearchPostings() override;
  void find(std::string_view term, const std::function<void(std::uint32_t, const PostingList&)>& fn) override;
  std::vector<std::string> withPrefix(std::string_view prefix) override;
  // How many records were added to the postings now (for tests).
  std::size_t added() const { return added_; }
  // false when postings the index held turned out damaged while read: the ranking is to be made
  // again without it.
  bool intact() const { return intact_; }

 private:
  RecordIndex* ix_;   // null without an index, or once it gave up
  TermTable memory_;  // answers as segment 0, as does each of late_
  std::vector<TermTable> late_;
  bool reading_ = false;
  bool intact_ = true;
  std::size_t added_ = 0;
};

// One record to rank, in the order of the hub's listing.
struct SearchDoc {
  std::uint32_t Doc = 0;    // its number from the index; without one, any numbers each used once
  std::uint32_t Place = 0;  // its project, an index into places
  Instant Created = kZeroInstant;
};
// Ranks docs for query as rankDocs does, through the index's postings when there is one (those it
// lacks are added from text(i): the title and body of docs[i]); the indexes of the hits in docs,
// best first. wholeHub says docs are every record of the hub. The same records rank the same with
// the index or without it.
std::vector<std::size_t> rankRecords(RecordIndex* index, const std::vector<QueryTerm>& query,
                                     const std::vector<SearchDoc>& docs, const std::vector<std::string>& places,
                                     const SearchPostings::Text& text, bool wholeHub, std::size_t limit);

}  // namespace threadle
