#include "hub/scan.h"

#include "base/parallel.h"
#include "base/root.h"

namespace threadle {

Result<void> forEachRecords(const App& app, const std::vector<Project>& projs, Bodies bodies, const EachRecords& each) {
  if (projs.empty()) return {};
  // one open of the hub for all projects; each project folder is opened as directory() would
  auto hub = Root::open(app.Hub);
  if (!hub) return std::move(hub).error();
  using Read = Result<std::vector<Record>>;
  std::function<Read(std::size_t)> read = [&](std::size_t i) -> Read {
    auto rel = projs[i].Key.rel(app.Areas);
    if (!rel) return std::move(rel).error();
    auto dir = hub->openDir(*rel);
    if (!dir) return std::move(dir).error();
    return readRecords(*dir, bodies);
  };
  std::function<Result<void>(std::size_t, Read&)> take = [&](std::size_t i, Read& recs) -> Result<void> {
    if (!recs) return std::move(recs).error();
    return each(projs[i], *recs);
  };
  return orderedMap<Read>(projs.size(), 4 * workerCount(), read, take);
}

}  // namespace threadle
