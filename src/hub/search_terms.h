// The terms search matches on, the same for what the record index stores and for a query: Latin
// words case-folded, with the plural and a final e or y folded away, and Chinese as every single
// character and every pair of characters side by side (so 税, 数据库 and 库 all find 数据库的税).
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace threadle {

// Calls sink(ctx, term) for every term of text in order, repeats included: each word of two or
// more letters and digits (case-folded, folded as foldWord does), and each Han character followed
// by the pair it ends, when the character before it is Han too. A term is valid only during the call.
using TermSink = void (*)(void* ctx, std::string_view term);
void searchTermsInto(std::string_view text, TermSink sink, void* ctx);

template <class Fn>
void eachSearchTerm(std::string_view text, Fn&& fn) {
  searchTermsInto(
      text, [](void* ctx, std::string_view t) { (*static_cast<std::remove_reference_t<Fn>*>(ctx))(t); }, &fn);
}

// Folds a lower-case word of ASCII letters of four or more in place, so that the forms of one word
// meet: a plural's s or es (policies, boxes, caches, migrations), then a final e or y (cache,
// policy). Other words are left as they are.
void foldWord(std::string& word);

// Whether a term is a word of letters and digits (not Han), the terms a prefix or a typo may match.
bool isWordTerm(std::string_view term);

// One term of a query, to be matched as the index holds it.
struct QueryTerm {
  std::string Key;    // the term as indexed: a folded word, a Han character or a Han pair
  bool Word = false;  // a word of letters and digits
  // A word of three or more: also every word that begins with Key (postgres finds PostgreSQL).
  bool Prefix = false;
  // For a word of five letters or more, the folded forms of every word one edit away from it (a
  // letter left out, added, changed, or two neighbours swapped), Key itself left out.
  std::vector<std::string> Typos;
};

// The terms of a query, each once, in the order they first occur: its words as eachSearchTerm reads
// them; a Han character that stands alone as itself, and a run of two or more as its pairs.
std::vector<QueryTerm> queryTerms(std::string_view query);

}  // namespace threadle
