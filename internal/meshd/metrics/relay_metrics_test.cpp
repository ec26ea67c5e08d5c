// Minute rows, roll-ups and retention of the relay metric tables, over a real
// database on a fixed clock.
#include "meshd/metrics/relay_metrics.h"

#include <gtest/gtest.h>

#include "meshd/frame/app_test_support.h"
#include "meshd/frame/env_test_support.h"
#include "meshd/metrics/metrics.h"
#include "meshd/metrics/metrics_test_support.h"
#include "meshd/metrics/state.h"
#include "platform/json/reader.h"

namespace meshd::metrics {
namespace {

using frame::test_support::dbTestContext;
using frame::test_support::EnvGuard;
using frame::test_support::execSQL;
using frame::test_support::rowsText;
using platform::json::Json;
using namespace std::chrono_literals;
using test_support::kMetricsTestNow;
using test_support::metricsUnixText;

Json relayDoc(const char* text) {
  return *platform::json::parse(text);
}

class RelayMetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.unset("RELAY_PUBLIC_URL");
    env.unset("APP_URL");
    frame::test_support::connect(app, "metrics_relay");
    app.hostMetrics = newState();
  }
  std::string q(const std::string& sql) { return rowsText(*app.pool, sql); }
  // One minute row of node n1 at t with the given CPU queue and per-core values.
  void minute(SysTime t, double load, const std::string& cores = "{}", const std::string& node = "n1") {
    execSQL(app, "INSERT INTO relay_metrics_1m (bucket_ts, node_id, node_url, cpu_load_percent, cpu_core_usage_json,"
                 " requests_count) VALUES (to_timestamp(" +
                     metricsUnixText(t) + "), '" + node + "', 'u', " + std::to_string(load) + ", '" + cores + "', " +
                     std::to_string(static_cast<int>(load)) + ")");
  }
  void collect(SysTime now, const Json& stats) {
    adminPersistRelayMetrics(app, dbTestContext(), nullptr, stats, Json::object(), relayDoc(R"({"ping_ms":1.25})"), now);
  }
  EnvGuard env;
  frame::App app;
};

TEST_F(RelayMetricsTest, TwoCollectionsInOneMinuteLeaveOneRowWithTheLaterFigures) {
  collect(kMetricsTestNow, relayDoc(R"({"cpu":{"load_1m_percent":40,"cores":[{"id":"cpu1","usage_percent":0},
                       {"id":"cpu0","usage_percent":12.5}]},"ram":{"used_percent":10},"disk":{"used_percent":20},
                       "traffic":{"rx_bytes":1000.9,"tx_bytes":"5"}})"));
  collect(kMetricsTestNow + 20s, relayDoc(R"({"cpu":{"cpu_queue_percent":55.5,"load_1m_percent":40,"cores":[{"id":"cpu0","usage_percent":3}]},
                            "ram":{"used_percent":11}})"));
  EXPECT_EQ(q("SELECT count(*), min(to_char(bucket_ts AT TIME ZONE 'UTC', 'HH24:MI:SS')), min(node_id),"
              " min(cpu_load_percent), min(cpu_core_usage_json::text), min(ram_used_percent), min(db_ping_ms)"
              " FROM relay_metrics_1m"),
            R"(1|12:02:00|local|55.5|{"cpu0": 3}|11|1.25)");
  // Counted from the first collection: only the load percent there, and the byte counters.
  execSQL(app, "DELETE FROM relay_metrics_1m");
  collect(kMetricsTestNow, relayDoc(R"({"cpu":{"load_1m_percent":40,"cores":[{"id":"cpu1","usage_percent":0},
                       {"id":"cpu0","usage_percent":12.5}]},"traffic":{"rx_bytes":1000.9,"tx_bytes":"5"}})"));
  EXPECT_EQ(q("SELECT cpu_load_percent, cpu_core_usage_json::text, network_rx_bytes, network_tx_bytes"
              " FROM relay_metrics_1m"),
            R"(40|{"cpu0": 12.5, "cpu1": 0}|1000|5)");
  // The roll-ups hold the matching buckets.
  EXPECT_EQ(q("SELECT to_char(bucket_ts AT TIME ZONE 'UTC', 'HH24:MI'), cpu_load_percent FROM relay_metrics_5m"),
            "12:00|40");
  EXPECT_EQ(q("SELECT to_char(bucket_ts AT TIME ZONE 'UTC', 'HH24:MI'), cpu_load_percent FROM relay_metrics_1h"),
            "12:00|40");
}

TEST_F(RelayMetricsTest, RollUpsAverageAndTakeMaxima) {
  const SysTime b = std::chrono::floor<std::chrono::hours>(kMetricsTestNow) - 1h;  // 11:00
  minute(b, 10, R"({"cpu0": 10, "cpu1": "-5", "cpu2": "1e2"})");
  minute(b + 1min, 20, R"({"cpu0": "20", "cpu1": 30})");
  minute(b + 6min, 60, R"({"cpu0": 12.3456})");
  minute(b, 99, R"([1, 2])", "n2");
  minute(b - 1min, 1000);  // before the buckets asked for
  ASSERT_TRUE(aggregateRelayMetricBuckets(app, dbTestContext(), "relay_metrics_5m", 300, b + 2min));
  ASSERT_TRUE(aggregateRelayMetricBuckets(app, dbTestContext(), "relay_metrics_1h", 3600, b + 2min));
  EXPECT_EQ(q("SELECT node_id, to_char(bucket_ts AT TIME ZONE 'UTC', 'HH24:MI'), cpu_load_percent,"
              " requests_count, cpu_core_usage_json::text FROM relay_metrics_5m ORDER BY node_id, bucket_ts"),
            R"(n1|11:00|15|20|{"cpu0": 15, "cpu1": 30};n1|11:05|60|60|{"cpu0": 12.346};n2|11:00|99|99|{})");
  EXPECT_EQ(q("SELECT node_id, cpu_load_percent, requests_count, cpu_core_usage_json::text FROM relay_metrics_1h"
              " ORDER BY node_id"),
            R"(n1|30|60|{"cpu0": 14.115, "cpu1": 30};n2|99|99|{})");
  // One node only, and no table outside the two roll-ups.
  execSQL(app, "DELETE FROM relay_metrics_5m");
  ASSERT_TRUE(aggregateRelayMetricBuckets(app, dbTestContext(), "relay_metrics_5m", 300, b, "n2"));
  EXPECT_EQ(q("SELECT node_id, count(*) FROM relay_metrics_5m GROUP BY node_id"), "n2|1");
  EXPECT_FALSE(aggregateRelayMetricBuckets(app, dbTestContext(), "relay_metrics_1m", 300, b));
}

// The five-minute bucket that the 48-hour window cuts keeps the aggregate of
// all its minutes, on the first roll-up of a process and on every later one.
TEST_F(RelayMetricsTest, ACutBucketIsNeverRewrittenFromPartOfItsMinutes) {
  const SysTime cut = std::chrono::floor<std::chrono::minutes>(kMetricsTestNow - kRelayMetrics5mWindow) -
                      (std::chrono::floor<std::chrono::minutes>(kMetricsTestNow - kRelayMetrics5mWindow).time_since_epoch() %
                       5min);  // 12:00 two days earlier; the window starts at 12:02:30
  for (int i = 0; i < 5; ++i) minute(cut + std::chrono::minutes(i), 10.0 * (i + 1), "{}", "local");
  minute(cut, 7, "{}", "other");  // another node's rows are its own process's to roll up first
  const std::string cutBucket =
      "SELECT cpu_load_percent, requests_count FROM relay_metrics_5m WHERE node_id = 'local' AND bucket_ts = "
      "to_timestamp(" + metricsUnixText(cut) + ")";
  collect(kMetricsTestNow, relayDoc(R"({"cpu":{"cpu_queue_percent":1}})"));
  EXPECT_EQ(q(cutBucket), "30|50");
  EXPECT_EQ(q("SELECT count(*) FROM relay_metrics_5m WHERE node_id = 'other'"), "0");
  // A later collection, the window now well past the cut bucket's minutes.
  collect(kMetricsTestNow + 1min, relayDoc(R"({"cpu":{"cpu_queue_percent":2}})"));
  collect(kMetricsTestNow + 3min, relayDoc(R"({"cpu":{"cpu_queue_percent":4}})"));
  EXPECT_EQ(q(cutBucket), "30|50");
  // Later roll-ups touch only the buckets of minutes written since: a stale
  // older minute is not folded in again, the current bucket is.
  execSQL(app, "UPDATE relay_metrics_1m SET cpu_load_percent = 1000 WHERE bucket_ts < to_timestamp(" +
                   metricsUnixText(kMetricsTestNow - 24h) + ")");
  collect(kMetricsTestNow + 4min, relayDoc(R"({"cpu":{"cpu_queue_percent":8}})"));
  EXPECT_EQ(q(cutBucket), "30|50");
  EXPECT_EQ(q("SELECT to_char(bucket_ts AT TIME ZONE 'UTC', 'HH24:MI'), cpu_load_percent FROM relay_metrics_5m"
              " WHERE node_id = 'local' AND bucket_ts > to_timestamp(" + metricsUnixText(kMetricsTestNow - 24h) +
              ") ORDER BY bucket_ts"),
            "12:00|1.5;12:05|6");
  // A new process recomputes its window once, from whole buckets: the cut
  // bucket comes back with all its (now changed) minutes.
  app.hostMetrics = newState();
  collect(kMetricsTestNow + 2min, relayDoc(R"({"cpu":{"cpu_queue_percent":8}})"));
  EXPECT_EQ(q(cutBucket), "1000|50");
}

TEST_F(RelayMetricsTest, RetentionOfThirtyDays) {
  const SysTime old = kMetricsTestNow - kRelayMetricsRetention;
  minute(old - 1min, 1);
  minute(old - 30h, 1);
  minute(old + 1min, 2);
  for (const char* table : {"relay_metrics_5m", "relay_metrics_1h"})
    execSQL(app, std::string("INSERT INTO ") + table + " (bucket_ts, node_id) VALUES (to_timestamp(" +
                     metricsUnixText(old - 2h) + "), 'n1'), (to_timestamp(" + metricsUnixText(old + 1h) + "), 'n1')");
  collect(kMetricsTestNow, relayDoc(R"({"cpu":{"cpu_queue_percent":1}})"));
  EXPECT_EQ(q("SELECT count(*) FROM relay_metrics_1m WHERE bucket_ts < to_timestamp(" + metricsUnixText(old) + ")"), "0");
  EXPECT_EQ(q("SELECT count(*) FROM relay_metrics_1m WHERE node_id = 'n1'"), "1");
  for (const char* table : {"relay_metrics_5m", "relay_metrics_1h"})
    EXPECT_EQ(q(std::string("SELECT count(*) FROM ") + table + " WHERE bucket_ts < to_timestamp(" + metricsUnixText(old) +
                ")"),
              "0")
        << table;
  // The hour bucket that straddles the cutoff was not rewritten from the minutes left in it.
  EXPECT_EQ(q("SELECT count(*) FROM relay_metrics_1h WHERE node_id = 'n1' AND cpu_load_percent = 2"), "0");
}

TEST_F(RelayMetricsTest, NothingWithoutTheMinuteTable) {
  execSQL(app, "DROP TABLE relay_metrics_1m");
  execSQL(app, "INSERT INTO relay_metrics_5m (bucket_ts, node_id) VALUES (to_timestamp(0), 'n1')");
  collect(kMetricsTestNow, relayDoc(R"({"cpu":{"cpu_queue_percent":1}})"));
  // Neither roll-ups nor the prune ran.
  EXPECT_EQ(q("SELECT count(*) FROM relay_metrics_5m"), "1");
}

}  // namespace
}  // namespace meshd::metrics
