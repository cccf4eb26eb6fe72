#include <time.h>

#include "base/time.h"

namespace threadle {

std::tm localCalendar(std::int64_t secs) {
  const std::time_t t = static_cast<std::time_t>(secs);
  // TZ may change between calls (tests set it per child, a server lives long)
  ::tzset();
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

}  // namespace threadle
