// Record documents: Markdown with YAML front matter, one folder per kind.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "hub/app.h"
#include "hub/kind.h"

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
// Splits a document (CRLF read as LF); returns the YAML text of the front matter and the trimmed body.
// Fails with "记录缺少元数据" or "记录元数据不完整".
Result<std::pair<std::string, std::string>> splitDoc(std::string_view data);
// Decodes a record document into meta (unknown keys ignored, the last of a repeated key counts; created
// in RFC 3339 or a YAML timestamp form, else the zero instant); returns the trimmed body. A YAML error
// reads "yaml: ...".
Result<std::string> parseDoc(std::string_view data, Meta& meta);

// parseDoc without the body: only the front matter is decoded.
Result<void> parseMeta(std::string_view data, Meta& meta);

std::string section(std::string_view name, std::string_view text);
std::string field(std::string_view body, std::string_view name);
std::vector<std::string> lines(std::string_view text);

// Whether a reading of records keeps their bodies or decodes only the front matter.
enum class Bodies { Keep, Skip };
// The records of the project folder dir as records() lists them; with Bodies::Skip every Body is empty.
Result<std::vector<Record>> readRecords(const Root& dir, Bodies bodies);
// All records of one project, newest first, equal instants by Path descending. Sync-conflict copies
// are no records and are passed over. One bad record file fails the whole listing ("<path>: <parse
// error>" or "<path> 的记录类型或编号不正确").
Result<std::vector<Record>> records(const App& app, const std::string& area, const std::string& project);

}  // namespace threadle
