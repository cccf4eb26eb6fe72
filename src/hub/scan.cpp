#include "hub/scan.h"

#include <algorithm>

namespace threadle {

Result<RecordList> readProjectRecords(const App& app, const Root& hub, const Project& p, Bodies bodies,
                                      RecordIndex* ix) {
  ASSIGN_OR_RETURN(auto rel, p.Key.rel(app.Areas));
  ASSIGN_OR_RETURN(auto dir, hub.openDir(rel));
  auto list = readRecords(dir, bodies, ix, p.Key);
  if (list && p.DocError) {
    // the project document that could not be read is named with the records that could not
    const std::string doc = rel + "/项目.md", named = doc + ": ";
    const std::string& m = p.DocError->message;
    const auto at = m.find(named);
    list->Problems.push_back({Problem::Unreadable, doc, at == std::string::npos ? m : m.substr(at + named.size())});
    std::sort(list->Problems.begin(), list->Problems.end(),
              [](const FileProblem& a, const FileProblem& b) { return a.Path < b.Path; });
  }
  return list;
}

Result<void> forEachRecords(const App& app, const std::vector<Project>& projs, Bodies bodies, const EachRecords& each) {
  using Recs = RecordList;
  return mapRecords<Recs>(
      app, projs, bodies, [](const Project&, Recs& recs) { return std::move(recs); }, each);
}

}  // namespace threadle
