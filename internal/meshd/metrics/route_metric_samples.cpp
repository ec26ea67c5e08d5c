/*
 * Copies the in-memory counters of each route into the database as running totals and turns them
 * back into per-window figures by subtraction. A collection checks whether a route's totals moved,
 * upserts its minute row, remembers the totals once that succeeded, and then prunes. The
 * remembered totals and the last prune time live in app.hostMetrics under adminRouteMetricMu;
 * without that state nothing is held back as unchanged or recently pruned. Rows carry the process
 * start, because running totals may only be subtracted within one process.
 */
#include "meshd/metrics/route_metric_samples.h"

#include <algorithm>

#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/float_text.h"
#include "meshd/frame/route_metrics.h"
#include "meshd/frame/tables.h"
#include "meshd/metrics/relay_metrics.h"
#include "meshd/metrics/state.h"

namespace meshd::metrics {

using platform::json::Json;
using namespace std::chrono_literals;

namespace {

// The bare tick count goes straight into to_timestamp, which reads seconds, so this relies on
// SysTime ticking in seconds.
int64_t routeSamplesUnix(SysTime t) {
  return t.time_since_epoch().count();
}

}  // namespace

Json adminRouteMetricWindowJSON(const adminRouteMetricWindow& w) {
  return Json::rec({{"Requests", w.Requests},
                    {"Errors", w.Errors},
                    {"WindowSeconds", w.WindowSeconds},
                    {"CoverageSeconds", w.CoverageSeconds},
                    {"ProcessSegments", w.ProcessSegments},
                    {"ReqPerSecond", w.ReqPerSecond},
                    {"MetricBuckets", w.MetricBuckets}});
}

std::chrono::seconds adminRouteMetricIdleHeartbeat() {
  const auto d = frame::envDuration("RELAY_ROUTE_METRIC_IDLE_HEARTBEAT", 1h);
  return std::max<std::chrono::seconds>(std::chrono::duration_cast<std::chrono::seconds>(d), 5min);
}

// Skips a route only when both totals equal the remembered ones and the heartbeat is not yet due.
// With a one-hour heartbeat and a row stored at 12:00, unchanged totals are skipped at 12:59 and
// written again at 13:00. A change in latency or status alone does not cause a write.
bool shouldPersistRouteMetric(frame::App& app, std::string_view route, int64_t requests, int64_t errors,
                              SysTime bucket) {
  if (route.empty()) return false;
  const auto heartbeat = adminRouteMetricIdleHeartbeat();
  if (!app.hostMetrics) return true;
  std::lock_guard lock(app.hostMetrics->adminRouteMetricMu);
  const auto& last = app.hostMetrics->adminRouteMetricLast;
  auto it = last.find(std::string(route));
  if (it == last.end()) return true;
  const auto& s = it->second;
  return !(s.Requests == requests && s.Errors == errors && bucket < s.Persisted + heartbeat);
}

// Call this only after the row was stored: totals remembered for a failed write would make the
// next collection skip them as unchanged.
void recordPersistedRouteMetric(frame::App& app, std::string_view route, int64_t requests, int64_t errors,
                                SysTime bucket) {
  if (route.empty() || !app.hostMetrics) return;
  std::lock_guard lock(app.hostMetrics->adminRouteMetricMu);
  app.hostMetrics->adminRouteMetricLast[std::string(route)] = {requests, errors, bucket};
}

SysTime adminRouteMetricRetentionCutoff(SysTime now) {
  return now - 30 * 24h;
}
SysTime adminRouteMetricRawCutoff(SysTime now) {
  return now - 24h;
}

bool shouldPruneRouteMetricSamples(frame::App& app, SysTime now) {
  if (!app.hostMetrics) return true;
  std::lock_guard lock(app.hostMetrics->adminRouteMetricMu);
  auto& pruned = app.hostMetrics->adminRouteMetricPruned;
  // The test and the claim share one lock, so two callers cannot both take the same hour. The
  // claim comes before the deletes run, so a failed delete waits for the next claim.
  if (pruned && now < *pruned + 1h) return false;
  pruned = now;
  return true;
}

void adminPersistRouteMetricSamples(frame::App& app, const platform::Context& ctx,
                                    const platform::http::Request* req) {
  adminPersistRouteMetricSamples(app, ctx, req,
                                 std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

void adminPersistRouteMetricSamples(frame::App& app, const platform::Context& ctx,
                                    const platform::http::Request* req, SysTime now) {
  if (!app.hotPool() || !app.metrics || !frame::explorerTableExists(app, ctx, "relay_route_metric_samples"))
    return;
  const auto routes = app.metrics->routeCounters();
  if (routes.empty()) return;
  // Collections at 12:02:10 and 12:02:50 both get bucket 12:02:00, so the second updates the first
  // one's row instead of adding another.
  const SysTime bucket = std::chrono::floor<std::chrono::minutes>(now);
  // Part of the row key, so it must stay the same for the life of the process; a changed value
  // would start a new segment and split the subtraction in adminRouteMetricWindows.
  const SysTime processStart =
      app.processStartAt != SysTime{} ? app.processStartAt : app.metrics->processStart();
  const relayNodeIdentity node = adminRelayNodeIdentity(req);
  for (const auto& r : routes) {
    if (r.Route.empty()) continue;
    // Errors are the sum of two counters: 3 mismatches and 2 legacy fallbacks are stored as 5,
    // next to the separate figures.
    const int64_t errors = r.Mismatches + r.LegacyFallbacks;
    if (!shouldPersistRouteMetric(app, r.Route, r.MeshdRequests, errors, bucket)) continue;
    // Acquired per route, so a failure costs just this route's row; its totals stay unrecorded and
    // are tried again at the next collection.
    auto conn = app.hotPool()->acquire(ctx);
    if (!conn) continue;
    // Stores running totals, not differences, which is why overwriting the row of the same minute
    // loses no requests. The conflict clause needs a unique index over exactly its four columns.
    auto st = conn->exec(
        ctx,
        "INSERT INTO relay_route_metric_samples (bucket_ts, process_start_at, node_id, node_url, route, method,"
        " status, requests_total, errors_total, legacy_fallbacks_total, mismatches_total, total_p95_ms,"
        " handler_p95_ms, db_acquire_p95_ms, db_p95_ms, pq_p95_ms, queue_p95_ms, response_write_p95_ms, created_at)"
        " VALUES (to_timestamp($1), to_timestamp($2), $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15,"
        " $16, $17, $18, now())"
        " ON CONFLICT (node_id, process_start_at, route, bucket_ts) DO UPDATE SET node_url = EXCLUDED.node_url,"
        " method = EXCLUDED.method, status = EXCLUDED.status, requests_total = EXCLUDED.requests_total,"
        " errors_total = EXCLUDED.errors_total, legacy_fallbacks_total = EXCLUDED.legacy_fallbacks_total,"
        " mismatches_total = EXCLUDED.mismatches_total, total_p95_ms = EXCLUDED.total_p95_ms,"
        " handler_p95_ms = EXCLUDED.handler_p95_ms, db_acquire_p95_ms = EXCLUDED.db_acquire_p95_ms,"
        " db_p95_ms = EXCLUDED.db_p95_ms, pq_p95_ms = EXCLUDED.pq_p95_ms, queue_p95_ms = EXCLUDED.queue_p95_ms,"
        " response_write_p95_ms = EXCLUDED.response_write_p95_ms, created_at = now()",
        {routeSamplesUnix(bucket), routeSamplesUnix(processStart), node.id, node.url, r.Route, r.Method,
         r.Status, r.MeshdRequests, errors, r.LegacyFallbacks, r.Mismatches, r.TotalP95MS, r.HandlerP95MS,
         r.DBAcquireP95MS, r.DBP95MS, r.PQP95MS, r.QueueP95MS, r.ResponseWriteP95MS});
    if (st) recordPersistedRouteMetric(app, r.Route, r.MeshdRequests, errors, bucket);
  }
  adminPruneRouteMetricSamples(app, ctx, now);
}

void adminPruneRouteMetricSamples(frame::App& app, const platform::Context& ctx, SysTime now) {
  // The hourly claim is tested last on purpose: placed earlier, a missing pool or table would use
  // up the hour without deleting anything.
  if (!app.hotPool() || !frame::explorerTableExists(app, ctx, "relay_route_metric_samples") ||
      !shouldPruneRouteMetricSamples(app, now))
    return;
  platform::db::Pool* pool = app.bgPoolOrHot();
  const int64_t retention = routeSamplesUnix(adminRouteMetricRetentionCutoff(now));
  // Rows between the two cutoffs are thinned: of 10:05, 10:20 and 10:59 only 10:59 stays, which
  // holds the highest totals of that hour. Both sides of the comparison are bound to this range,
  // so a row younger than a day never displaces an older one.
  const int64_t raw = routeSamplesUnix(adminRouteMetricRawCutoff(now));
  if (auto conn = pool->acquire(ctx))
    (void)conn->exec(ctx, "DELETE FROM relay_route_metric_samples WHERE bucket_ts < to_timestamp($1)",
                     {retention});
  // Older than a day: one row per process, route and hour, the latest.
  if (auto conn = pool->acquire(ctx))
    (void)conn->exec(
        ctx,
        "DELETE FROM relay_route_metric_samples s"
        " WHERE s.bucket_ts >= to_timestamp($1) AND s.bucket_ts < to_timestamp($2)"
        " AND EXISTS (SELECT 1 FROM relay_route_metric_samples o"
        " WHERE o.node_id = s.node_id AND o.process_start_at = s.process_start_at AND o.route = s.route"
        " AND o.bucket_ts >= to_timestamp($1) AND o.bucket_ts < to_timestamp($2)"
        " AND floor(extract(epoch FROM o.bucket_ts) / 3600) = floor(extract(epoch FROM s.bucket_ts) / 3600)"
        " AND (o.bucket_ts > s.bucket_ts OR (o.bucket_ts = s.bucket_ts AND o.created_at > s.created_at)))",
        {retention, raw});
}

std::map<std::string, adminRouteMetricWindow> adminRouteMetricWindows(frame::App& app, const platform::Context& ctx,
                                                                      std::chrono::nanoseconds period) {
  return adminRouteMetricWindows(app, ctx, period,
                                 std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

std::map<std::string, adminRouteMetricWindow> adminRouteMetricWindows(frame::App& app, const platform::Context& ctx,
                                                                      std::chrono::nanoseconds period, SysTime now) {
  std::map<std::string, adminRouteMetricWindow> out;
  if (!app.hotPool() || period <= 0ns || !frame::explorerTableExists(app, ctx, "relay_route_metric_samples"))
    return out;
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return out;
  // Goes through microseconds to a fractional second, so a period that is not a whole number of
  // seconds keeps its exact start.
  const double since = static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(
                                               now.time_since_epoch() - period)
                                               .count()) /
                       1e6;
  // Subtracts within each node, process and route first, then sums per route. Rows of 100, 130 and
  // 160 requests in one process and 5 and 25 in the next give 60 + 20 = 80 requests, 2 segments
  // and 5 buckets. A process with a single row in the window adds 0. Coverage runs from the
  // earliest to the latest row of all segments, gaps between them included.
  auto rows = conn->query(
      ctx,
      "WITH g AS (SELECT node_id, process_start_at, route, min(bucket_ts) AS first_ts, max(bucket_ts) AS last_ts,"
      " count(*) AS n, greatest(max(requests_total) - min(requests_total), 0) AS req,"
      " greatest(max(errors_total) - min(errors_total), 0) AS err"
      " FROM relay_route_metric_samples WHERE bucket_ts >= to_timestamp($1)"
      " GROUP BY node_id, process_start_at, route)"
      " SELECT route, sum(req)::bigint, sum(err)::bigint,"
      " extract(epoch FROM max(last_ts) - min(first_ts))::float8, count(*)::bigint, sum(n)::bigint"
      " FROM g GROUP BY route",
      {since});
  if (!rows) return out;
  // A period under one second truncates to 0, so the floor of 1 keeps the rate below from dividing
  // by zero.
  const int64_t windowSeconds =
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(period).count());
  for (auto row : *rows) {
    auto route = row.get<std::string>(0);
    auto req = row.get<int64_t>(1);
    auto err = row.get<int64_t>(2);
    auto coverage = row.get<double>(3);
    auto segments = row.get<int64_t>(4);
    auto buckets = row.get<int64_t>(5);
    // These test whether a value is present, so a count of 0 passes; a row with an absent column
    // is dropped whole.
    if (!route || !req || !err || !coverage || !segments || !buckets) continue;
    adminRouteMetricWindow w;
    w.Requests = *req;
    w.Errors = *err;
    w.WindowSeconds = windowSeconds;
    w.CoverageSeconds = frame::roundFloat(3, *coverage);
    w.ProcessSegments = *segments;
    // Divides by the whole window and not by the coverage: 80 requests in a 300-second window give
    // 0.267, even if the rows span only a minute.
    w.ReqPerSecond = frame::roundFloat(3, static_cast<double>(*req) / static_cast<double>(windowSeconds));
    w.MetricBuckets = *buckets;
    out[*route] = w;
  }
  return out;
}

adminRouteMetricWindow adminRouteMetricWindowTotals(const std::map<std::string, adminRouteMetricWindow>& windows) {
  adminRouteMetricWindow t;
  for (const auto& [route, w] : windows) {
    t.Requests += w.Requests;
    t.Errors += w.Errors;
    t.ProcessSegments += w.ProcessSegments;
    // The routes share one time span, so window and coverage take the maximum where the counts add
    // up.
    t.WindowSeconds = std::max(t.WindowSeconds, w.WindowSeconds);
    t.CoverageSeconds = std::max(t.CoverageSeconds, w.CoverageSeconds);
  }
  // The rate comes from the summed requests, which avoids adding up rounded rates: 80 and 40
  // requests over 60 seconds give 2. An empty map leaves the window at 0 and the rate at 0.
  if (t.WindowSeconds >= 1)
    t.ReqPerSecond = frame::roundFloat(3, static_cast<double>(t.Requests) / static_cast<double>(t.WindowSeconds));
  return t;
}

}  // namespace meshd::metrics
