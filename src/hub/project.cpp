#include "hub/project.h"

#include "base/file.h"
#include "base/path.h"
#include "base/process.h"
#include "base/unicode.h"
#include "hub/conflict.h"
#include "hub/record.h"
#include "hub/registry.h"
#include "hub/yaml.h"

namespace threadle {

namespace {

constexpr const char* kProjectDoc = "项目.md";

// Windows and macOS take names that differ only in case for one: there the new project would
// land in the other's folder. Refused everywhere, so that a hub made on Linux fits them too.
Result<void> noCaseTwin(const App& app, const std::string& area, const std::string& name) {
  auto rel = Ref{area, name}.rel(app.Areas);
  if (!rel) return std::move(rel).error();
  auto hub = Root::open(app.Hub);
  if (!hub) return {};  // directory() reports it
  auto entries = hub->list(area + "/项目");
  if (!entries) return {};
  const std::string key = toUpper(name);
  for (const auto& e : *entries)
    if (e.name != name && toUpper(e.name) == key) return fail("同一主体下已存在这个项目");
  return {};
}

}  // namespace

Result<void> addProject(const App& app, const std::string& area, const std::string& name, const std::string& repo) {
  if (!repo.empty() && !safeRel(repo)) return fail("仓库位置须填写相对工作目录的路径");
  RETURN_IF_ERROR(noCaseTwin(app, area, name));
  auto dir = directory(app, area, name, Create::Yes);
  if (!dir) return std::move(dir).error();
  std::string doc = writeDoc("repo: " + yamlScalar(repo) + "\n", "# " + name + "\n\n归属 · " + area);
  auto r = publish(*dir, kProjectDoc, doc, IfExists::Fail);
  if (!r && r.error().kind == ErrorKind::Exists) return fail("同一主体下已存在这个项目");
  return r;
}

namespace {

// The project document's repository, read as yaml-cpp would.
Result<std::string> repoOf(std::string_view data) {
  auto parts = splitDoc(data, DocKind::Project);
  if (!parts) return std::move(parts).error();
  if (auto simple = simpleMapping(parts->first)) {
    std::string repo;
    bool list = false;
    for (auto& v : *simple) {
      if (v.key != "repo") continue;
      list = v.shape == SimpleValue::Shape::List;
      if (v.shape == SimpleValue::Shape::Text) repo = std::move(v.texts.front());
    }
    // a list is left to yaml-cpp, whose error it is
    if (!list) return repo;
  }
  auto map = yamlMapping(parts->first);
  if (!map) return std::move(map).error();
  return yamlText(*map, "repo");
}

// Errors that are about the document's content name it from the hub; file-system ones already do.
Result<Project> readProject(const Root& dir, std::string_view docPath, const std::string& area,
                            const std::string& name) {
  auto data = readDocFile(dir, docPath);
  if (!data) return std::move(data).error();
  auto repo = repoOf(*data);
  if (!repo) return wrap(dir.named(docPath) + ": ", std::move(repo).error());
  if (!repo->empty() && !safeRel(*repo)) return fail(dir.named(docPath) + ": 项目仓库路径无效");
  return Project{Ref{area, name}, std::move(*repo)};
}

}  // namespace

Result<Project> project(const App& app, const std::string& area, const std::string& name) {
  auto dir = directory(app, area, name, Create::No);
  if (!dir) return std::move(dir).error();
  return readProject(*dir, kProjectDoc, area, name);
}

Result<std::vector<Project>> projects(const App& app) {
  std::vector<Project> out;
  auto hub = Root::open(app.Hub);
  if (!hub) {
    // no hub yet: no area folder exists either
    if (hub.error().kind == ErrorKind::NotFound) return out;
    return std::move(hub).error();
  }
  for (const auto& area : app.Areas.areas()) {
    auto entries = hub->list(area + "/项目");
    if (!entries) {
      if (entries.error().kind == ErrorKind::NotFound) continue;
      return areaError(*hub, area, std::move(entries).error());
    }
    for (const auto& e : *entries) {
      if (e.type != EntryType::Dir || !validName(e.name) || isConflictCopy(e.name)) continue;
      // A folder whose document is a pipe, link or folder has no project document either.
      auto doc = hub->lstat(area + "/项目/" + e.name + "/" + kProjectDoc);
      if (doc && doc->type != EntryType::File) continue;
      // through the hub opened once, naming the document as project() would
      auto rel = Ref{area, e.name}.rel(app.Areas);
      if (!rel) return std::move(rel).error();
      auto p = readProject(*hub, *rel + "/" + kProjectDoc, area, e.name);
      if (!p) {
        if (p.error().kind == ErrorKind::NotFound) continue;
        return std::move(p).error();
      }
      out.push_back(std::move(*p));
    }
  }
  return out;
}

Result<std::string> repoLocation(const std::string& workDir, const std::string& repo) {
  if (!safeRel(repo)) return fail("仓库路径无效");
  auto target = realPath(joinPath(workDir, repo));
  if (!target) return std::move(target).error();
  auto base = realPath(workDir);
  if (!base) return std::move(base).error();
  auto rel = relPath(*base, *target);
  if (rel && isLocal(*rel)) return *target;
  return fail("仓库应位于本机工作目录内");
}

std::string git(const std::string& folder, const std::vector<std::string>& args) {
  auto program = findOnPath("git");
  if (!program) return {};
  SpawnOptions opts;
  opts.program = *program;
  opts.args = {"-C", folder};
  opts.args.insert(opts.args.end(), args.begin(), args.end());
  opts.out = SpawnOptions::Output::Capture;
  auto r = runProgram(opts);
  if (!r || r->status != 0) return {};
  return trimmed(r->out);
}

}  // namespace threadle
