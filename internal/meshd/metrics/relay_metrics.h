// This node's minute rows of host and request figures, their five-minute and
// hour roll-ups, and their 30-day retention. Also the node identity every
// metric row is stored under and the request totals of the minute row.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "meshd/frame/app.h"
#include "meshd/metrics/load_periods.h"
#include "platform/context.h"
#include "platform/http/request.h"
#include "platform/json/value.h"

namespace meshd::metrics {

inline constexpr std::chrono::hours kRelayMetrics5mWindow{48};
inline constexpr std::chrono::hours kRelayMetrics1hWindow{744};
inline constexpr std::chrono::hours kRelayMetricsRetention{720};

struct adminMetricsTotalsResult {
  int64_t requests = 0;
  int64_t errors = 0;
  double latencyP95MS = 0;
  double dbWaitP95MS = 0;
};
// Over the snapshot's "routes", background routes left out; the p95 maxima
// only from hot API routes with enough samples.
adminMetricsTotalsResult adminMetricsTotals(const platform::json::Json& snapshot);
bool adminLatencyHasEnoughSamples(const platform::json::Json& entry);
double adminLatencyComparableP95(const platform::json::Json& entry);

struct relayNodeIdentity {
  std::string id;
  std::string url;
};
// From RELAY_PUBLIC_URL, else APP_URL, else the request's base URL: the first
// that is not blank, normalised; "local" for both when that gives nothing.
relayNodeIdentity adminRelayNodeIdentity(const platform::http::Request* req);
std::string adminRequestBaseURL(const platform::http::Request* req);

// The minute row, then the two roll-ups and the prune. Database errors are
// ignored; each statement stops early once the context has ended.
void adminPersistRelayMetrics(frame::App& app, const platform::Context& ctx, const platform::http::Request* req,
                              const platform::json::Json& stats, const platform::json::Json& snapshot,
                              const platform::json::Json& dbStatus, SysTime now);
void adminPersistRelayMetrics(frame::App& app, const platform::Context& ctx, const platform::http::Request* req,
                              const platform::json::Json& stats, const platform::json::Json& snapshot,
                              const platform::json::Json& dbStatus);

// Rolls this node's minute rows up into relay_metrics_5m or relay_metrics_1h
// (each node's own process keeps its buckets). The first roll-up of a process
// recomputes every whole bucket of the window; later ones only the buckets of
// the minutes written since, so a bucket is never rewritten from part of its
// minutes.
void adminAggregateRelayMetrics(frame::App& app, const platform::Context& ctx, std::string_view table,
                                int64_t widthSeconds, std::chrono::seconds window, SysTime now,
                                std::string_view nodeID);
// The statement itself: every bucket that starts at or after from, from every
// minute row inside those buckets, of one node or (empty id) of all. False
// when it failed or was not run.
bool aggregateRelayMetricBuckets(frame::App& app, const platform::Context& ctx, std::string_view table,
                                 int64_t widthSeconds, SysTime from, std::string_view nodeID = {});
// Deletes rows before the cutoff from the minute and both roll-up tables.
void adminPruneRelayMetrics(frame::App& app, const platform::Context& ctx, SysTime cutoff);

// The start of the W-second bucket that holds t.
SysTime relayMetricsBucketStart(SysTime t, int64_t widthSeconds);

}  // namespace meshd::metrics
