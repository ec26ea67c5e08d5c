/*
 * Condenses one reading of host statistics, route figures and database status into a row per node
 * and minute, and derives the five-minute and hourly tables from those rows.
 * adminPersistRelayMetrics drives a pass: it upserts the minute, marks it as due in both roll-ups,
 * aggregates each one and finally prunes old rows. The marks live in app.hostMetrics under
 * rollupMu and let later passes recompute only recent buckets; without that state each pass covers
 * the whole window. Insert and delete failures are not reported to the caller.
 */
#include "meshd/metrics/relay_metrics.h"

#include <algorithm>

#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/float_text.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/metrics/cpu_core_usage.h"
#include "meshd/metrics/route_classes.h"
#include "meshd/metrics/state.h"

namespace meshd::metrics {

using platform::json::Json;
using namespace std::chrono_literals;

namespace {

// An object comes in two forms, and code that tested only one would read the other as empty.
bool relayMetricsIsDict(const Json& v) {
  return v.is_object() || v.is_record();
}

// A missing key or a value of another type, such as "routes":[1,2], reads as an empty object, so
// callers need no type checks. The fallback is static because a reference to it is returned.
const Json& relayMetricsDict(const Json& parent, std::string_view key) {
  static const Json kEmpty = Json::object();
  const Json& v = frame::member(parent, key);
  return relayMetricsIsDict(v) ? v : kEmpty;
}

// The latency series of a route entry: "total_ms", else "meshd_ms", when it
// is an object with at least one key.
const Json* relayMetricsLatencySeries(const Json& entry) {
  for (const char* key : {"total_ms", "meshd_ms"}) {
    const Json& v = frame::member(entry, key);
    // Size decides, not content: "total_ms":{} passes on to meshd_ms, while "total_ms":{"count":0}
    // is taken and meshd_ms is then ignored.
    if (relayMetricsIsDict(v) && v.size() > 0) return &v;
  }
  return nullptr;
}

int64_t relayMetricsUnix(SysTime t) {
  return t.time_since_epoch().count();
}

// The roll-up tables this area writes; no other name reaches SQL.
bool relayMetricsRollupTable(std::string_view table) {
  return table == "relay_metrics_5m" || table == "relay_metrics_1h";
}

}  // namespace

// Up to a width of one day this gives the same boundaries as the floor(epoch / width) * width in
// the roll-up SQL, and the two must stay in step. A width below 1 is treated as one second, which
// leaves t unchanged.
SysTime relayMetricsBucketStart(SysTime t, int64_t widthSeconds) {
  return adminLoadBucketEnd(t, std::chrono::seconds(widthSeconds < 1 ? 1 : widthSeconds));
}

bool adminLatencyHasEnoughSamples(const Json& entry) {
  int64_t count = 0;
  if (const Json* series = relayMetricsLatencySeries(entry)) count = frame::relayInt(frame::member(*series, "count"));
  // A series without a count, or with count 0, is judged by the route's request number instead:
  // count 0 with 20 requests still meets a minimum of 20.
  if (count == 0) count = frame::relayInt(frame::member(entry, "meshd_requests"));
  return count >= adminLatencyMinSamplesForBroken();
}

// Reads the same series that the sample check used. If that series has no p95 the result follows
// from the missing value, not from the other series.
double adminLatencyComparableP95(const Json& entry) {
  const Json* series = relayMetricsLatencySeries(entry);
  return series ? frame::relayFloat(frame::member(*series, "p95")) : 0.0;
}

// Sums requests and errors over the routes, but takes the highest p95 for latency and database
// wait, because percentiles of separate routes cannot be added. The result thus describes the
// slowest qualifying hot route, and the two maxima may come from different routes.
adminMetricsTotalsResult adminMetricsTotals(const Json& snapshot) {
  adminMetricsTotalsResult t;
  const Json& routes = relayMetricsDict(snapshot, "routes");
  auto visit = [&](const std::string& route, const Json& raw) {
    // Leaves before the counters, so background routes add neither requests nor errors.
    if (adminLatencyRouteIsBackground(route)) return;
    static const Json kEmpty = Json::object();
    // An entry that is not an object, such as "/junk":"x", is read as empty and adds nothing.
    const Json& entry = relayMetricsIsDict(raw) ? raw : kEmpty;
    t.requests += frame::relayInt(frame::member(entry, "meshd_requests"));
    t.errors += frame::relayInt(frame::member(entry, "mismatches"));
    if (adminLatencyRouteIsHotAPI(route) && adminLatencyHasEnoughSamples(entry)) {
      t.latencyP95MS = std::max(t.latencyP95MS, adminLatencyComparableP95(entry));
      t.dbWaitP95MS = std::max(t.dbWaitP95MS, frame::relayFloat(frame::member(frame::member(entry, "db_wait_ms"), "p95")));
    }
  };
  // relayMetricsDict returns one of the two object forms, which is why the else branch may take
  // the value as a record without testing it.
  if (routes.is_object())
    for (const auto& [route, entry] : routes.as_object()) visit(route, entry);
  else
    for (const auto& [route, entry] : routes.as_record().fields) visit(route, entry);
  // Rounded once after all routes are compared, so the comparison itself uses full precision.
  t.latencyP95MS = frame::roundFloat(3, t.latencyP95MS);
  t.dbWaitP95MS = frame::roundFloat(3, t.dbWaitP95MS);
  return t;
}

std::string adminRequestBaseURL(const platform::http::Request* req) {
  if (!req) return "";
  std::string scheme(frame::trimSpace(req->header("X-Forwarded-Proto")));
  // The server has no TLS listener: a direct connection is plain HTTP.
  if (scheme.empty()) scheme = "http";
  std::string host(frame::trimSpace(req->header("X-Forwarded-Host")));
  if (host.empty()) host = std::string(frame::trimSpace(req->header("Host")));
  if (host.empty()) return "";
  return scheme + "://" + host;
}

// Yields the node_id and node_url that key the stored rows. A changed setting therefore starts a
// new series of rows under another id, and nodes without a usable address all get "local".
relayNodeIdentity adminRelayNodeIdentity(const platform::http::Request* req) {
  std::string candidate;
  for (const char* key : {"RELAY_PUBLIC_URL", "APP_URL"}) {
    candidate = std::string(frame::trimSpace(frame::lookupEnv(key).value_or("")));
    // The first setting that is not blank ends the search, even if it later fails to normalise;
    // the request is consulted only when both are blank.
    if (!candidate.empty()) break;
  }
  if (candidate.empty()) candidate = std::string(frame::trimSpace(adminRequestBaseURL(req)));
  const std::string url = frame::normalizeRelayBaseURL(candidate);
  if (url.empty() || url == "/") return {"local", "local"};
  return {frame::stableRelayPeerID(url), url};
}

void adminPersistRelayMetrics(frame::App& app, const platform::Context& ctx, const platform::http::Request* req,
                              const Json& stats, const Json& snapshot, const Json& dbStatus) {
  // The clock is read once here and handed on, so the minute, both roll-up windows and the prune
  // cutoff refer to the same instant.
  adminPersistRelayMetrics(app, ctx, req, stats, snapshot, dbStatus,
                           std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

void adminPersistRelayMetrics(frame::App& app, const platform::Context& ctx, const platform::http::Request* req,
                              const Json& stats, const Json& snapshot, const Json& dbStatus, SysTime now) {
  // Without a pool or the minute table the whole pass is skipped, including marking, roll-ups and
  // pruning.
  if (!app.hotPool() || !frame::explorerTableExists(app, ctx, "relay_metrics_1m")) return;
  const Json& cpu = relayMetricsDict(stats, "cpu");
  const Json& ram = relayMetricsDict(stats, "ram");
  const Json& disk = relayMetricsDict(stats, "disk");
  const Json& traffic = relayMetricsDict(stats, "traffic");
  const adminMetricsTotalsResult totals = adminMetricsTotals(snapshot);
  const relayNodeIdentity node = adminRelayNodeIdentity(req);
  // Together with node_id this is the row's key: a second pass at 12:02:50 overwrites the row that
  // one at 12:02:10 wrote, so the last reading of a minute remains.
  const SysTime minute = std::chrono::floor<std::chrono::minutes>(now);
  const Json* load = nullptr;
  // The keys and their order match adminLoadCPUQueueValue; change both together, or the stored
  // load and the status will rest on different readings.
  for (const char* key : {"cpu_queue_percent", "load_1m_queue_percent", "load_1m_percent"}) {
    const Json& v = frame::member(cpu, key);
    if (!v.is_null()) {
      load = &v;
      break;
    }
  }
  const double cpuLoad = load ? frame::relayFloat(*load) : 0.0;
  {
    // The enclosing block ends the life of conn before the roll-ups and the pruning acquire
    // connections of their own, so a pass does not hold one while waiting for another.
    auto conn = app.hotPool()->acquire(ctx);
    if (conn) {
      (void)conn->exec(
          ctx,
          "INSERT INTO relay_metrics_1m (bucket_ts, node_id, node_url, cpu_load_percent, cpu_core_usage_json,"
          " ram_used_percent, disk_used_percent, network_rx_bytes, network_tx_bytes, requests_count, errors_count,"
          " latency_p95_ms, db_ping_ms, sync_lag_sec, settlement_queue, created_at)"
          " VALUES (to_timestamp($1), $2, $3, $4, $5::jsonb, $6, $7, $8, $9, $10, $11, $12, $13, 0, 0, now())"
          " ON CONFLICT (node_id, bucket_ts) DO UPDATE SET node_url = EXCLUDED.node_url,"
          " cpu_load_percent = EXCLUDED.cpu_load_percent, cpu_core_usage_json = EXCLUDED.cpu_core_usage_json,"
          " ram_used_percent = EXCLUDED.ram_used_percent, disk_used_percent = EXCLUDED.disk_used_percent,"
          " network_rx_bytes = EXCLUDED.network_rx_bytes, network_tx_bytes = EXCLUDED.network_tx_bytes,"
          " requests_count = EXCLUDED.requests_count, errors_count = EXCLUDED.errors_count,"
          " latency_p95_ms = EXCLUDED.latency_p95_ms, db_ping_ms = EXCLUDED.db_ping_ms,"
          " sync_lag_sec = EXCLUDED.sync_lag_sec, settlement_queue = EXCLUDED.settlement_queue, created_at = now()",
          {relayMetricsUnix(minute), node.id, node.url, cpuLoad, adminCPUCoreUsageJSONFromStats(stats),
           frame::relayFloat(frame::member(ram, "used_percent")), frame::relayFloat(frame::member(disk, "used_percent")),
           static_cast<int64_t>(frame::relayFloat(frame::member(traffic, "rx_bytes"))),
           static_cast<int64_t>(frame::relayFloat(frame::member(traffic, "tx_bytes"))), totals.requests,
           totals.errors, totals.latencyP95MS, frame::relayFloat(frame::member(dbStatus, "ping_ms"))});
    }
  }
  // Whatever the insert did, the minute may have changed: its buckets are due.
  if (app.hostMetrics) {
    // The lock must be released before the aggregation below, which takes rollupMu itself.
    std::lock_guard lock(app.hostMetrics->rollupMu);
    for (const char* table : {"relay_metrics_5m", "relay_metrics_1h"}) {
      auto& p = app.hostMetrics->rollups[table];
      // Keeps the earliest due minute: with 12:03 pending, marking 12:05 changes nothing, since
      // recomputing from 12:03 covers both.
      if (!p.pendingFrom || minute < *p.pendingFrom) p.pendingFrom = minute;
    }
  }
  adminAggregateRelayMetrics(app, ctx, "relay_metrics_5m", 300, kRelayMetrics5mWindow, now, node.id);
  adminAggregateRelayMetrics(app, ctx, "relay_metrics_1h", 3600, kRelayMetrics1hWindow, now, node.id);
  // The cutoff is the same instant against which the aggregation tests whether a bucket is whole.
  // A later cutoff here would delete minutes that it still counts on.
  adminPruneRelayMetrics(app, ctx, now - kRelayMetricsRetention);
}

// Recomputes every bucket from the one holding from onward, for one node or, with an empty nodeID,
// for all. CPU, RAM, disk and per-core loads are averaged; traffic, requests, errors, latency and
// ping keep their maximum. Core values that are not plain non-negative decimals are skipped, and a
// bucket without any gets '{}'. Existing rows are replaced, so a repeated run is harmless.
bool aggregateRelayMetricBuckets(frame::App& app, const platform::Context& ctx, std::string_view table,
                                 int64_t widthSeconds, SysTime from, std::string_view nodeID) {
  // The table name is joined into the SQL text, so this check has to stay ahead of building the
  // statement.
  if (!app.hotPool() || !relayMetricsRollupTable(table) || widthSeconds < 1 ||
      !frame::explorerTableExists(app, ctx, table))
    return false;
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return false;
  // The target is one of the two fixed names checked above.
  const std::string sql =
      "WITH src AS ("
      " SELECT to_timestamp(floor(extract(epoch FROM bucket_ts) / $1) * $1) AS b, node_id, node_url,"
      " cpu_load_percent, cpu_core_usage_json, ram_used_percent, disk_used_percent, network_rx_bytes,"
      " network_tx_bytes, requests_count, errors_count, latency_p95_ms, db_ping_ms, sync_lag_sec, settlement_queue"
      " FROM relay_metrics_1m WHERE bucket_ts >= to_timestamp($2) AND ($3 = '' OR node_id = $3)),"
      " agg AS (SELECT b, node_id, max(node_url) AS node_url, avg(cpu_load_percent) AS cpu_load_percent,"
      " avg(ram_used_percent) AS ram_used_percent, avg(disk_used_percent) AS disk_used_percent,"
      " max(network_rx_bytes) AS network_rx_bytes, max(network_tx_bytes) AS network_tx_bytes,"
      " max(requests_count) AS requests_count, max(errors_count) AS errors_count,"
      " max(latency_p95_ms) AS latency_p95_ms, max(db_ping_ms) AS db_ping_ms, max(sync_lag_sec) AS sync_lag_sec,"
      " max(settlement_queue) AS settlement_queue FROM src GROUP BY b, node_id),"
      " per_core AS (SELECT s.b, s.node_id, e.key, round(avg((e.value #>> '{}')::numeric), 3)::float8 AS v"
      " FROM src s, jsonb_each(CASE WHEN jsonb_typeof(s.cpu_core_usage_json) = 'object'"
      " THEN s.cpu_core_usage_json ELSE '{}'::jsonb END) e"
      " WHERE jsonb_typeof(e.value) IN ('number', 'string') AND (e.value #>> '{}') ~ '^[0-9]+(\\.[0-9]+)?$'"
      " GROUP BY s.b, s.node_id, e.key),"
      " cores AS (SELECT b, node_id, jsonb_object_agg(key, v ORDER BY key) AS j FROM per_core GROUP BY b, node_id)"
      " INSERT INTO " +
      std::string(table) +
      " (bucket_ts, node_id, node_url, cpu_load_percent, cpu_core_usage_json, ram_used_percent,"
      " disk_used_percent, network_rx_bytes, network_tx_bytes, requests_count, errors_count, latency_p95_ms,"
      " db_ping_ms, sync_lag_sec, settlement_queue, created_at)"
      " SELECT a.b, a.node_id, a.node_url, a.cpu_load_percent, COALESCE(c.j, '{}'::jsonb), a.ram_used_percent,"
      " a.disk_used_percent, a.network_rx_bytes, a.network_tx_bytes, a.requests_count, a.errors_count,"
      " a.latency_p95_ms, a.db_ping_ms, a.sync_lag_sec, a.settlement_queue, now()"
      " FROM agg a LEFT JOIN cores c ON c.b = a.b AND c.node_id = a.node_id"
      " ON CONFLICT (node_id, bucket_ts) DO UPDATE SET node_url = EXCLUDED.node_url,"
      " cpu_load_percent = EXCLUDED.cpu_load_percent, cpu_core_usage_json = EXCLUDED.cpu_core_usage_json,"
      " ram_used_percent = EXCLUDED.ram_used_percent, disk_used_percent = EXCLUDED.disk_used_percent,"
      " network_rx_bytes = EXCLUDED.network_rx_bytes, network_tx_bytes = EXCLUDED.network_tx_bytes,"
      " requests_count = EXCLUDED.requests_count, errors_count = EXCLUDED.errors_count,"
      " latency_p95_ms = EXCLUDED.latency_p95_ms, db_ping_ms = EXCLUDED.db_ping_ms,"
      " sync_lag_sec = EXCLUDED.sync_lag_sec, settlement_queue = EXCLUDED.settlement_queue, created_at = now()";
  // The start is floored because each upsert replaces a whole row: at width 300, starting at 12:07
  // would rebuild the 12:05 bucket without its first two minutes.
  auto st = conn->exec(ctx, sql, {widthSeconds, relayMetricsUnix(relayMetricsBucketStart(from, widthSeconds)),
                                  std::string(nodeID)});
  // True means that the statement ran, even if it found no minutes to roll up.
  return st.has_value();
}

// Chooses the start of the range to recompute. Until a first run has succeeded, or without shared
// state, it is the whole window; afterwards it is narrowed to the bucket of the earliest due
// minute.
void adminAggregateRelayMetrics(frame::App& app, const platform::Context& ctx, std::string_view table,
                                int64_t widthSeconds, std::chrono::seconds window, SysTime now,
                                std::string_view nodeID) {
  if (!relayMetricsRollupTable(table) || widthSeconds < 1) return;
  // A bucket is whole when none of its minutes can have been pruned yet: it
  // starts within the retention. Older buckets keep what they were given.
  SysTime whole = relayMetricsBucketStart(now - kRelayMetricsRetention, widthSeconds);
  // Rounds up to the first whole bucket: with hourly width and a cutoff of 10:20 the floor is
  // 10:00, whose first 20 minutes may be gone, so 11:00 is used.
  if (whole < now - kRelayMetricsRetention) whole += std::chrono::seconds(widthSeconds);
  SysTime from = std::max(relayMetricsBucketStart(now - window, widthSeconds), whole);
  std::optional<SysTime> pending;
  if (app.hostMetrics) {
    // Held only while the mark is read, not during the SQL, so other passes can set marks
    // meanwhile. The reference p must not be used outside this block.
    std::lock_guard lock(app.hostMetrics->rollupMu);
    const auto& p = app.hostMetrics->rollups[std::string(table)];
    if (p.initialDone) {
      if (!p.pendingFrom) return;
      pending = p.pendingFrom;
      // Taking the later of the two means an old mark cannot reach back past the window or into
      // buckets that are no longer whole.
      from = std::max(from, relayMetricsBucketStart(*p.pendingFrom, widthSeconds));
    }
  }
  // Only this node's buckets: the process that writes a node's minutes rolls
  // them up, so no collection reads every node's month of minutes.
  if (!aggregateRelayMetricBuckets(app, ctx, table, widthSeconds, from, nodeID) || !app.hostMetrics) return;
  std::lock_guard lock(app.hostMetrics->rollupMu);
  auto& p = app.hostMetrics->rollups[std::string(table)];
  // Reached only after a successful statement, so a failed first run is tried again over the full
  // window.
  p.initialDone = true;
  // A minute marked while the statement ran stays due.
  if (p.pendingFrom == pending || (p.pendingFrom && !pending && *p.pendingFrom >= from)) p.pendingFrom.reset();
}

// Deletes rows of all nodes from the minute table and both roll-ups with one cutoff. A row exactly
// at the cutoff stays, which fits the aggregation's view that a bucket starting there is whole.
void adminPruneRelayMetrics(frame::App& app, const platform::Context& ctx, SysTime cutoff) {
  if (!app.hotPool()) return;
  for (std::string_view table : {"relay_metrics_1m", "relay_metrics_5m", "relay_metrics_1h"}) {
    // A missing table or a failed acquire skips only that table; rows left behind are still older
    // than the cutoff of the next pass and go then.
    if (!frame::explorerTableExists(app, ctx, table)) continue;
    auto conn = app.hotPool()->acquire(ctx);
    if (!conn) continue;
    // The table name is one of the three fixed names above.
    (void)conn->exec(ctx, "DELETE FROM " + std::string(table) + " WHERE bucket_ts < to_timestamp($1)",
                     {relayMetricsUnix(cutoff)});
  }
}

}  // namespace meshd::metrics
