// The fixed clock of the metrics tests. Header-only.
#pragma once

#include <chrono>
#include <string>

#include "meshd/metrics/load_periods.h"

namespace meshd::metrics::test_support {

// 2026-03-05T12:02:30Z: inside a minute and a five-minute bucket, so windows
// counted back from it cut buckets.
inline const SysTime kMetricsTestNow = std::chrono::sys_days(std::chrono::year(2026) / 3 / 5) +
                                       std::chrono::hours(12) + std::chrono::minutes(2) + std::chrono::seconds(30);

// Unix seconds as SQL text, for to_timestamp().
inline std::string metricsUnixText(SysTime t) {
  return std::to_string(t.time_since_epoch().count());
}

}  // namespace meshd::metrics::test_support
