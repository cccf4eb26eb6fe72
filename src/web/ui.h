// The page files compiled into the executable (the folder ui beside this file).
#pragma once
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace threadle::ui {
// name -> content, sorted by name; generated at build time.
extern const std::pair<std::string_view, std::string_view> files[];
extern const std::size_t fileCount;
}  // namespace threadle::ui

namespace threadle::web {
// The embedded file of that name (no folders), if there is one.
inline std::optional<std::string_view> uiFile(std::string_view name) {
  for (std::size_t i = 0; i < ui::fileCount; i++)
    if (ui::files[i].first == name) return ui::files[i].second;
  return std::nullopt;
}
}  // namespace threadle::web
