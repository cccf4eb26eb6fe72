/*
 * Formats a time point as an HTTP date and parses the three date forms HTTP allows. Both
 * directions go through the calendar helpers `utcCalendar` and `fromUtcCalendar`. `parseHttpDate`
 * picks the form from where the first comma sits. It checks every separator at a fixed offset and
 * reads each number with `digits`. A range check shared by all three forms ends the parse, before
 * the fields become seconds since the epoch.
 */
#include "web/http_date.h"

#include <cstdio>
#include <ctime>

#include "base/time.h"
#include "web/text.h"

namespace threadle::web {

namespace {
// Indexed by `tm_wday` (0 is Sunday) and `tm_mon` (0 is January); `monthIndex` also searches
// `kMonths`.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
}  // namespace

std::string httpDate(std::chrono::system_clock::time_point t) {
  // `floor` rounds a time before the epoch down rather than toward zero, so the weekday and the
  // seconds stay consistent.
  const std::tm tm = utcCalendar(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  // Ample for the 29 characters of the output, even with a year wider than four digits.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

namespace {

// Reads exactly n characters at pos as an unsigned number; false when they run past the end or
// `parseUint` rejects them.
bool digits(std::string_view text, std::size_t pos, std::size_t n, int& v) {
  std::uint64_t u;
  if (pos + n > text.size() || !parseUint(text.substr(pos, n), u)) return false;
  v = static_cast<int>(u);
  return true;
}

// The match is exact and case-sensitive; -1 is not rejected here but by the final range check.
int monthIndex(std::string_view name) {
  for (int i = 0; i < 12; i++)
    if (name == kMonths[i]) return i;
  return -1;
}

// "08:49:37"
bool timeOfDay(std::string_view text, std::size_t pos, std::tm& tm) {
  // The length test comes first, so the separator indexes stay in bounds.
  return pos + 8 <= text.size() && text[pos + 2] == ':' && text[pos + 5] == ':' && digits(text, pos, 2, tm.tm_hour) &&
         digits(text, pos + 3, 2, tm.tm_min) && digits(text, pos + 6, 2, tm.tm_sec);
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view text) {
  std::tm tm{};
  int year = 0;
  // A comma at index 3 follows a three-letter day (IMF-fixdate); a comma elsewhere follows a full
  // weekday name (RFC 850); no comma means asctime. The weekday name itself is never checked.
  const std::size_t comma = text.find(',');
  if (comma == 3) {
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
        text.substr(25) != " GMT")
      return std::nullopt;
    tm.tm_mon = monthIndex(text.substr(8, 3));
    if (!digits(text, 5, 2, tm.tm_mday) || !digits(text, 12, 4, year) || !timeOfDay(text, 17, tm)) return std::nullopt;
  } else if (comma != std::string_view::npos) {
    // The obsolete RFC 850 form: "Sunday, 06-Nov-94 08:49:37 GMT"
    std::string_view rest = text.substr(comma);
    // Offsets count from the comma: ", 06-Nov-94 08:49:37 GMT" is 24 characters.
    if (rest.size() != 24 || rest.substr(0, 2) != ", " || rest[4] != '-' || rest[8] != '-' || rest[11] != ' ' ||
        rest.substr(20) != " GMT")
      return std::nullopt;
    tm.tm_mon = monthIndex(rest.substr(5, 3));
    if (!digits(rest, 2, 2, tm.tm_mday) || !digits(rest, 9, 2, year) || !timeOfDay(rest, 12, tm)) return std::nullopt;
    // A two-digit year more than 50 years ahead is the latest past year with those digits.
    const std::tm today =
        utcCalendar(std::chrono::floor<std::chrono::seconds>(threadle::now()).time_since_epoch().count());
    const int thisYear = today.tm_year + 1900;
    // Say thisYear is 2025: "94" becomes 2094, which is past 2075, so it drops to 1994; "30"
    // becomes 2030 and stays.
    year += thisYear - thisYear % 100;
    if (year > thisYear + 50) year -= 100;
  } else {
    // The obsolete asctime form: "Sun Nov  6 08:49:37 1994"
    if (text.size() != 24 || text[3] != ' ' || text[7] != ' ' || text[10] != ' ' || text[19] != ' ')
      return std::nullopt;
    tm.tm_mon = monthIndex(text.substr(4, 3));
    // asctime pads a one-digit day with a space: in "Nov  6" the day is one digit at 9, in "Nov
    // 16" it is two digits at 8.
    const bool padded = text[8] == ' ';
    if (!digits(text, padded ? 9 : 8, padded ? 1 : 2, tm.tm_mday) || !timeOfDay(text, 11, tm) ||
        !digits(text, 20, 4, year))
      return std::nullopt;
  }
  tm.tm_year = year - 1900;
  // The month test catches an unknown name; 60 seconds allows a leap second.
  if (tm.tm_mon < 0 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
    return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::seconds(fromUtcCalendar(tm)));
}

}  // namespace threadle::web
