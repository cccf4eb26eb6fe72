#include <time.h>

#include "base/time.h"

namespace threadle {

std::tm localCalendar(std::int64_t secs) {
  // TZ may change between calls (tests set it per child, a server lives long)
  ::_tzset();
  std::tm tm{};
  const __time64_t t = secs;
  if (::_localtime64_s(&tm, &t) == 0) return tm;
  // The runtime knows no local time before 1970 or after 3000: there the zone's standard offset
  // is the best it can say.
  return utcCalendar(secs - _timezone);  // seconds west of UTC, set by _tzset
}

}  // namespace threadle
