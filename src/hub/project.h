// Projects, their documents, and the code repository on this machine.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "hub/app.h"
#include "hub/names.h"

namespace threadle {

struct Project {
  Ref Key;           // area and project name
  std::string Repo;  // relative to the work directory, "/"-separated; may be empty
  // Set when the project document could not be read (Repo is then empty): what project() fails with.
  std::optional<Error> DocError = std::nullopt;
};

inline constexpr const char* kRepoPathMessage = "仓库位置须填写相对工作目录的路径";
inline constexpr const char* kRepoInHubMessage = "仓库位于资料目录内，不予使用";

// Creates <area>/项目/<project>/项目.md; never overwrites an existing document. A repository path
// that leads into the hub (by name or through a link) is refused like any other bad path: what
// arrives there by sync must never be run. A secret-looking name or path fails with kSecretMessage.
Result<void> addProject(const App& app, const std::string& area, const std::string& project, const std::string& repo);
Result<Project> project(const App& app, const std::string& area, const std::string& name);
// All projects: areas in registry order, projects by folder name; folders without a document are left out.
// A document that cannot be read (a synced or hand-made one without front matter, with broken YAML or
// a bad repository) leaves its project listed with DocError set, so one such file hides only itself.
Result<std::vector<Project>> projects(const App& app);
// The resolved repository folder, which must lie inside the resolved work directory and outside the
// hub (else kRepoInHubMessage).
Result<std::string> repoLocation(const App& app, const std::string& repo);
// What a git command reads: only the history (rev-parse, rev-list, log), or the working tree too
// (status), where the repository's own filters would run; switching those off costs one more git run.
enum class GitReads { History, WorkTree };
// git -C folder args..., for a repository whose own settings may be hostile: none of its settings can
// start a program (no fsmonitor hook, no filter of its own, no lazy fetch, no pager or prompt), no
// optional lock is taken, and no GIT_* variable of this process reaches git except those naming the
// user's own settings files (so GIT_DIR, GIT_WORK_TREE or GIT_CONFIG_PARAMETERS cannot redirect or
// reconfigure it). For commands that show no diffs: a diff could run the repository's diff drivers.
// Trimmed stdout, or empty text on any failure.
// Each git run that has not ended after 10 s is killed.
std::string git(const std::string& folder, const std::vector<std::string>& args, GitReads reads = GitReads::History);
// The check's line for a repository in which git did not end in time.
inline constexpr const char* kGitNoAnswer = "git 无响应";
// git, but a git that was killed for not ending in time fails with kGitNoAnswer.
Result<std::string> gitWithin(const std::string& folder, const std::vector<std::string>& args,
                              GitReads reads = GitReads::History);

}  // namespace threadle
