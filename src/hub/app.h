// The application value and the hub layout.
#pragma once
#include <string>

#include "base/result.h"
#include "base/root.h"
#include "hub/registry.h"

namespace threadle {

struct App {
  App() = default;
  explicit App(std::string hub, Registry areas = {}) : Hub(std::move(hub)), Areas(std::move(areas)) {}
  std::string Hub;  // absolute hub path
  Registry Areas;   // loaded once per run, before anything else
};

inline constexpr const char* kStignore = ".td-*.tmp\n/.obsidian/workspace*.json\n";

// Creates the hub, and for every area <area>/项目 and a .stignore that is never rewritten.
Result<void> init(const App& app);
// Opens <area>/项目/<project> as a confined folder, creating it first when create is set.
enum class Create { No, Yes };
Result<Root> directory(const App& app, const std::string& area, const std::string& project, Create create);
// Whether rel, in the hub, is a link that cannot be followed inside it: one that leads out of the hub.
bool leadsOutside(const Root& hub, const std::string& rel);
// e, unless the area is such a link: then "资料区指向资料库之外：<area>".
Error areaError(const Root& hub, const std::string& area, Error e);
// The parent folder of the hub, where the code repositories lie.
std::string workDir(const App& app);

}  // namespace threadle
