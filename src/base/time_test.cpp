#include "base/time.h"

#include <gtest/gtest.h>

namespace threadle {
namespace {

TEST(ParseRFC3339, InstantsBeyondTheNanosecondRangeStayInOrderAtItsEnds) {
  struct Case {
    const char* text;
    Instant want;
  };
  const Case cases[] = {
      {"0001-01-01T00:00:00Z", Instant::min()},
      {"1677-09-21T00:12:43.145224191Z", Instant::min()},
      {"2262-04-11T23:47:16.854775808Z", Instant::max()},
      {"2826-12-10T15:57:30.12345Z", Instant::max()},
      {"9999-12-31T23:59:59.999999999-23:59", Instant::max()},
      // the last instants that fit are kept exactly
      {"2262-04-11T23:47:16.854775807Z", Instant::max()},
      {"1677-09-21T00:12:43.145224192Z", Instant::min()},
      {"1970-01-01T00:00:00.000000001Z", Instant(std::chrono::nanoseconds(1))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parseRFC3339(c.text);
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(*t, c.want);
    // what is written back reads back as the same instant
    auto again = parseRFC3339(formatRFC3339(*t));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *t);
  }
}

}  // namespace
}  // namespace threadle
