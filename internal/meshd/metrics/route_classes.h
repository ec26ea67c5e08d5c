// How routes are judged by the metric tables and the latency view: background
// routes (left out of every total), hot API routes (the only ones whose p95
// counts), display classes and how many samples a route needs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace meshd::metrics {

// RELAY_HEATMAP_MIN_SAMPLES when at least 1, else
// RELAY_ADMIN_LATENCY_MIN_SAMPLES_FOR_BROKEN (default 20).
int64_t adminLatencyMinSamplesForBroken();
// "empty", "outlier" (below RELAY_HEATMAP_OUTLIER_SAMPLES, default 5),
// "warming" (below the minimum for BROKEN) or "qualified".
std::string adminLatencySampleClass(int64_t samples);
// "hot_api", "system", "admin" or "other".
std::string adminLatencyRouteClass(std::string_view route);
bool adminLatencyRouteIsHotAPI(std::string_view route);
bool adminLatencyRouteIsBackground(std::string_view route);

struct adminHotRoute {
  std::string_view method, path;
};
// The ten routes the latency view always shows, in their order.
extern const adminHotRoute kAdminFixedHotRoutes[10];

}  // namespace meshd::metrics
