#include "hub/record.h"

#include <algorithm>

#include "base/unicode.h"
#include "hub/conflict.h"
#include "hub/names.h"
#include "hub/record_index.h"
#include "hub/yaml.h"

namespace threadle {

namespace {

bool validRecordID(std::string_view id) {
  // ^[0-9]{8}T[0-9]{6}Z-[a-f0-9]{16}$
  if (id.size() != 33) return false;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::size_t i = 0; i < 33; ++i) {
    char c = id[i];
    bool ok = i < 8 || (i > 8 && i < 15) ? digit(c)
              : i == 8                   ? c == 'T'
              : i == 15                  ? c == 'Z'
              : i == 16                  ? c == '-'
                                         : digit(c) || (c >= 'a' && c <= 'f');
    if (!ok) return false;
  }
  return true;
}

// A missing or unreadable time is the zero instant: the record sorts last instead of failing the whole
// project.
Instant readCreated(const Result<std::string>& text) {
  if (!text || text->empty()) return kZeroInstant;
  auto t = parseTimestamp(*text);
  return t ? *t : kZeroInstant;
}

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The front matter and the rest of a document, CRLF read as LF; storage holds the text when it had
// to be rewritten. A byte-order mark, which Windows editors put first, is read past.
Result<std::pair<std::string_view, std::string_view>> splitView(std::string_view data, std::string& storage,
                                                                DocKind kind) {
  if (data.starts_with(kBom)) data.remove_prefix(kBom.size());
  std::string_view text = data;
  if (data.find('\r') != std::string_view::npos) {
    storage.reserve(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
      if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') continue;
      storage += data[i];
    }
    text = storage;
  }
  const bool project = kind == DocKind::Project;
  if (text.size() < 4 || !text.starts_with("---\n")) return fail(project ? "项目文档缺少元数据" : "记录缺少元数据");
  std::size_t end = text.find("\n---\n", 4);
  if (end == std::string_view::npos) return fail(project ? "项目文档元数据不完整" : "记录元数据不完整");
  return std::pair{text.substr(4, end - 4), text.substr(end + 5)};
}

// Meta from a front matter in the writer's own shape, without yaml-cpp; false for a shape that only
// the YAML path decodes (or reports: a list where a text belongs, a text where a list does).
bool simpleMeta(std::string_view yaml, Meta& meta) {
  auto values = simpleMapping(yaml);
  if (!values) return false;
  Meta m;
  using Shape = SimpleValue::Shape;
  struct Field {
    std::string_view key;
    std::string Meta::*text;
    std::vector<std::string> Meta::*list;
  };
  static const Field fields[] = {{"id", &Meta::ID, nullptr},
                                 {"kind", &Meta::Kind, nullptr},
                                 {"title", &Meta::Title, nullptr},
                                 {"attachment", &Meta::Asset, nullptr},
                                 {"git_commit", &Meta::SHA, nullptr},
                                 {"review_on", &Meta::Due, nullptr},
                                 {"decision", &Meta::Parent, nullptr},
                                 {"sources", nullptr, &Meta::Sources},
                                 {"credentials", nullptr, &Meta::Creds}};
  for (auto& v : *values) {
    if (v.key == "created") {
      if (v.shape == Shape::List) return false;
      if (v.shape == Shape::Text) m.Created = readCreated(v.texts.front());
      continue;
    }
    for (const auto& f : fields) {
      if (f.key != v.key) continue;
      if (f.text) {
        if (v.shape == Shape::List) return false;
        if (v.shape == Shape::Text) m.*f.text = std::move(v.texts.front());
      } else {
        if (v.shape == Shape::Text) return false;
        m.*f.list = std::move(v.texts);
      }
    }
  }
  meta = std::move(m);
  return true;
}

Result<void> decodeMeta(std::string_view yaml, Meta& meta) {
  if (simpleMeta(yaml, meta)) return {};
  ASSIGN_OR_RETURN(auto map, yamlMapping(yaml));
  Meta m;
  struct TextField {
    const char* key;
    std::string Meta::*member;
  };
  static const TextField texts[] = {
      {"id", &Meta::ID},          {"kind", &Meta::Kind},     {"title", &Meta::Title},    {"attachment", &Meta::Asset},
      {"git_commit", &Meta::SHA}, {"review_on", &Meta::Due}, {"decision", &Meta::Parent}};
  for (const auto& f : texts) {
    ASSIGN_OR_RETURN(auto v, yamlText(map, f.key));
    m.*f.member = std::move(v);
  }
  ASSIGN_OR_RETURN(auto sources, yamlTexts(map, "sources"));
  m.Sources = std::move(sources);
  ASSIGN_OR_RETURN(auto creds, yamlTexts(map, "credentials"));
  m.Creds = std::move(creds);
  m.Created = readCreated(yamlText(map, "created"));
  meta = std::move(m);
  return {};
}

void appendList(std::string& out, const char* key, const std::vector<std::string>& items) {
  if (items.empty()) return;
  out += key;
  out += ":\n";
  for (const auto& item : items) out += "    - " + yamlScalar(item) + "\n";
}

void appendText(std::string& out, const char* key, const std::string& value, bool optional) {
  if (optional && value.empty()) return;
  out += key;
  out += ": " + yamlScalar(value) + "\n";
}

}  // namespace

bool validCommit(std::string_view sha) {
  if (sha.size() != 40 && sha.size() != 64) return false;
  for (char c : sha)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::string metaYaml(const Meta& m) {
  std::string out;
  appendText(out, "id", m.ID, false);
  appendText(out, "kind", m.Kind, false);
  out += "created: " + formatRFC3339(m.Created) + "\n";
  appendText(out, "title", m.Title, false);
  appendList(out, "sources", m.Sources);
  appendText(out, "attachment", m.Asset, true);
  appendText(out, "git_commit", m.SHA, true);
  appendList(out, "credentials", m.Creds);
  appendText(out, "review_on", m.Due, true);
  appendText(out, "decision", m.Parent, true);
  return out;
}

std::string writeDoc(std::string_view yaml, std::string_view body) {
  std::string out = "---\n";
  // an empty front matter still needs its own line, or the closing line would not be found
  out += yaml.empty() ? std::string_view("\n") : yaml;
  out += "---\n\n";
  out += trimSpace(body);
  out += "\n";
  return out;
}

Result<std::pair<std::string, std::string>> splitDoc(std::string_view data, DocKind kind) {
  std::string storage;
  ASSIGN_OR_RETURN(auto parts, splitView(data, storage, kind));
  return std::pair{std::string(parts.first), trimmed(parts.second)};
}

Result<std::string> parseDoc(std::string_view data, Meta& meta) {
  std::string storage;
  ASSIGN_OR_RETURN(auto parts, splitView(data, storage, DocKind::Record));
  RETURN_IF_ERROR(decodeMeta(parts.first, meta));
  return trimmed(parts.second);
}

Result<void> parseMeta(std::string_view data, Meta& meta) {
  std::string storage;
  ASSIGN_OR_RETURN(auto parts, splitView(data, storage, DocKind::Record));
  return decodeMeta(parts.first, meta);
}

std::string section(std::string_view name, std::string_view text) {
  auto t = trimSpace(text);
  if (t.empty()) return {};
  std::string out = "\n\n## ";
  out += name;
  out += "\n\n";
  out += t;
  return out;
}

std::string field(std::string_view body, std::string_view name) {
  std::string heading = "\n\n## " + std::string(name) + "\n\n";
  auto at = body.find(heading);
  if (at == std::string_view::npos) return {};
  auto start = at + heading.size();
  auto end = body.find("\n\n## ", start);
  return std::string(body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    auto piece = trimSpace(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

namespace {

// The file's bytes, or none with tooLarge set when it holds more than kMaxDocFile, which are not read.
Result<std::string> readCapped(const Root& dir, std::string_view rel, bool& tooLarge,
                               std::optional<FileStamp>* stamp = nullptr) {
  tooLarge = false;
  ASSIGN_OR_RETURN(auto file, dir.openRead(rel));
  ASSIGN_OR_RETURN(auto info, file.info());
  if (stamp && info.changed) {
    auto nanos = [](Instant t) {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    };
    *stamp = FileStamp{info.size, nanos(info.modified), nanos(*info.changed), info.index};
  }
  std::string out;
  if (info.size > kMaxDocFile) {
    tooLarge = true;
    return out;
  }
  out.reserve(static_cast<std::size_t>(info.size));
  char buf[65536];
  for (;;) {
    ASSIGN_OR_RETURN(auto n, file.read(buf, sizeof buf));
    if (n == 0) return out;
    out.append(buf, n);
    // grown since it was looked at
    if (out.size() > kMaxDocFile) {
      tooLarge = true;
      return std::string();
    }
  }
}

// The reason of an error that names path: what follows "<path>: ", else the whole message.
std::string causeOf(const Error& e, const std::string& path) {
  const std::string named = path + ": ";
  auto at = e.message.find(named);
  return at == std::string::npos ? e.message : e.message.substr(at + named.size());
}

// One record file of a kind folder: the record, or none and why in problem, whose Kind is Untimed
// for a record whose time did not read. notFound tells a missing file, failed a file that could not
// be read at all (not one whose bytes tell why).
std::optional<Record> readOne(const Root& dir, const KindInfo& k, const std::string& path, Bodies bodies,
                              FileProblem& problem, bool* notFound = nullptr, bool* failed = nullptr,
                              std::optional<FileStamp>* stamp = nullptr) {
  problem.Path = dir.named(path);
  bool tooLarge = false;
  auto data = readCapped(dir, path, tooLarge, stamp);
  if (!data) {
    if (notFound) *notFound = data.error().kind == ErrorKind::NotFound;
    if (failed) *failed = true;
    problem.Cause = causeOf(data.error(), problem.Path);
    return std::nullopt;
  }
  if (tooLarge) {
    problem.Kind = Problem::TooLarge;
    problem.Cause = kDocTooLarge;
    return std::nullopt;
  }
  Record r;
  if (bodies == Bodies::Keep) {
    auto body = parseDoc(*data, r);
    if (!body) {
      problem.Cause = std::move(body).error().message;
      return std::nullopt;
    }
    r.Body = std::move(*body);
  } else if (auto meta = parseMeta(*data, r); !meta) {
    problem.Cause = std::move(meta).error().message;
    return std::nullopt;
  }
  if (!validRecordID(r.ID) || !r.is(k.kind)) {
    problem.Kind = Problem::Mismatch;
    problem.Cause = "记录类型或编号不正确";
    return std::nullopt;
  }
  // a time that is missing or did not read: the record stays, sorted last, and is named
  if (r.Created == kZeroInstant) problem.Kind = Problem::Untimed;
  r.Path = path;
  return r;
}

}  // namespace

Result<std::string> readDocFile(const Root& dir, std::string_view rel) {
  bool tooLarge = false;
  auto data = readCapped(dir, rel, tooLarge);
  if (data && tooLarge) return fail(dir.named(rel) + ": " + kDocTooLarge);
  return data;
}

Error problemError(const FileProblem& p) {
  if (p.Kind == Problem::Mismatch) return fail(p.Path + " 的记录类型或编号不正确");
  return fail(p.Path + ": " + p.Cause);
}

std::string problemLine(const FileProblem& p) {
  if (p.Kind == Problem::Untimed) return "时间无法识别：" + p.Path;
  return "无法读取：" + problemError(p).message;
}

std::optional<Error> RecordList::firstBroken() const {
  for (const auto& p : Problems)
    if (p.broken()) return problemError(p);
  return std::nullopt;
}

namespace {

// A listing sorted as readers expect it: records newest first, equal instants by Path descending
// (Docs and Bodied moved along); problems in path order.
void sortList(RecordList& out) {
  std::vector<std::size_t> order(out.Records.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    const Record& a = out.Records[x];
    const Record& b = out.Records[y];
    if (a.Created != b.Created) return a.Created > b.Created;
    return a.Path > b.Path;
  });
  std::vector<Record> recs;
  recs.reserve(order.size());
  for (auto i : order) recs.push_back(std::move(out.Records[i]));
  out.Records = std::move(recs);
  if (!out.Docs.empty()) {
    std::vector<std::uint32_t> docs;
    std::vector<char> bodied;
    for (auto i : order) {
      docs.push_back(out.Docs[i]);
      bodied.push_back(out.Bodied[i]);
    }
    out.Docs = std::move(docs);
    out.Bodied = std::move(bodied);
  }
  std::sort(out.Problems.begin(), out.Problems.end(),
            [](const FileProblem& a, const FileProblem& b) { return a.Path < b.Path; });
}

bool countsAsRecord(const std::string& name, EntryType type) {
  // Folders, links, pipes and devices are no records: a pipe named like one would block the read.
  return type == EntryType::File && name.ends_with(".md") && !isConflictCopy(name);
}

// One record file as the index keeps what reading it gave.
FileRead readForIndex(const Root& dir, const std::string& path, Bodies bodies) {
  FileRead f;
  f.Path = path;
  const KindInfo* kind = &kKinds[0];
  for (const auto& k : kKinds)
    if (path.starts_with(k.label) && path.size() > k.label.size() && path[k.label.size()] == '/') kind = &k;
  FileProblem problem;
  bool failed = false;
  auto r = readOne(dir, *kind, path, bodies, problem, nullptr, &failed, &f.Stamp);
  if (r) {
    f.IsRecord = true;
    f.Flags = problem.Kind == Problem::Untimed ? 1 : 0;
    f.HasBody = bodies == Bodies::Keep;
    f.Rec = std::move(*r);
  } else {
    f.Problem = static_cast<std::uint8_t>(problem.Kind);
    f.Cause = std::move(problem.Cause);
  }
  // a file that could not be opened or read (locked, refused, gone) is read again next time
  f.Keep = !failed;
  return f;
}

}  // namespace

Result<RecordList> readRecords(const Root& dir, Bodies bodies) {
  RecordList out;
  if (bodies == Bodies::Fresh) bodies = Bodies::Keep;
  for (const auto& k : kKinds) {
    const std::string label(k.label);
    auto entries = dir.list(label);
    if (!entries) {
      if (entries.error().kind == ErrorKind::NotFound) continue;
      const std::string named = dir.named(label);
      out.Problems.push_back({Problem::Unreadable, named, causeOf(entries.error(), named)});
      continue;
    }
    for (const auto& e : *entries) {
      if (!countsAsRecord(e.name, e.type)) continue;
      FileProblem problem;
      auto r = readOne(dir, k, label + "/" + e.name, bodies, problem);
      if (r) out.Records.push_back(std::move(*r));
      if (!r || problem.Kind == Problem::Untimed) out.Problems.push_back(std::move(problem));
    }
  }
  sortList(out);
  return out;
}

Result<RecordList> readRecords(const Root& dir, Bodies bodies, RecordIndex* ix, const Ref& key) {
  if (!ix) return readRecords(dir, bodies);
  using Use = RecordIndex::BodyUse;
  const Use use = bodies == Bodies::Skip ? Use::None : bodies == Bodies::Fresh ? Use::Read : Use::All;
  auto files = ix->projectFiles(
      key, dir, use, [](const StampedEntry& e) { return countsAsRecord(e.name, e.type); }, readForIndex);
  // a kind folder that cannot be listed is one of the listing's problems, as without the index
  if (!files) return readRecords(dir, bodies);
  RecordList out;
  out.Records.reserve(files->size());
  out.Docs.reserve(files->size());
  out.Bodied.reserve(files->size());
  for (auto& f : *files) {
    if (f.IsRecord) {
      if (f.Flags & 1) out.Problems.push_back({Problem::Untimed, dir.named(f.Path), ""});
      f.Rec.Path = std::move(f.Path);
      out.Records.push_back(std::move(f.Rec));
      out.Docs.push_back(f.Doc);
      out.Bodied.push_back(f.HasBody ? 1 : 0);
    } else {
      out.Problems.push_back({static_cast<Problem>(f.Problem), dir.named(f.Path), std::move(f.Cause)});
    }
  }
  sortList(out);
  return out;
}

Result<RecordList> listRecords(const App& app, const std::string& area, const std::string& project) {
  ASSIGN_OR_RETURN(auto dir, directory(app, area, project, Create::No));
  auto ix = RecordIndex::forHub(app.Hub);
  auto list = readRecords(dir, Bodies::Keep, ix.get(), Ref{area, project});
  if (ix) ix->flush();
  return list;
}

Result<std::vector<Record>> records(const App& app, const std::string& area, const std::string& project) {
  ASSIGN_OR_RETURN(auto list, listRecords(app, area, project));
  if (auto e = list.firstBroken()) return std::move(*e);
  return std::move(list.Records);
}

Result<Record> readRecord(const App& app, const std::string& area, const std::string& project, std::string_view path) {
  ASSIGN_OR_RETURN(auto dir, directory(app, area, project, Create::No));
  // a label folder and a file in it, like the listing: nothing else of the project is a record
  auto slash = path.find('/');
  const KindInfo* kind = nullptr;
  for (const auto& k : kKinds)
    if (slash != std::string_view::npos && path.substr(0, slash) == k.label) kind = &k;
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (!kind || !safeRel(path) || name.find('/') != std::string_view::npos || !name.ends_with(".md") ||
      isConflictCopy(name))
    return Error{ErrorKind::NotFound, dir.named(std::string(path)) + ": 不是记录"};
  FileProblem problem;
  bool notFound = false;
  auto r = readOne(dir, *kind, std::string(path), Bodies::Keep, problem, &notFound);
  if (!r) {
    Error e = problemError(problem);
    if (notFound) e.kind = ErrorKind::NotFound;
    return e;
  }
  return std::move(*r);
}

}  // namespace threadle
