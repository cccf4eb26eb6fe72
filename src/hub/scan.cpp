#include "hub/scan.h"

namespace threadle {

Result<RecordList> readProjectRecords(const App& app, const Root& hub, const Project& p, Bodies bodies,
                                      RecordIndex* ix) {
  auto rel = p.Key.rel(app.Areas);
  if (!rel) return std::move(rel).error();
  auto dir = hub.openDir(*rel);
  if (!dir) return std::move(dir).error();
  return readRecords(*dir, bodies, ix, p.Key);
}

Result<void> forEachRecords(const App& app, const std::vector<Project>& projs, Bodies bodies, const EachRecords& each) {
  using Recs = RecordList;
  return mapRecords<Recs>(
      app, projs, bodies, [](const Project&, Recs& recs) { return std::move(recs); }, each);
}

}  // namespace threadle
