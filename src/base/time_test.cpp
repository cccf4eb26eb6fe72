/*
 * Checks the time functions: parsing at the ends of the nanosecond range, the strict and YAML
 * forms, date validation, error excerpts, zero-instant formatting and local time as TZ changes.
 * Table tests run each case under SCOPED_TRACE so a failure names its text. Tests that set TZ put
 * its earlier value back, or unset it, before returning so other tests see the zone they started
 * with.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "base/system.h"
#include "base/testing/os.h"

namespace threadle {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(ParseRFC3339, InstantsBeyondTheNanosecondRangeStayInOrderAtItsEnds) {
  struct Case {
    const char* text;
    Instant want;
  };
  // The lowest value a real time can get, one above the zero instant.
  const Instant earliest = kZeroInstant + nanoseconds(1);
  const Case cases[] = {
      // the zero instant of other writers is ours, below everything else
      {"0001-01-01T00:00:00Z", kZeroInstant},
      {"0001-01-01T08:00:00+08:00", kZeroInstant},
      {"0001-01-01T00:00:00.000000001Z", earliest},
      {"1677-09-21T00:12:43.145224191Z", earliest},
      {"1677-09-21T00:12:43.145224192Z", earliest},
      {"2262-04-11T23:47:16.854775808Z", Instant::max()},
      {"2826-12-10T15:57:30.12345Z", Instant::max()},
      {"9999-12-31T23:59:59.999999999-23:59", Instant::max()},
      // the last instants that fit are kept exactly
      {"2262-04-11T23:47:16.854775807Z", Instant::max()},
      {"1677-09-21T00:12:43.145224193Z", earliest},
      {"1970-01-01T00:00:00.000000001Z", Instant(nanoseconds(1))},
  };
  // Each case must parse to its want and survive a format and parse round trip unchanged, so the
  // zero instant and both clamped ends must be written in a form that reads back to them.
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
  EXPECT_EQ(formatRFC3339(kZeroInstant), "0001-01-01T00:00:00Z");
  // The zero instant prints as year 1 yet sorts below a real time long before 1970.
  EXPECT_LT(kZeroInstant, *parseRFC3339("1500-01-01T00:00:00Z"));
}

TEST(ParseTime, StrictCalendarAndTheYamlForms) {
  struct Case {
    const char* text;
    // want is the canonical UTC text printed by formatRFC3339.
    const char* want;  // RFC 3339 in UTC; nullptr: refused
    bool rfc3339;      // parseRFC3339 takes it too
  };
  const Case cases[] = {
      {"2026-12-10T15:57:30.12345Z", "2026-12-10T15:57:30.12345Z", true},
      {"2026-12-10t15:57:30z", "2026-12-10T15:57:30Z", true},
      {"2026-12-10T15:57:30+08:00", "2026-12-10T07:57:30Z", true},
      {"2026-12-10T15:57:30.1234567891-01:30", "2026-12-10T17:27:30.123456789Z", true},
      {"2028-02-29T00:00:00Z", "2028-02-29T00:00:00Z", true},
      {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z", true},
      // what vault editors write
      {"2026-12-31 10:00:00", "2026-12-31T10:00:00Z", false},
      {"2026-12-31 10:00:00 +08:00", "2026-12-31T02:00:00Z", false},
      {"2026-12-31 10:00:00+8", "2026-12-31T02:00:00Z", false},
      {"2026-12-31  10:00:00.5 Z", "2026-12-31T10:00:00.5Z", false},
      {"2026-1-5 9:07:00", "2026-01-05T09:07:00Z", false},
      {"2026-12-31", "2026-12-31T00:00:00Z", false},
      {"2026-12-10T10:00:00.Z", "2026-12-10T10:00:00Z", false},
      {"2026-12-10T10:00:00", "2026-12-10T10:00:00Z", false},
      // refused by both
      {"2027-02-30T00:00:00Z", nullptr, false},
      {"2027-02-30", nullptr, false},
      {"2026-02-29 00:00:00", nullptr, false},
      {"2026-13-01T00:00:00Z", nullptr, false},
      {"2026-00-10T00:00:00Z", nullptr, false},
      {"2026-12-10T24:00:00Z", nullptr, false},
      {"2026-12-10T23:60:00Z", nullptr, false},
      {"2026-12-10T23:59:61Z", nullptr, false},
      {"2026-12-10T10:00:00+24:00", nullptr, false},
      {"2026-12-10T10:00:00Z ", nullptr, false},
      {" 2026-12-10T10:00:00Z", nullptr, false},
      {"2026-1-5", nullptr, false},
      {"2026- 1-05T10:00:00Z", nullptr, false},
      {"+026-01-05T10:00:00Z", nullptr, false},
      {"20261-01-05T10:00:00Z", nullptr, false},
      {"2026-12-10 10:00:00 ", nullptr, false},
      {"2026-12-10x10:00:00", nullptr, false},
      {"", nullptr, false},
  };
  // Refused texts must fail in both parsers; accepted ones must print as want, and where the
  // strict parser also takes them both must give the same instant.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parseTimestamp(c.text);
    auto strict = parseRFC3339(c.text);
    if (!c.want) {
      EXPECT_FALSE(t);
      EXPECT_FALSE(strict);
      continue;
    }
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(formatRFC3339(*t), c.want);
    EXPECT_EQ(bool(strict), c.rfc3339);
    if (strict) {
      EXPECT_EQ(*strict, *t);
    }
  }
}

TEST(ValidDate, TheGregorianCalendarWrittenInFull) {
  struct Case {
    const char* text;
    bool valid;
  };
  // Only ten-character YYYY-MM-DD with a real day passes: leap days in 2000 and year 0, none in
  // 1900 or 2027.
  for (const auto& c : std::vector<Case>{{"2027-01-31", true},
                                         {"2028-02-29", true},
                                         {"2000-02-29", true},
                                         {"0000-02-29", true},
                                         {"2027-02-29", false},
                                         {"1900-02-29", false},
                                         {"2027-04-31", false},
                                         {"2027-00-10", false},
                                         {"2027-13-01", false},
                                         {"2027-01-00", false},
                                         {"2027-1-01", false},
                                         {"2027-01-01 ", false},
                                         {"2027/01/01", false},
                                         {"+027-01-01", false},
                                         {"", false}})
    EXPECT_EQ(validDate(c.text), c.valid) << c.text;
}

TEST(ParseTime, ErrorQuotesOnlyAnExcerpt) {
  // Twenty valid characters then 2^20 junk: excerpt keeps its default 64 code points, so the
  // message quotes the twenty plus 44 x and an ellipsis.
  const std::string text = "2026-12-10T10:00:00Z" + std::string(1 << 20, 'x');
  auto t = parseRFC3339(text);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message,
            "parsing time \"2026-12-10T10:00:00Z" + std::string(44, 'x') + "…\": invalid RFC 3339 time");
  // The YAML parser names its own form in the message.
  EXPECT_EQ(parseTimestamp("2027-02-30").error().message, "parsing time \"2027-02-30\": invalid timestamp");
}

TEST(FormatTime, TheZeroInstantShowsAsYearOneInEveryZone) {
  const char* saved = std::getenv("TZ");
  // old keeps a copy, since the pointer from getenv need not stay valid once TZ is set.
  std::string old = saved ? saved : "";
  // UTC+8 in the form that both the C library and the Windows runtime read
  setEnv("TZ", "CST-8");
  // At UTC+8 the zero instant still shows as midnight of year 1, not eight hours later.
  EXPECT_EQ(formatLocal(kZeroInstant, "%Y-%m-%d %H:%M"), "0001-01-01 00:00");
  EXPECT_EQ(formatLocal(kZeroInstant, "%m.%d"), "01.01");
  EXPECT_EQ(formatUTC(kZeroInstant, "%Y%m%dT%H%M%SZ"), "00010101T000000Z");
  // a real instant before 1970 is shown as it is
  EXPECT_EQ(formatLocal(*parseRFC3339("1969-12-31T16:30:00Z"), "%Y-%m-%d %H:%M"), "1970-01-01 00:30");
  if (saved) {
    setEnv("TZ", old);
  } else {
    unsetEnv("TZ");
  }
}

// Restore reads the zone once: local times must stay those of the system's zone, and a zone the
// user chose must stay chosen.
TEST(LocalZone, FixingItKeepsTheZoneInForce) {
  const auto saved = findEnv("TZ");
  const std::int64_t instants[] = {0, 1719835200, 1735689600};  // 1970, a summer, a winter
  auto calendars = [&] {
    std::vector<std::tm> out;
    for (auto t : instants) out.push_back(localCalendar(t));
    return out;
  };
  // Only day, hour and minute are compared for each of the three instants.
  auto same = [](const std::vector<std::tm>& a, const std::vector<std::tm>& b) {
    for (std::size_t i = 0; i < a.size(); ++i)
      if (a[i].tm_hour != b[i].tm_hour || a[i].tm_mday != b[i].tm_mday || a[i].tm_min != b[i].tm_min) return false;
    return true;
  };
  // With TZ unset, fixLocalZone must leave local times as they were and, outside Windows, point TZ
  // at the system zone file.
  unsetEnv("TZ");
  auto system = calendars();
  fixLocalZone();
  EXPECT_TRUE(same(calendars(), system));
#ifndef _WIN32
  EXPECT_EQ(getEnv("TZ"), ":/etc/localtime");
#endif
  // A zone already chosen in TZ must be kept; at UTC+8 the epoch reads 08:00 local.
  setEnv("TZ", "CST-8");
  auto chosen = calendars();
  fixLocalZone();
  EXPECT_EQ(getEnv("TZ"), "CST-8");
  EXPECT_TRUE(same(calendars(), chosen));
  EXPECT_EQ(chosen[0].tm_hour, 8);
  if (saved)
    setEnv("TZ", *saved);
  else
    unsetEnv("TZ");
}

}  // namespace
}  // namespace threadle
