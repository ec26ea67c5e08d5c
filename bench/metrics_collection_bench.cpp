// One metrics collection over 31 days of minute rows of 20 nodes, beside one
// over empty tables, in the same run; and the database time of each roll-up,
// as the first collection of a process runs it (the whole window of its node)
// and as every later one does (the buckets of the minutes written since). On fresh
// databases of the server named by MESHD_TEST_DATABASE_URL.
//
//   metrics_collection_bench [nodes] [days] [collections]     20, 31 and 15 by default
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_db.h"
#include "meshd/frame/app.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/route_metrics.h"
#include "meshd/metrics/metrics.h"
#include "meshd/metrics/relay_metrics.h"
#include "meshd/metrics/state.h"
#include "meshd/metrics/worker/metrics_worker.h"
#include "platform/db/pool.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using bench::die;

double millis(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

platform::Context benchContext() {
  return platform::Context().with_timeout(1800s);
}

std::unique_ptr<meshd::frame::App> benchApp(const std::string& name) {
  auto app = std::make_unique<meshd::frame::App>();
  app->pool = bench::freshPool(name);
  app->hostMetrics = meshd::metrics::newState();
  app->processStartAt = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  app->metrics = meshd::frame::newCanaryMetrics(std::chrono::system_clock::now(), {});
  // A few routes with counters, so the route step writes as it does on a node.
  for (const char* route : {"/wallet/balance", "/wallet/transfer", "/host/stats"})
    app->metrics->recordMeshdRequest(route, "GET", 200, false, {}, 1.0);
  return app;
}

double collectOnce(meshd::frame::App& app) {
  app.metrics->recordMeshdRequest("/wallet/balance", "GET", 200, false, {}, 1.0);
  const auto start = Clock::now();
  meshd::metrics::runAdminMetricsCollection(app, benchContext());
  return millis(Clock::now() - start);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double rollupMillis(meshd::frame::App& app, const char* table, int64_t width, meshd::metrics::SysTime from,
                    std::string_view node = {}) {
  const auto start = Clock::now();
  if (!meshd::metrics::aggregateRelayMetricBuckets(app, benchContext(), table, width, from, node))
    die(std::string("roll-up failed: ") + table);
  return millis(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  const int nodes = argc > 1 ? std::atoi(argv[1]) : 20;
  const int days = argc > 2 ? std::atoi(argv[2]) : 31;
  const int collections = argc > 3 ? std::max(1, std::atoi(argv[3])) : 15;
  ::setenv("RELAY_ADMIN_METRICS_COLLECTION_TIMEOUT", "1800s", 1);
  ::setenv("RELAY_PUBLIC_URL", "https://bench.example", 1);

  auto empty = benchApp("metrics_collection_bench_empty");
  auto full = benchApp("metrics_collection_bench_full");
  // The collecting node is one of the twenty.
  const std::string benchNode = meshd::frame::stableRelayPeerID("https://bench.example");
  const auto fill = Clock::now();
  bench::runScript(
      *full->pool,
      "INSERT INTO relay_metrics_1m (bucket_ts, node_id, node_url, cpu_load_percent, cpu_core_usage_json,"
      " ram_used_percent, disk_used_percent, network_rx_bytes, network_tx_bytes, requests_count)"
      " SELECT t, CASE WHEN n = 1 THEN '" +
          benchNode +
          "' ELSE 'node-' || n END, 'https://node-' || n || '.example/', (extract(epoch FROM t)::bigint % "
          "97),"
          " jsonb_build_object('cpu0', n % 100, 'cpu1', (n * 7) % 100, 'cpu2', 12.5, 'cpu3', 0),"
          " 40 + n, 50, extract(epoch FROM t)::bigint, extract(epoch FROM t)::bigint / 2, n"
          " FROM generate_series(date_trunc('minute', now()) - interval '" +
          std::to_string(days) +
          " days', date_trunc('minute', now()) - interval '1 minute', interval '1 minute') t,"
          " generate_series(1, " +
          std::to_string(nodes) + ") n");
  bench::runScript(*full->pool, "VACUUM ANALYZE");
  std::printf("filled %d days of minute rows for %d nodes in %.1f s\n", days, nodes,
              millis(Clock::now() - fill) / 1000.0);

  // The first collection of a process, then later ones taken in turns on the
  // two databases, so that both see the same load of the server.
  const double emptyFirst = collectOnce(*empty);
  const double fullFirst = collectOnce(*full);
  // The first collection pruned the 31st day at once; autovacuum would clear
  // that backlog before it is a steady state, where a minute's rows go each minute.
  for (auto* app : {empty.get(), full.get()})
    for (const char* table : {"relay_metrics_1m", "relay_metrics_5m", "relay_metrics_1h"})
      bench::runScript(*app->pool, std::string("VACUUM ANALYZE ") + table);
  bench::runScript(*full->pool, "CHECKPOINT");
  std::vector<double> emptyLater, fullLater;
  for (int i = 0; i < collections; ++i) {
    emptyLater.push_back(collectOnce(*empty));
    fullLater.push_back(collectOnce(*full));
  }
  const double e = median(emptyLater), f = median(fullLater);
  std::printf("collection over empty tables:   first %9.1f ms, then median %7.1f ms of %d\n", emptyFirst, e,
              collections);
  std::printf("collection over %d nodes x %d d: first %9.1f ms, then median %7.1f ms of %d\n", nodes, days, fullFirst,
              f, collections);
  std::printf("ratio full / empty (later collections): %.2f\n", f / std::max(e, 0.001));

  // Each roll-up statement alone, over the filled tables.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const auto window5m = meshd::metrics::relayMetricsBucketStart(now - meshd::metrics::kRelayMetrics5mWindow, 300);
  const auto window1h = meshd::metrics::relayMetricsBucketStart(
      now - meshd::metrics::kRelayMetricsRetention + 1h, 3600);
  // The per-collection statements of the metric tables alone, on both databases.
  for (auto* app : {empty.get(), full.get()}) {
    auto start = Clock::now();
    meshd::metrics::adminPruneRelayMetrics(*app, benchContext(), now - meshd::metrics::kRelayMetricsRetention);
    const double prune = millis(Clock::now() - start);
    std::printf("%s: prune %.2f ms, current 5m bucket %.2f ms, current 1h bucket %.2f ms\n",
                app == empty.get() ? "empty" : "full ", prune,
                rollupMillis(*app, "relay_metrics_5m", 300, now, benchNode),
                rollupMillis(*app, "relay_metrics_1h", 3600, now, benchNode));
  }
  // A process's first roll-up covers its own node's window, later ones its current bucket; beside them the
  // whole window of every node, which is what recomputing everything each minute would read.
  std::printf("roll-up relay_metrics_5m: 48 h window of one node %8.1f ms, of all nodes %8.1f ms, current bucket %6.1f ms\n",
              rollupMillis(*full, "relay_metrics_5m", 300, window5m, "node-2"),
              rollupMillis(*full, "relay_metrics_5m", 300, window5m),
              rollupMillis(*full, "relay_metrics_5m", 300, now, benchNode));
  std::printf("roll-up relay_metrics_1h: 30 d window of one node  %8.1f ms, of all nodes %8.1f ms, current bucket %6.1f ms\n",
              rollupMillis(*full, "relay_metrics_1h", 3600, window1h, "node-2"),
              rollupMillis(*full, "relay_metrics_1h", 3600, window1h),
              rollupMillis(*full, "relay_metrics_1h", 3600, now, benchNode));
  return 0;
}
