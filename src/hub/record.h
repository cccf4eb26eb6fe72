// Record documents: Markdown with YAML front matter, one folder per kind.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/root.h"
#include "base/time.h"
#include "hub/app.h"
#include "hub/kind.h"
#include "hub/names.h"

namespace threadle {

inline constexpr const char* kRecordIDPattern = "^[0-9]{8}T[0-9]{6}Z-[a-f0-9]{16}$";
inline constexpr const char* kCommitPattern = "^[a-fA-F0-9]{40}([a-fA-F0-9]{24})?$";

// Whether a recorded commit is 40 or 64 hexadecimal digits (kCommitPattern), of either case.
bool validCommit(std::string_view sha);

struct Meta {
  std::string ID;
  std::string Kind;                // as written; kind() reads it
  Instant Created = kZeroInstant;  // when a document has none, or none that reads: sorts last
  std::string Title;
  std::vector<std::string> Sources;
  std::string Asset;               // "attachment"
  std::string SHA;                 // "git_commit"
  std::vector<std::string> Creds;  // "credentials"
  std::string Due;                 // "review_on"
  std::string Parent;              // "decision"

  std::optional<RecordKind> kind() const { return kindNamed(Kind); }
  bool is(RecordKind k) const { return kind() == k; }
};

struct Record : Meta {
  std::string Body;
  std::string Path;  // <label>/<file>.md, relative to the project folder
};

// The YAML front matter as written by writeDoc.
std::string metaYaml(const Meta& m);
// A YAML scalar in its plain form when that reads back as the same text, else double-quoted.
std::string yamlScalar(std::string_view text);

// "---\n" + yaml + "---\n\n" + trimmed body + "\n". yaml must end with a line break; an empty one is
// written as an empty line.
std::string writeDoc(std::string_view yaml, std::string_view body);
// What a document is, for the messages that name it.
enum class DocKind { Record, Project };
// Splits a document (a leading byte-order mark skipped, CRLF read as LF); returns the YAML text of the
// front matter and the trimmed body. Fails with "记录缺少元数据" or "记录元数据不完整" ("项目文档…" for a
// project document).
Result<std::pair<std::string, std::string>> splitDoc(std::string_view data, DocKind kind = DocKind::Record);
// Decodes a record document into meta (unknown keys ignored, the last of a repeated key counts; created
// in RFC 3339 or a YAML timestamp form, else the zero instant); returns the trimmed body. A YAML error
// reads "yaml: ...".
Result<std::string> parseDoc(std::string_view data, Meta& meta);

// parseDoc without the body: only the front matter is decoded.
Result<void> parseMeta(std::string_view data, Meta& meta);

std::string section(std::string_view name, std::string_view text);
std::string field(std::string_view body, std::string_view name);
std::vector<std::string> lines(std::string_view text);

// The largest record or project document that is read. save writes at most 256 KiB of text, which
// a document holds at most twice (sources in the front matter and the body) and quotes at worst
// sixfold, plus a title of 150 characters; save refuses a document above this, so every record it
// writes reads back, and a file above it (a stray 1 GB file named like a record) is never loaded.
inline constexpr std::uint64_t kMaxDocFile = 8u << 20;
inline constexpr const char* kDocTooLarge = "文件超过 8 MiB";

// The bytes of a hub document through dir, at most kMaxDocFile: a larger one fails with
// "<path from the hub>: 文件超过 8 MiB" without being read. Other errors are openRead's.
Result<std::string> readDocFile(const Root& dir, std::string_view rel);

// Why a file of a listing is not read as it stands.
enum class Problem {
  Unreadable,  // it could not be read or decoded; Cause says why
  Mismatch,    // its kind is not its folder's, or its ID is no record ID
  TooLarge,    // it is larger than kMaxDocFile and was not read
  Untimed,     // it was read, but not its time: it sorts as the zero instant
};

// One such file, as listings hand it to their callers.
struct FileProblem {
  Problem Kind = Problem::Unreadable;
  std::string Path;   // from the hub, "/"-separated: <area>/项目/<project>/<label>/<file>
  std::string Cause;  // the reason alone, without the path; empty for Untimed
  // Whether the file is missing from the listing (all but Untimed).
  bool unread() const { return Kind != Problem::Untimed; }
  // Whether it is a record that could not be read, whose content a reader would miss: not a file
  // larger than any record, which was never one.
  bool broken() const { return Kind == Problem::Unreadable || Kind == Problem::Mismatch; }
};
// The error a read of that very file ends with: "<path>: <cause>", or "<path> 的记录类型或编号不正确".
Error problemError(const FileProblem& p);
// The closing line a view gives it: "无法读取：" + the error's text, or "时间无法识别：<path>".
std::string problemLine(const FileProblem& p);

// A project's records as a listing reads them: every one it could read, newest first, equal instants
// by Path descending; and, in path order, the files it could not read and those whose time it could not.
struct RecordList {
  std::vector<Record> Records;
  std::vector<FileProblem> Problems;
  // Beside Records when they were read through the record index: each one's number in its search
  // postings, and whether its Body was read (Bodies::Fresh leaves out those the index proves unchanged).
  std::vector<std::uint32_t> Docs;
  std::vector<char> Bodied;
  // The first broken record, as the error a direct read of it gives; none when there is none.
  std::optional<Error> firstBroken() const;
};

// Whether a reading of records keeps their bodies or decodes only the front matter; Fresh keeps only
// those of files read now, not those the record index proves unchanged (search takes its terms from
// the index instead); without an index it keeps them all.
enum class Bodies { Keep, Skip, Fresh };
// The records of the project folder dir; with Bodies::Skip every Body is empty. Sync-conflict copies are
// no records and are passed over. A file or a kind folder that cannot be read is a problem of the
// list, never its error; only the project folder itself fails it.
Result<RecordList> readRecords(const Root& dir, Bodies bodies);
class RecordIndex;
// readRecords of project key through the record index ix (nullptr: the files alone). The same list
// either way, with Docs and Bodied filled when read through the index.
Result<RecordList> readRecords(const Root& dir, Bodies bodies, RecordIndex* ix, const Ref& key);
// The listing of one project (see readRecords).
Result<RecordList> listRecords(const App& app, const std::string& area, const std::string& project);
// All records of one project, newest first, for those who need every one of them: the first broken
// record fails it ("<path from the hub>: <cause>" or "<path> 的记录类型或编号不正确"); a file too large
// to be a record is passed over.
Result<std::vector<Record>> records(const App& app, const std::string& area, const std::string& project);
// One record file (path as Record::Path gives it), read directly: every problem that would keep it out
// of a listing fails the read with its error; an unreadable time does not.
Result<Record> readRecord(const App& app, const std::string& area, const std::string& project, std::string_view path);

}  // namespace threadle
