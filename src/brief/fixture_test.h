// Fixture hubs for the briefing tests: project and record documents written directly, so the tests
// depend on reading records, not on saving them.
#pragma once
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "testing.h"

namespace threadle::testing {

// A record as it lies on disk. Empty optional fields are left out of the front matter.
struct Doc {
  std::string Kind, ID, Created, Title;
  std::vector<std::string> Sources;
  std::string Asset, SHA;
  std::vector<std::string> Creds;
  std::string Due, Parent;
  std::string Body;  // "# " + Title when empty
  std::string File;  // file name without ".md"; the ID when empty
};

inline std::string yamlQuoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

inline std::string kindFolder(std::string_view kind) {
  if (kind == "capture") return "资料";
  if (kind == "end") return "交接";
  if (kind == "decide") return "决策";
  if (kind == "review") return "复盘";
  return std::string(kind);
}

// A record ID from an RFC 3339 UTC time such as 2025-03-06T23:30:00Z and a serial number.
inline std::string recordID(std::string_view created, unsigned serial) {
  std::string digits;
  for (char c : created.substr(0, 19))
    if (c >= '0' && c <= '9') digits += c;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016x", serial);
  return digits.substr(0, 8) + "T" + digits.substr(8, 6) + "Z-" + hex;
}

// A record of kind created at an RFC 3339 time; the body is "# " + title, then body when given.
inline Doc doc(std::string kind, std::string created, unsigned serial, std::string title, std::string body = "") {
  Doc d;
  d.Kind = std::move(kind);
  d.ID = recordID(created, serial);
  d.Created = std::move(created);
  d.Title = std::move(title);
  d.Body = "# " + d.Title + (body.empty() ? "" : "\n\n" + body);
  return d;
}

inline std::string docBody(const Doc& d) {
  return d.Body.empty() ? "# " + d.Title : d.Body;
}

inline std::string docText(const Doc& d) {
  std::string y =
      "id: " + d.ID + "\nkind: " + d.Kind + "\ncreated: " + d.Created + "\ntitle: " + yamlQuoted(d.Title) + "\n";
  auto list = [&](const char* key, const std::vector<std::string>& items) {
    if (items.empty()) return;
    y += std::string(key) + ":\n";
    for (const auto& i : items) y += "    - " + yamlQuoted(i) + "\n";
  };
  list("sources", d.Sources);
  if (!d.Asset.empty()) y += "attachment: " + yamlQuoted(d.Asset) + "\n";
  if (!d.SHA.empty()) y += "git_commit: " + yamlQuoted(d.SHA) + "\n";
  list("credentials", d.Creds);
  if (!d.Due.empty()) y += "review_on: " + yamlQuoted(d.Due) + "\n";
  if (!d.Parent.empty()) y += "decision: " + yamlQuoted(d.Parent) + "\n";
  return "---\n" + y + "---\n\n" + docBody(d) + "\n";
}

// A hub at <tmp>/kestrel/Hub; the work directory is <tmp>/kestrel.
class FixtureHub {
 public:
  FixtureHub() { std::filesystem::create_directories(hub_); }
  const std::string& path() const { return hub_; }
  std::string work() const { return tmp_ / "kestrel"; }
  std::string tmp(const std::string& rel) const { return tmp_ / rel; }
  std::string projectDir(const std::string& area, const std::string& project) const {
    return hub_ + "/" + area + "/项目/" + project;
  }
  void addProject(const std::string& area, const std::string& project, const std::string& repo = "") {
    writeFile(projectDir(area, project) + "/项目.md",
              "---\nrepo: " + yamlQuoted(repo) + "\n---\n\n# " + project + "\n\n归属 · " + area + "\n");
  }
  // Writes the record and returns its path relative to the project folder.
  std::string add(const std::string& area, const std::string& project, const Doc& d) {
    std::string rel = kindFolder(d.Kind) + "/" + (d.File.empty() ? d.ID : d.File) + ".md";
    writeFile(projectDir(area, project) + "/" + rel, docText(d));
    return rel;
  }

 private:
  TempDir tmp_;
  std::string hub_ = tmp_ / "kestrel/Hub";
};

}  // namespace threadle::testing
