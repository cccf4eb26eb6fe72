/*
 * Builds the handoff brief of one project: it loads the project and all its records, sorts them
 * into the latest handoff, older handoffs, decisions, captures and reviews, and writes the
 * Markdown in Brief::Text section by section. The device checks of the handoff and of the first
 * four captures go into one list with repeats removed, in first-seen order. The "after the
 * handoff" section joins three sources: git's view of the project's clone against the handoff
 * commit, records saved later than the handoff, and sync-conflict copies. recordsAfter has to run
 * before the records are moved out of the list.
 */
#include "brief/brief.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#include "base/time.h"
#include "hub/conflict.h"

namespace threadle {

namespace {

// Appends each line not already in seen, so a check reached from several records appears once, at
// the place it was first produced.
void addChecks(std::vector<std::string>& out, std::unordered_set<std::string>& seen, std::vector<std::string> lines) {
  for (auto& line : lines)
    if (seen.insert(line).second) out.push_back(std::move(line));
}

// Counts newline-separated pieces: empty text is 0, and otherwise the count is one more than the
// number of '\n' characters.
std::size_t lineCount(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t n = 1;
  for (char c : text) n += c == '\n';
  return n;
}

// The handoff's repository against this machine's clone: commits since, or behind, or diverged; then
// uncommitted changes. git fails quietly into no line, as in the device checks.
void repositoryAfter(const App& app, const Project& proj, const Record& handoff, std::vector<AfterLine>& out) {
  if (proj.Repo.empty()) return;
  // Without a stored repository path or a clone found on this machine, no repository line is
  // produced.
  auto loc = repoLocation(app, proj.Repo);
  if (!loc) return;
  // only a commit of hex digits reaches git's command line: the record comes from another machine
  if (validCommit(handoff.SHA)) {
    const std::string& sha = handoff.SHA;
    // With "A...HEAD", --left-right --count prints the count of commits only reachable from the
    // handoff commit, then the count only reachable from HEAD.
    auto answer = gitWithin(*loc, {"rev-list", "--left-right", "--count", sha + "...HEAD"});
    if (!answer) {
      out.push_back({kGitNoAnswer, {}});
      return;
    }
    const std::string& counts = *answer;
    unsigned long behind = 0, ahead = 0;
    // For example, "0 7" gives behind 0 and ahead 7, which lists five subjects plus "另有 2 个". "3
    // 0" reports falling behind, and "2 4" reports divergence. "0 0" and unparsable output add no
    // line.
    if (std::sscanf(counts.c_str(), "%lu %lu", &behind, &ahead) == 2) {
      if (ahead > 0 && behind == 0) {
        AfterLine line{"本机仓库在交接后有 " + std::to_string(ahead) + " 个新提交", {}};
        // subjects as UTF-8 whatever encoding the repository commits in
        std::string log =
            git(*loc, {"log", "--no-show-signature", "--encoding=UTF-8", "-n", "5", "--format=%H %s", sha + "..HEAD"});
        // Each entry is "<full hash> <subject>" and is shortened to the first ten characters of
        // the hash. If an entry has no space, min(10, npos) still takes ten characters and the
        // subject is left empty.
        for (const auto& entry : lines(log)) {
          auto space = entry.find(' ');
          std::string subject = space == std::string::npos ? "" : entry.substr(space + 1);
          line.Items.push_back(entry.substr(0, std::min<std::size_t>(10, space)) + " " + subject);
        }
        if (ahead > 5) line.Items.push_back("另有 " + std::to_string(ahead - 5) + " 个");
        out.push_back(std::move(line));
      } else if (behind > 0 && ahead == 0) {
        out.push_back({"本机仓库落后交接 " + std::to_string(behind) + " 个提交", {}});
      } else if (behind > 0 && ahead > 0) {
        out.push_back({"本机仓库与交接的提交已分叉", {}});
      }
    }
  }
  // Every file counts, also each one in a new folder; git is not run inside submodules, whose settings
  // were not looked at, so a submodule counts only when its commit changed.
  auto status = gitWithin(*loc, {"status", "--porcelain", "--untracked-files=all", "--ignore-submodules=dirty"},
                          GitReads::WorkTree);
  if (!status) {
    out.push_back({kGitNoAnswer, {}});
    return;
  }
  // Each porcelain line is one changed or untracked path, so the piece count becomes the number of
  // changes.
  std::size_t dirty = lineCount(*status);
  if (dirty > 0) out.push_back({"本机仓库当前有 " + std::to_string(dirty) + " 个未提交的改动", {}});
}

// Records saved after the latest handoff (the first handoff of all, newest first).
std::optional<AfterLine> recordsAfter(const std::vector<Record>& all) {
  // The list is newest first, so the first End record found is the latest handoff.
  auto handoff = std::find_if(all.begin(), all.end(), [](const Record& r) { return r.is(RecordKind::End); });
  if (handoff == all.end()) return std::nullopt;
  std::size_t perKind[kKinds.size()] = {}, total = 0;
  for (const auto& r : all) {
    auto k = r.kind();
    // The comparison is strict: records with the same Created as the handoff, including the
    // handoff itself and any twin saved at that instant, are not counted. Records without a kind
    // are skipped.
    if (!k || r.Created <= handoff->Created) continue;
    ++perKind[static_cast<std::size_t>(*k)];
    ++total;
  }
  if (total == 0) return std::nullopt;
  // The kinds are appended in kKinds order and only when non-zero. For example, two of one kind
  // and one of another gives "交接后又记了 3 条 · <label> 2 · <label> 1".
  std::string text = "交接后又记了 " + std::to_string(total) + " 条";
  for (const auto& k : kKinds)
    if (auto n = perKind[static_cast<std::size_t>(k.kind)]; n > 0)
      text += " · " + std::string(k.label) + " " + std::to_string(n);
  return AfterLine{std::move(text), {}};
}

}  // namespace

Result<Brief> brief(const App& app, const std::string& area, const std::string& name, Unreadable unreadable) {
  ASSIGN_OR_RETURN(auto proj, project(app, area, name));
  auto list = listRecords(app, area, name);
  if (!list) return std::move(list).error();
  // Under Fail, the first broken record ends the call, so no text can miss it. Under Skip, broken
  // records stay in Problems and are named by the closing lines.
  if (unreadable == Unreadable::Fail)
    if (auto e = list->firstBroken()) return std::move(*e);
  std::vector<Record>* all = &list->Records;

  auto later = recordsAfter(*all);  // before the records are moved into their lists

  Brief b;
  b.Proj = std::move(proj);
  b.Problems = std::move(list->Problems);
  // Reviews are copied, not moved, because the second pass never touches them. Closed gathers
  // every review's Parent before any decision is tested against it.
  for (const auto& r : *all) {
    if (!r.is(RecordKind::Review)) continue;
    b.Closed.insert(r.Parent);
    b.Reviews.push_back(r);
  }
  const std::string today = formatLocal(now(), "%Y-%m-%d");
  // The first End record becomes Handoff and later ones go to Older, so both keep the list's
  // newest-first order. Other kinds, such as reviews, are not moved.
  for (auto& r : *all) {
    if (r.is(RecordKind::End)) {
      if (!b.Handoff)
        b.Handoff = std::move(r);
      else
        b.Older.push_back(std::move(r));
    } else if (r.is(RecordKind::Decide)) {
      // Due dates are compared as "YYYY-MM-DD" strings, whose lexicographic order matches date
      // order. A decision with a review, or with no due date, is never due.
      if (!b.Closed.contains(r.ID) && !r.Due.empty() && r.Due <= today) b.Due.insert(r.ID);
      b.Decisions.push_back(std::move(r));
    } else if (r.is(RecordKind::Capture)) {
      b.Captures.push_back(std::move(r));
    }
  }
  b.Related = related(b.Handoff ? &*b.Handoff : nullptr, b.Decisions);

  // The project was loaded, so its folder name is valid; the fallback only guards the contract.
  auto rel = Ref{area, name}.rel(app.Areas);
  const std::string folder = rel ? *rel : area + "/项目/" + name;

  std::string& t = b.Text;
  t += "# 接手线记 · " + name + "\n\n主体：" + area + "\n";
  t += "项目目录：" + folder + "\n";
  if (!b.Proj.Repo.empty()) t += "代码仓库（相对 kestrel）：" + b.Proj.Repo + "\n";

  std::vector<std::string> checks;
  std::unordered_set<std::string> seen;
  if (b.Handoff) {
    const Record& h = *b.Handoff;
    t += "\n## 最近交接 · " + formatLocal(h.Created, "%Y-%m-%d %H:%M") + "\n" + h.Body + "\n\n记录：" + h.Path + "\n";
    addChecks(checks, seen, check(app, area, name, h, b.Proj));
  } else {
    t += "\n尚无交接记录。\n";
  }

  if (!b.Decisions.empty()) {
    std::unordered_map<std::string, const Record*> newestReview;
    // try_emplace keeps the first review per parent; in newest-first order, that is the newest
    // review.
    for (const auto& r : b.Reviews) newestReview.try_emplace(r.Parent, &r);
    t += "\n## 本项目的决定与约定\n";
    for (std::size_t i = 0; i < b.Decisions.size(); ++i) {
      const Record& d = b.Decisions[i];
      bool isRelated = !b.Related.empty() && d.ID == b.Related;
      bool closed = b.Closed.contains(d.ID), due = b.Due.contains(d.ID);
      // The four newest decisions always show. Older ones show only when due or when they are the
      // related decision, which is preceded by its label line.
      if (i >= 4 && !due && !isRelated) continue;
      if (isRelated) t += "与本次工作相关的旧决定\n";
      const char* status = closed ? "已复盘" : due ? "已到复盘日" : "待复盘";
      t += "\n" + d.Body + "\n复盘日 " + d.Due + " · " + status + " · " + d.Path + "\n";
      if (closed) {
        auto it = newestReview.find(d.ID);
        if (it != newestReview.end()) t += "最近复盘：" + it->second->Path + "\n" + it->second->Body + "\n";
      }
    }
  }

  if (!b.Captures.empty()) {
    t += "\n## 最近资料\n";
    for (std::size_t i = 0; i < b.Captures.size() && i < 4; ++i)
      t += "\n" + b.Captures[i].Body + "\n资料记录：" + b.Captures[i].Path + "\n";
  }
  // Only the captures that were shown are checked, and after the handoff, so a source cited by
  // both is listed at the handoff's place.
  for (std::size_t i = 0; i < b.Captures.size() && i < 4; ++i)
    addChecks(checks, seen, check(app, area, name, b.Captures[i], b.Proj));

  b.Checks = std::move(checks);
  if (!b.Checks.empty()) {
    t += "\n## 此设备的核验\n";
    for (const auto& line : b.Checks) t += "- " + line + "\n";
  }

  // The order of the After lines is repository state, then records saved later, then conflict
  // copies. Conflict copies are listed even when no handoff exists.
  if (b.Handoff) repositoryAfter(app, b.Proj, *b.Handoff, b.After);
  if (later) b.After.push_back(std::move(*later));
  for (auto& path : conflictCopies(app, area, name)) b.After.push_back({"同步冲突副本 · " + path, {}});
  if (!b.After.empty()) {
    t += "\n## 交接之后\n";
    for (const auto& line : b.After) {
      t += "- " + line.Text + "\n";
      for (const auto& item : line.Items) t += "  - " + item + "\n";
    }
  }
  t += closingLines(b.Problems);
  return b;
}

}  // namespace threadle
