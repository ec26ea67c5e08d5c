// The load, latency and fleet views over a real database on a fixed clock:
// the status rules as tables, chart buckets and counter deltas against seeded
// rows with known answers, freshness of the fleet's samples.
#include "meshd/console/routes/metric_views.h"

#include <gtest/gtest.h>

#include "meshd/frame/app_test_support.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/env_test_support.h"
#include "meshd/frame/route_metrics.h"
#include "meshd/metrics/load_status.h"
#include "meshd/metrics/metrics.h"
#include "meshd/metrics/metrics_test_support.h"
#include "meshd/metrics/route_classes.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshd::console {
namespace {

using frame::test_support::dbTestContext;
using frame::test_support::EnvGuard;
using frame::test_support::execSQL;
using metrics::test_support::kMetricsTestNow;  // 2026-03-05T12:02:30Z
using namespace std::chrono_literals;

// The result is dereferenced unchecked, so the text must be valid JSON.
Json doc(const char* text) {
  return *platform::json::parse(text);
}
// Strings come back without quotes and other values as their JSON text, which lets a test compare
// a number such as 7.5 with "7.5".
std::string text(const Json& v) {
  return v.is_string() ? v.as_string() : platform::json::default_text(v);
}
const Json& at(const Json& v, std::string_view key) {
  return frame::member(v, key);
}
// An unknown id gives an empty value instead of stopping the test, so a missing chart shows up as
// a failed comparison. The result refers into charts, which must stay alive while it is used.
const Json& chartByID(const Json& charts, std::string_view id) {
  for (const Json& c : charts.as_array())
    if (text(at(c, "id")) == id) return c;
  static const Json kNone;
  return kNone;
}
// The values of a chart's points as "v" or "-v" (missing), joined by ",".
std::string pointValues(const Json& chart, size_t count) {
  std::string out;
  const auto& points = at(chart, "points").as_array();
  for (size_t i = 0; i < count && i < points.size(); ++i) {
    if (i) out += ",";
    if (at(points[i], "missing").as_bool()) out += "-";
    out += text(at(points[i], "value"));
  }
  return out;
}
// Renders a time as an SQL expression, so seeded rows do not depend on the session's time zone.
std::string utc(SysTime t) {
  return "to_timestamp(" + std::to_string(t.time_since_epoch().count()) + ")";
}

// Each row sits on or just beside a limit: 100 and 300 for the CPU queue, 85 and 95 for RAM and
// disk. The worst finding wins, as in the row with a queue of 300 and three errors, and
// percentages given as text such as "95%" are read as numbers.
TEST(LoadStatusRule, ThresholdsInOrder) {
  struct Case {
    const char *cpu, *ram, *disk;
    int64_t errors;
    const char* want;
  } cases[] = {
      // A queue below 300 never breaks; from 100 on it warns.
      {R"({"cpu_queue_percent":299.9})", R"({"used_percent":84.9})", R"({"used_percent":50})", 0, "WARNING"},
      {R"({"cpu_queue_percent":99.9})", R"({"used_percent":84.9})", R"({"used_percent":50})", 0, "OK"},
      {R"({"cpu_queue_percent":99.9})", R"({"used_percent":84.9})", R"({"used_percent":50})", 1, "WARNING"},
      {R"({"cpu_queue_percent":300})", R"({"used_percent":10})", R"({"used_percent":10})", 3, "BROKEN"},
      {R"({"cpu_queue_percent":100})", "{}", "{}", 0, "WARNING"},
      {"{}", R"({"used_percent":85})", "{}", 0, "WARNING"},
      {"{}", R"({"used_percent":95})", "{}", 0, "BROKEN"},
      {R"({"cpu_queue_percent":150})", "{}", R"({"used_percent":"95%"})", 0, "BROKEN"},
      {"{}", "{}", R"({"used_percent":" 90 %"})", 0, "WARNING"},
      // The first present CPU key decides.
      {R"({"load_1m_queue_percent":150,"load_1m_percent":400})", "{}", "{}", 0, "WARNING"},
      {R"({"load_1m_percent":310})", "{}", "{}", 0, "BROKEN"},
      {R"({"cpu_queue_percent":50,"load_1m_percent":400})", "{}", "{}", 0, "OK"},
      {"{}", "{}", "{}", 0, "OK"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(metrics::adminLoadStatus(doc(c.cpu), doc(c.ram), doc(c.disk), c.errors), c.want)
        << c.cpu << " " << c.ram << " " << c.disk << " " << c.errors;
}

// The defaults are under test, so the variables that override them are unset first. For
// /wallet/transfer at 200 ms, 0 samples are UNKNOWN, 4 an outlier, 19 a WARNING and 20 BROKEN. The
// balance rows test the 50 and 150 ms limits, and the last two show routes that stay at WARNING
// even with 1000 samples at 500 ms.
TEST(LatencyThresholds, RouteStatusByClassSamplesAndP95) {
  EnvGuard env;
  for (const char* key : {"RELAY_HEATMAP_MIN_SAMPLES", "RELAY_ADMIN_LATENCY_MIN_SAMPLES_FOR_BROKEN",
                          "RELAY_HEATMAP_OUTLIER_SAMPLES"})
    env.unset(key);
  struct Case {
    const char* route;
    int64_t samples;
    double p95;
    const char* want;
  } cases[] = {
      {"/wallet/transfer", 20, 200, "BROKEN"},         {"/wallet/transfer", 19, 200, "WARNING"},
      {"/wallet/transfer", 0, 200, "UNKNOWN"},         {"/wallet/transfer", 4, 200, "outlier"},
      {"/wallet/balance", 100, 150, "BROKEN"},         {"/wallet/balance", 100, 149.999, "WARNING"},
      {"/wallet/balance", 100, 50, "WARNING"},         {"/wallet/balance", 100, 49.999, "OK"},
      {"/network/relay/status", 1000, 500, "WARNING"}, {"/console/api/load", 1000, 500, "WARNING"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(adminLatencyRouteStatus(c.route, c.samples, c.p95), c.want) << c.route << " " << c.samples;
  // The outlier rule comes before a lower minimum.
  env.set("RELAY_HEATMAP_MIN_SAMPLES", "2");
  // Three samples meet the lowered minimum of 2 but are still too few to leave the outlier range;
  // five pass both rules.
  EXPECT_EQ(adminLatencyRouteStatus("/wallet/transfer", 3, 200), "outlier");
  EXPECT_EQ(adminLatencyRouteStatus("/wallet/transfer", 5, 200), "BROKEN");
}

// A node-less App with fed request metrics: the view's rows come from the
// process alone.
class LatencyFedTest : public ::testing::Test {
 protected:
  // No database is connected here, so whatever the view shows about routes must come from the
  // requests a test feeds in. The sample limits are unset to keep the expected statuses
  // independent of the environment.
  void SetUp() override {
    for (const char* key : {"RELAY_HEATMAP_MIN_SAMPLES", "RELAY_ADMIN_LATENCY_MIN_SAMPLES_FOR_BROKEN",
                            "RELAY_HEATMAP_OUTLIER_SAMPLES"})
      env.unset(key);
    app.metrics =
        frame::newCanaryMetrics(std::chrono::system_clock::time_point(kMetricsTestNow.time_since_epoch()),
                                std::span<const std::string_view>{});
    app.hostMetrics = metrics::newState();
  }
  // Records n requests of the same duration, so the p95 of a route is simply ms as long as a test
  // feeds it one value.
  void feed(std::string_view route, std::string_view method, int n, double ms) {
    for (int i = 0; i < n; ++i) app.metrics->recordMeshdRequest(route, method, 200, false, {}, ms);
  }
  Json view(const char* query = "{}") {
    return adminLatencyView(app, platform::http::Request{}, doc(query), kMetricsTestNow);
  }
  // Returns a pointer into v, or null when the route has no row. It is dangling once v is
  // destroyed or assigned again, so look the row up anew after each new view.
  const Json* row(const Json& v, std::string_view route) {
    for (const Json& r : at(at(v, "raw_details"), "routes").as_array())
      if (text(at(r, "route")) == route) return &r;
    return nullptr;
  }
  EnvGuard env;
  frame::App app;
};

// A process without requests still lists its fixed hot routes, so a client sees which routes are
// watched. Unknown routes make the view WARNING but are not reported as problems.
TEST_F(LatencyFedTest, FreshProcessListsTheTenHotRoutesAsUnknown) {
  Json v = view();
  EXPECT_EQ(text(at(v, "section")), "latency");
  EXPECT_EQ(text(at(v, "status")), "WARNING");
  EXPECT_EQ(text(at(v, "period")), "24h");
  const auto& routes = at(at(v, "raw_details"), "routes").as_array();
  ASSERT_EQ(routes.size(), 10u);
  for (const auto& hot : metrics::kAdminFixedHotRoutes) {
    const Json* r = row(v, hot.path);
    ASSERT_NE(r, nullptr) << hot.path;
    EXPECT_EQ(text(at(*r, "status")), "UNKNOWN");
    EXPECT_EQ(text(at(*r, "method")), hot.method);
    // Pins the number of fields in a row without samples; adding a field to the row means changing
    // this number. A row with samples has 46, as the next test checks.
    EXPECT_EQ(r->size(), 37u) << hot.path;
  }
  EXPECT_TRUE(at(v, "problems").is_array());
  EXPECT_EQ(at(v, "problems").size(), 0u);
  EXPECT_TRUE(at(v, "next_actions").is_null());
  // Without a database: no node rows, the nodes card UNKNOWN.
  EXPECT_EQ(at(at(v, "raw_details"), "nodes").size(), 0u);
  EXPECT_EQ(text(at(at(v, "cards").as_array()[1], "status")), "UNKNOWN");
  EXPECT_EQ(text(at(at(v, "cards").as_array()[2], "status")), "UNKNOWN");
  // Case and surrounding spaces are ignored, a blank period means 24h, and an unknown word or a
  // list falls back to 30m.
  struct Period {
    const char* query;
    const char* want;
  } periods[] = {{R"({"period":"30m"})", "30m"},
                 {R"({"period":" 7D "})", "7d"},
                 {R"({"period":"bogus"})", "30m"},
                 {R"({"period":"  "})", "24h"},
                 {R"({"period":["7d","30d"]})", "30m"}};
  for (const auto& p : periods) EXPECT_EQ(text(at(view(p.query), "period")), p.want) << p.query;
  // The latency view offers three periods, one fewer than the four that adminLoadFilters lists.
  EXPECT_EQ(at(at(v, "filters"), "periods").size(), 3u);
}

// The test stops one sample short of the 20 needed for BROKEN, checks that nothing breaks, then
// feeds the last one. The other routes are slower on purpose, to show that they cannot break the
// view.
TEST_F(LatencyFedTest, EnoughSlowSamplesOnAHotRouteBreakTheView) {
  feed("/wallet/transfer", "POST", 19, 200);
  feed("/network/relay/status", "GET", 1000, 500);
  // Both pull routes have enough samples and a high latency, yet they must get no row at all.
  feed("/network/relay/sync/pull", "GET", 30, 900);
  feed("/proxy/network/relay/events/pull", "GET", 30, 900);
  Json v = view();
  const Json* transfer = row(v, "/wallet/transfer");
  ASSERT_NE(transfer, nullptr);
  EXPECT_EQ(transfer->size(), 46u);
  EXPECT_EQ(text(at(*transfer, "status")), "WARNING");
  EXPECT_EQ(text(at(*transfer, "sample_class")), "warming");
  EXPECT_EQ(text(at(*transfer, "samples")), "19");
  EXPECT_EQ(text(at(*transfer, "total_ms")), "200");
  // The slow transfers warn at this point without being listed as a problem; that starts at
  // BROKEN.
  EXPECT_EQ(text(at(v, "status")), "WARNING");
  EXPECT_EQ(at(v, "problems").size(), 0u);
  const Json* system = row(v, "/network/relay/status");
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(text(at(*system, "route_class")), "system");
  EXPECT_EQ(text(at(*system, "status")), "WARNING");
  EXPECT_EQ(row(v, "/network/relay/sync/pull"), nullptr);
  EXPECT_EQ(row(v, "/proxy/network/relay/events/pull"), nullptr);
  // The system route's 500 ms is not the largest hot-route latency.
  EXPECT_EQ(text(at(at(at(v, "cards").as_array()[0], "metrics"), "p95_max_ms")), "200");

  // This is the twentieth sample, so the same 200 ms now counts as BROKEN.
  feed("/wallet/transfer", "POST", 1, 200);
  // The assignment replaces the document that transfer and system point into, so neither may be
  // used after this line.
  v = view();
  EXPECT_EQ(text(at(*row(v, "/wallet/transfer"), "status")), "BROKEN");
  EXPECT_EQ(text(at(v, "status")), "BROKEN");
  // There is one problem, for the transfer route; the system route at 500 ms stays a warning and
  // is not listed.
  ASSERT_EQ(at(v, "problems").size(), 1u);
  const Json& problem = at(v, "problems").as_array()[0];
  EXPECT_EQ(text(at(problem, "title")), "Высокая задержка");
  EXPECT_EQ(text(at(problem, "severity")), "BROKEN");
  EXPECT_EQ(text(at(problem, "link")), "/console/api/latency");
  EXPECT_EQ(text(at(at(v, "cards").as_array()[0], "status")), "BROKEN");
}

// Over a database: route windows, node rows, load history and the fleet.
class MetricViewsDBTest : public ::testing::Test {
 protected:
  // The URL and peer variables are unset as well, because they can change which nodes the fleet
  // expects. The database is connected before the metrics are set up, and both metrics and views
  // use the same fixed time.
  void SetUp() override {
    for (const char* key :
         {"RELAY_HEATMAP_MIN_SAMPLES", "RELAY_ADMIN_LATENCY_MIN_SAMPLES_FOR_BROKEN",
          "RELAY_HEATMAP_OUTLIER_SAMPLES", "RELAY_PUBLIC_URL", "APP_URL", "LOCAL_URL", "KNOWN_PEERS"})
      env.unset(key);
    frame::test_support::connect(app, "console_metric_views");
    app.metrics =
        frame::newCanaryMetrics(std::chrono::system_clock::time_point(kMetricsTestNow.time_since_epoch()),
                                std::span<const std::string_view>{});
    app.hostMetrics = metrics::newState();
  }
  // The app remembers which tables exist. After a DROP TABLE this cache must be emptied, or a view
  // could still take the table to be there. The lock is the one that belongs to the cache.
  void forgetTables() {
    std::lock_guard lock(app.hotCaches.tableExistsCacheMu);
    app.hotCaches.tableExistsCache.clear();
  }
  // An hour or minute row of a node.
  void metricRow(const char* table, const std::string& node, SysTime t, const std::string& columns,
                 const std::string& values) {
    // columns and values are pasted into the SQL as they are and must list the same fields in the
    // same order. Columns left out get the table's default, and with both strings empty the row
    // has just its node and time.
    execSQL(app, std::string("INSERT INTO ") + table + " (node_id, bucket_ts" +
                     (columns.empty() ? "" : ", ") + columns + ") VALUES ('" + node + "', " + utc(t) +
                     (values.empty() ? "" : ", ") + values + ")");
  }
  EnvGuard env;
  frame::App app;
};

TEST_F(MetricViewsDBTest, RouteWindowsAndNodeRowsShapeTheLatencyView) {
  // Both routes get the same 30 requests at 300 ms, so any difference in the result must come from
  // the stored samples below.
  for (int i = 0; i < 30; ++i) {
    app.metrics->recordMeshdRequest("/wallet/balance", "GET", 200, false, {}, 300);
    app.metrics->recordMeshdRequest("/wallet/nonce/read", "POST", 200, false, {}, 300);
  }
  // Both routes sampled within the day; only nonce reads moved.
  for (const auto& [route, first, last] :
       {std::tuple{"/wallet/balance", 30, 30}, std::tuple{"/wallet/nonce/read", 25, 30}}) {
    // Two samples per route, an hour and a minute old, with the same process start. The balance
    // total stays at 30, an increase of 0, while nonce reads go from 25 to 30, an increase of 5.
    for (auto [ago, total] : {std::pair{3600, first}, std::pair{60, last}})
      execSQL(app,
              "INSERT INTO relay_route_metric_samples (bucket_ts, process_start_at, node_id, route,"
              " requests_total) VALUES (" +
                  utc(kMetricsTestNow - std::chrono::seconds(ago)) + ", " + utc(kMetricsTestNow - 2h) +
                  ", 'n1', '" + route + "', " + std::to_string(total) + ")");
  }
  // Node rows come from the database clock's last 30 minutes.
  execSQL(app,
          "INSERT INTO relay_metrics_1m (bucket_ts, node_id, node_url, requests_count, errors_count, "
          "latency_p95_ms,"
          " db_ping_ms) VALUES (date_trunc('minute', now()) - interval '5 minutes', 'n1', '', 100, 2, 10, 1),"
          " (date_trunc('minute', now()) - interval '1 minute', 'n1', '', 160, 1, 75.5, 2.25),"
          " (date_trunc('minute', now()) - interval '1 minute', 'n2', 'https://r2.example', 7, 0, 12, 0.5),"
          " (now() - interval '2 hours', 'n3', 'https://old.example', 0, 0, 900, 0)");
  Json v = adminLatencyView(app, platform::http::Request{}, Json::object(), kMetricsTestNow);
  const auto& routes = at(at(v, "raw_details"), "routes").as_array();
  ASSERT_GE(routes.size(), 2u);
  // Window activity sorts first; a window without requests is UNKNOWN despite its p95.
  EXPECT_EQ(text(at(routes[0], "route")), "/wallet/nonce/read");
  // The count is the increase within the window, 30 - 25 = 5, and not the 30 requests the process
  // has seen. Five samples at 300 ms are too few for BROKEN, so the row warns.
  EXPECT_EQ(text(at(routes[0], "samples")), "5");
  EXPECT_EQ(text(at(routes[0], "status")), "WARNING");
  // No period was asked for, so the default of 24h applies: 24 * 3600 = 86400 seconds.
  EXPECT_EQ(text(at(routes[0], "window_duration_sec")), "86400");
  EXPECT_EQ(text(at(routes[1], "route")), "/wallet/balance");
  EXPECT_EQ(text(at(routes[1], "status")), "UNKNOWN");
  // The process's latency is still shown although the window holds no request.
  EXPECT_EQ(text(at(routes[1], "total_ms")), "300");
  // The rest: equal activity and latency, so by path.
  for (size_t i = 3; i < routes.size(); ++i)
    EXPECT_LT(text(at(routes[i - 1], "route")), text(at(routes[i], "route")));

  const auto& nodes = at(at(v, "raw_details"), "nodes").as_array();
  // n3 is left out because its row is two hours old.
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(text(at(nodes[0], "node")), "n1");
  // The latest row decides, not the 10 ms of the earlier one. 75.5 lies between the limits of 50
  // and 150, hence the warning.
  EXPECT_EQ(text(at(nodes[0], "p95_ms")), "75.5");
  EXPECT_EQ(text(at(nodes[0], "status")), "WARNING");
  // Requests are the increase between the two rows, 160 - 100 = 60. The error counter fell from 2
  // to 1, and the row reports 1, not a negative number.
  EXPECT_EQ(text(at(nodes[0], "requests")), "60");
  EXPECT_EQ(text(at(nodes[0], "errors")), "1");
  EXPECT_TRUE(text(at(nodes[0], "latest_bucket")).ends_with(":00+00:00"))
      << text(at(nodes[0], "latest_bucket"));
  // A node is named by its URL when it has one and by its id otherwise, as n1 shows.
  EXPECT_EQ(text(at(nodes[1], "node")), "https://r2.example");
  EXPECT_EQ(text(at(nodes[1], "status")), "OK");
  EXPECT_EQ(text(at(at(v, "cards").as_array()[1], "status")), "WARNING");
  EXPECT_EQ(text(at(at(v, "cards").as_array()[2], "status")), "OK");
  EXPECT_TRUE(at(at(at(v, "raw_details"), "route_metric_windows"), "/wallet/balance").is_record() ||
              at(at(at(v, "raw_details"), "route_metric_windows"), "/wallet/balance").is_object());

  // A failing node query is one BROKEN row that breaks the view.
  execSQL(app, "ALTER TABLE relay_metrics_1m RENAME COLUMN latency_p95_ms TO latency_p95_renamed");
  v = adminLatencyView(app, platform::http::Request{}, Json::object(), kMetricsTestNow);
  const auto& broken = at(at(v, "raw_details"), "nodes").as_array();
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_EQ(text(at(broken[0], "status")), "BROKEN");
  // The error text has to reach the row, so that a failed query can be told from a node that is
  // merely slow.
  EXPECT_FALSE(text(at(broken[0], "last_error")).empty());
  EXPECT_EQ(text(at(v, "status")), "BROKEN");
  EXPECT_EQ(at(v, "problems").size(), 1u);
}

// Node a covers a baseline before the window, a counter that restarts and a gap of two hours; node
// b starts inside the window and has no baseline. Together they exercise each branch of the merge
// in adminLoadHistoryCharts.
TEST_F(MetricViewsDBTest, HourHistoryAveragesGaugesAndAddsCounterIncreases) {
  const adminLoadPeriod& day = metrics::adminLoadPeriodSpec("24h");
  // First column 2026-03-04 13:00; the column before it 12:00.
  const SysTime before = std::chrono::sys_days(std::chrono::year(2026) / 3 / 4) + 12h;
  const char* cols = "ram_used_percent, network_rx_bytes, requests_count, latency_p95_ms";
  // This row lies before the first column. It serves as the baseline for node a and must not
  // appear as a point.
  metricRow("relay_metrics_1h", "a", before, cols, "40, 1000, 100, 1");
  metricRow("relay_metrics_1h", "a", before + 1h, cols, "40, 1000, 100, 10");
  metricRow("relay_metrics_1h", "a", before + 2h, cols, "40, 1500, 160, 10");
  metricRow("relay_metrics_1h", "a", before + 3h, cols, "40, 1700, 40, 10");
  metricRow("relay_metrics_1h", "a", before + 6h, cols, "40, 1700, 100, 10");
  metricRow("relay_metrics_1h", "b", before + 1h, cols, "60, 5000, 7, 30");
  metricRow("relay_metrics_1h", "b", before + 2h, cols, "60, 5100, 7, 5");
  // The fixed time is 12:02:30, so the last of the 24 columns is 12:00 and the first is 13:00 on
  // the day before.
  Json charts = adminLoadHistoryCharts(app, dbTestContext(), day, kMetricsTestNow);
  ASSERT_EQ(charts.size(), 7u);
  const Json& requests = chartByID(charts, "requests");
  // Node a goes 100, 100, 160, 40, a gap of two hours, then 100. That gives 0, 60, 0 for the
  // restart, two missing points, and 100 - 40 = 60 after the gap. Node b stays at 7 and adds
  // nothing, so the total is 120.
  EXPECT_EQ(pointValues(requests, 7), "0,60,0,-0,-0,60,-0");
  EXPECT_EQ(text(at(at(requests, "summary"), "interval_total")), "120");
  // Node b's first value of 5000 is a baseline and adds 0. The second column is (1500 - 1000) +
  // (5100 - 5000) = 600, and the third has node a alone with 200.
  EXPECT_EQ(pointValues(chartByID(charts, "traffic_rx"), 4), "0,600,200,-0");
  // The first two columns average both nodes, (40 + 60) / 2 = 50. In the third only node a has a
  // row, so it is 40 and not 20.
  EXPECT_EQ(pointValues(chartByID(charts, "ram"), 4), "50,50,40,-0");
  // The slower node sets each column: 30 from b, then 10 from a although b has 5.
  EXPECT_EQ(pointValues(chartByID(charts, "latency"), 3), "30,10,10");
  const Json& ram = chartByID(charts, "ram");
  EXPECT_EQ(text(at(ram, "source")), "relay_metrics_1h");
  EXPECT_EQ(text(at(ram, "interval_start")), "2026-03-04T13:00:00Z");
  EXPECT_EQ(text(at(ram, "interval_end")), "2026-03-05T12:00:00Z");
  // Missing columns count with 0 in the average: (50 + 50 + 40 + 40) / 24.
  EXPECT_EQ(text(at(at(ram, "summary"), "average")), "7.5");
  EXPECT_EQ(text(at(at(ram, "summary"), "present_buckets")), "4");
  EXPECT_EQ(text(at(at(ram, "summary"), "bucket_count")), "24");
  // RAM is a gauge, so its summary has no total.
  EXPECT_TRUE(at(at(ram, "summary"), "interval_total").is_null());
  const auto& points = at(ram, "points").as_array();
  ASSERT_EQ(points.size(), 24u);
  EXPECT_EQ(text(at(points.front(), "label")), "04.03 13:00");
  EXPECT_EQ(text(at(points.back(), "label")), "05.03 12:00");

  // Days: columns at midnight UTC, labelled day.month.
  Json week =
      adminLoadHistoryCharts(app, dbTestContext(), metrics::adminLoadPeriodSpec("7d"), kMetricsTestNow);
  const auto& days = at(chartByID(week, "ram"), "points").as_array();
  ASSERT_EQ(days.size(), 7u);
  EXPECT_EQ(text(at(days.back(), "label")), "05.03");
  // The last column is the current day, 5 March, so index 5 is the day before, which holds all the
  // seeded rows.
  EXPECT_EQ(text(at(days[5], "ts")), "2026-03-04T00:00:00Z");
  EXPECT_EQ(text(at(days[5], "value")), "50");  // each node averaged alone, then the two nodes

  // Rows only in the column before the window are no history.
  execSQL(app, "DELETE FROM relay_metrics_1h WHERE bucket_ts > " + utc(before));
  // What remains is node a's row at 12:00, one column before the window. It is read as a baseline,
  // but there is nothing to compare with it.
  EXPECT_EQ(adminLoadHistoryCharts(app, dbTestContext(), day, kMetricsTestNow).size(), 0u);
}

// The first half shows that stored minute rows are used when the table exists. The second half
// removes the table and expects the same seven charts from the current figures.
TEST_F(MetricViewsDBTest, WithoutTheMinuteTableTheChartsHoldTheCurrentFigures) {
  // The row is stamped 12:01:30 and falls into the 12:01 column. The columns run from 11:33 to
  // 12:02, so that is index 28, the last but one.
  metricRow("relay_metrics_1m", "a", kMetricsTestNow - 60s, "ram_used_percent", "20");
  const adminLoadPeriod& half = metrics::adminLoadPeriodSpec("30m");
  Json history = adminLoadHistoryCharts(app, dbTestContext(), half, kMetricsTestNow);
  ASSERT_EQ(history.size(), 7u);
  EXPECT_EQ(text(at(at(chartByID(history, "ram"), "points").as_array().front(), "label")), "11:33");
  EXPECT_EQ(text(at(at(chartByID(history, "ram"), "points").as_array()[28], "value")), "20");

  execSQL(app, "DROP TABLE relay_metrics_1m");
  // Without this the earlier call's cached answer about the table could still be used.
  forgetTables();
  // The disk figure is text with a percent sign, to check that it is read as 63. The traffic
  // totals are not zero, so the zeros expected below prove that a running total is never drawn as
  // an increase.
  const Json stats = doc(R"({"cpu":{"cpu_queue_percent":12},"ram":{"used_percent":41.5},
                             "disk":{"used_percent":"63%"},"traffic":{"rx_bytes":1000,"tx_bytes":5}})");
  Json charts = adminLoadCharts(app, dbTestContext(), stats, Json::object(), doc(R"({"ping_ms":1.5})"), half,
                                kMetricsTestNow);
  // These are the seven charts of the series alone, so no CPU chart was added for these stats; the
  // queue value of 12 has none of its own.
  ASSERT_EQ(charts.size(), 7u);
  struct Want {
    const char* id;
    const char* value;
    bool missing;
  } wants[] = {{"ram", "41.5", false},    {"disk", "63", false},   {"traffic_rx", "0", true},
               {"traffic_tx", "0", true}, {"requests", "0", true}, {"latency", "0", false},
               {"db_ping", "1.5", false}};
  // A gauge repeats its one reading in all 30 points. A counter has the same 30 points at 0,
  // marked missing, because one reading says nothing about an increase. Latency is 0 but present,
  // since the snapshot passed in is empty.
  for (const auto& w : wants) {
    const Json& c = chartByID(charts, w.id);
    EXPECT_EQ(text(at(c, "source")), "current_snapshot") << w.id;
    const auto& points = at(c, "points").as_array();
    ASSERT_EQ(points.size(), 30u) << w.id;
    for (const Json& p : points) {
      EXPECT_EQ(text(at(p, "value")), w.value) << w.id;
      EXPECT_EQ(at(p, "missing").as_bool(), w.missing) << w.id;
    }
    EXPECT_EQ(text(at(at(c, "summary"), "present_buckets")), w.missing ? "0" : "30") << w.id;
    if (w.missing) {
      // The total is still there for counters, as 0, even though no bucket is present.
      EXPECT_EQ(text(at(at(c, "summary"), "interval_total")), "0") << w.id;
    }
  }
}

// The title uses the host of the URL without port, path or the brackets of an IPv6 address. An
// empty or unusable URL falls back to the node id.
TEST(FleetNodeTitle, HostWithoutPortElseID) {
  struct Case {
    const char *id, *type, *url, *want;
  } cases[] = {
      {"s1", "storage", "https://s1.example:8443", "Storage · s1.example"},
      {"r1", "relay", "https://r1.example/base", "Relay · r1.example"},
      {"r2", "relay", "", "Relay · r2"},
      {"r3", "relay", "not a url", "Relay · r3"},
      {"r4", "relay", "http://[::1]:8080", "Relay · ::1"},
  };
  for (const auto& c : cases) EXPECT_EQ(adminFleetNodeTitle(c.id, c.type, c.url), c.want) << c.url;
}

// Seeds one storage node and leaves the relay without samples, then moves the observation time
// across the limit of kFleetFreshSeconds. Last it tries the edge cases: all nodes fresh, no nodes,
// and no table.
TEST_F(MetricViewsDBTest, FleetSamplesAreFreshForThreeMinutes) {
  const adminLoadPeriod& half = metrics::adminLoadPeriodSpec("30m");
  const std::vector<adminFleetNode> nodes = {
      {"relay-1", "relay", "https://r1.example", "Relay · r1.example"},
      {"store-1", "storage", "https://s1.example", "Storage · s1.example"}};
  // The bucket and the observation time are set apart, because freshness goes by the second. extra
  // and values add columns and their values; both must start with a comma when used.
  auto sample = [&](const std::string& node, SysTime bucket, int observedAgo, const std::string& extra = "",
                    const std::string& values = "", bool verified = true) {
    execSQL(app,
            "INSERT INTO network_resource_metrics_1m (node_id, node_type, bucket_ts, observed_at, verified,"
            " sample_source, cpu_usage_percent" +
                extra + ") VALUES ('" + node + "', 'storage', " + utc(bucket) + ", " +
                utc(kMetricsTestNow - std::chrono::seconds(observedAgo)) + ", " +
                (verified ? "true" : "false") + ", 'agent', 10" + values + ")");
  };
  const SysTime minute = std::chrono::floor<std::chrono::minutes>(kMetricsTestNow);
  sample("store-1", minute - 1min, 100);
  // A newer sample that is not verified never shows.
  sample("store-1", minute, 5, "", "", false);
  Json v = adminFleetLoadViewOf(app, dbTestContext(), nodes, half, kMetricsTestNow);
  EXPECT_TRUE(at(v, "available").as_bool());
  // One of the two expected nodes is fresh, which is enough for available but not for OK.
  EXPECT_EQ(text(at(v, "status")), "WARNING");
  EXPECT_EQ(text(at(v, "expected_nodes")), "2");
  EXPECT_EQ(text(at(v, "fresh_nodes")), "1");
  const auto& rows = at(v, "nodes").as_array();
  ASSERT_EQ(rows.size(), 2u);
  // A node that has never reported is unknown rather than stale, and its time and age are null
  // instead of 0.
  EXPECT_EQ(text(at(rows[0], "metrics_status")), "unknown");
  EXPECT_TRUE(at(rows[0], "last_metric_at").is_null());
  EXPECT_TRUE(at(rows[0], "age_seconds").is_null());
  EXPECT_EQ(text(at(rows[1], "metrics_status")), "ok");
  // The age is 100, not 5, which shows that the newer unverified row was ignored. The time follows
  // from it: 12:02:30 less 100 seconds is 12:00:50.
  EXPECT_EQ(text(at(rows[1], "age_seconds")), "100");
  EXPECT_EQ(text(at(rows[1], "last_metric_at")), "2026-03-05T12:00:50Z");
  EXPECT_EQ(text(at(rows[1], "source")), "agent");

  // The limit is inclusive: at 180 seconds a sample is still fresh, at 181 it is stale.
  struct Age {
    int ago;
    const char* status;
    const char* fresh;
  } ages[] = {{180, "ok", "1"}, {181, "stale", "0"}, {0, "ok", "1"}};
  for (const auto& a : ages) {
    // The WHERE clause leaves the unverified row as it was, so each pass changes just the sample
    // that counts.
    execSQL(app, "UPDATE network_resource_metrics_1m SET observed_at = " +
                     utc(kMetricsTestNow - std::chrono::seconds(a.ago)) + " WHERE verified");
    Json aged = adminFleetLoadViewOf(app, dbTestContext(), nodes, half, kMetricsTestNow);
    EXPECT_EQ(text(at(at(aged, "nodes").as_array()[1], "metrics_status")), a.status) << a.ago;
    EXPECT_EQ(text(at(aged, "fresh_nodes")), a.fresh) << a.ago;
  }
  // Every expected node fresh: OK. No expected node: WARNING although readable.
  Json one = adminFleetLoadViewOf(app, dbTestContext(), {nodes[1]}, half, kMetricsTestNow);
  EXPECT_EQ(text(at(one, "status")), "OK");
  Json none = adminFleetLoadViewOf(app, dbTestContext(), {}, half, kMetricsTestNow);
  EXPECT_TRUE(at(none, "available").as_bool());
  EXPECT_EQ(text(at(none, "status")), "WARNING");
  // The charts are still listed when there are no nodes to draw in them.
  EXPECT_EQ(at(none, "charts").size(), 5u);

  execSQL(app, "DROP TABLE network_resource_metrics_1m");
  forgetTables();
  Json gone = adminFleetLoadViewOf(app, dbTestContext(), nodes, half, kMetricsTestNow);
  // A missing table is reported with a reason and an empty node list, so a client can tell it from
  // a fleet whose nodes are all silent.
  EXPECT_FALSE(at(gone, "available").as_bool());
  EXPECT_EQ(text(at(gone, "reason")), "resource_metrics_schema_unavailable");
  EXPECT_EQ(text(at(gone, "fresh_nodes")), "0");
  EXPECT_EQ(at(gone, "nodes").size(), 0u);
}

// Unlike the relay's own history, a fleet counter's first value is a missing point and not a 0,
// and NULL figures leave gaps.
TEST_F(MetricViewsDBTest, FleetCountersShowIncreasesAfterTheirFirstValue) {
  const adminLoadPeriod& half = metrics::adminLoadPeriodSpec("30m");
  const std::vector<adminFleetNode> nodes = {{"store-1", "storage", "", "Storage · store-1"}};
  // The current minute is 12:02, so 29 minutes earlier is 11:33, the first of the 30 columns.
  const SysTime first = std::chrono::floor<std::chrono::minutes>(kMetricsTestNow) - 29min;  // 11:33
  // The figures are passed as SQL text so that a test can write NULL. observed_at equals the
  // bucket, which makes these rows old; the charts must show them all the same.
  auto sample = [&](SysTime bucket, const std::string& rx, const std::string& ram) {
    execSQL(app,
            "INSERT INTO network_resource_metrics_1m (node_id, node_type, bucket_ts, observed_at,"
            " network_rx_bytes, ram_used_percent) VALUES ('store-1', 'storage', " +
                utc(bucket) + ", " + utc(bucket) + ", " + rx + ", " + ram + ")");
  };
  sample(first, "1000", "20");
  sample(first + 1min, "NULL", "NULL");
  sample(first + 2min, "1600", "40");
  sample(first + 3min, "1500", "NULL");
  Json v = adminFleetLoadViewOf(app, dbTestContext(), nodes, half, kMetricsTestNow);
  const Json& charts = at(v, "charts");
  ASSERT_EQ(charts.size(), 5u);
  const Json& rx = chartByID(charts, "fleet_rx");
  ASSERT_EQ(at(rx, "series").size(), 1u);
  const Json& series = at(rx, "series").as_array()[0];
  EXPECT_EQ(text(at(series, "id")), "store-1");
  // 1000 is the first value and has nothing before it, so it is missing, and so is the NULL. Then
  // 1600 - 1000 = 600 reaches back over the NULL, the fall to 1500 counts as a present 0, and the
  // fifth column has no row.
  EXPECT_EQ(pointValues(series, 5), "-0,-0,600,0,-0");
  EXPECT_EQ(text(at(at(rx, "summary"), "interval_total")), "600");
  // The present buckets are the 600 and the 0 after the fall; a counter that went down still
  // counts as data.
  EXPECT_EQ(text(at(at(rx, "summary"), "present_buckets")), "2");
  // Traffic has no natural upper end, so no scale is given, while the percentage chart below is
  // fixed at 100 with its middle at 50.
  EXPECT_TRUE(at(rx, "scale_max").is_null());
  const Json& ram = chartByID(charts, "fleet_ram");
  // NULL gives a missing point, not a RAM use of 0, so the average is (20 + 40) / 2 = 30. The
  // relay's own charts divide by all buckets instead.
  EXPECT_EQ(pointValues(at(ram, "series").as_array()[0], 4), "20,-0,40,-0");
  // The average is over present points only.
  EXPECT_EQ(text(at(at(ram, "summary"), "average")), "30");
  EXPECT_EQ(text(at(ram, "scale_max")), "100");
  EXPECT_EQ(text(at(ram, "scale_mid")), "50");
  EXPECT_EQ(text(at(ram, "kind")), "multi_line");
  const Json& firstPoint = at(series, "points").as_array()[0];
  EXPECT_EQ(text(at(firstPoint, "label")), "11:33");
}

// Checks who belongs to the fleet and in which order, with this relay taken from the environment
// and the storage nodes from the registry.
TEST_F(MetricViewsDBTest, ExpectedNodesAreThisRelayAndTheActiveStorageNodes) {
  env.set("RELAY_PUBLIC_URL", "https://relay-a.example");
  auto node = [&](const char* id, const char* type, const char* status, const char* url) {
    execSQL(app, std::string("INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id,"
                             " sign_pubkey, base_url, status) VALUES ('") +
                     id + "', '" + type + "', 'o', 'w', 'pk', '" + url + "', '" + status + "')");
  };
  // The nodes are inserted in reverse of the expected order, so a result in insertion order would
  // fail. The port is there to check that it stays out of the title.
  node("s-b", "storage", "active", "https://b.example:9000");
  node("s-a", "storage", "active", "https://a.example");
  node("s-off", "storage", "pending", "https://off.example");
  auto nodes = adminFleetExpectedNodes(app, dbTestContext());
  std::string got;
  for (const auto& n : nodes) got += n.Type + "|" + n.Title + ";";
  // The relay comes first because the list is sorted by type and then by title, and the pending
  // node is left out.
  EXPECT_EQ(got, "relay|Relay · relay-a.example;storage|Storage · a.example;storage|Storage · b.example;");
}

}  // namespace
}  // namespace meshd::console
