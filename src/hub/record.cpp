#include "hub/record.h"

#include <algorithm>

#include "base/unicode.h"
#include "hub/conflict.h"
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

// The front matter and the rest of a document, CRLF read as LF; storage holds the text when it had
// to be rewritten.
Result<std::pair<std::string_view, std::string_view>> splitView(std::string_view data, std::string& storage) {
  std::string_view text = data;
  if (data.find('\r') != std::string_view::npos) {
    storage.reserve(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
      if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') continue;
      storage += data[i];
    }
    text = storage;
  }
  if (text.size() < 4 || !text.starts_with("---\n")) return fail("记录缺少元数据");
  std::size_t end = text.find("\n---\n", 4);
  if (end == std::string_view::npos) return fail("记录元数据不完整");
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
  auto map = yamlMapping(yaml);
  if (!map) return std::move(map).error();
  Meta m;
  struct TextField {
    const char* key;
    std::string Meta::*member;
  };
  static const TextField texts[] = {
      {"id", &Meta::ID},          {"kind", &Meta::Kind},     {"title", &Meta::Title},    {"attachment", &Meta::Asset},
      {"git_commit", &Meta::SHA}, {"review_on", &Meta::Due}, {"decision", &Meta::Parent}};
  for (const auto& f : texts) {
    auto v = yamlText(*map, f.key);
    if (!v) return std::move(v).error();
    m.*f.member = std::move(*v);
  }
  auto sources = yamlTexts(*map, "sources");
  if (!sources) return std::move(sources).error();
  m.Sources = std::move(*sources);
  auto creds = yamlTexts(*map, "credentials");
  if (!creds) return std::move(creds).error();
  m.Creds = std::move(*creds);
  m.Created = readCreated(yamlText(*map, "created"));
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

Result<std::pair<std::string, std::string>> splitDoc(std::string_view data) {
  std::string storage;
  auto parts = splitView(data, storage);
  if (!parts) return std::move(parts).error();
  return std::pair{std::string(parts->first), trimmed(parts->second)};
}

Result<std::string> parseDoc(std::string_view data, Meta& meta) {
  std::string storage;
  auto parts = splitView(data, storage);
  if (!parts) return std::move(parts).error();
  RETURN_IF_ERROR(decodeMeta(parts->first, meta));
  return trimmed(parts->second);
}

Result<void> parseMeta(std::string_view data, Meta& meta) {
  std::string storage;
  auto parts = splitView(data, storage);
  if (!parts) return std::move(parts).error();
  return decodeMeta(parts->first, meta);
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

Result<std::vector<Record>> readRecords(const Root& dir, Bodies bodies) {
  std::vector<Record> out;
  for (const auto& k : kKinds) {
    const std::string label(k.label);
    auto entries = dir.list(label);
    if (!entries) {
      if (entries.error().kind == ErrorKind::NotFound) continue;
      return std::move(entries).error();
    }
    for (const auto& e : *entries) {
      // Folders, links, pipes and devices are no records: a pipe named like one would block the read.
      if (e.type != EntryType::File || !e.name.ends_with(".md") || isConflictCopy(e.name)) continue;
      std::string path = label + "/" + e.name;
      auto data = dir.readFile(path);
      if (!data) return std::move(data).error();
      Record r;
      if (bodies == Bodies::Keep) {
        auto body = parseDoc(*data, r);
        if (!body) return wrap(path + ": ", std::move(body).error());
        r.Body = std::move(*body);
      } else if (auto meta = parseMeta(*data, r); !meta) {
        return wrap(path + ": ", std::move(meta).error());
      }
      if (!validRecordID(r.ID) || !r.is(k.kind)) return fail(path + " 的记录类型或编号不正确");
      r.Path = std::move(path);
      out.push_back(std::move(r));
    }
  }
  std::sort(out.begin(), out.end(), [](const Record& a, const Record& b) {
    if (a.Created != b.Created) return a.Created > b.Created;
    return a.Path > b.Path;
  });
  return out;
}

Result<std::vector<Record>> records(const App& app, const std::string& area, const std::string& project) {
  auto dir = directory(app, area, project, Create::No);
  if (!dir) return std::move(dir).error();
  return readRecords(*dir, Bodies::Keep);
}

}  // namespace threadle
