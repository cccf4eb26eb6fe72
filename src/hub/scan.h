// Reading the records of many projects at once, for the views over the whole hub.
#pragma once
#include <functional>
#include <vector>

#include "base/parallel.h"
#include "base/result.h"
#include "base/root.h"
#include "hub/app.h"
#include "hub/project.h"
#include "hub/record.h"
#include "hub/record_index.h"

namespace threadle {

// The listing of one project as listRecords() reads it (bodies left empty with Bodies::Skip), read
// through the open hub and the record index ix (nullptr: the files alone).
Result<RecordList> readProjectRecords(const App& app, const Root& hub, const Project& p, Bodies bodies,
                                      RecordIndex* ix);

// Reads the records of every project of projs on a few threads, a bounded number of projects ahead
// of take(), so memory stays that of a few projects. make(project, records) runs on those threads
// right after a project is read (it must be safe to run on several at once) and take(project,
// value) on the calling thread, in project order. A record file that cannot be read is one of the
// listing's problems, which make() sees; the walk stops at the first error in project order: a
// project folder that cannot be opened, or take() failing.
template <class T>
Result<void> mapRecords(const App& app, const std::vector<Project>& projs, Bodies bodies,
                        const std::function<T(const Project&, RecordList&)>& make,
                        const std::function<Result<void>(const Project&, T&)>& take);

// mapRecords without the step on the reading threads: each gets the records themselves.
using EachRecords = std::function<Result<void>(const Project&, RecordList&)>;
Result<void> forEachRecords(const App& app, const std::vector<Project>& projs, Bodies bodies, const EachRecords& each);

template <class T>
Result<void> mapRecords(const App& app, const std::vector<Project>& projs, Bodies bodies,
                        const std::function<T(const Project&, RecordList&)>& make,
                        const std::function<Result<void>(const Project&, T&)>& take) {
  if (projs.empty()) return {};
  // one open of the hub for all projects; each project folder is opened as directory() would
  auto hub = Root::open(app.Hub);
  if (!hub) return std::move(hub).error();
  auto ix = RecordIndex::forHub(app.Hub);
  using Made = Result<T>;
  std::function<Made(std::size_t)> read = [&](std::size_t i) -> Made {
    auto recs = readProjectRecords(app, *hub, projs[i], bodies, ix.get());
    if (!recs) return std::move(recs).error();
    return make(projs[i], *recs);
  };
  std::function<Result<void>(std::size_t, Made&)> put = [&](std::size_t i, Made& made) -> Result<void> {
    if (!made) return std::move(made).error();
    return take(projs[i], *made);
  };
  auto done = orderedMap<Made>(projs.size(), 4 * workerCount(), read, put);
  if (ix) ix->flush();
  return done;
}

}  // namespace threadle
