// Reading the records of many projects at once, for the views over the whole hub.
#pragma once
#include <functional>
#include <vector>

#include "base/result.h"
#include "hub/app.h"
#include "hub/project.h"
#include "hub/record.h"

namespace threadle {

// Called once per project, in order, with its records as records() lists them (bodies left empty
// with Bodies::Skip); it may take them apart.
using EachRecords = std::function<Result<void>(const Project&, std::vector<Record>&)>;
// Reads the records of every project of projs on a few threads, a bounded number of projects ahead
// of each(), so memory stays that of a few projects. Stops at the first error in project order:
// reading one fails as records() does, or each() fails.
Result<void> forEachRecords(const App& app, const std::vector<Project>& projs, Bodies bodies, const EachRecords& each);

}  // namespace threadle
