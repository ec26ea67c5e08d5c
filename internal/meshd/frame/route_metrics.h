// Per-route request metrics since the process started, read back from each
// answer's own timing headers once its handler has returned, and the slow-answer
// log. The canary health endpoint and the console show the snapshot; the metrics
// area persists the route counters.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/frame/handler_table.h"
#include "meshd/frame/route_registry.h"
#include "platform/http/headers.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::frame {

// Samples kept per series; older ones are dropped.
inline constexpr std::size_t kRouteMetricSeriesLimit = 2048;

// One series of samples: the latest kRouteMetricSeriesLimit values in order.
class routeMetricSeries {
 public:
  void push(double v) {
    if (values_.size() == kRouteMetricSeriesLimit) values_.pop_front();
    values_.push_back(v);
  }
  std::vector<double> values() const { return {values_.begin(), values_.end()}; }
  std::size_t size() const { return values_.size(); }

 private:
  std::deque<double> values_;
};

struct routeMetrics {
  int64_t MeshdRequests = 0;
  int64_t LegacyFallbacks = 0;
  int64_t Mismatches = 0;  // never incremented
  std::map<std::string, int64_t> Methods;
  std::map<int, int64_t> StatusCodes;
  routeMetricSeries TotalMS, HandlerMS, AdmissionWaitMS, DBAcquireMS, DBMS, PQMS, QueueMS, ResponseWriteMS,
      SnapshotMS, SerializeMS, CacheMS, SQLCounts, PQCounts;
  std::map<std::string, int64_t> CacheStatus;
};

// One row of the route listing.
struct routeMetricCounter {
  std::string Route;
  int64_t MeshdRequests = 0;
  int64_t LegacyFallbacks = 0;
  int64_t Mismatches = 0;
  std::string Method;
  std::string Status;
  double TotalP95MS = 0;
  double HandlerP95MS = 0;
  double DBAcquireP95MS = 0;
  double DBP95MS = 0;
  double PQP95MS = 0;
  double QueueP95MS = 0;
  double ResponseWriteP95MS = 0;

  bool operator==(const routeMetricCounter&) const = default;
};

// Each route key has its own row with its own lock, so requests of different
// routes never wait for each other. The rows of the keys given at construction
// are made once and found without any shared lock; another key gets its row on
// first use from a locked side table.
class canaryMetrics {
 public:
  canaryMetrics(SysSeconds processStart, std::span<const std::string_view> routeKeys);
  explicit canaryMetrics(SysSeconds processStart) : canaryMetrics(processStart, {}) {}
  canaryMetrics(const canaryMetrics&) = delete;
  canaryMetrics& operator=(const canaryMetrics&) = delete;

  // Records one answer of a route: counts, the effective duration and the
  // samples of its timing headers.
  void recordMeshdRequest(std::string_view routeKey, std::string_view method, int status, bool fallback,
                          const platform::http::Headers& headers, double wallMS);

  // {"ok": true, "process_start_at", "scope": "process_since_start", "routes": {...}}:
  // the routes with at least one request, each row read under its own lock.
  platform::json::Json snapshot() const;
  // One row per route, sorted by route key in byte order.
  std::vector<routeMetricCounter> routeCounters() const;

  SysSeconds processStart() const { return processStart_; }

 private:
  struct row {
    mutable std::mutex mu;
    std::unique_ptr<routeMetrics> m;  // made by the first request, so an unused row costs little
  };
  using rowMap = std::map<std::string, std::unique_ptr<row>, std::less<>>;

  row& rowFor(std::string_view routeKey);
  // Every row in route key byte order.
  std::vector<std::pair<std::string_view, const row*>> rowsInOrder() const;

  SysSeconds processStart_;
  rowMap fixed_;  // not changed after construction, hence read without a lock
  mutable std::mutex extraMu_;
  rowMap extra_;  // keys outside the fixed set
};

// Metrics started at the given time (whole seconds, UTC); the current time when
// none or the zero time is given. The registry's route paths get fixed rows.
AreaState<canaryMetrics> newCanaryMetrics(std::optional<std::chrono::system_clock::time_point> start = {});
// The same with the given fixed route keys instead of the registry's.
AreaState<canaryMetrics> newCanaryMetrics(std::chrono::system_clock::time_point start,
                                          std::span<const std::string_view> routeKeys);

// Nearest rank on a sorted copy: rank (p*n+99)/100 held to 1..n.
double percentileSample(std::span<const double> samples, int p);
// {"count": n, "p50", "p95", "p99"}, or {"count": 0} for no samples.
platform::json::Json percentileReport(std::span<const double> samples);

// The slow-answer warning, when the effective duration is above
// RELAY_SLOW_SAMPLE_MS (default 100, read on every call; 0 or less turns it off).
void logSlowRouteSample(std::string_view routeKey, std::string_view method, int status,
                        const platform::http::Headers& headers, double wallMS);

// Header readers.
// A millisecond text ("12.5" or "12.5ms"); -1 when empty or not a number.
double parseMetricHeaderMS(std::string_view text);
// name=value items; equal names add up; bad items are skipped.
std::map<std::string, double> parseStageHeader(std::string_view text);
// The wall time less an intentional long-poll wait, when there was one.
double routeEffectiveDurationMS(const platform::http::Headers& headers, double wallMS);

bool stageLooksLikeDB(std::string_view name);
bool stageLooksLikePQ(std::string_view name);
bool stageLooksLikeSnapshot(std::string_view name);
bool stageLooksLikeSerialize(std::string_view name);
bool stageLooksLikeCache(std::string_view name);

// "GET, POST"; "200, 400"; "hit:3, miss:1". Empty for an empty map.
std::string routeMetricMethods(const std::map<std::string, int64_t>& methods);
std::string routeMetricStatuses(const std::map<int, int64_t>& statuses);
std::string routeMetricStrings(const std::map<std::string, int64_t>& counts);

// The dispatcher's completion step: counts the finished request under the row's
// path with the status the writer recorded, then the slow-answer log. Nothing
// when the App has no metrics.
void recordRouteCompletion(App& app, const RouteSpec& row, std::string_view method,
                           platform::http::ResponseWriter& w, Instant start);
// The same under the row's own method, for callers that do not have the request.
void recordRouteCompletion(App& app, const RouteSpec& row, platform::http::ResponseWriter& w, Instant start);

}  // namespace meshd::frame
