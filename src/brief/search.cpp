#include <algorithm>
#include <unordered_map>

#include "base/time.h"
#include "brief/brief.h"
#include "hub/names.h"
#include "hub/scan.h"

namespace threadle {

namespace {

// Best first: more shared terms, then newer, then the order the hub lists them in.
struct Ranked {
  std::size_t Score;
  std::size_t Order;
  SearchHit Hit;
};

bool better(const Ranked& a, const Ranked& b) {
  if (a.Score != b.Score) return a.Score > b.Score;
  if (a.Hit.Rec.Created != b.Hit.Rec.Created) return a.Hit.Rec.Created > b.Hit.Rec.Created;
  return a.Order < b.Order;
}

void keepBest(std::vector<Ranked>& ranked, std::size_t limit) {
  std::sort(ranked.begin(), ranked.end(), better);
  if (ranked.size() > limit) ranked.erase(ranked.begin() + static_cast<std::ptrdiff_t>(limit), ranked.end());
}

}  // namespace

Result<SearchResult> search(const App& app, std::string_view query, const std::string& area, const std::string& project,
                            std::size_t limit) {
  if ((!area.empty() && !app.Areas.has(area)) || (!project.empty() && !validName(project)))
    return fail(kInvalidRefMessage);
  // Each query term once, with its slot in the per-record "seen" marks.
  const std::set<std::string> queryTerms = terms(query);
  std::unordered_map<std::string_view, std::size_t> slot;
  for (const auto& t : queryTerms) slot.emplace(t, slot.size());
  SearchResult out;
  if ((slot.empty() || limit == 0) && project.empty()) return out;

  auto all = projects(app);
  if (!all) return std::move(all).error();
  std::vector<Project> chosen;
  for (auto& p : *all)
    if ((area.empty() || p.Key.Area == area) && (project.empty() || p.Key.Project == project))
      chosen.push_back(std::move(p));
  // A project that is not there would read as one with nothing in it.
  if (!project.empty() && chosen.empty()) {
    if (!area.empty())
      if (auto p = threadle::project(app, area, project); !p) return std::move(p).error();
    return fail(kNoSuchProject + project + "”的项目");
  }
  if (slot.empty() || limit == 0) return out;

  // Scoring runs on the reading threads; only the hits, with their place in the project's
  // listing, come back, so the bodies of the rest are freed where they were read.
  struct Scored {
    std::size_t Count = 0;
    std::vector<std::pair<std::size_t, Ranked>> Hits;
    std::vector<FileProblem> Unread;
  };
  std::function<Scored(const Project&, RecordList&)> score = [&](const Project& p, RecordList& list) {
    Scored out;
    auto& recs = list.Records;
    out.Count = recs.size();
    for (auto& f : list.Problems)
      if (f.unread()) out.Unread.push_back(std::move(f));
    std::vector<char> seen(slot.size());
    for (std::size_t i = 0; i < recs.size(); ++i) {
      std::fill(seen.begin(), seen.end(), 0);
      std::size_t shared = 0;
      auto count = [&](std::string_view t) {
        auto it = slot.find(t);
        if (it != slot.end() && !seen[it->second]) {
          seen[it->second] = 1;
          ++shared;
        }
      };
      eachTerm(recs[i].Title, count);
      eachTerm(recs[i].Body, count);
      if (shared > 0) out.Hits.push_back({i, Ranked{shared, 0, SearchHit{p.Key, std::move(recs[i])}}});
    }
    return out;
  };
  std::vector<Ranked> ranked;
  std::size_t order = 0;
  std::function<Result<void>(const Project&, Scored&)> take = [&](const Project&, Scored& s) -> Result<void> {
    for (auto& [i, r] : s.Hits) {
      r.Order = order + i;
      ranked.push_back(std::move(r));
    }
    order += s.Count;
    for (auto& f : s.Unread) out.Unread.push_back(std::move(f));
    // bounded memory over a large hub: only the best so far are kept
    if (ranked.size() > 4 * limit) keepBest(ranked, limit);
    return {};
  };
  RETURN_IF_ERROR(mapRecords<Scored>(app, chosen, Bodies::Keep, score, take));
  keepBest(ranked, limit);
  for (auto& r : ranked) out.Hits.push_back(std::move(r.Hit));
  return out;
}

std::string searchLine(const SearchHit& hit) {
  const Record& r = hit.Rec;
  return formatLocal(r.Created, "%Y-%m-%d") + " · " + std::string(kindLabel(r.Kind)) + " · " + hit.Key.Area + "/" +
         hit.Key.Project + " · " + r.Title + "（" + r.Path + "）";
}

std::string searchText(const SearchResult& result) {
  std::string out = result.Hits.empty() ? "没有找到相关记录\n" : "";
  for (const auto& h : result.Hits) out += "- " + searchLine(h) + "\n";
  return out + closingLines(result.Unread);
}

}  // namespace threadle
