#include "brief/brief.h"

#include <unordered_map>
#include <unordered_set>

#include "base/time.h"

namespace threadle {

namespace {

void addChecks(std::vector<std::string>& out, std::unordered_set<std::string>& seen, std::vector<std::string> lines) {
  for (auto& line : lines)
    if (seen.insert(line).second) out.push_back(std::move(line));
}

}  // namespace

Result<Brief> brief(const App& app, const std::string& area, const std::string& name) {
  auto proj = project(app, area, name);
  if (!proj) return std::move(proj).error();
  auto all = records(app, area, name);
  if (!all) return std::move(all).error();

  Brief b;
  b.Proj = std::move(*proj);
  for (const auto& r : *all) {
    if (!r.is(RecordKind::Review)) continue;
    b.Closed.insert(r.Parent);
    b.Reviews.push_back(r);
  }
  const std::string today = formatLocal(now(), "%Y-%m-%d");
  for (auto& r : *all) {
    if (r.is(RecordKind::End)) {
      if (!b.Handoff) b.Handoff = std::move(r);
    } else if (r.is(RecordKind::Decide)) {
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
    for (const auto& r : b.Reviews) newestReview.try_emplace(r.Parent, &r);
    t += "\n## 本项目的决定与约定\n";
    for (std::size_t i = 0; i < b.Decisions.size(); ++i) {
      const Record& d = b.Decisions[i];
      bool isRelated = !b.Related.empty() && d.ID == b.Related;
      bool closed = b.Closed.contains(d.ID), due = b.Due.contains(d.ID);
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
  for (std::size_t i = 0; i < b.Captures.size() && i < 4; ++i)
    addChecks(checks, seen, check(app, area, name, b.Captures[i], b.Proj));

  b.Checks = std::move(checks);
  if (!b.Checks.empty()) {
    t += "\n## 此设备的核验\n";
    for (const auto& line : b.Checks) t += "- " + line + "\n";
  }
  return b;
}

}  // namespace threadle
