#include "hub/app.h"

#include "base/path.h"
#include "hub/names.h"

namespace threadle {

Result<void> init(const App& app) {
  auto root = Root::openOrCreate(app.Hub);
  if (!root) return std::move(root).error();
  for (const auto& area : app.Areas.areas()) {
    RETURN_IF_ERROR(root->mkdirAll(area + "/项目"));
    auto st = root->lstat(area + "/.stignore");
    if (!st && st.error().kind == ErrorKind::NotFound) {
      auto r = publish(*root, area + "/.stignore", kStignore, IfExists::Fail);
      if (!r && r.error().kind != ErrorKind::Exists) return std::move(r).error();
    }
  }
  return {};
}

Result<Root> directory(const App& app, const std::string& area, const std::string& project, Create create) {
  auto rel = Ref{area, project}.rel(app.Areas);
  if (!rel) return std::move(rel).error();
  auto root = Root::open(app.Hub);
  if (!root) return std::move(root).error();
  if (create == Create::Yes) RETURN_IF_ERROR(root->mkdirAll(*rel));
  return root->openDir(*rel);
}

std::string workDir(const App& app) {
  return dirName(app.Hub);
}

}  // namespace threadle
