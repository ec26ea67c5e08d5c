/*
 * Judges a route by its path alone and a sample count by two thresholds taken from settings. The
 * class and background tests are separate string checks, so /network/relay/sync/pull is both
 * "system" and background.
 */
#include "meshd/metrics/route_classes.h"

#include "meshd/frame/env.h"
#include "meshd/frame/text.h"

namespace meshd::metrics {

const adminHotRoute kAdminFixedHotRoutes[10] = {
    {"GET", "/wallet/balance"},           {"POST", "/batch/wallet/nonce/read"},
    {"POST", "/batch/wallet/nonce/write"}, {"POST", "/wallet/nonce/read"},
    {"POST", "/wallet/nonce/read/batch"}, {"POST", "/wallet/nonce/write"},
    {"POST", "/wallet/nonce/verify"},     {"POST", "/block/validate"},
    {"POST", "/wallet/transfer"},         {"POST", "/wallet/transfer/multiple"},
};

int64_t adminLatencyMinSamplesForBroken() {
  // The default of 0 stands for unset: 0 or a negative value falls through to the second setting.
  const int64_t heatmap = frame::envInt("RELAY_HEATMAP_MIN_SAMPLES", 0);
  if (heatmap >= 1) return heatmap;
  return frame::envInt("RELAY_ADMIN_LATENCY_MIN_SAMPLES_FOR_BROKEN", 20);
}

// With the defaults 4 samples are an outlier, 5 to 19 warming and 20 qualified. The outlier test
// comes first, so with a minimum of 3 a count of 4 is still an outlier and warming never occurs.
std::string adminLatencySampleClass(int64_t samples) {
  if (samples <= 0) return "empty";
  if (samples < frame::envInt("RELAY_HEATMAP_OUTLIER_SAMPLES", 5)) return "outlier";
  if (samples < adminLatencyMinSamplesForBroken()) return "warming";
  return "qualified";
}

bool adminLatencyRouteIsHotAPI(std::string_view route) {
  const std::string_view p = frame::trimSpace(route);
  if (p.empty()) return false;
  for (const auto& r : kAdminFixedHotRoutes)
    if (p == r.path) return true;
  // A prefix with a closing slash does not match the bare /wallet, while /host/list also matches
  // longer paths that begin with it.
  for (std::string_view prefix : {"/wallet/", "/batch/wallet/", "/block/", "/batch/block/", "/host/list",
                                  "/host/stats", "/service/", "/zk/", "/explorer/"})
    if (p.starts_with(prefix)) return true;
  return false;
}

std::string adminLatencyRouteClass(std::string_view route) {
  if (adminLatencyRouteIsHotAPI(route)) return "hot_api";
  const std::string_view p = frame::trimSpace(route);
  for (std::string_view prefix : {"/network/relay/", "/network/node/", "/sync/"})
    if (p.starts_with(prefix)) return "system";
  for (std::string_view prefix : {"/console/", "/admin/"})
    if (p.starts_with(prefix)) return "admin";
  return "other";
}

// Searches the whole path, unlike the prefix tests above, so a pull route under a longer path
// still counts as background.
bool adminLatencyRouteIsBackground(std::string_view route) {
  const std::string_view p = frame::trimSpace(route);
  if (p.empty()) return false;
  for (std::string_view part : {"/network/relay/events/pull", "/network/relay/sync/pull", "/network/relay/sync/export"})
    if (p.find(part) != std::string_view::npos) return true;
  return false;
}

}  // namespace meshd::metrics
