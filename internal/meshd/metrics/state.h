// The metrics area's part of the App.
#pragma once

#include "meshd/metrics/host_stats.h"

namespace meshd::metrics {

struct State {
  // Keeps the previous /proc/stat reading between calls, under its own lock.
  HostStatsCollector hostStats;
};

}  // namespace meshd::metrics
