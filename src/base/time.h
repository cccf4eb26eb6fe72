// Instants are UTC with nanoseconds; texts show them in the machine's local zone.
#pragma once
#include <chrono>
#include <string>

#include "base/result.h"

namespace threadle {

using Instant = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

Instant now();
// RFC 3339 in UTC, up to nine fraction digits with trailing zeros dropped, "Z" zone.
std::string formatRFC3339(Instant t);
Result<Instant> parseRFC3339(std::string_view text);
// strftime-style formatting in the local zone (TZ honoured), e.g. "%Y-%m-%d %H:%M".
std::string formatLocal(Instant t, const char* format);
// strftime-style formatting in UTC.
std::string formatUTC(Instant t, const char* format);

}  // namespace threadle
