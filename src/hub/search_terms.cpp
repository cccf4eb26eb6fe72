#include "hub/search_terms.h"

#include <algorithm>
#include <set>

#include "base/unicode.h"

namespace threadle {

namespace {

bool hanChar(int32_t c) {
  if (c >= 0x4E00 && c <= 0x9FFF) return true;  // the common block, without asking ICU
  return c >= 0x2E80 && isHan(c);
}

bool endsWith(const std::string& w, std::string_view tail) {
  return w.size() >= tail.size() && std::string_view(w).substr(w.size() - tail.size()) == tail;
}

bool asciiLetters(std::string_view w) {
  for (char c : w)
    if (c < 'a' || c > 'z') return false;
  return true;
}

}  // namespace

void foldWord(std::string& w) {
  if (w.size() < 4 || !asciiLetters(w)) return;
  if (endsWith(w, "ies") && w.size() >= 5) {
    w.resize(w.size() - 2);  // policies → polici, as policy folds below
    return;
  }
  if (endsWith(w, "sses") || endsWith(w, "xes") || endsWith(w, "zes") || endsWith(w, "ches") || endsWith(w, "shes"))
    w.resize(w.size() - 2);
  else if (w.back() == 's' && !endsWith(w, "ss") && !endsWith(w, "us") && !endsWith(w, "is"))
    w.pop_back();
  if (w.size() < 4) return;
  if (w.back() == 'e')
    w.pop_back();
  else if (w.back() == 'y')
    w.back() = 'i';
}

bool isWordTerm(std::string_view term) {
  std::size_t i = 0;
  return !term.empty() && !hanChar(nextCodePoint(term, i));
}

void searchTermsInto(std::string_view text, TermSink sink, void* ctx) {
  std::string word;  // the word being read, folded
  std::size_t wordChars = 0;
  std::string pair;         // the previous character when it was Han, then room for the pair
  std::size_t prevHan = 0;  // its length in bytes, 0 when the previous character was no Han
  auto endWord = [&] {
    if (wordChars >= 2) {
      foldWord(word);
      sink(ctx, word);
    }
    word.clear();
    wordChars = 0;
  };
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      ++i;
      prevHan = 0;
      if ((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9')) {
        word += static_cast<char>(b);
        ++wordChars;
      } else if (b >= 'A' && b <= 'Z') {
        word += static_cast<char>(b - 'A' + 'a');
        ++wordChars;
      } else {
        endWord();
      }
      continue;
    }
    const std::size_t start = i;
    const int32_t c = nextCodePoint(text, i);
    if (hanChar(c)) {
      endWord();
      std::string_view ch = text.substr(start, i - start);
      sink(ctx, ch);
      if (prevHan > 0) {
        pair.resize(prevHan);
        pair += ch;
        sink(ctx, pair);
      }
      pair.assign(ch);
      prevHan = ch.size();
    } else if (isLetter(c) || isDecimalDigit(c)) {
      prevHan = 0;
      appendUtf8(word, foldCase(c));
      ++wordChars;
    } else {
      prevHan = 0;
      endWord();
    }
  }
  endWord();
}

std::vector<QueryTerm> queryTerms(std::string_view query) {
  std::vector<QueryTerm> out;
  std::set<std::string> seen;
  auto add = [&](std::string key, bool isWord, std::string_view raw) {
    if (!seen.insert(key).second) return;
    QueryTerm t;
    t.Word = isWord;
    t.Prefix = isWord && codePointCount(key) >= 3;
    std::size_t letters = 0;
    bool ascii = true;
    for (char c : raw) {
      letters += c >= 'a' && c <= 'z';
      ascii = ascii && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
    }
    if (isWord && ascii && letters >= 5) {
      std::set<std::string> typos;
      auto try_ = [&](std::string v) {
        foldWord(v);
        if (v != key) typos.insert(std::move(v));
      };
      const std::string w(raw);
      for (std::size_t i = 0; i < w.size(); ++i) try_(w.substr(0, i) + w.substr(i + 1));
      for (std::size_t i = 0; i + 1 < w.size(); ++i) {
        std::string v = w;
        std::swap(v[i], v[i + 1]);
        try_(std::move(v));
      }
      for (std::size_t i = 0; i <= w.size(); ++i)
        for (char c = 'a'; c <= 'z'; ++c) {
          if (i < w.size() && w[i] != c) {
            std::string v = w;
            v[i] = c;
            try_(std::move(v));
          }
          try_(w.substr(0, i) + c + w.substr(i));
        }
      t.Typos.assign(typos.begin(), typos.end());
    }
    t.Key = std::move(key);
    out.push_back(std::move(t));
  };
  // Words and Han runs as the reader meets them; a run of one character is that character, a longer
  // one its pairs (its single characters would only repeat what the pairs say).
  std::string raw;
  std::size_t rawChars = 0;
  std::vector<std::string_view> run;
  auto endWord = [&] {
    if (rawChars >= 2) {
      std::string key = raw;
      foldWord(key);
      add(std::move(key), true, raw);
    }
    raw.clear();
    rawChars = 0;
  };
  auto endRun = [&] {
    if (run.size() == 1) add(std::string(run[0]), false, "");
    for (std::size_t i = 0; i + 1 < run.size(); ++i) add(std::string(run[i]) + std::string(run[i + 1]), false, "");
    run.clear();
  };
  for (std::size_t i = 0; i < query.size();) {
    const std::size_t start = i;
    const int32_t c = nextCodePoint(query, i);
    if (hanChar(c)) {
      endWord();
      run.push_back(query.substr(start, i - start));
    } else if (c >= 0 && (isLetter(c) || isDecimalDigit(c))) {
      endRun();
      appendUtf8(raw, foldCase(c));
      ++rawChars;
    } else {
      endWord();
      endRun();
    }
  }
  endWord();
  endRun();
  return out;
}

}  // namespace threadle
