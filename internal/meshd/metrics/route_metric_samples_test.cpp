// Route samples: written on change or heartbeat, thinned and pruned at most
// once an hour, and read back as per-route windows. Real database, fixed clock.
#include "meshd/metrics/route_metric_samples.h"

#include <gtest/gtest.h>

#include "meshd/frame/app_test_support.h"
#include "meshd/frame/env_test_support.h"
#include "meshd/frame/route_metrics.h"
#include "meshd/metrics/metrics.h"
#include "meshd/metrics/metrics_test_support.h"
#include "meshd/metrics/state.h"

namespace meshd::metrics {
namespace {

using frame::test_support::dbTestContext;
using frame::test_support::EnvGuard;
using frame::test_support::execSQL;
using frame::test_support::rowsText;
using namespace std::chrono_literals;
using test_support::kMetricsTestNow;
using test_support::metricsUnixText;

// Each test runs on its own App, with a fresh record of past writes and counters that start at
// zero. A test can therefore drive the write, thinning and read-back steps by choosing only the
// requests and the time.
class RouteSamplesTest : public ::testing::Test {
 protected:
  // The two URL variables are cleared so that rows carry the node id "local", which the written
  // rows below are compared with. Clearing the heartbeat variable leaves the one-hour default that
  // the 59 and 60 minute checks rely on.
  void SetUp() override {
    env.unset("RELAY_PUBLIC_URL");
    env.unset("APP_URL");
    env.unset("RELAY_ROUTE_METRIC_IDLE_HEARTBEAT");
    frame::test_support::connect(app, "metrics_routes");
    app.hostMetrics = newState();
    // The fixed clock stands at 12:02 UTC on the 5th, so the process start reads back as 11:02.
    app.processStartAt = kMetricsTestNow - 1h;
    app.metrics = frame::newCanaryMetrics(std::chrono::system_clock::time_point(kMetricsTestNow - 1h), {});
  }
  // A fallback request also counts as an error although its status is 200: two of them on
  // /wallet/balance give errors_total 2 and legacy_fallbacks_total 2.
  void request(const char* route, int n, bool fallback = false) {
    for (int i = 0; i < n; ++i) app.metrics->recordMeshdRequest(route, "GET", 200, fallback, {}, 1.0);
  }
  // The time is handed in, so a test moves the clock simply by passing a later value. The counters
  // in app.metrics are cumulative and are not reset by a write.
  void persist(SysTime now) { adminPersistRouteMetricSamples(app, dbTestContext(), nullptr, now); }
  std::string q(const std::string& sql) { return rowsText(*app.pool, sql); }
  EnvGuard env;
  frame::App app;
};

// A readable but short value is raised to the floor, so "1m" becomes five minutes. Junk, negative
// and zero values take the one-hour default instead, so zero neither turns the heartbeat off nor
// lands on the floor.
TEST_F(RouteSamplesTest, IdleHeartbeatSetting) {
  struct Case {
    const char* value;
    std::chrono::seconds want;
  } cases[] = {{nullptr, 1h}, {"90m", 90min}, {"1m", 5min}, {"junk", 1h}, {"-5m", 1h}, {"0", 1h}};
  for (const auto& c : cases) {
    c.value ? env.set("RELAY_ROUTE_METRIC_IDLE_HEARTBEAT", c.value) : env.unset("RELAY_ROUTE_METRIC_IDLE_HEARTBEAT");
    EXPECT_EQ(adminRouteMetricIdleHeartbeat(), c.want) << (c.value ? c.value : "unset");
  }
}

TEST_F(RouteSamplesTest, ARowOnChangeOrHeartbeatOnly) {
  const SysTime m0 = std::chrono::floor<std::chrono::minutes>(kMetricsTestNow);
  // This seeds the memory of the last write with 5 requests and 1 error at m0, the figures the
  // "/r" cases are judged against.
  recordPersistedRouteMetric(app, "/r", 5, 1, m0);
  // The heartbeat bound is inclusive: 59 minutes after m0 is too early and 60 is due. A route
  // without a previous write is due even with zero counts, while an empty route name is refused
  // even with a request to report.
  struct Case {
    const char* name;
    const char* route;
    int64_t requests, errors;
    SysTime bucket;
    bool want;
  } cases[] = {
      {"unchanged within the heartbeat", "/r", 5, 1, m0 + 59min, false},
      {"unchanged, heartbeat due", "/r", 5, 1, m0 + 60min, true},
      {"errors alone changed", "/r", 5, 2, m0 + 1min, true},
      {"requests changed", "/r", 6, 1, m0 + 1min, true},
      {"a route never written", "/other", 0, 0, m0, true},
      {"an empty route", "", 1, 0, m0, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shouldPersistRouteMetric(app, c.route, c.requests, c.errors, c.bucket), c.want) << c.name;
}

TEST_F(RouteSamplesTest, WrittenOnChangeThenOnTheHeartbeat) {
  request("/host/stats", 3);
  request("/wallet/balance", 2, true);
  persist(kMetricsTestNow);
  EXPECT_EQ(q("SELECT route, method, status, requests_total, errors_total, legacy_fallbacks_total, node_id,"
              " to_char(process_start_at AT TIME ZONE 'UTC', 'HH24:MI') FROM relay_route_metric_samples ORDER BY route"),
            "/host/stats|GET|200|3|0|0|local|11:02;/wallet/balance|GET|200|2|2|2|local|11:02");
  // The same minute again, with one more request: still one row per route, the later figures.
  request("/host/stats", 1);
  // The running total goes from 3 to 4 and replaces the figure in the existing row. The wallet
  // route has not changed and keeps its 2.
  persist(kMetricsTestNow + 20s);
  EXPECT_EQ(q("SELECT route, requests_total FROM relay_route_metric_samples ORDER BY route"),
            "/host/stats|4;/wallet/balance|2");
  // Idle routes: nothing new until the heartbeat is due.
  persist(kMetricsTestNow + 1min);
  persist(kMetricsTestNow + 59min);
  EXPECT_EQ(q("SELECT count(*) FROM relay_route_metric_samples"), "2");
  // This is only 59 min 40 s after the second write of /host/stats, yet its new row is expected.
  // The heartbeat must therefore be measured between minute buckets, 12:02 to 13:02, and not from
  // the exact time of the write.
  persist(kMetricsTestNow + 60min);
  EXPECT_EQ(q("SELECT route, count(*) FROM relay_route_metric_samples GROUP BY route ORDER BY route"),
            "/host/stats|2;/wallet/balance|2");
}

TEST_F(RouteSamplesTest, ThinnedAndPrunedAtMostOnceAnHour) {
  // Seeded rows belong to node 'n1' and persist() writes as 'local', so the later queries can
  // filter out the rows that the passes add themselves.
  auto row = [&](SysTime t, const char* route = "/x") {
    execSQL(app, "INSERT INTO relay_route_metric_samples (bucket_ts, process_start_at, node_id, route)"
                 " VALUES (to_timestamp(" + metricsUnixText(t) + "), to_timestamp(0), 'n1', '" + route + "')");
  };
  const SysTime h = std::chrono::floor<std::chrono::hours>(kMetricsTestNow) - 48h;  // thinning range, on the hour
  // One minute past thirty days, so this row is deleted outright.
  row(kMetricsTestNow - 30 * 24h - 1min);
  // These three share the hour from 12:00 on the 3rd, and only the latest, 12:59, survives. The
  // row at 13:00 opens the next hour, and "/y" is thinned separately from "/x", so both of those
  // stay.
  row(h + 1min);
  row(h + 20min);
  row(h + 59min);
  row(h + 60min);
  row(h + 20min, "/y");
  // Two rows in the same hour but only two hours old: too recent to be thinned, so both remain.
  row(kMetricsTestNow - 2h);
  row(kMetricsTestNow - 2h + 1min);
  // No route counters yet: no pruning either.
  persist(kMetricsTestNow);
  EXPECT_EQ(q("SELECT count(*) FROM relay_route_metric_samples"), "8");
  request("/host/stats", 1);
  persist(kMetricsTestNow);
  // Of the eight rows, the expired one and the 12:01 and 12:20 rows of "/x" are gone, which leaves
  // five.
  EXPECT_EQ(q("SELECT route, to_char(bucket_ts AT TIME ZONE 'UTC', 'DD HH24:MI') FROM relay_route_metric_samples"
              " WHERE node_id = 'n1' ORDER BY route, bucket_ts"),
            "/x|03 12:59;/x|03 13:00;/x|05 10:02;/x|05 10:03;/y|03 12:20");
  // Within the hour the pass is not run again.
  row(kMetricsTestNow - 30 * 24h - 1min);
  // The new request gives this pass a changed figure to write, so the expired row does not survive
  // merely because there was nothing to do.
  request("/host/stats", 1);
  persist(kMetricsTestNow + 59min);
  EXPECT_EQ(q("SELECT count(*) FROM relay_route_metric_samples WHERE node_id = 'n1'"), "6");
  request("/host/stats", 1);
  // Sixty minutes after the last pass the next one is due, and it removes the expired row: six
  // falls back to five.
  persist(kMetricsTestNow + 60min);
  EXPECT_EQ(q("SELECT count(*) FROM relay_route_metric_samples WHERE node_id = 'n1'"), "5");
}

// Growth is measured within one run of one process on one node and then added up per route,
// because the stored totals start from zero again at a restart.
TEST_F(RouteSamplesTest, WindowsPerRoute) {
  // proc is the process start in Unix seconds. A different value on the same node stands for a
  // restart and opens a new segment.
  auto row = [&](const char* node, int proc, const char* route, SysTime t, int64_t req, int64_t err) {
    execSQL(app, "INSERT INTO relay_route_metric_samples (bucket_ts, process_start_at, node_id, route,"
                 " requests_total, errors_total) VALUES (to_timestamp(" + metricsUnixText(t) + "), to_timestamp(" +
                     std::to_string(proc) + "), '" + node + "', '" + route + "', " + std::to_string(req) + ", " +
                     std::to_string(err) + ")");
  };
  const SysTime m = std::chrono::floor<std::chrono::minutes>(kMetricsTestNow);
  row("n1", 1, "/a", m - 10min, 100, 1);
  row("n1", 1, "/a", m - 5min, 160, 4);
  row("n1", 2, "/a", m - 2min, 5, 0);  // a restart: counters start again
  row("n1", 2, "/a", m, 35, 0);
  row("n2", 1, "/a", m - 1min, 10, 0);  // another node, one row: counts nothing
  // If this row were counted, the first segment would grow by 160 - 0 instead of 160 - 100, and
  // the total would be 190.
  row("n1", 1, "/a", m - 40min, 0, 0);  // before the period
  row("n1", 1, "/b", m - 3min, 900, 9);  // one row only
  auto windows = adminRouteMetricWindows(app, dbTestContext(), 30min, kMetricsTestNow);
  ASSERT_EQ(windows.size(), 2u);
  const auto& a = windows["/a"];
  // The first process adds 160 - 100 = 60 and the restarted one 35 - 5 = 30. The single row of n2
  // has nothing to be compared with and adds 0. Errors come to 4 - 1 = 3.
  EXPECT_EQ(a.Requests, 90);
  EXPECT_EQ(a.Errors, 3);
  EXPECT_EQ(a.WindowSeconds, 1800);
  // Coverage runs from the earliest row in the period, ten minutes before m, to the latest at m.
  // The rate divides by the full window and not by this: 90 / 1800 = 0.05.
  EXPECT_EQ(a.CoverageSeconds, 600);
  EXPECT_EQ(a.ProcessSegments, 3);
  EXPECT_EQ(a.ReqPerSecond, 0.05);
  EXPECT_EQ(a.MetricBuckets, 5);
  // A lone row shows no growth, so its total of 900 does not appear as traffic.
  EXPECT_EQ(windows["/b"].Requests, 0);
  const auto total = adminRouteMetricWindowTotals(windows);
  EXPECT_EQ(total.Requests, 90);
  // The three segments of "/a" and the one of "/b" are added, but the bucket count is not carried
  // into the totals and stays 0.
  EXPECT_EQ(total.ProcessSegments, 4);
  EXPECT_EQ(total.ReqPerSecond, 0.05);
  EXPECT_EQ(total.MetricBuckets, 0);
  // This row lies exactly on the end of the period, so even the half-second window below contains
  // it, and that window's length is reported as one full second.
  row("n3", 1, "/c", kMetricsTestNow, 1, 0);
  auto brief = adminRouteMetricWindows(app, dbTestContext(), 500ms, kMetricsTestNow);
  ASSERT_EQ(brief.size(), 1u);
  EXPECT_EQ(brief["/c"].WindowSeconds, 1);
  // A zero period gives no windows at all, although the "/c" row sits right at its end.
  EXPECT_TRUE(adminRouteMetricWindows(app, dbTestContext(), 0s, kMetricsTestNow).empty());
  // Without windows there is no length to divide by, and the rate must still come out as 0.
  EXPECT_EQ(adminRouteMetricWindowTotals({}).ReqPerSecond, 0);
}

}  // namespace
}  // namespace meshd::metrics
