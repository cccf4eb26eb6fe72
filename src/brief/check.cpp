#include <optional>

#include "base/system.h"
#include "brief/brief.h"
#include "hub/conflict.h"
#include "hub/names.h"

namespace threadle {

namespace {

// A regular file inside root, following only the links that stay inside.
bool regularFile(const Root& root, std::string_view rel) {
  auto st = root.stat(rel);
  return st && st->type == EntryType::File;
}

// Only emptiness is tested: the value is neither copied nor compared.
bool envBound(const std::string& name) {
  if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos) return false;
  return !getEnv(name.c_str()).empty();
}

// A folder opened at most once per check, and only when a source needs it.
class LazyRoot {
 public:
  explicit LazyRoot(std::optional<std::string> path) : path_(std::move(path)) {}
  const Root* get() {
    if (!tried_ && path_) {
      tried_ = true;
      auto r = Root::open(*path_);
      if (r) root_.emplace(std::move(*r));
    }
    return root_ ? &*root_ : nullptr;
  }

 private:
  std::optional<std::string> path_;
  bool tried_ = false;
  std::optional<Root> root_;
};

}  // namespace

std::vector<std::string> check(const App& app, const std::string& area, const std::string& project,
                               const Record& record, const Project& proj) {
  std::vector<std::string> out;
  std::optional<std::string> repoDir;
  if (!proj.Repo.empty()) {
    auto loc = repoLocation(app, proj.Repo);
    if (!loc) {
      // one inside the hub is there, but may not be run
      const bool inHub = loc.error().kind == ErrorKind::Refused;
      out.push_back(std::string(inHub ? kRepoInHubMessage : "本机缺少仓库") + " · " + proj.Repo);
    } else {
      repoDir = *loc;
      const std::string& sha = record.SHA;
      if (sha.empty()) {
        if (record.is(RecordKind::End)) out.push_back("本次交接未记录 Git 提交");
      } else if (!validCommit(sha)) {
        out.push_back("记录的 Git 提交无效");
      } else if (auto head = gitWithin(*loc, {"rev-parse", "HEAD"}); !head) {
        out.push_back(std::string(kGitNoAnswer) + " · " + proj.Repo);
      } else if (*head == sha) {
        out.push_back("Git 版本一致 · " + sha.substr(0, 10));
      } else if (!git(*loc, {"rev-parse", "--verify", sha + "^{commit}"}).empty()) {
        out.push_back("本机工作版本不同 · 目标 " + sha.substr(0, 10));
      } else {
        out.push_back("本机缺少目标提交 · " + sha.substr(0, 10));
      }
    }
  }

  LazyRoot hub(app.Hub), repo(repoDir);
  for (const auto& source : record.Sources) {
    if (source.starts_with("https://") || source.starts_with("http://")) {
      out.push_back("外部来源 · " + source);
      continue;
    }
    bool inRepo = source.starts_with("repo:");
    std::string_view rel = inRepo ? std::string_view(source).substr(5) : std::string_view(source);
    bool found = false;
    if (safeRel(rel)) {
      const Root* root = inRepo ? repo.get() : hub.get();
      found = root != nullptr && regularFile(*root, rel);
    }
    out.push_back(std::string(found ? "已找到来源" : "本机缺少来源") + " · " + source);
    // the other machine's version of a cited file, kept beside it by the sync engine
    if (!inRepo && safeRel(rel))
      if (const Root* root = hub.get())
        for (const auto& copy : conflictCopiesOf(*root, rel)) out.push_back("来源有同步冲突副本：" + copy);
  }

  if (!record.Asset.empty()) {
    auto dir = directory(app, area, project, Create::No);
    // read like every hub file: a link in its place is not the attachment
    auto file = dir ? dir->lstat(record.Asset) : Result<FileInfo>(fail(""));
    bool found = file && file->type == EntryType::File;
    out.push_back(std::string(found ? "附件可用" : "本机缺少附件") + " · " + record.Asset);
  }

  for (const auto& alias : record.Creds) {
    if (alias.starts_with("env:"))
      out.push_back(alias + " · " + (envBound(alias.substr(4)) ? "本机已绑定，服务权限待核实" : "本机待绑定"));
    else
      out.push_back(alias + " · 密码库授权待本机核实");
  }
  return out;
}

}  // namespace threadle
