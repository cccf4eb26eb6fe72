#include "base/unicode.h"
#include "brief/brief.h"

namespace threadle {

std::set<std::string> terms(std::string_view text) {
  std::string lower = toLower(text);
  std::set<std::string> out;
  std::string word;
  std::size_t wordChars = 0;
  std::string_view prevHan;  // empty when the previous character was not Han
  auto endWord = [&] {
    if (wordChars >= 2) out.insert(word);
    word.clear();
    wordChars = 0;
  };
  for (std::size_t i = 0; i < lower.size();) {
    std::size_t start = i;
    int32_t c = nextCodePoint(lower, i);
    std::string_view ch = std::string_view(lower).substr(start, i - start);
    if (isHan(c)) {
      endWord();
      if (!prevHan.empty()) out.insert(std::string(prevHan) + std::string(ch));
      prevHan = ch;
    } else if (isLetter(c) || isDecimalDigit(c)) {
      word += ch;
      ++wordChars;
      prevHan = {};
    } else {
      endWord();
      prevHan = {};
    }
  }
  endWord();
  return out;
}

std::string related(const Record* handoff, const std::vector<Record>& decisions) {
  if (handoff == nullptr) return "";
  auto query = terms(handoff->Title + " " + field(handoff->Body, "记录") + " " + field(handoff->Body, "下一步"));
  std::string best;
  std::size_t bestScore = 0;
  for (const auto& d : decisions) {
    std::size_t score = 0;
    for (const auto& t : terms(d.Title + " " + field(d.Body, "记录")))
      if (query.contains(t)) ++score;
    if (score > bestScore) {
      bestScore = score;
      best = d.ID;
    }
  }
  return best;
}

}  // namespace threadle
