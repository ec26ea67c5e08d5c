/*
 * Runs the periodic collection of node metrics on a worker thread. A collection takes the live
 * statistics, a database ping and the route counter snapshot first, then passes them to the
 * functions that store them, so the stored records of one round share the same readings. The first
 * round runs as soon as the worker starts and later ones follow a steady clock. The database steps
 * share one deadline, so a slow step leaves less time for those after it.
 */
#include "meshd/metrics/worker/metrics_worker.h"

#include <algorithm>
#include <chrono>

#include "meshd/frame/background_wait.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/route_metrics.h"
#include "meshd/metrics/cpu_core_history.h"
#include "meshd/metrics/metrics.h"
#include "meshd/metrics/relay_metrics.h"
#include "meshd/metrics/route_metric_samples.h"
#include "meshd/registry/lifecycle/resource_metrics.h"

namespace meshd::metrics {

using platform::json::Json;
using namespace std::chrono_literals;

// The floor also keeps the interval positive, which the catch-up loop in the worker needs in order
// to end.
frame::Duration adminMetricsInterval() {
  return std::max<frame::Duration>(frame::envDuration("RELAY_ADMIN_METRICS_INTERVAL", 60s), 60s);
}

frame::Duration adminMetricsCollectionTimeout() {
  return frame::envDuration("RELAY_ADMIN_METRICS_COLLECTION_TIMEOUT", 10s);
}

Json adminMetricsDBStatus(frame::App& app, const platform::Context& ctx) {
  if (!app.hotPool()) return Json::obj({{"configured", false}, {"ok", false}});
  Json out = Json::obj({{"configured", true}});
  // The clock starts before a connection is acquired, so waiting for a free one counts towards
  // ping_ms. Microseconds are divided to keep the fraction: 1500 us is reported as 1.5.
  const auto start = std::chrono::steady_clock::now();
  platform::Status st;
  if (auto conn = app.adminPoolOrHot()->acquire(ctx)) {
    auto r = conn->exec(ctx, "SELECT 1");
    if (!r) st = std::unexpected(r.error());
  } else {
    st = std::unexpected(conn.error());
  }
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  out.set("ok", st.has_value());
  out.set("ping_ms", static_cast<double>(us.count()) / 1000.0);
  if (!st) out.set("error", st.error().message());
  return out;
}

void runAdminMetricsCollection(frame::App& app, const platform::Context& parent) {
  const platform::Context ctx = parent.with_timeout(adminMetricsCollectionTimeout());
  const Json stats = adminStats(app);
  // A failed ping does not end the round: the failure is recorded as data and the later steps
  // still run.
  const Json dbStatus = adminMetricsDBStatus(app, ctx);
  const Json snapshot = app.metrics ? app.metrics->snapshot() : Json::object();
  (void)adminRecordCPUCoreSample(app, stats);
  adminPersistRelayMetrics(app, ctx, nullptr, stats, snapshot, dbStatus);
  const relayNodeIdentity node = adminRelayNodeIdentity(nullptr);
  const registry::nodeResourceMetrics sample = registry::nodeResourceMetricsFromStats(stats);
  (void)registry::persistNodeResourceMetrics(app, ctx, node.id, "relay", node.url, sample, true);
  registry::persistStorageResourceMetrics(app, ctx);
  registry::pruneNodeResourceMetrics(app, ctx);
  adminPersistRouteMetricSamples(app, ctx, nullptr);
}

void startAdminMetricsWorker(frame::App& app) {
  if (!app.hotPool() || frame::getenvClean("RELAY_ADMIN_METRICS_WORKER_ENABLED") == "0") return;
  const frame::Duration interval = adminMetricsInterval();
  // The interval is fixed when the worker starts. The App is held by reference and must outlive
  // the worker.
  app.startWorker("admin metrics", [&app, interval](std::stop_token stop) {
    const platform::Context bg(stop);
    using Clock = std::chrono::steady_clock;
    runAdminMetricsCollection(app, bg);
    auto nextTick = Clock::now() + interval;
    while (!stop.stop_requested()) {
      const auto now = Clock::now();
      // With a 60 s interval, a round that starts at 60 and ends at 190 finds the tick of 120
      // overdue. The tick moves on to 240, one round runs at once, and the rhythm then resumes at
      // 240.
      if (nextTick > now) {
        if (!frame::sleepUnlessStopped(stop, nextTick - now)) return;
        nextTick += interval;
      } else {
        // Ticks missed while a collection ran do not pile up.
        while (nextTick <= now) nextTick += interval;
      }
      runAdminMetricsCollection(app, bg);
    }
  });
}

}  // namespace meshd::metrics
