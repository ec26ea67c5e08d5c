// The console's metric views on a running node over the harness database,
// logged in as the console is: the load view (also as stats) with its cards,
// hour charts, fleet block and cache, the fallback to the current figures
// without the minute table, and the latency view of a fresh process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <re2/re2.h>

#include "platform/json/writer.h"
#include "support/meshd_db_fixture.h"

namespace {

using meshd_test::Answer;
using meshd_test::member;
using meshd_test::parseBody;
using platform::json::Json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The same text is given to the node as RELAY_ADMIN_TOKEN and sent back as the login password, so
// both uses must change together. SetUp pastes it into the JSON body unescaped, so it must hold no
// quote or backslash.
constexpr const char* kToken = "operator-token-0123456789";

// A string is returned bare and anything else as its JSON text, so "30" matches whether the view
// sends a number or a string. Comparisons made through this helper therefore don't pin the JSON
// type.
std::string metricText(const Json& v) {
  return v.is_string() ? v.as_string() : platform::json::default_text(v);
}

// GoogleTest builds a new fixture object for each test, so each one starts its own node and logs
// in again. The first "miss" expected from the cache header relies on that.
class ConsoleMetricViews : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests may take a running node
  // and a valid cookie for granted.
  void SetUp() override {
    // The host in RELAY_PUBLIC_URL comes back as the title of the node's own fleet row, "Relay ·
    // relay-self.example", so changing it here breaks that expectation.
    ASSERT_TRUE(fx_.start("console_metric_views", {{"RELAY_ADMIN_TOKEN", kToken},
                                                   {"RELAY_SYNC_OBSERVABILITY_WORKER_ENABLED", "0"},
                                                   {"RELAY_ADMIN_METRICS_WORKER_ENABLED", "0"},
                                                   {"RELAY_PUBLIC_URL", "http://relay-self.example"}}));
    Answer ok = fx_.node().request("POST", "/console/api/auth/verify",
                                   std::string("{\"password\":\"") + kToken + "\"}",
                                   {{"Content-Type", "application/json"}});
    ASSERT_EQ(ok.status, 200) << ok.body;
    const std::string c = ok.headers.get("Set-Cookie");
    // Cutting at the first semicolon keeps the name=value pair and drops the cookie's attributes,
    // which don't belong in a request. Without a semicolon the whole header value is kept.
    cookie_ = {{"Cookie", c.substr(0, c.find(';'))}};
  }
  Answer get(const std::string& path) { return fx_.node().request("GET", path, "", cookie_); }
  meshd_test::MeshdDbFixture fx_;
  Headers cookie_;
};

TEST_F(ConsoleMetricViews, LoadViewForADayWithHourChartsFleetAndCache) {
  // Four hours of one seeded node, and a verified storage sample 100 s old.
  fx_.exec(
      "INSERT INTO relay_metrics_1h (bucket_ts, node_id, ram_used_percent, requests_count)"
      " SELECT date_trunc('hour', now()) - make_interval(hours => k), 'seed-node', 30 + k, 100 - k"
      " FROM generate_series(0, 3) k");
  fx_.exec(
      "INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey, "
      "base_url, status)"
      " VALUES ('store-1', 'storage', 'o', 'w', 'pk', 'https://store-1.example:9443', 'active')");
  // now() is fixed within one statement, so the minute bucket and observed_at describe the same
  // moment. This row is what makes store-1 the one fresh node of the fleet block.
  fx_.exec(
      "INSERT INTO network_resource_metrics_1m (node_id, node_type, bucket_ts, observed_at, ram_used_percent)"
      " VALUES ('store-1', 'storage', date_trunc('minute', now() - interval '100 seconds'),"
      " now() - interval '100 seconds', 44)");

  // All seeding has to come before this read: it fills the cache, and the same request further
  // down is answered from there.
  Answer a = get("/console/api/load?period=24h");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.headers.get("X-Relay-Cache"), "miss");
  Json b = parseBody(a);
  EXPECT_TRUE(member(b, "ok").as_bool());
  EXPECT_EQ(metricText(member(b, "section")), "load");
  EXPECT_EQ(metricText(member(b, "period")), "24h");
  EXPECT_EQ(metricText(member(b, "step")), "1h");
  EXPECT_EQ(metricText(member(b, "raw_details_url")), "/console/api/stats-raw");
  EXPECT_TRUE(member(b, "problems").is_null());
  EXPECT_TRUE(member(b, "next_actions").is_null());
  std::string ids;
  // Joining the ids in order lets one comparison catch a missing, extra or reordered card. The
  // order also matters for the checks by index: 0 is fleet_load and 9 is db_ping.
  for (const Json& c : member(b, "cards").as_array()) ids += metricText(member(c, "id")) + ",";
  EXPECT_EQ(ids, "fleet_load,server_load,cpu,ram,disk,network,requests,errors,latency,db_ping,");
  EXPECT_EQ(metricText(member(member(b, "cards").as_array()[9], "status")), "OK");

  const auto& charts = member(b, "charts").as_array();
  // A fatal check, because the loop and the ram lookup below index into this list. Only the first
  // 400 characters of the body are printed.
  ASSERT_EQ(charts.size(), 8u) << a.body.substr(0, 400);
  EXPECT_EQ(metricText(member(charts[0], "id")), "cpu_cores");
  std::string history;
  // Starts at 1 because cpu_cores, at index 0, is not expected to come from the hourly table.
  for (size_t i = 1; i < charts.size(); ++i) {
    history += metricText(member(charts[i], "id")) + ",";
    EXPECT_EQ(metricText(member(charts[i], "source")), "relay_metrics_1h");
    const auto& points = member(charts[i], "points").as_array();
    // A 24h period in 1h steps gives 24 columns, including hours that have no row. The check is
    // fatal because ram[23] is read later.
    ASSERT_EQ(points.size(), 24u);
    for (const Json& p : points)
      EXPECT_TRUE(RE2::FullMatch(metricText(member(p, "label")), R"(\d\d\.\d\d \d\d:00)"))
          << metricText(member(p, "label"));
  }
  EXPECT_EQ(history, "ram,disk,traffic_rx,traffic_tx,requests,latency,db_ping,");
  // The seeded hours are the last four columns.
  const auto& ram = member(charts[1], "points").as_array();
  // Seeding wrote 30 + k for the hour k back, and the current hour is column 23. So k = 0 gives 30
  // here, and k = 3 gives 33 in column 20.
  EXPECT_EQ(metricText(member(ram[23], "value")), "30");
  EXPECT_EQ(metricText(member(ram[20], "value")), "33");
  // Four hours back nothing was seeded, and the column must be flagged as missing instead of
  // passing for a measured value.
  EXPECT_TRUE(member(ram[19], "missing").as_bool());

  const Json& fleet = member(b, "fleet");
  EXPECT_TRUE(member(fleet, "available").as_bool());
  // The two expected nodes are the relay itself and store-1. The relay has no metrics of its own,
  // hence "unknown" below, one fresh node and the WARNING. The seed-node of the hourly table gets
  // no row.
  EXPECT_EQ(metricText(member(fleet, "expected_nodes")), "2");
  EXPECT_EQ(metricText(member(fleet, "fresh_nodes")), "1");
  EXPECT_EQ(metricText(member(fleet, "status")), "WARNING");
  std::string rows;
  for (const Json& r : member(fleet, "nodes").as_array())
    rows += metricText(member(r, "title")) + "=" + metricText(member(r, "metrics_status")) + ";";
  EXPECT_EQ(rows, "Relay · relay-self.example=unknown;Storage · store-1.example=ok;");
  EXPECT_EQ(member(fleet, "charts").size(), 5u);
  EXPECT_EQ(metricText(member(member(b, "cards").as_array()[0], "status")), "WARNING");
  EXPECT_EQ(metricText(member(member(member(b, "filters"), "periods").as_array()[1], "id")), "24h");

  Answer again = get("/console/api/load?period=24h");
  EXPECT_EQ(again.headers.get("X-Relay-Cache"), "hit");
  // The cache state is reported in the body as well as in the header, and the two have to agree.
  EXPECT_EQ(metricText(member(member(parseBody(again), "cache"), "status")), "hit");
  // The other names of the section answer the same view.
  for (const char* path :
       {"/console/api/stats?period=24h", "/console/api/statistics", "/console/api/STATS/"}) {
    Answer s = get(path);
    ASSERT_EQ(s.status, 200) << path;
    EXPECT_EQ(metricText(member(parseBody(s), "section")), "load") << path;
  }
}

TEST_F(ConsoleMetricViews, WithoutTheMinuteTableTheHalfHourShowsTheCurrentFigures) {
  // Dropped after the node has started but before the first load request, so no cached view from
  // the table can answer.
  fx_.exec("DROP TABLE relay_metrics_1m");
  Answer a = get("/console/api/load");
  ASSERT_EQ(a.status, 200) << a.body;
  Json b = parseBody(a);
  EXPECT_EQ(metricText(member(b, "period")), "30m");
  std::string seen;
  for (const Json& c : member(b, "charts").as_array()) {
    const std::string id = metricText(member(c, "id"));
    // cpu_cores is left out because the source and the 30 points checked below apply to the
    // history charts.
    if (id == "cpu_cores") continue;
    seen += id + ",";
    EXPECT_EQ(metricText(member(c, "source")), "current_snapshot") << id;
    EXPECT_EQ(member(c, "points").size(), 30u) << id;
    // One current reading can fill all 30 columns of ram, disk, latency and db_ping. The three
    // interval counts can't be derived from it, so their columns stay missing and their totals are
    // 0.
    const bool counter = id == "traffic_rx" || id == "traffic_tx" || id == "requests";
    for (const Json& p : member(c, "points").as_array())
      EXPECT_EQ(member(p, "missing").as_bool(), counter) << id;
    if (counter) {
      EXPECT_EQ(metricText(member(member(c, "summary"), "interval_total")), "0") << id;
      EXPECT_EQ(metricText(member(member(c, "summary"), "present_buckets")), "0") << id;
    } else {
      EXPECT_EQ(metricText(member(member(c, "summary"), "present_buckets")), "30") << id;
    }
  }
  EXPECT_EQ(seen, "ram,disk,traffic_rx,traffic_tx,requests,latency,db_ping,");
}

// Nothing has called the hot routes in this process yet, so each is listed as UNKNOWN. The view is
// then WARNING although its problem list is empty.
TEST_F(ConsoleMetricViews, LatencyViewOfAFreshProcess) {
  Answer a = get("/console/api/latency");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.headers.get("X-Relay-Cache"), "miss");
  Json b = parseBody(a);
  EXPECT_EQ(metricText(member(b, "section")), "latency");
  EXPECT_EQ(metricText(member(b, "status")), "WARNING");
  EXPECT_EQ(metricText(member(b, "period")), "24h");
  EXPECT_EQ(member(b, "problems").size(), 0u);
  std::string hot;
  // Only the routes flagged is_hot_api are collected, in the order sent, so the comparison fixes
  // both the set and its order.
  for (const Json& r : member(member(b, "raw_details"), "routes").as_array())
    if (member(r, "is_hot_api").as_bool())
      hot += metricText(member(r, "method")) + " " + metricText(member(r, "route")) + "=" +
             metricText(member(r, "status")) + ";";
  EXPECT_EQ(hot,
            "POST /batch/wallet/nonce/read=UNKNOWN;POST /batch/wallet/nonce/write=UNKNOWN;"
            "POST /block/validate=UNKNOWN;GET /wallet/balance=UNKNOWN;POST /wallet/nonce/read=UNKNOWN;"
            "POST /wallet/nonce/read/batch=UNKNOWN;POST /wallet/nonce/verify=UNKNOWN;"
            "POST /wallet/nonce/write=UNKNOWN;POST /wallet/transfer=UNKNOWN;POST "
            "/wallet/transfer/multiple=UNKNOWN;");
  std::string cards;
  for (const Json& c : member(b, "cards").as_array()) cards += metricText(member(c, "id")) + ",";
  EXPECT_EQ(cards, "routes,nodes,database,");
  EXPECT_EQ(get("/console/api/latency").headers.get("X-Relay-Cache"), "hit");
}

}  // namespace
