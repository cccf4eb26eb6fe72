#include "hub/ranking.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace threadle {

namespace {

// BM25F: per-field weights and length normalisation, one saturation over the weighted sum.
constexpr double kK1 = 1.2;
constexpr double kTitleWeight = 3.0, kBodyWeight = 1.0, kPlaceWeight = 1.5;
constexpr double kTitleB = 0.3, kBodyB = 0.75;
// How much a term counts when the query's word only begins it, or is one edit away from it.
constexpr double kPrefixWeight = 0.8, kTypoWeight = 0.6, kTypoPrefixWeight = 0.5;

void putVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

bool getVarint(std::string_view data, std::size_t& at, std::uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (at >= data.size()) return false;
    auto b = static_cast<unsigned char>(data[at++]);
    v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

}  // namespace

DocLengths TermTable::add(std::uint32_t doc, std::string_view title, std::string_view body) {
  DocLengths len;
  auto put = [&](std::string_view t, bool inTitle) {
    auto it = terms_.find(t);
    if (it == terms_.end()) it = terms_.emplace(std::string(t), PostingList{}).first;
    PostingList& l = it->second;
    if (l.empty() || l.back().Doc != doc) l.push_back({doc, 0, 0});
    std::uint16_t& n = inTitle ? l.back().Title : l.back().Body;
    if (n < 0xFFFF) ++n;
  };
  eachSearchTerm(title, [&](std::string_view t) {
    put(t, true);
    ++len.Title;
  });
  eachSearchTerm(body, [&](std::string_view t) {
    put(t, false);
    ++len.Body;
  });
  return len;
}

void TermTable::append(TermTable&& other, std::uint32_t offset) {
  if (terms_.empty() && offset == 0) {
    terms_ = std::move(other.terms_);
    return;
  }
  for (auto& [t, l] : other.terms_) {
    auto it = terms_.find(std::string_view(t));
    if (it == terms_.end()) {
      if (offset != 0)
        for (auto& p : l) p.Doc += offset;
      terms_.emplace(t, std::move(l));
      continue;
    }
    it->second.reserve(it->second.size() + l.size());
    for (auto p : l) {
      p.Doc += offset;
      it->second.push_back(p);
    }
  }
  other.terms_.clear();
}

const PostingList* TermTable::find(std::string_view term) const {
  auto it = terms_.find(term);
  return it == terms_.end() ? nullptr : &it->second;
}

std::vector<std::string> TermTable::withPrefix(std::string_view prefix) const {
  std::vector<std::string> out;
  for (const auto& [t, l] : terms_)
    if (t.starts_with(prefix)) out.push_back(t);
  std::sort(out.begin(), out.end());
  return out;
}

std::string encodePostings(const PostingList& list) {
  std::string out;
  out.reserve(list.size() * 3 + 4);
  putVarint(out, list.size());
  std::uint32_t prev = 0;
  for (const auto& p : list) {
    putVarint(out, p.Doc - prev);
    prev = p.Doc;
    putVarint(out, p.Title);
    putVarint(out, p.Body);
  }
  return out;
}

bool decodePostings(std::string_view data, PostingList& out) {
  std::size_t at = 0;
  std::uint64_t n;
  if (!getVarint(data, at, n) || n > data.size()) return false;
  out.clear();
  out.reserve(n);
  std::uint64_t doc = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint64_t gap, title, body;
    if (!getVarint(data, at, gap) || !getVarint(data, at, title) || !getVarint(data, at, body)) return false;
    if ((i > 0 && gap == 0) || title > 0xFFFF || body > 0xFFFF || title + body == 0) return false;
    doc += gap;
    if (doc > 0xFFFFFFFFu) return false;
    out.push_back(
        {static_cast<std::uint32_t>(doc), static_cast<std::uint16_t>(title), static_cast<std::uint16_t>(body)});
  }
  return at == data.size();
}

std::vector<std::size_t> rankDocs(const std::vector<QueryTerm>& query, const std::vector<RankDoc>& docs,
                                  const std::vector<std::string>& places, PostingSource& source, std::size_t limit) {
  const std::size_t n = docs.size();
  if (n == 0 || query.empty() || limit == 0) return {};

  // The names of each project as terms: term -> (place, count).
  std::map<std::string, std::vector<std::pair<std::uint32_t, std::uint32_t>>, std::less<>> placeTerms;
  for (std::uint32_t p = 0; p < places.size(); ++p)
    eachSearchTerm(places[p], [&](std::string_view t) {
      auto& l = placeTerms[std::string(t)];
      if (!l.empty() && l.back().first == p)
        ++l.back().second;
      else
        l.push_back({p, 1});
    });
  double avgTitle = 0, avgBody = 0;
  for (const auto& d : docs) {
    avgTitle += d.Lengths.Title;
    avgBody += d.Lengths.Body;
  }
  avgTitle = std::max(avgTitle / static_cast<double>(n), 1.0);
  avgBody = std::max(avgBody / static_cast<double>(n), 1.0);

  std::vector<double> score(n, 0.0), matched(n, 0.0), tfTitle(n, 0.0), tfBody(n, 0.0);
  std::vector<double> tfPlace(places.size(), 0.0);
  std::vector<char> touched(n, 0);
  std::vector<std::size_t> touchedList;
  double totalIdf = 0;

  // Collects one member term's counts into the per-record sums.
  auto collect = [&](const std::string& term, double weight) {
    source.find(term, [&](std::uint32_t segment, const PostingList& list) {
      // both sorted by Doc: one walk
      std::size_t i = 0;
      for (const auto& p : list) {
        if (i < n && docs[i].Doc < p.Doc)
          i = static_cast<std::size_t>(
              std::lower_bound(docs.begin() + static_cast<std::ptrdiff_t>(i), docs.end(), p.Doc,
                               [](const RankDoc& d, std::uint32_t doc) { return d.Doc < doc; }) -
              docs.begin());
        if (i == n) break;
        if (docs[i].Doc != p.Doc || docs[i].Segment != segment) continue;
        tfTitle[i] += weight * p.Title;
        tfBody[i] += weight * p.Body;
        if (!touched[i]) {
          touched[i] = 1;
          touchedList.push_back(i);
        }
      }
    });
    if (auto it = placeTerms.find(term); it != placeTerms.end())
      for (auto [p, count] : it->second) tfPlace[p] += weight * count;
  };
  // Members of a group by term, in byte order, each with the best weight it was reached by.
  using Members = std::map<std::string, double>;
  auto addPrefixed = [&](Members& m, const std::string& prefix, double exact, double longer) {
    auto put = [&](const std::string& t) {
      double w = t == prefix ? exact : longer;
      auto [it, fresh] = m.emplace(t, w);
      if (!fresh) it->second = std::max(it->second, w);
    };
    for (const auto& t : source.withPrefix(prefix)) put(t);
    for (auto it = placeTerms.lower_bound(prefix); it != placeTerms.end() && it->first.starts_with(prefix); ++it)
      put(it->first);
  };

  for (const auto& q : query) {
    Members members;
    if (q.Prefix)
      addPrefixed(members, q.Key, 1.0, kPrefixWeight);
    else
      members.emplace(q.Key, 1.0);
    for (const auto& [t, w] : members) collect(t, w);
    bool any = !touchedList.empty() || std::any_of(tfPlace.begin(), tfPlace.end(), [](double v) { return v > 0; });
    if (!any && !q.Typos.empty()) {
      Members typos;
      for (const auto& v : q.Typos) {
        if (v.size() >= 5)
          addPrefixed(typos, v, kTypoWeight, kTypoPrefixWeight);
        else
          typos.emplace(v, kTypoWeight);
      }
      for (const auto& [t, w] : typos) collect(t, w);
    }
    // records of a project whose names hold the term count as holding it
    for (std::size_t i = 0; i < n; ++i)
      if (docs[i].Place < tfPlace.size() && tfPlace[docs[i].Place] > 0 && !touched[i]) {
        touched[i] = 1;
        touchedList.push_back(i);
      }
    const double df = static_cast<double>(touchedList.size());
    const double idf = std::log(1.0 + (static_cast<double>(n) - df + 0.5) / (df + 0.5));
    totalIdf += idf;
    for (std::size_t i : touchedList) {
      const RankDoc& d = docs[i];
      double place = d.Place < tfPlace.size() ? tfPlace[d.Place] : 0;
      double tf = kTitleWeight * tfTitle[i] / (1 - kTitleB + kTitleB * d.Lengths.Title / avgTitle) +
                  kBodyWeight * tfBody[i] / (1 - kBodyB + kBodyB * d.Lengths.Body / avgBody) + kPlaceWeight * place;
      score[i] += idf * tf * (kK1 + 1) / (tf + kK1);
      matched[i] += idf;
      tfTitle[i] = tfBody[i] = 0;
      touched[i] = 0;
    }
    touchedList.clear();
    std::fill(tfPlace.begin(), tfPlace.end(), 0.0);
  }

  std::vector<std::size_t> hits;
  for (std::size_t i = 0; i < n; ++i)
    if (matched[i] > 0) {
      // more of the query, by weight, above less
      score[i] *= matched[i] / totalIdf;
      hits.push_back(i);
    }
  auto better = [&](std::size_t a, std::size_t b) {
    if (score[a] != score[b]) return score[a] > score[b];
    if (docs[a].Created != docs[b].Created) return docs[a].Created > docs[b].Created;
    return docs[a].Order < docs[b].Order;
  };
  if (hits.size() > limit) {
    std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(limit), hits.end(), better);
    hits.resize(limit);
  } else {
    std::sort(hits.begin(), hits.end(), better);
  }
  return hits;
}

}  // namespace threadle
