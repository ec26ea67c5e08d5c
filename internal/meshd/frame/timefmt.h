// Time texts of the node: database timestamps, Unix seconds and epoch days.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace meshd::frame {

// The current time in Unix seconds, and in Unix microseconds.
std::int64_t unixNow();
std::int64_t unixNowMicro();

// A point in time in UTC with nanosecond precision.
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// Reads the trimmed text in the first of these forms that takes all of it:
// RFC 3339 ("T", then "Z" or ±hh:mm); date, space, time and ±hh:mm; the same
// with ±hh; date, space, time without zone (UTC); a bare date (midnight UTC).
// Seconds may carry a fraction after "." or "," (digits beyond the ninth are
// dropped). Nothing for a blank or unreadable text, and for a time outside
// what UtcTime holds (about the years 1678 to 2262).
std::optional<UtcTime> explorerParseDBTime(std::string_view text);

// The time of explorerParseDBTime as "2025-01-02T03:04:05+00:00" (UTC, whole
// seconds), or nothing when it reads none.
std::optional<std::string> explorerFormatDBTimestamp(std::string_view text);

// "2025-01-02T03:04:05Z" for Unix seconds above 0; "" for 0 or less.
std::string unixRFC3339(std::int64_t seconds);

// "2025-01-02 03:04:05" in UTC for any Unix seconds (before 1970 included).
std::string unixDateTimeUTC(std::int64_t seconds);

// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped and
// an all-zero fraction left out: "2025-09-01T12:00:00.5Z", "2025-09-01T12:00:00Z".
std::string rfc3339NanoUTC(UtcTime t);

// The start of the UTC day written YYYY-MM-DD (trimmed). Blank fails with
// "epoch_day is required"; any other unreadable text with "epoch_day must be
// YYYY-MM-DD: " followed by the date reader's own error, which it wraps.
platform::Result<std::chrono::sys_days> parseEpochDay(std::string_view text);

struct EpochDayRange {
  std::chrono::sys_seconds start;  // midnight UTC of the day
  std::chrono::sys_seconds end;    // start plus 24 hours
};
// The day of parseEpochDay and the next day's start, or its error unchanged.
platform::Result<EpochDayRange> epochDayRange(std::string_view text);

}  // namespace meshd::frame
