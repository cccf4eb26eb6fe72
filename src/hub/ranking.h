// Ranking records for a query as a search engine does: BM25F over a record's title, its body and
// the names of its project and area, each term weighted by how rare it is among the records
// searched, a title counting more than a body, and a record holding more of the query (by that
// weight) above one holding less.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hub/search_terms.h"

namespace threadle {

// A record holding a term, and how often in its title and in its body.
struct Posting {
  std::uint32_t Doc;
  std::uint16_t Title, Body;
};
using PostingList = std::vector<Posting>;

// How many terms a record's title and body hold, repeats counted.
struct DocLengths {
  std::uint32_t Title = 0, Body = 0;
};

// The terms of records added one by one, in increasing Doc order, to their postings.
class TermTable {
 public:
  // Adds a record's terms; returns its lengths.
  DocLengths add(std::uint32_t doc, std::string_view title, std::string_view body);
  // Appends other's postings, its Docs moved up by offset; other's Docs must all be above this
  // table's once moved.
  void append(TermTable&& other, std::uint32_t offset);
  const PostingList* find(std::string_view term) const;
  // Every term that begins with prefix, in byte order.
  std::vector<std::string> withPrefix(std::string_view prefix) const;
  bool empty() const { return terms_.empty(); }
  std::size_t size() const { return terms_.size(); }
  // Every term with its postings, in no particular order.
  template <class Fn>
  void each(Fn&& fn) const {
    for (const auto& [t, l] : terms_) fn(t, l);
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, PostingList, Hash, std::equal_to<>> terms_;
};

// Postings in compact form for storage: varint Doc gaps and counts. decodePostings fails (false) on
// anything encodePostings did not make.
std::string encodePostings(const PostingList& list);
bool decodePostings(std::string_view data, PostingList& out);

// Where postings come from: the stored index's segments and a table of records read just now.
// Segment numbers tell which holds the postings of which record.
class PostingSource {
 public:
  virtual ~PostingSource() = default;
  // Calls fn(segment, postings) for each segment holding term.
  virtual void find(std::string_view term, const std::function<void(std::uint32_t, const PostingList&)>& fn) = 0;
  // Every term that begins with prefix (the prefix itself too when held), in byte order, each once.
  virtual std::vector<std::string> withPrefix(std::string_view prefix) = 0;
};

// One record among those searched.
struct RankDoc {
  std::uint32_t Doc = 0;      // its number in the postings
  std::uint32_t Segment = 0;  // the segment whose postings count for it
  DocLengths Lengths;
  std::uint32_t Place = 0;   // its project, an index into the places given to rank
  std::int64_t Created = 0;  // for ties: newer first
  std::uint32_t Order = 0;   // for ties of time too: its place in the listing of the hub
};

// Ranks docs (sorted by Doc) for the query: the indexes of at most limit of those holding any of its
// terms, best first; equal scores newer first, then by Order. places holds each
// project's name and area name, which count as text of each of its records.
std::vector<std::size_t> rankDocs(const std::vector<QueryTerm>& query, const std::vector<RankDoc>& docs,
                                  const std::vector<std::string>& places, PostingSource& source, std::size_t limit);

}  // namespace threadle
