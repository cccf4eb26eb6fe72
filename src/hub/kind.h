// The four kinds of record: the word in front matter, on the command line and in forms, and the
// label that names them to the user and is also the folder they live in.
#pragma once
#include <array>
#include <optional>
#include <string_view>

namespace threadle {

enum class RecordKind { Capture, End, Decide, Review };

struct KindInfo {
  RecordKind kind;
  std::string_view word;
  std::string_view label;  // also the record folder's name
};

// In the order listings and the week show them.
inline constexpr std::array<KindInfo, 4> kKinds = {{
    {RecordKind::Capture, "capture", "资料"},
    {RecordKind::End, "end", "交接"},
    {RecordKind::Decide, "decide", "决策"},
    {RecordKind::Review, "review", "复盘"},
}};

constexpr const KindInfo& kindInfo(RecordKind k) {
  return kKinds[static_cast<std::size_t>(k)];
}
// The kind a word names, if any; words are exact (no other case, no labels).
constexpr std::optional<RecordKind> kindNamed(std::string_view word) {
  for (const auto& k : kKinds)
    if (k.word == word) return k.kind;
  return std::nullopt;
}
// The label of a kind's word, or empty text when it is not a kind.
constexpr std::string_view kindLabel(std::string_view word) {
  auto k = kindNamed(word);
  return k ? kindInfo(*k).label : std::string_view();
}

}  // namespace threadle
