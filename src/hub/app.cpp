/*
 * Lays out the hub and opens folders inside it, turning a failure caused by an area that is a link
 * leading out of the hub into a message that names that area. init makes each registered area's 项目
 * folder and writes a .stignore only where none exists. directory resolves an area and project
 * through the registry and opens that folder, creating it first on request. isLink and
 * leadsOutside decide whether an area is such a link, and areaError is where the error is swapped.
 */
#include "hub/app.h"

#include "base/path.h"
#include "hub/names.h"

namespace threadle {

Result<void> init(const App& app) {
  ASSIGN_OR_RETURN(auto root, Root::openOrCreate(app.Hub));
  for (const auto& area : app.Areas.areas()) {
    // The mkdirAll error goes through areaError, so an area linked out of the hub is reported by
    // name rather than by the system's message.
    if (auto made = root.mkdirAll(area + "/项目"); !made) return areaError(root, area, std::move(made).error());
    auto st = root.lstat(area + "/.stignore");
    // Only a missing file is written; an existing one, even one the user edited, is left alone,
    // and any other lstat failure is passed over.
    if (!st && st.error().kind == ErrorKind::NotFound) {
      auto r = publish(root, area + "/.stignore", kStignore, IfExists::Fail);
      // Exists means the file appeared between the lstat and the publish; with IfExists::Fail
      // nothing is replaced, and that counts as done.
      if (!r && r.error().kind != ErrorKind::Exists) return std::move(r).error();
    }
  }
  return {};
}

Result<Root> directory(const App& app, const std::string& area, const std::string& project, Create create) {
  // Ref::rel checks both names against the registry before anything is opened, so "a:b" fails here
  // with kInvalidRefMessage.
  ASSIGN_OR_RETURN(auto rel, Ref{area, project}.rel(app.Areas));
  ASSIGN_OR_RETURN(auto root, Root::open(app.Hub));
  if (create == Create::Yes) {
    if (auto made = root.mkdirAll(rel); !made) return areaError(root, area, std::move(made).error());
  }
  auto dir = root.openDir(rel);
  // NotFound is returned unchanged, so a caller passing Create::No can tell a missing project from
  // a real failure.
  if (!dir && dir.error().kind != ErrorKind::NotFound) return areaError(root, area, std::move(dir).error());
  return dir;
}

namespace {

// Some file systems (wine's among them) cannot open a link as itself; their folder listing still
// names it one.
bool isLink(const Root& hub, const std::string& rel) {
  // lstat is tried first; the parent folder's listing is only the fallback when lstat itself
  // fails.
  if (auto link = hub.lstat(rel)) return link->type == EntryType::Link;
  auto slash = rel.find_last_of('/');
  auto entries = hub.list(slash == std::string::npos ? "" : rel.substr(0, slash));
  if (!entries) return false;
  const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  for (const auto& e : *entries)
    if (e.name == name) return e.type == EntryType::Link;
  return false;
}

}  // namespace

bool leadsOutside(const Root& hub, const std::string& rel) {
  if (!isLink(hub, rel)) return false;
  // a link that stays inside is followed; one that is missing its target is NotFound
  auto target = hub.stat(rel);
  // stat follows the link: a target inside the hub succeeds, a dangling one is NotFound, and any
  // other failure means it leads out.
  return !target && target.error().kind != ErrorKind::NotFound;
}

Error areaError(const Root& hub, const std::string& area, Error e) {
  if (leadsOutside(hub, area)) return fail("资料区指向资料库之外：" + area);
  return e;
}

std::string workDir(const App& app) {
  return dirName(app.Hub);
}

}  // namespace threadle
