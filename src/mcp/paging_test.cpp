/*
 * Walks every page of several texts and checks that the pages join back into the text, stay within
 * the limit, are valid UTF-8, and end at line breaks when there are some. It checks that a cursor
 * resumes only content with the same prefix and the same kind, that item pages hold whole items,
 * and that takePageArgs strips and checks its two arguments.
 */
#include "mcp/paging.h"

#include <gtest/gtest.h>

#include "base/unicode.h"

namespace threadle {
namespace {

// Every page of text at limit, in order; each page's cursor taken from the one before.
std::vector<std::string> allPages(const std::string& text, std::size_t limit) {
  std::vector<std::string> pages;
  PageArgs args{limit, ""};
  for (;;) {
    auto page = pageText(text, args);
    // The failure is recorded and the walk stops, so a stale cursor cannot loop.
    EXPECT_TRUE(page) << page.error().message;
    if (!page) break;
    pages.push_back(text.substr(page->Begin, page->End - page->Begin));
    if (!page->Next) break;
    args.Cursor = *page->Next;
  }
  return pages;
}

TEST(PageText, PagesAddUpToTheTextAndCutBetweenLinesOrCharacters) {
  std::string lines;
  // Three hundred short lines each end in a newline; pages 0 leaves the count unchecked.
  for (int i = 0; i < 300; ++i) lines += "第 " + std::to_string(i) + " 行：迁移缓存到新的集群\n";
  const std::string oneLine(5000, 'x');
  // Two copies of 3002 characters make 6004, so 7 pages at 1000 each, the last holding 4. The
  // multibyte characters must not be split.
  const std::string han = std::string("汉") + std::string(3000, 'a') + "字";
  struct Case {
    std::string name, text;
    std::size_t limit;
    std::size_t pages;
  } cases[] = {
      {"short", "# 接手线记\n", 1000, 1},
      {"empty", "", 1000, 1},
      {"many lines", lines, 1000, 0},
      {"one long line", oneLine, 1000, 5},
      {"multibyte at the edges", han + han, 1000, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pages = allPages(c.text, c.limit);
    std::string joined;
    for (const auto& p : pages) {
      joined += p;
      EXPECT_LE(codePointCount(p), c.limit);
      EXPECT_TRUE(validUtf8(p));
    }
    EXPECT_EQ(joined, c.text);
    if (c.pages) {
      EXPECT_EQ(pages.size(), c.pages);
    }
    // Each line is short, so every cut finds a newline past the page's middle, and the last page
    // ends with the text's own newline.
    if (c.name == "many lines") {
      EXPECT_GT(pages.size(), 1u);
      for (const auto& p : pages) EXPECT_EQ(p.back(), '\n');
    }
  }
}

TEST(PageText, ACursorHoldsOnlyForTheTextItCameFrom) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += "line " + std::to_string(i) + " of the brief\n";
  auto first = pageText(text, {1000, ""});
  ASSERT_TRUE(first && first->Next);
  EXPECT_EQ(first->FirstChar, 0u);
  EXPECT_EQ(first->TotalChars, codePointCount(text));
  EXPECT_NE(textCutNote(*first).find(*first->Next), std::string::npos);

  // what comes after the cut may change; what came before may not
  std::string longer = text + "one more line\n";
  auto next = pageText(longer, {1000, *first->Next});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Begin, first->End);
  std::string edited = text;
  // Byte 3 lies before the cut, so the digest changes. "t1.00" has a valid place but a wrong
  // digest, and "garbage" has the wrong kind letter.
  edited[3] = 'X';
  const std::pair<std::string, std::string> stales[] = {{edited, *first->Next}, {text, "t1.00"}, {text, "garbage"}};
  for (const auto& [on, cursor] : stales) {
    SCOPED_TRACE(cursor);
    auto stale = pageText(on, {1000, cursor});
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().message, kStaleCursor);
  }
  // nor does a cursor of a list serve a text
  auto items = pageItems(std::vector<std::string>(50, std::string(100, 'a')), {1000, ""});
  ASSERT_TRUE(items && items->Next);
  EXPECT_FALSE(pageText(text, {1000, *items->Next}));
}

TEST(PageItems, WholeItemsAsManyAsFitAndAtLeastOne) {
  std::vector<std::string> items{std::string(600, 'a'), std::string(300, 'b'), std::string(2000, 'c'),
                                 std::string(10, 'd')};
  std::vector<std::pair<std::size_t, std::size_t>> got;
  PageArgs args{1000, ""};
  for (;;) {
    auto page = pageItems(items, args);
    ASSERT_TRUE(page);
    got.emplace_back(page->Begin, page->End);
    if (!page->Next) break;
    args.Cursor = *page->Next;
  }
  // 600 + 300 fit, but adding 2000 does not. The 2000 item then stands alone though over the
  // limit, and the 10 follows.
  EXPECT_EQ(got, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 2}, {2, 3}, {3, 4}}));

  auto first = pageItems(items, {1000, ""});
  // Item 0 lies before place 2, so the recomputed digest differs.
  items[0][0] = 'z';  // an item before the cursor changed
  EXPECT_FALSE(pageItems(items, {1000, *first->Next}));
}

TEST(PageArgs, LimitAndCursorAreTakenOutOfTheArguments) {
  // "Limit" is matched regardless of case; only "area" is left for the tool.
  nlohmann::json args = {{"area", "个人"}, {"Limit", 5000}, {"cursor", "t5.ab"}};
  auto got = takePageArgs(args);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Limit, 5000u);
  EXPECT_EQ(got->Cursor, "t5.ab");
  EXPECT_EQ(args, (nlohmann::json{{"area", "个人"}}));
  nlohmann::json none = {{"limit", nullptr}};
  ASSERT_TRUE(takePageArgs(none));
  // 999 and 1000001 fall outside the range, a string or a fraction is no integer, and a numeric
  // cursor is not text.
  for (nlohmann::json bad :
       {nlohmann::json{{"limit", 999}}, nlohmann::json{{"limit", 1000001}}, nlohmann::json{{"limit", "20000"}},
        nlohmann::json{{"limit", 1.5}}, nlohmann::json{{"cursor", 3}}}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_FALSE(takePageArgs(bad));
  }
}

}  // namespace
}  // namespace threadle
