// Projects, their documents, and the code repository on this machine.
#pragma once
#include <string>
#include <vector>

#include "base/result.h"
#include "hub/app.h"
#include "hub/names.h"

namespace threadle {

struct Project {
  Ref Key;           // area and project name
  std::string Repo;  // relative to the work directory, "/"-separated; may be empty
};

// Creates <area>/项目/<project>/项目.md; never overwrites an existing document.
Result<void> addProject(const App& app, const std::string& area, const std::string& project, const std::string& repo);
Result<Project> project(const App& app, const std::string& area, const std::string& name);
// All projects: areas in registry order, projects by folder name; folders without a document are left out.
Result<std::vector<Project>> projects(const App& app);
// The resolved repository folder, which must lie inside the resolved work directory.
Result<std::string> repoLocation(const std::string& workDir, const std::string& repo);
// git -C folder args...; trimmed stdout, or empty text on any failure.
std::string git(const std::string& folder, const std::vector<std::string>& args);

}  // namespace threadle
