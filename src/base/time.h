// Instants are UTC with nanoseconds; texts show them in the machine's local zone.
#pragma once
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

#include "base/result.h"

namespace threadle {

using Instant = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// The zero instant, 0001-01-01T00:00:00Z: a time that was never set. Nanoseconds from 1970 cannot
// reach year 1, so it is the lowest value; every real instant, even one long before 1970, sorts
// above it. Formatting shows it as that date (in UTC, as it has no local time).
inline constexpr Instant kZeroInstant = Instant::min();

Instant now();
// RFC 3339 in UTC, up to nine fraction digits with trailing zeros dropped, "Z" zone.
std::string formatRFC3339(Instant t);
// Strict RFC 3339: a real calendar date and time of day, nothing before or after. Instants outside
// the years 1677 to 2262 keep their order at the ends of the range, above the zero instant.
Result<Instant> parseRFC3339(std::string_view text);
// RFC 3339 and the YAML timestamp forms that vault editors write: a bare date (midnight UTC), a
// space instead of "T", one-digit month, day and hour, a zone after blanks or none at all (UTC).
// Just as strict about the calendar.
Result<Instant> parseTimestamp(std::string_view text);
// strftime-style formatting in the local zone (TZ honoured), e.g. "%Y-%m-%d %H:%M".
std::string formatLocal(Instant t, const char* format);
// strftime-style formatting in UTC.
std::string formatUTC(Instant t, const char* format);

// The calendar fields (year, month, day, weekday, time of day) of a time in seconds from 1970: in
// UTC, worked out here without any zone database, and in the machine's local zone (TZ honoured).
std::tm utcCalendar(std::int64_t secs);
std::tm localCalendar(std::int64_t secs);
// Whether s is a day of the calendar written "YYYY-MM-DD".
bool validDate(std::string_view s);
// Seconds from 1970 of UTC calendar fields (tm_wday and tm_yday are not read).
std::int64_t fromUtcCalendar(const std::tm& tm);
// Seconds from 1970 of the local midnight (TZ honoured, with the offset in force at that midnight)
// that begins the calendar day of day's year, month and day. The day may be out of range (the 0th
// of March is the last of February, so days can be counted back across months); day is set to the
// calendar fields of that midnight.
std::int64_t localMidnight(std::tm& day);
// strftime-style formatting of calendar fields, e.g. "%Y-%m-%d".
std::string formatCalendar(const std::tm& fields, const char* format);

}  // namespace threadle
