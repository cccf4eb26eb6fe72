// Pages of what a tool returns, so that no answer outgrows a model's context: a limit in characters
// and an opaque cursor for the next page, as MCP paginates its lists.
#pragma once
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace threadle {

inline constexpr std::size_t kPageChars = 20000;
inline constexpr std::size_t kMinPageChars = 1000;
inline constexpr std::size_t kMaxPageChars = 1000000;

// Where a page starts: the cursor a former page gave, checked against the content it was cut from.
struct PageArgs {
  std::size_t Limit = kPageChars;  // characters (code points) a page holds at most
  std::string Cursor;              // empty for the first page
};

// Takes "limit" and "cursor" out of a tool's arguments (letter case ignored), leaving the rest to
// be decoded; a limit out of range or a cursor that is not text is refused.
Result<PageArgs> takePageArgs(nlohmann::json& args);

// The input schema of the two.
nlohmann::ordered_json limitSchema();
nlohmann::ordered_json cursorSchema();

// One page of a text: [Begin, End) in bytes, cut after a line break where one is near the limit,
// never inside a character.
struct TextPage {
  std::size_t Begin = 0, End = 0;
  std::optional<std::string> Next;  // the cursor of the rest, when anything is left
  std::size_t FirstChar = 0, EndChar = 0, TotalChars = 0;
};
// Fails with kStaleCursor when the cursor is not one this text gave (another text, or the text
// changed before the place it marks).
Result<TextPage> pageText(std::string_view text, const PageArgs& args);

// One page of a list whose items show as the given texts: whole items, as many as fit in the
// limit, at least one.
struct ItemPage {
  std::size_t Begin = 0, End = 0;
  std::optional<std::string> Next;
};
Result<ItemPage> pageItems(const std::vector<std::string>& items, const PageArgs& args);

inline constexpr const char* kStaleCursor = "cursor 无效或内容已有变化，请不带 cursor 从第一页重新读取";

// The line that says a text was cut and how to go on.
std::string textCutNote(const TextPage& page);
std::string itemCutNote(const ItemPage& page, std::size_t total);

}  // namespace threadle
