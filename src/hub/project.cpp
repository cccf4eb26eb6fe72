#include "hub/project.h"

#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>

#include "base/file.h"
#include "base/path.h"
#include "base/process.h"
#include "base/system.h"
#include "base/unicode.h"
#include "hub/conflict.h"
#include "hub/record.h"
#include "hub/record_index.h"
#include "hub/registry.h"
#include "hub/secrets.h"
#include "hub/yaml.h"

namespace threadle {

namespace {

constexpr const char* kProjectDoc = "项目.md";

// Windows and macOS take names that differ only in case for one: there the new project would
// land in the other's folder. Refused everywhere, so that a hub made on Linux fits them too.
Result<void> noCaseTwin(const App& app, const std::string& area, const std::string& name) {
  ASSIGN_OR_RETURN(auto rel, Ref{area, name}.rel(app.Areas));
  auto hub = Root::open(app.Hub);
  if (!hub) return {};  // directory() reports it
  auto entries = hub->list(area + "/项目");
  if (!entries) return {};
  const std::string key = toUpper(name);
  for (const auto& e : *entries)
    if (e.name != name && toUpper(e.name) == key) return fail("同一主体下已存在这个项目");
  return {};
}

bool hasControl(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (isControl(nextCodePoint(s, i))) return true;
  return false;
}

// Whether path, which need not exist, lies in the resolved hub (or is the hub).
bool inResolvedHub(const std::string& hub, const std::string& path) {
  auto rel = relPath(hub, path);
  return rel && isLocal(*rel);
}

// Whether the work directory's repo leads into the hub: by its first element, or by the deepest part
// of it that exists, resolved through every link (the rest would be made inside that part).
bool insideHub(const App& app, const std::string& repo) {
  if (repo.substr(0, repo.find('/')) == baseName(app.Hub)) return true;
  auto hub = realPath(app.Hub);
  if (!hub) return false;
  std::string part = repo;
  for (;;) {
    if (auto real = realPath(joinPath(workDir(app), part))) return inResolvedHub(*hub, *real);
    auto slash = part.rfind('/');
    if (slash == std::string::npos) return false;
    part.resize(slash);
  }
}

}  // namespace

Result<void> addProject(const App& app, const std::string& area, const std::string& name, const std::string& repo) {
  if (!repo.empty() && (!safeRel(repo) || hasControl(repo) || insideHub(app, repo))) return fail(kRepoPathMessage);
  // names and paths are synced and backed up like records
  if (secretMatch(name) || secretMatch(repo)) return fail(kSecretMessage);
  RETURN_IF_ERROR(noCaseTwin(app, area, name));
  ASSIGN_OR_RETURN(auto dir, directory(app, area, name, Create::Yes));
  std::string doc = writeDoc("repo: " + yamlScalar(repo) + "\n", "# " + name + "\n\n归属 · " + area);
  auto r = publish(dir, kProjectDoc, doc, IfExists::Fail);
  if (!r && r.error().kind == ErrorKind::Exists) return fail("同一主体下已存在这个项目");
  return r;
}

namespace {

// The project document's repository, read as yaml-cpp would.
Result<std::string> repoOf(std::string_view data) {
  ASSIGN_OR_RETURN(auto parts, splitDoc(data, DocKind::Project));
  if (auto simple = simpleMapping(parts.first)) {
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
  ASSIGN_OR_RETURN(auto map, yamlMapping(parts.first));
  return yamlText(map, "repo");
}

// Errors that are about the document's content name it from the hub; file-system ones already do.
Result<Project> readProject(const Root& dir, std::string_view docPath, const std::string& area,
                            const std::string& name) {
  ASSIGN_OR_RETURN(auto data, readDocFile(dir, docPath));
  auto repo = repoOf(data);
  if (!repo) return wrap(dir.named(docPath) + ": ", std::move(repo).error());
  if (!repo->empty() && !safeRel(*repo)) return fail(dir.named(docPath) + ": 项目仓库路径无效");
  return Project{Ref{area, name}, std::move(*repo)};
}

}  // namespace

Result<Project> project(const App& app, const std::string& area, const std::string& name) {
  ASSIGN_OR_RETURN(auto dir, directory(app, area, name, Create::No));
  return readProject(dir, kProjectDoc, area, name);
}

Result<std::vector<Project>> projects(const App& app) {
  std::vector<Project> out;
  auto hub = Root::open(app.Hub);
  if (!hub) {
    // no hub yet: no area folder exists either
    if (hub.error().kind == ErrorKind::NotFound) return out;
    return std::move(hub).error();
  }
  auto ix = RecordIndex::forHub(app.Hub);
  for (const auto& area : app.Areas.areas()) {
    auto entries = hub->list(area + "/项目");
    if (!entries) {
      if (entries.error().kind == ErrorKind::NotFound) continue;
      return areaError(*hub, area, std::move(entries).error());
    }
    auto areaDir = ix ? hub->openDir(area + "/项目") : Result<Root>(fail(""));
    for (const auto& e : *entries) {
      if (e.type != EntryType::Dir || !validName(e.name) || isConflictCopy(e.name)) continue;
      if (areaDir) {
        // a document the index proves unchanged is not read again
        auto d = ix->projectDoc(area, *areaDir, e.name, [&](const Root&, const std::string&) {
          DocRead d;
          auto rel = Ref{area, e.name}.rel(app.Areas);
          auto p = rel ? readProject(*hub, *rel + "/" + kProjectDoc, area, e.name) : Result<Project>(rel.error());
          d.Ok = bool(p);
          if (p) {
            d.Repo = std::move(p->Repo);
          } else {
            d.Err = std::move(p).error();
            d.Keep = false;  // it fails the listing anyway: read again until mended
          }
          return d;
        });
        if (d) {
          if (d->Ok) {
            out.push_back(Project{Ref{area, e.name}, std::move(d->Repo)});
            continue;
          }
          if (d->Err.kind == ErrorKind::NotFound) continue;
          out.push_back(Project{Ref{area, e.name}, "", std::move(d->Err)});
          continue;
        }
      }
      // through the hub opened once, naming the document as project() would; one that is a pipe,
      // link or folder is read as nothing but refused, and named like any other unreadable one
      ASSIGN_OR_RETURN(auto rel, Ref{area, e.name}.rel(app.Areas));
      auto p = readProject(*hub, rel + "/" + kProjectDoc, area, e.name);
      if (!p) {
        if (p.error().kind == ErrorKind::NotFound) continue;
        out.push_back(Project{Ref{area, e.name}, "", std::move(p).error()});
        continue;
      }
      out.push_back(std::move(*p));
    }
  }
  if (ix) ix->flush();
  return out;
}

Result<std::string> repoLocation(const App& app, const std::string& repo) {
  if (!safeRel(repo)) return fail("仓库路径无效");
  const std::string work = workDir(app);
  ASSIGN_OR_RETURN(auto target, realPath(joinPath(work, repo)));
  ASSIGN_OR_RETURN(auto base, realPath(work));
  auto rel = relPath(base, target);
  if (!rel || !isLocal(*rel)) return fail("仓库应位于本机工作目录内");
  // a project document that arrived by sync may point at a repository that arrived with it
  ASSIGN_OR_RETURN(auto hub, realPath(app.Hub));
  if (inResolvedHub(hub, target)) return fail(ErrorKind::Refused, kRepoInHubMessage);
  return target;
}

namespace {

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// The environment git gets: every GIT_* variable left out (Windows reads their names in any case)
// except those that only say where the user's own settings files are, and the switches that keep a
// look from locking, prompting or fetching.
std::vector<std::string> gitEnvironment() {
  static constexpr std::string_view kKept[] = {"GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM", "GIT_CONFIG_NOSYSTEM"};
  std::vector<std::string> env;
  for (auto& name : envNames()) {
    if (!startsWithNoCase(name, "GIT_")) continue;
    bool kept = false;
    for (auto k : kKept) kept = kept || (name.size() == k.size() && startsWithNoCase(name, k));
    if (!kept) env.push_back(std::move(name));
  }
  env.insert(env.end(), {"GIT_OPTIONAL_LOCKS=0", "GIT_TERMINAL_PROMPT=0", "GIT_NO_LAZY_FETCH=1",
                         // no transport at all: a partial clone's lazy fetch on older git
                         "GIT_ALLOW_PROTOCOL=none"});
  return env;
}

// A repository can make git wait for good (a pipe where a file belongs, a hung network mount): a
// page or an assistant waiting on the brief must not wait with it.
constexpr std::chrono::seconds kGitDeadline{10};

// Folders whose git was killed lately: their next runs fail at once instead of waiting again, so
// one brief waits once and hung gits do not pile up under a running server.
class HungFolders {
 public:
  bool recent(const std::string& folder) {
    std::lock_guard lock(m_);
    auto it = at_.find(folder);
    if (it == at_.end()) return false;
    if (std::chrono::steady_clock::now() - it->second < kRemembered) return true;
    at_.erase(it);
    return false;
  }
  void add(const std::string& folder) {
    std::lock_guard lock(m_);
    at_[folder] = std::chrono::steady_clock::now();
  }

 private:
  static constexpr std::chrono::seconds kRemembered{60};
  std::mutex m_;
  std::map<std::string, std::chrono::steady_clock::time_point> at_;
};

HungFolders& hungFolders() {
  static HungFolders h;
  return h;
}

std::optional<Finished> runGit(const std::string& program, const std::string& folder,
                               const std::vector<std::string>& env, const std::vector<std::string>& args) {
  SpawnOptions opts;
  opts.program = program;
  opts.args = {"--no-pager", "-c", "core.fsmonitor=false", "-C", folder};
  opts.args.insert(opts.args.end(), args.begin(), args.end());
  opts.extraEnv = env;
  opts.out = SpawnOptions::Output::Capture;
  // not left behind when threadle is ended while git waits
  opts.endWithParent = true;
  auto child = Child::start(opts);
  if (!child) return std::nullopt;
  auto r = child->finish(kGitDeadline);
  if (!r) return std::nullopt;
  if (r->timedOut) hungFolders().add(folder);
  return std::move(*r);
}

// Settings that switch off the filter commands defined in the repository's own configuration (and
// files it includes); those of the user's global and system settings stay. A clean filter runs
// during a plain status, for every file whose timestamps do not prove it unchanged. None when the
// configuration cannot be read: then the command is not run either.
std::optional<std::vector<std::string>> ownFiltersOff(const std::string& program, const std::string& folder,
                                                      const std::vector<std::string>& env, bool& hung) {
  auto r = runGit(program, folder, env, {"config", "-z", "--name-only", "--show-scope", "--get-regexp", "^filter\\."});
  if (r && r->timedOut) hung = true;
  if (!r || r->timedOut || (r->status != 0 && r->status != 1)) return std::nullopt;  // 1: no such setting
  std::vector<std::string> settings;
  std::vector<std::string_view> items;
  for (std::string_view rest = r->out; !rest.empty();) {
    auto end = rest.find('\0');
    items.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
    std::string_view scope = items[i], key = items[i + 1];
    if (scope != "local" && scope != "worktree") continue;
    auto dot = key.rfind('.');
    if (dot == std::string_view::npos || dot < 7) continue;
    std::string_view var = key.substr(dot + 1);
    if (var != "clean" && var != "smudge" && var != "process") continue;
    // an empty command is no filter; "required" would then fail the command instead
    settings.push_back(std::string(key));
    settings.push_back(std::string(key.substr(0, dot)) + ".required");
  }
  std::vector<std::string> vars;
  vars.push_back("GIT_CONFIG_COUNT=" + std::to_string(settings.size()));
  for (std::size_t i = 0; i < settings.size(); ++i) {
    const bool required = settings[i].ends_with(".required");
    vars.push_back("GIT_CONFIG_KEY_" + std::to_string(i) + "=" + settings[i]);
    vars.push_back("GIT_CONFIG_VALUE_" + std::to_string(i) + "=" + (required ? "false" : ""));
  }
  return vars;
}

}  // namespace

Result<std::string> gitWithin(const std::string& folder, const std::vector<std::string>& args, GitReads reads) {
  if (hungFolders().recent(folder)) return fail(kGitNoAnswer);
  auto program = findOnPath("git");
  if (!program) return std::string();
  auto env = gitEnvironment();
  if (reads == GitReads::WorkTree) {
    bool hung = false;
    auto filtersOff = ownFiltersOff(*program, folder, env, hung);
    if (hung) return fail(kGitNoAnswer);
    if (!filtersOff) return std::string();
    env.insert(env.end(), filtersOff->begin(), filtersOff->end());
  }
  auto r = runGit(*program, folder, env, args);
  if (r && r->timedOut) return fail(kGitNoAnswer);
  if (!r || r->status != 0) return std::string();
  return trimmed(r->out);
}

std::string git(const std::string& folder, const std::vector<std::string>& args, GitReads reads) {
  auto r = gitWithin(folder, args, reads);
  return r ? std::move(*r) : std::string();
}

}  // namespace threadle
