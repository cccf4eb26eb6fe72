#include "base/unicode.h"
#include "brief/brief.h"

namespace threadle {

void eachTerm(std::string_view text, const std::function<void(std::string_view)>& fn) {
  const std::string lower = toLower(text);
  const std::string_view all(lower);
  // A word's letters and a Han pair's two characters lie next to each other in the lowered text,
  // so every term is a piece of it.
  std::size_t wordStart = 0, wordChars = 0;
  std::size_t hanStart = std::string_view::npos;  // where the previous character began, when it was Han
  auto endWord = [&](std::size_t at) {
    if (wordChars >= 2) fn(all.substr(wordStart, at - wordStart));
    wordChars = 0;
  };
  for (std::size_t i = 0; i < lower.size();) {
    std::size_t start = i;
    int32_t c = nextCodePoint(lower, i);
    if (isHan(c)) {
      endWord(start);
      if (hanStart != std::string_view::npos) fn(all.substr(hanStart, i - hanStart));
      hanStart = start;
    } else if (isLetter(c) || isDecimalDigit(c)) {
      if (wordChars++ == 0) wordStart = start;
      hanStart = std::string_view::npos;
    } else {
      endWord(start);
      hanStart = std::string_view::npos;
    }
  }
  endWord(lower.size());
}

std::set<std::string> terms(std::string_view text) {
  std::set<std::string> out;
  eachTerm(text, [&](std::string_view t) { out.emplace(t); });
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
