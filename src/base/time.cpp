/*
 * Converts between nanosecond instants, calendar fields and text. split turns an instant into
 * whole seconds and a non-negative nanosecond part, utcCalendar turns seconds into tm fields
 * without any zone database, and format renders the fields with strftime; every formatting entry
 * point chains these. Both parsers share one hand-written scan through Scanner: the YAML form only
 * loosens field widths, separators and the zone. The scan is followed by the same calendar check
 * with std::chrono and a fold into nanoseconds, which maps the year-1 zero date and out-of-range
 * years onto the ends of the Instant range.
 */
#include "base/time.h"

#include <cstdio>
#include <ctime>

#include "base/unicode.h"

namespace threadle {

// Casts the system clock's own tick to nanoseconds so the result has the Instant type.
Instant now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

namespace {

// 0001-01-01T00:00:00Z in seconds from 1970.
constexpr long long kZeroSeconds = -62135596800LL;

// floor division so instants before 1970 format correctly
void split(Instant t, std::time_t& secs, long& nanos) {
  // The zero instant is Instant::min(), whose count would fall in 1677, so it is mapped straight
  // to the year-1 seconds instead of being divided.
  if (t == kZeroInstant) {
    secs = static_cast<std::time_t>(kZeroSeconds);
    nanos = 0;
    return;
  }
  auto ns = t.time_since_epoch().count();
  long long s = ns / 1000000000LL;
  long long r = ns % 1000000000LL;
  // Division truncates toward zero: ns = -1 gives s = 0 and r = -1, which this corrects to s = -1
  // and r = 999999999, one nanosecond before 1970.
  if (r < 0) {
    r += 1000000000LL;
    --s;
  }
  secs = static_cast<std::time_t>(s);
  nanos = static_cast<long>(r);
}

// strftime writes into a fixed 128-byte buffer and returns 0 when the result does not fit, which
// comes back as an empty string.
std::string format(const std::tm& tm, const char* fmt) {
  std::string f = fmt;
  // glibc writes the year 1 as "1"
  if (tm.tm_year + 1900 < 1000) {
    char year[16];
    std::snprintf(year, sizeof year, "%04d", tm.tm_year + 1900);
    // The zero-padded year is written into the pattern itself, so year 1 prints as 0001; the
    // search resumes after the inserted text.
    for (auto at = f.find("%Y"); at != std::string::npos; at = f.find("%Y", at + 4)) f.replace(at, 2, year);
  }
  char buf[128];
  std::size_t n = std::strftime(buf, sizeof buf, f.c_str(), &tm);
  return std::string(buf, n);
}

// One cursor over the text; each call advances it only over what it consumed, so parse can chain
// calls and stop at the first that fails.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool done() const { return i_ == s_.size(); }
  bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++i_;
    return true;
  }
  bool digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }
  // min to max decimal digits
  bool number(int min, int max, int& out) {
    out = 0;
    int n = 0;
    for (; n < max && digit(); ++n) out = out * 10 + (s_[i_++] - '0');
    // A digit right after the field fails it: number(4, 4, y) on "20261-" reads 2026 and returns
    // false.
    return n >= min && !digit();
  }
  // Nanoseconds of a fraction after the dot; digits beyond the ninth are dropped.
  int fraction(long long& nanos) {
    int digits = 0;
    for (; digit(); ++i_, ++digits)
      if (digits < 9) nanos = nanos * 10 + (s_[i_] - '0');
    // Missing places are scaled in, so ".5" gives 500000000; the digit count returned lets the
    // caller spot a bare dot.
    for (int k = digits; k < 9; ++k) nanos *= 10;
    return digits;
  }
  bool blanks() {
    std::size_t start = i_;
    while (peek(' ') || peek('\t')) ++i_;
    // True only if at least one space or tab was skipped, so callers can require a separator.
    return i_ != start;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

enum class Forms { RFC3339, Yaml };

Result<Instant> parse(std::string_view text, Forms forms) {
  const bool yaml = forms == Forms::Yaml;
  // Quotes only an excerpt of the text, so a huge input never ends up whole in the message.
  auto bad = [&]() -> Result<Instant> {
    return fail("parsing time \"" + excerpt(text) + "\": " + (yaml ? "invalid timestamp" : "invalid RFC 3339 time"));
  };
  Scanner sc(text);
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  long long nanos = 0, offset = 0;
  if (!sc.number(4, 4, y) || !sc.take('-') || !sc.number(yaml ? 1 : 2, 2, mo) || !sc.take('-') ||
      !sc.number(yaml ? 1 : 2, 2, d))
    return bad();
  if (yaml && sc.done()) {
    // number above accepted one-digit month and day in YAML; a bare date must still be exactly ten
    // characters.
    if (text.size() != 10) return bad();  // a bare date has two-digit month and day
  } else {
    // Date and time are separated by T or t in both forms, or by blanks in YAML.
    if (!sc.take('T') && !sc.take('t') && !(yaml && sc.blanks())) return bad();
    if (!sc.number(yaml ? 1 : 2, 2, h) || !sc.take(':') || !sc.number(2, 2, mi) || !sc.take(':') ||
        !sc.number(2, 2, sec))
      return bad();
    // A dot with no digits is refused only in RFC 3339; YAML reads "10:00:00.Z" as whole seconds.
    if (sc.take('.') && sc.fraction(nanos) == 0 && !yaml) return bad();
    // Blanks with no zone after them leave the text ending in blanks, which is refused below.
    bool blank = yaml && sc.blanks();
    if (sc.take('Z') || sc.take('z')) {
    } else if (sc.peek('+') || sc.peek('-')) {
      // In YAML the minutes are optional, so "+8" is eight hours east.
      const long long sign = sc.take('-') ? -1 : 1;
      if (sign > 0) sc.take('+');
      int oh = 0, om = 0;
      if (!sc.number(yaml ? 1 : 2, 2, oh)) return bad();
      if (sc.take(':')) {
        if (!sc.number(2, 2, om)) return bad();
      } else if (!yaml) {
        return bad();
      }
      if (oh > 23 || om > 59) return bad();
      // The offset is subtracted below: 15:57:30+08:00 becomes 07:57:30 UTC.
      offset = sign * (oh * 3600LL + om * 60LL);
    } else if (!yaml || blank) {
      return bad();
    }
  }
  if (!sc.done()) return bad();
  using namespace std::chrono;
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // 60 is the leap second
  if (!date.ok() || h > 23 || mi > 59 || sec > 60) return bad();
  // sys_days counts days from 1970 in the proleptic Gregorian calendar, so year 1 works; a leap
  // second of 60 just adds one, making 2016-12-31T23:59:60Z equal to 2017-01-01T00:00:00Z.
  const long long secs = sys_days(date).time_since_epoch().count() * 86400LL + h * 3600LL + mi * 60LL + sec - offset;
  // Any text naming 0001-01-01T00:00:00Z, in any zone, is the zero instant.
  if (secs == kZeroSeconds && nanos == 0) return kZeroInstant;
  // Nanoseconds only reach the years 1677 to 2262; an instant beyond stays in order at that end, the
  // low end just above the zero instant.
  long long ns;
  // An exact hit on min's count is also moved: 1677-09-21T00:12:43.145224192Z is exactly that
  // count and becomes min plus one, so a real time never equals the zero instant.
  if (__builtin_mul_overflow(secs, 1000000000LL, &ns) || __builtin_add_overflow(ns, nanos, &ns) ||
      ns == kZeroInstant.time_since_epoch().count())
    return secs < 0 ? kZeroInstant + nanoseconds(1) : Instant::max();
  return Instant(nanoseconds(ns));
}

}  // namespace

std::tm utcCalendar(std::int64_t secs) {
  using namespace std::chrono;
  // floor division, so times before 1970 fall on the right day
  std::int64_t days = secs / 86400, rest = secs % 86400;
  // Floor split: secs = -1 gives days = -1 and rest = 86399, which is 1969-12-31 23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const sys_days day{std::chrono::days{days}};
  const year_month_day ymd{day};
  std::tm tm{};
  tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  // C encoding counts Sunday as 0, as tm_wday expects; tm_yday counts from 1 January.
  tm.tm_wday = static_cast<int>(weekday{day}.c_encoding());
  tm.tm_yday = static_cast<int>((day - sys_days{ymd.year() / January / 1}).count());
  tm.tm_hour = static_cast<int>(rest / 3600);
  tm.tm_min = static_cast<int>(rest / 60 % 60);
  tm.tm_sec = static_cast<int>(rest % 60);
  return tm;
}

std::int64_t fromUtcCalendar(const std::tm& tm) {
  using namespace std::chrono;
  // Out-of-range months and days carry over as timegm lets them.
  const int months = tm.tm_mon;
  // Months are floor-divided into years: tm_mon = -1 gives the year before and December, 13 the
  // year after and February; the day is added as a count, so day 0 is the month's last day before.
  const year_month first{year{tm.tm_year + 1900 + (months >= 0 ? months / 12 : (months - 11) / 12)},
                         month{static_cast<unsigned>(((months % 12) + 12) % 12 + 1)}};
  const std::int64_t days = (sys_days{first / 1}.time_since_epoch().count()) + tm.tm_mday - 1;
  return days * 86400 + tm.tm_hour * 3600LL + tm.tm_min * 60LL + tm.tm_sec;
}

std::int64_t localMidnight(std::tm& day) {
  day.tm_hour = day.tm_min = day.tm_sec = 0;
  // mktime also normalises an out-of-range day and writes the resulting fields back into day.
  day.tm_isdst = -1;  // whatever is in force at that midnight
  return static_cast<std::int64_t>(std::mktime(&day));
}

std::string formatCalendar(const std::tm& fields, const char* fmt) {
  return format(fields, fmt);
}

std::string formatUTC(Instant t, const char* fmt) {
  std::time_t secs;
  long nanos;
  split(t, secs, nanos);
  return format(utcCalendar(secs), fmt);
}

std::string formatLocal(Instant t, const char* fmt) {
  // The year-1 date has no local offset, so every zone prints it as in UTC.
  if (t == kZeroInstant) return formatUTC(t, fmt);
  std::time_t secs;
  long nanos;
  split(t, secs, nanos);
  return format(localCalendar(secs), fmt);
}

std::string formatRFC3339(Instant t) {
  std::time_t secs;
  long nanos;
  split(t, secs, nanos);
  std::string out = formatUTC(t, "%Y-%m-%dT%H:%M:%S");
  // 123450000 ns prints as ".123450000" and loses its trailing zeros to ".12345"; a zero fraction
  // adds nothing.
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09ld", nanos);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

Result<Instant> parseRFC3339(std::string_view text) {
  return parse(text, Forms::RFC3339);
}
Result<Instant> parseTimestamp(std::string_view text) {
  return parse(text, Forms::Yaml);
}

bool validDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  int fields[3] = {0, 0, 0};
  // Positions 4 and 7 must be dashes and the other eight bytes digits, so signs, blanks and
  // one-digit fields fail; f moves to the next field at each dash.
  for (std::size_t i = 0, f = 0; i < s.size(); ++i) {
    if (i == 4 || i == 7) {
      ++f;
      continue;
    }
    if (s[i] < '0' || s[i] > '9') return false;
    fields[f] = fields[f] * 10 + (s[i] - '0');
  }
  using namespace std::chrono;
  return year_month_day{year{fields[0]}, month{static_cast<unsigned>(fields[1])}, day{static_cast<unsigned>(fields[2])}}
      .ok();
}

}  // namespace threadle
