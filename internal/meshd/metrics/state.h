// The metrics area's part of the App: the previous CPU reading, the in-memory
// CPU core history, what the route samples last wrote and how far the roll-ups
// have come. Each with its own lock, held only around memory work.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "meshd/metrics/cpu_core_history.h"
#include "meshd/metrics/host_stats.h"
#include "meshd/metrics/load_periods.h"

namespace meshd::metrics {

struct adminRouteMetricPersistState {
  int64_t Requests = 0;
  int64_t Errors = 0;
  SysTime Persisted{};
};

// Per roll-up table: whether this process has recomputed its window once, and
// the earliest minute row written since the last roll-up that succeeded.
struct relayMetricsRollupProgress {
  bool initialDone = false;
  std::optional<SysTime> pendingFrom;
};

struct State {
  cpuCoreUsageReader cpuCores;

  std::mutex adminCPUCoreHistoryMu;
  std::vector<adminCPUCoreSample> adminCPUCoreHistory;

  std::mutex adminRouteMetricMu;
  std::map<std::string, adminRouteMetricPersistState> adminRouteMetricLast;
  std::optional<SysTime> adminRouteMetricPruned;

  std::mutex rollupMu;
  std::map<std::string, relayMetricsRollupProgress> rollups;  // by target table
};

}  // namespace meshd::metrics
