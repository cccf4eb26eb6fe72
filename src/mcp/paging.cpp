/*
 * Cuts a tool's text, or its list of item texts, into pages bounded by a count of code points, and
 * hands out a cursor for the rest. A cursor holds a kind letter ('t' for text, 'i' for items), the
 * place where the next page begins, and a hex digest prefix of everything before that place. When
 * the cursor comes back, the digest is computed again over the current content. It is refused with
 * kStaleCursor when anything before the place changed, but still holds when only what follows
 * changed. takePageArgs strips the two paging arguments before the rest is decoded, and the cut
 * notes tell the reader how to go on.
 */
#include "mcp/paging.h"

#include <charconv>

#include "base/random.h"
#include "base/sha256.h"
#include "base/unicode.h"

namespace threadle {

namespace {

using json = nlohmann::json;

// A cursor is a kind letter, the place and a digest of everything before the place: a page that
// follows another is only cut from the same content.
std::string cursorFor(char kind, std::size_t place, std::string_view before) {
  // For example, kind 't' at byte 1200 gives "t1200." followed by the hex prefix.
  return kind + std::to_string(place) + "." + hexLower(sha256(before).substr(0, 8));
}

// The place a cursor of this kind names, at most last; its digest is checked by the caller.
Result<std::size_t> placeOf(const std::string& cursor, char kind, std::size_t last) {
  auto stale = [] { return fail(kStaleCursor); };
  if (cursor.size() < 3 || cursor[0] != kind) return stale();
  std::size_t dot = cursor.find('.');
  if (dot == std::string::npos) return stale();
  std::size_t place = 0;
  // The digits between the kind letter and the first dot must be consumed exactly. Place 0 is
  // refused because a first page takes no cursor, and a place past last is refused too. "t1.00"
  // passes here for a longer text and fails only at the digest.
  auto [end, ec] = std::from_chars(cursor.data() + 1, cursor.data() + dot, place);
  if (ec != std::errc() || end != cursor.data() + dot || place == 0 || place > last) return stale();
  return place;
}

// UTF-8 continuation bytes have the form 10xxxxxx.
bool isContinuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Length prefixes keep different splits apart: {"ab","c"} gives "2:ab1:c", while {"a","bc"} gives
// "1:a2:bc".
std::string itemsBefore(const std::vector<std::string>& items, std::size_t n) {
  std::string all;
  for (std::size_t i = 0; i < n; ++i) {
    all += std::to_string(items[i].size());
    all += ':';
    all += items[i];
  }
  return all;
}

}  // namespace

// Arguments that are not an object leave the defaults. Keys are matched lower-cased, so "Limit"
// counts, and a second spelling overwrites the first.
Result<PageArgs> takePageArgs(json& args) {
  PageArgs out;
  if (!args.is_object()) return out;
  for (auto it = args.begin(); it != args.end();) {
    std::string key = toLower(it.key());
    if (key == "limit") {
      if (!it->is_null()) {
        // Only an integer from 1000 to 1000000 is accepted; 1.5 or "20000" is refused, while null
        // keeps the default.
        if (!it->is_number_integer() || it->get<json::number_integer_t>() < static_cast<long long>(kMinPageChars) ||
            it->get<json::number_integer_t>() > static_cast<long long>(kMaxPageChars))
          return fail("limit 须为 " + std::to_string(kMinPageChars) + " 到 " + std::to_string(kMaxPageChars) +
                      " 之间的整数（每页字数）");
        out.Limit = static_cast<std::size_t>(it->get<json::number_integer_t>());
      }
      // erase returns the next member, so the loop does not advance after removing one.
      it = args.erase(it);
    } else if (key == "cursor") {
      if (!it->is_null()) {
        if (!it->is_string()) return fail(kStaleCursor);
        out.Cursor = it->get<std::string>();
      }
      it = args.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

nlohmann::ordered_json limitSchema() {
  nlohmann::ordered_json s;
  s["type"] = "integer";
  s["minimum"] = kMinPageChars;
  s["maximum"] = kMaxPageChars;
  s["default"] = kPageChars;
  s["description"] = "每页最多字数；内容更长时分页返回，并给出下一页的 cursor";
  return s;
}

nlohmann::ordered_json cursorSchema() {
  nlohmann::ordered_json s;
  s["type"] = "string";
  s["description"] = "上一页返回的 nextCursor，用来读取下一页；第一页不填";
  return s;
}

// The last valid place is size - 1, since a cursor is only issued while bytes remain. For empty
// text any cursor fails, because place 0 is refused. The check on text[*place] refuses a place
// inside a character.
Result<TextPage> pageText(std::string_view text, const PageArgs& args) {
  TextPage page;
  if (!args.Cursor.empty()) {
    auto place = placeOf(args.Cursor, 't', text.size() - (text.empty() ? 0 : 1));
    if (!place || isContinuation(text[*place]) || cursorFor('t', *place, text.substr(0, *place)) != args.Cursor)
      return fail(kStaleCursor);
    page.Begin = *place;
  }
  std::size_t end = page.Begin;
  std::size_t chars = 0;
  // Each round moves past one lead byte and its continuation bytes. With "汉aa" and limit 1, end
  // stops at 3.
  while (end < text.size() && chars < args.Limit) {
    ++end;
    while (end < text.size() && isContinuation(text[end])) ++end;
    ++chars;
  }
  if (end < text.size()) {
    // A break in the second half of the page makes a cleaner cut than the limit itself.
    std::size_t nl = text.rfind('\n', end - 1);
    // A newline is only used when it lies in this page and past its middle. With Begin 0 and end
    // 1000, a newline at 700 cuts at 701, while one at 300 keeps 1000. The page only shrinks, so
    // it stays within the limit.
    if (nl != std::string_view::npos && nl >= page.Begin && nl + 1 > page.Begin + (end - page.Begin) / 2) end = nl + 1;
    page.Next = cursorFor('t', end, text.substr(0, end));
  }
  page.End = end;
  // The counts are positions in code points, taken from the prefix, the page and the rest.
  page.FirstChar = codePointCount(text.substr(0, page.Begin));
  page.EndChar = page.FirstChar + codePointCount(text.substr(page.Begin, end - page.Begin));
  page.TotalChars = page.EndChar + codePointCount(text.substr(end));
  return page;
}

Result<ItemPage> pageItems(const std::vector<std::string>& items, const PageArgs& args) {
  ItemPage page;
  if (!args.Cursor.empty()) {
    // An empty list gives last 0, so any cursor is refused.
    auto place = placeOf(args.Cursor, 'i', items.empty() ? 0 : items.size() - 1);
    if (!place || cursorFor('i', *place, itemsBefore(items, *place)) != args.Cursor) return fail(kStaleCursor);
    page.Begin = *place;
  }
  std::size_t end = page.Begin, chars = 0;
  while (end < items.size()) {
    std::size_t n = codePointCount(items[end]);
    // The first item of a page is taken even when it alone passes the limit, so every page moves
    // forward. Items of 600, 300 and 2000 at limit 1000 give pages [0,2) and [2,3).
    if (end > page.Begin && chars + n > args.Limit) break;
    chars += n;
    ++end;
  }
  page.End = end;
  if (end < items.size()) page.Next = cursorFor('i', end, itemsBefore(items, end));
  return page;
}

// FirstChar + 1 turns the zero-based start into a one-based number, and EndChar, being exclusive,
// reads as the last one shown; a first page of 1000 says 1–1000.
std::string textCutNote(const TextPage& page) {
  return "（未完：以上为第 " + std::to_string(page.FirstChar + 1) + "–" + std::to_string(page.EndChar) + " 字，共 " +
         std::to_string(page.TotalChars) + " 字。读取下一页时把 cursor 设为 " + page.Next.value_or("") + "）";
}

std::string itemCutNote(const ItemPage& page, std::size_t total) {
  return "（未完：以上为第 " + std::to_string(page.Begin + 1) + "–" + std::to_string(page.End) + " 项，共 " +
         std::to_string(total) + " 项。读取下一页时把 cursor 设为 " + page.Next.value_or("") + "）";
}

}  // namespace threadle
