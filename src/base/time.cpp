#include "base/time.h"

#include <cstdio>
#include <ctime>

namespace threadle {

Instant now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

namespace {

// floor division so instants before 1970 format correctly
void split(Instant t, std::time_t& secs, long& nanos) {
  auto ns = t.time_since_epoch().count();
  long long s = ns / 1000000000LL;
  long long r = ns % 1000000000LL;
  if (r < 0) {
    r += 1000000000LL;
    --s;
  }
  secs = static_cast<std::time_t>(s);
  nanos = static_cast<long>(r);
}

std::string format(const std::tm& tm, const char* fmt) {
  char buf[128];
  std::size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

}  // namespace

std::string formatUTC(Instant t, const char* fmt) {
  std::time_t secs;
  long nanos;
  split(t, secs, nanos);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return format(tm, fmt);
}

std::string formatLocal(Instant t, const char* fmt) {
  std::time_t secs;
  long nanos;
  split(t, secs, nanos);
  tzset();
  std::tm tm{};
  localtime_r(&secs, &tm);
  return format(tm, fmt);
}

std::string formatRFC3339(Instant t) {
  std::time_t secs;
  long nanos;
  split(t, secs, nanos);
  std::string out = formatUTC(t, "%Y-%m-%dT%H:%M:%S");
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
  std::string s(text);
  int y, mo, d, h, mi, sec;
  int consumed = 0;
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec, &consumed) != 6 ||
      consumed != 19)
    return fail("parsing time \"" + s + "\": invalid RFC 3339 time");
  std::size_t i = 19;
  long long nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (digits < 9) nanos = nanos * 10 + (s[i] - '0'), ++digits;
      ++i;
    }
    if (digits == 0) return fail("parsing time \"" + s + "\": invalid RFC 3339 time");
    while (digits++ < 9) nanos *= 10;
  }
  long offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh = 0, om = 0;
    if (std::sscanf(s.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2)
      return fail("parsing time \"" + s + "\": invalid RFC 3339 time");
    offset = (oh * 3600L + om * 60L) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return fail("parsing time \"" + s + "\": invalid RFC 3339 time");
  }
  if (i != s.size()) return fail("parsing time \"" + s + "\": invalid RFC 3339 time");
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  long long secs = static_cast<long long>(timegm(&tm)) - offset;
  // Nanoseconds only reach the years 1677 to 2262; an instant beyond stays in order at that end
  // (0001-01-01, the zero time of some writers, still sorts last).
  long long ns;
  if (__builtin_mul_overflow(secs, 1000000000LL, &ns) || __builtin_add_overflow(ns, nanos, &ns))
    return secs < 0 ? Instant::min() : Instant::max();
  return Instant(std::chrono::nanoseconds(ns));
}

}  // namespace threadle
