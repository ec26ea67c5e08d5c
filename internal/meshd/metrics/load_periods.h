// The one time axis of the console's charts: a period cut into a fixed number
// of columns, each starting at a UTC bucket boundary.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace meshd::metrics {

using SysTime = std::chrono::sys_seconds;

struct adminLoadPeriod {
  std::string_view id, label, description, step, bucketLabel;
  int64_t buckets = 0;
  std::chrono::seconds duration{}, bucketWidth{};
};

// "24h", "7d" and "30d" (trimmed, any case) select their record; anything else 30m.
const adminLoadPeriod& adminLoadPeriodSpec(std::string_view id);
// The start of the bucket that holds t: a multiple of the width below a day,
// else midnight UTC of t's day.
SysTime adminLoadBucketEnd(SysTime t, std::chrono::seconds width);
// 14:05 (1m), 05.03 14:00 (1h), 05.03 (otherwise).
std::string adminLoadBucketLabel(SysTime t, const adminLoadPeriod& period);

}  // namespace meshd::metrics
