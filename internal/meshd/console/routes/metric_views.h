// The console's metric views: the load view with its charts and the fleet's
// load, and the latency heat map. Every piece takes the clock as an argument
// so that bucket and staleness rules can be checked on a fixed time.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/metrics/load_periods.h"
#include "meshd/metrics/route_metric_samples.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/request.h"
#include "platform/json/value.h"

namespace meshd::console {

using metrics::adminLoadPeriod;
using metrics::SysTime;
using platform::json::Json;
using MicroTime = std::chrono::sys_time<std::chrono::microseconds>;

// --- Fleet load ---

struct adminFleetNode {
  std::string ID, Type, URL, Title;
};

struct adminFleetMetricBucket {
  MicroTime ObservedAt{};
  std::string Source;
  std::optional<double> CPU, RAM, Disk;
  std::optional<int64_t> RX, TX;
};
// Node id -> column start -> the node's aggregate in that column.
using adminFleetBuckets = std::map<std::string, std::map<SysTime, adminFleetMetricBucket>>;

inline constexpr int64_t kFleetFreshSeconds = 180;

std::string adminFleetNodeTitle(std::string_view id, std::string_view type, std::string_view url);
// This node and the relays it syncs with, then the registry's active storage
// nodes; one per type and id, sorted by type, then title.
std::vector<adminFleetNode> adminFleetExpectedNodes(frame::App& app, const platform::Context& ctx);
platform::Result<adminFleetBuckets> adminFleetMetricBuckets(frame::App& app, const platform::Context& ctx,
                                                            const adminLoadPeriod& period, SysTime now);
Json adminFleetCharts(const std::vector<adminFleetNode>& nodes, const adminFleetBuckets& buckets,
                      const adminLoadPeriod& period, SysTime now);
std::pair<Json, int64_t> adminFleetNodeRows(const std::vector<adminFleetNode>& nodes,
                                            const adminFleetBuckets& buckets, SysTime now);
// {"available", "status", "expected_nodes", "fresh_nodes", "nodes", "charts"[, "reason"]}.
Json adminFleetLoadView(frame::App& app, const platform::Context& ctx, const adminLoadPeriod& period,
                        SysTime now);
Json adminFleetLoadViewOf(frame::App& app, const platform::Context& ctx,
                          const std::vector<adminFleetNode>& nodes, const adminLoadPeriod& period,
                          SysTime now);

// --- Load ---

// One chart column: 0 CPU, 1 RAM %, 2 disk %, 3 received bytes, 4 sent bytes,
// 5 requests, 6 errors, 7 latency p95 ms, 8 database ping ms.
struct adminLoadSeriesPoint {
  SysTime ts{};
  std::array<double, 9> values{};
  bool present = false;
};

// {"id", "label", "description", "step", "buckets"} of a period, as the filters list it.
Json adminLoadPeriodChoice(const adminLoadPeriod& period);
Json adminLoadFilters(std::string_view periodID);
std::vector<adminLoadSeriesPoint> adminLoadCurrentSnapshotSeries(const adminLoadPeriod& period,
                                                                 const std::array<double, 9>& current,
                                                                 SysTime now);
Json adminLoadChartsFromSeries(const std::vector<adminLoadSeriesPoint>& series, std::string_view source,
                               const adminLoadPeriod& period);
// Charts from relay_metrics_1m (1m) or relay_metrics_1h; empty without a usable history.
Json adminLoadHistoryCharts(frame::App& app, const platform::Context& ctx, const adminLoadPeriod& period,
                            SysTime now);
Json adminLoadCharts(frame::App& app, const platform::Context& ctx, const Json& stats, const Json& snapshot,
                     const Json& dbStatus, const adminLoadPeriod& period, SysTime now);
// The db status block's card status: its own status word when it has one,
// else OK when the ping answered, BROKEN when it failed, UNKNOWN without a database.
std::string adminDBStatusWord(const Json& dbStatus);
Json adminLoadView(frame::App& app, const platform::http::Request& req, const Json& query, SysTime now);
Json adminLoadView(frame::App& app, const platform::http::Request& req, const Json& query);

// --- Latency ---

inline constexpr double kLatencyBrokenP95MS = 150;
inline constexpr double kLatencyWarningP95MS = 50;

Json adminLatencyFilters(const adminLoadPeriod& period);
std::string adminLatencyRouteStatus(std::string_view route, int64_t samples, double p95);
Json adminLatencyRouteRow(std::string_view route, const Json& metrics,
                          const metrics::adminRouteMetricWindow& w);
Json adminLatencyEmptyRouteRow(std::string_view method, std::string_view path,
                               const metrics::adminRouteMetricWindow& w);
std::vector<Json> adminLatencyRouteRows(
    const Json& snapshot, const std::map<std::string, metrics::adminRouteMetricWindow>& windows);
std::vector<Json> adminLatencyNodeRows(frame::App& app, const platform::Context& ctx);
std::string adminLatencyStatus(const std::vector<Json>& routes, const std::vector<Json>& nodes);
double adminMaxLatency(const std::vector<Json>& routes);
std::vector<Json> adminLatencyProblems(const std::vector<Json>& routes, const std::vector<Json>& nodes);
Json adminLatencyView(frame::App& app, const platform::http::Request& req, const Json& query, SysTime now);
Json adminLatencyView(frame::App& app, const platform::http::Request& req, const Json& query);

}  // namespace meshd::console
