// The request counters of every route, copied once a minute into
// relay_route_metric_samples when they changed or an idle heartbeat is due,
// thinned after a day and removed after 30 days; and the per-route windows
// the load and latency views read back from them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "meshd/frame/app.h"
#include "meshd/metrics/load_periods.h"
#include "platform/context.h"
#include "platform/http/request.h"
#include "platform/json/value.h"

namespace meshd::metrics {

struct adminRouteMetricWindow {
  int64_t Requests = 0;
  int64_t Errors = 0;
  int64_t WindowSeconds = 0;
  double CoverageSeconds = 0;
  int64_t ProcessSegments = 0;
  double ReqPerSecond = 0;
  int64_t MetricBuckets = 0;
};
platform::json::Json adminRouteMetricWindowJSON(const adminRouteMetricWindow& w);

void adminPersistRouteMetricSamples(frame::App& app, const platform::Context& ctx,
                                    const platform::http::Request* req, SysTime now);
void adminPersistRouteMetricSamples(frame::App& app, const platform::Context& ctx,
                                    const platform::http::Request* req);

// RELAY_ROUTE_METRIC_IDLE_HEARTBEAT (default 1 hour, at least 5 minutes).
std::chrono::seconds adminRouteMetricIdleHeartbeat();
bool shouldPersistRouteMetric(frame::App& app, std::string_view route, int64_t requests, int64_t errors,
                              SysTime bucket);
void recordPersistedRouteMetric(frame::App& app, std::string_view route, int64_t requests, int64_t errors,
                                SysTime bucket);

void adminPruneRouteMetricSamples(frame::App& app, const platform::Context& ctx, SysTime now);
// True at most once an hour; true also claims the hour.
bool shouldPruneRouteMetricSamples(frame::App& app, SysTime now);
SysTime adminRouteMetricRetentionCutoff(SysTime now);
SysTime adminRouteMetricRawCutoff(SysTime now);

// Per route over the rows of the last period, of every node id.
std::map<std::string, adminRouteMetricWindow> adminRouteMetricWindows(frame::App& app, const platform::Context& ctx,
                                                                      std::chrono::nanoseconds period, SysTime now);
std::map<std::string, adminRouteMetricWindow> adminRouteMetricWindows(frame::App& app, const platform::Context& ctx,
                                                                      std::chrono::nanoseconds period);
adminRouteMetricWindow adminRouteMetricWindowTotals(const std::map<std::string, adminRouteMetricWindow>& windows);

}  // namespace meshd::metrics
