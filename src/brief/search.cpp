#include <algorithm>

#include "base/time.h"
#include "brief/brief.h"
#include "hub/names.h"
#include "hub/record_index.h"
#include "hub/scan.h"
#include "hub/search_terms.h"

namespace threadle {

Result<SearchResult> search(const App& app, std::string_view query, const std::string& area, const std::string& project,
                            std::size_t limit) {
  if ((!area.empty() && !app.Areas.has(area)) || (!project.empty() && !validName(project)))
    return fail(ErrorKind::InvalidInput, kInvalidRefMessage);
  const std::vector<QueryTerm> q = queryTerms(query);
  SearchResult out;
  if ((q.empty() || limit == 0) && project.empty()) return out;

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
  if (q.empty() || limit == 0) return out;

  // Every record searched, in the order of the hub's listing; bodies only of the files read now,
  // the index holding the terms of the rest.
  struct Found {
    std::vector<Record> Recs;
    std::vector<std::uint32_t> Docs;
    std::vector<char> Bodied;
    std::vector<FileProblem> Unread;
  };
  // each project's records stay where its reading put them: a big hub has too many to move again
  std::vector<Found> parts;
  std::vector<std::uint32_t> at;  // beside docs: the record's place in its project's part
  std::vector<SearchDoc> docs;
  std::vector<std::string> places;
  bool numbered = true;  // every record has its number from the index
  std::function<Found(const Project&, RecordList&)> make = [](const Project&, RecordList& list) {
    Found f;
    for (auto& p : list.Problems)
      if (p.unread()) f.Unread.push_back(std::move(p));
    f.Recs = std::move(list.Records);
    f.Docs = std::move(list.Docs);
    f.Bodied = std::move(list.Bodied);
    return f;
  };
  std::function<Result<void>(const Project&, Found&)> take = [&](const Project& p, Found& f) -> Result<void> {
    const auto place = static_cast<std::uint32_t>(places.size());
    places.push_back(p.Key.Project + " " + p.Key.Area);
    if (f.Docs.size() != f.Recs.size()) numbered = false;
    for (std::size_t i = 0; i < f.Recs.size(); ++i) {
      docs.push_back({i < f.Docs.size() ? f.Docs[i] : 0, place, f.Recs[i].Created});
      at.push_back(static_cast<std::uint32_t>(i));
    }
    for (auto& u : f.Unread) out.Unread.push_back(std::move(u));
    f.Unread.clear();
    parts.push_back(std::move(f));
    return {};
  };
  RETURN_IF_ERROR(mapRecords<Found>(app, chosen, Bodies::Fresh, make, take));

  auto ix = numbered ? RecordIndex::forHub(app.Hub) : nullptr;
  if (ix) {
    // each number once, or the index is no use for this search
    std::vector<std::uint32_t> seen;
    seen.reserve(docs.size());
    for (const auto& d : docs) seen.push_back(d.Doc);
    std::sort(seen.begin(), seen.end());
    if (std::adjacent_find(seen.begin(), seen.end()) != seen.end()) ix = nullptr;
  }
  if (!ix)
    for (std::size_t i = 0; i < docs.size(); ++i) docs[i].Doc = static_cast<std::uint32_t>(i);
  // The text of a record whose terms the index lacks after all, read from its file again.
  SearchPostings::Text text = [&](std::size_t i) -> std::pair<std::string, std::string> {
    const Found& f = parts[docs[i].Place];
    const Record& r = f.Recs[at[i]];
    if (at[i] >= f.Bodied.size() || f.Bodied[at[i]]) return {r.Title, r.Body};
    const Ref& key = chosen[docs[i].Place].Key;
    auto again = readRecord(app, key.Area, key.Project, r.Path);
    return {r.Title, again ? std::move(again->Body) : std::string()};
  };
  const bool wholeHub = area.empty() && project.empty();
  for (auto i : rankRecords(ix.get(), q, docs, places, text, wholeHub, limit)) {
    SearchHit h{chosen[docs[i].Place].Key, std::move(parts[docs[i].Place].Recs[at[i]])};
    // a hit names its record; its body is not part of what a search answers
    h.Rec.Body.clear();
    out.Hits.push_back(std::move(h));
  }
  if (ix) ix->flush();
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
