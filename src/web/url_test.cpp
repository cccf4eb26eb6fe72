/*
 * Checks the three percent encodings against fixed outputs, and checks how decoding treats '+',
 * mixed-case hex and truncated escapes.
 */
#include "web/url.h"

#include <gtest/gtest.h>

#include <string>

namespace threadle::web {
namespace {

TEST(Url, PercentEncodings) {
  EXPECT_EQ(formEncode("a b/线~"), "a+b%2F%E7%BA%BF~");
  EXPECT_EQ(queryEscape("a b&c"), "a%20b%26c");
  EXPECT_EQ(pathSegmentEscape("报告 1$&+:=@,;?.txt"), "%E6%8A%A5%E5%91%8A%201$&+:=@%2C%3B%3F.txt");
  Values v;
  EXPECT_TRUE(parseQuery("x=%41%2b+", v));
  EXPECT_EQ(firstValue(v, "x"), "A+ ");
  EXPECT_FALSE(parseQuery("y=%4", v));
  std::string path;
  // With false, '+' stays literal, as in a path; only %2B becomes '+'.
  EXPECT_TRUE(percentDecode("a+b%2B%e7%BA%bf", false, path));
  EXPECT_EQ(path, "a+b+线");
  EXPECT_FALSE(percentDecode("a%2", false, path));
}

}  // namespace
}  // namespace threadle::web
