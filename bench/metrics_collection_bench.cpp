// One metrics collection over 31 days of minute rows of 20 nodes, beside one
// over empty tables, in the same run; and the database time of each roll-up,
// as the first collection of a process runs it (its whole window) and as every
// later one does (the buckets of the minutes written since). On fresh
// databases of the server named by MESHD_TEST_DATABASE_URL.
//
//   metrics_collection_bench [nodes] [days] [collections]     20, 31 and 5 by default
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/frame/route_metrics.h"
#include "meshd/metrics/metrics.h"
#include "meshd/metrics/metrics_worker.h"
#include "meshd/metrics/relay_metrics.h"
#include "meshd/metrics/state.h"
#include "platform/db/pool.h"
#include "platform/db/testing.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "metrics_collection_bench: %s\n", what.c_str());
  std::exit(1);
}

double millis(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

platform::Context benchContext() {
  return platform::Context().with_timeout(1800s);
}

void run(platform::db::Pool& pool, const std::string& sql) {
  const auto ctx = benchContext();
  auto conn = pool.acquire(ctx);
  if (!conn) die(conn.error().message());
  if (auto st = conn->exec_script(ctx, sql); !st) die(st.error().message() + "\n" + sql);
}

std::unique_ptr<meshd::frame::App> benchApp(const std::string& name) {
  auto url = platform::db::testing::freshDatabase(name);
  if (!url) die(url.error().message());
  auto pool = platform::db::Pool::create(*url);
  if (!pool) die(pool.error().message());
  auto app = std::make_unique<meshd::frame::App>();
  app->pool = std::move(*pool);
  app->hostMetrics = meshd::metrics::newState();
  app->processStartAt = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  app->metrics = meshd::frame::newCanaryMetrics(std::chrono::system_clock::now(), {});
  // A few routes with counters, so the route step writes as it does on a node.
  for (const char* route : {"/wallet/balance", "/wallet/transfer", "/host/stats"})
    app->metrics->recordMeshdRequest(route, "GET", 200, false, {}, 1.0);
  return app;
}

struct collectionTimes {
  double first = 0;
  double steadyMedian = 0;
};

collectionTimes collect(meshd::frame::App& app, int collections) {
  collectionTimes t;
  auto start = Clock::now();
  meshd::metrics::runAdminMetricsCollection(app, benchContext());
  t.first = millis(Clock::now() - start);
  std::vector<double> steady;
  for (int i = 0; i < collections; ++i) {
    app.metrics->recordMeshdRequest("/wallet/balance", "GET", 200, false, {}, 1.0);
    start = Clock::now();
    meshd::metrics::runAdminMetricsCollection(app, benchContext());
    steady.push_back(millis(Clock::now() - start));
  }
  std::sort(steady.begin(), steady.end());
  t.steadyMedian = steady.empty() ? 0 : steady[steady.size() / 2];
  return t;
}

double rollupMillis(meshd::frame::App& app, const char* table, int64_t width, meshd::metrics::SysTime from) {
  const auto start = Clock::now();
  if (!meshd::metrics::aggregateRelayMetricBuckets(app, benchContext(), table, width, from))
    die(std::string("roll-up failed: ") + table);
  return millis(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  const int nodes = argc > 1 ? std::atoi(argv[1]) : 20;
  const int days = argc > 2 ? std::atoi(argv[2]) : 31;
  const int collections = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  ::setenv("RELAY_ADMIN_METRICS_COLLECTION_TIMEOUT", "1800s", 1);
  ::setenv("RELAY_PUBLIC_URL", "https://bench.example", 1);

  auto empty = benchApp("metrics_collection_bench_empty");
  auto full = benchApp("metrics_collection_bench_full");
  const auto fill = Clock::now();
  run(*full->pool,
      "INSERT INTO relay_metrics_1m (bucket_ts, node_id, node_url, cpu_load_percent, cpu_core_usage_json,"
      " ram_used_percent, disk_used_percent, network_rx_bytes, network_tx_bytes, requests_count)"
      " SELECT t, 'node-' || n, 'https://node-' || n || '.example/', (extract(epoch FROM t)::bigint % 97),"
      " jsonb_build_object('cpu0', n % 100, 'cpu1', (n * 7) % 100, 'cpu2', 12.5, 'cpu3', 0),"
      " 40 + n, 50, extract(epoch FROM t)::bigint, extract(epoch FROM t)::bigint / 2, n"
      " FROM generate_series(date_trunc('minute', now()) - interval '" +
          std::to_string(days) + " days', date_trunc('minute', now()) - interval '1 minute', interval '1 minute') t,"
          " generate_series(1, " + std::to_string(nodes) + ") n");
  run(*full->pool, "VACUUM ANALYZE");
  std::printf("filled %d days of minute rows for %d nodes in %.1f s\n", days, nodes,
              millis(Clock::now() - fill) / 1000.0);

  const collectionTimes e = collect(*empty, collections);
  const collectionTimes f = collect(*full, collections);
  std::printf("collection over empty tables:   first %9.1f ms, then median %7.1f ms of %d\n", e.first, e.steadyMedian,
              collections);
  std::printf("collection over %d nodes x %d d: first %9.1f ms, then median %7.1f ms of %d\n", nodes, days, f.first,
              f.steadyMedian, collections);
  std::printf("ratio full / empty (later collections): %.2f\n", f.steadyMedian / std::max(e.steadyMedian, 0.001));

  // Each roll-up statement alone, over the filled tables.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const auto window5m = meshd::metrics::relayMetricsBucketStart(now - meshd::metrics::kRelayMetrics5mWindow, 300);
  const auto window1h = meshd::metrics::relayMetricsBucketStart(
      now - meshd::metrics::kRelayMetricsRetention + 1h, 3600);
  std::printf("roll-up relay_metrics_5m: whole 48 h window %8.1f ms, current bucket %6.1f ms\n",
              rollupMillis(*full, "relay_metrics_5m", 300, window5m),
              rollupMillis(*full, "relay_metrics_5m", 300, now));
  std::printf("roll-up relay_metrics_1h: whole 30 d window %8.1f ms, current bucket %6.1f ms\n",
              rollupMillis(*full, "relay_metrics_1h", 3600, window1h),
              rollupMillis(*full, "relay_metrics_1h", 3600, now));
  return 0;
}
