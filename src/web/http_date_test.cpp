/*
 * Checks `httpDate` against one known instant, then runs `parseHttpDate` over a table of valid and
 * malformed strings in all three forms.
 */
#include "web/http_date.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace threadle::web {
namespace {

TEST(HttpDate, WritesOneFormAndReadsThree) {
  using std::chrono::system_clock;
  // The instant that every valid case in the table spells out.
  auto t = system_clock::from_time_t(784111777);
  EXPECT_EQ(httpDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  struct Case {
    std::string text;
    std::optional<system_clock::time_point> want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", t},
      {"Sunday, 06-Nov-94 08:49:37 GMT", t},                                       // 2094 is more than 50 years ahead
      {"Tuesday, 01-Jan-30 00:00:00 GMT", system_clock::from_time_t(1893456000)},  // 2030 is not
      {"Sun Nov  6 08:49:37 1994", t},
      {"Wed Nov 16 08:49:37 1994", t + std::chrono::days(10)},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37", std::nullopt},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
      {"Sun Nov  6 08:49:37 1994 GMT", std::nullopt},
      {"Sun Nov  6 8:49:37 1994", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // Tags any failure with the text that caused it.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseHttpDate(c.text), c.want);
  }
}

}  // namespace
}  // namespace threadle::web
