/*
 * Checks that -port takes decimal values only and that error messages quote a 64-character excerpt
 * of long arguments.
 */
#include "cmd/flags.h"

#include <gtest/gtest.h>

#include <optional>

namespace threadle {
namespace {

TEST(ParseOptions, PortIsDecimal) {
  struct Case {
    std::string value;
    std::optional<long> want;  // none: refused
  };
  // A leading zero is decimal here, and a value past the int range is refused even where long
  // could hold it.
  const Case cases[] = {
      {"17431", 17431},
      {"017431", 17431},
      {"08", 8},
      {"+80", 80},
      {"-1", -1},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {" 80", std::nullopt},
      {"80 ", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"99999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Options o;
    auto r = parseOptions("serve", {"-port", c.value}, o);
    ASSERT_EQ(bool(r), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(o.port, *c.want);
    } else {
      EXPECT_EQ(r.error().message, "invalid value \"" + c.value + "\" for flag -port: parse error");
    }
  }
}

TEST(ParseOptions, MessagesQuoteOnlyAnExcerptOfTheArgument) {
  const std::string big(100000, 'x');
  const std::string cut = std::string(64, 'x') + "…";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-port", big}, "invalid value \"" + cut + "\" for flag -port: parse error"},
      {{"-no-sync=" + big}, "invalid boolean value \"" + cut + "\" for -no-sync: parse error"},
      {{"-" + big}, "flag provided but not defined: -" + cut},
      {{"-=" + big}, "bad flag syntax: -=" + std::string(62, 'x') + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 30));
    Options o;
    auto r = parseOptions("list", c.args, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
  }
}

}  // namespace
}  // namespace threadle
