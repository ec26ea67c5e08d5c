// The metrics worker of a real meshd: minute rows and their roll-ups under the
// node's stable id, this relay's resource sample, the route samples, and the
// switch that keeps the worker off.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "meshd/frame/peer_urls.h"
#include "support/app_database.h"
#include "support/meshd_db_fixture.h"
#include "support/meshd_process.h"

namespace meshd_test {
namespace {

using namespace std::chrono_literals;

// A CPU counters file with two cores, so the per-core keys do not depend on the host.
class ProcStatFixture {
 public:
  ProcStatFixture()
      : path_(std::filesystem::temp_directory_path() /
              ("metrics_worker_stat_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++))) {
    std::ofstream(path_) << "cpu  0 0 0 0 0 0 0 0\ncpu0 100 0 0 100 0 0 0 0\ncpu1 300 0 0 100 0 0 0 0\n";
  }
  ~ProcStatFixture() { std::filesystem::remove(path_); }
  std::string path() const { return path_.string(); }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path path_;
};

std::map<std::string, std::string> metricsNodeEnv(const std::string& publicURL, const std::string& stat) {
  return {{"RELAY_PUBLIC_URL", publicURL},
          {"RELAY_PROC_STAT_PATH", stat},
          {"RELAY_SYNC_OBSERVABILITY_WORKER_ENABLED", "0"},
          {"RELAY_PEER_CAPABILITY_PREWARM_ENABLED", "off"}};
}

std::string quoted(const std::string& s) {
  return "'" + s + "'";
}

TEST(MetricsWorker, WritesTheMinuteRowRollUpsAndResourceSampleThenRouteSamples) {
  ProcStatFixture stat;
  MeshdDbFixture nodes;
  ASSERT_TRUE(nodes.start("metrics_worker", metricsNodeEnv("https://r1.example", stat.path())));
  AppDatabase db(nodes.url());
  const std::string id = quoted(meshd::frame::stableRelayPeerID("https://r1.example"));

  // The first collection runs at start: the current minute's row, with per-core keys.
  EXPECT_EQ(db.waitFor("SELECT count(*) FROM relay_metrics_1m WHERE node_id = " + id +
                           " AND cpu_core_usage_json ?& array['cpu0', 'cpu1']"
                           " AND bucket_ts = date_trunc('minute', bucket_ts)"
                           " AND bucket_ts > now() - interval '2 minutes' AND node_url = 'https://r1.example/'",
                       "1", 60s),
            "1")
      << nodes.node().log();
  EXPECT_EQ(db.waitFor("SELECT count(*) FROM relay_route_metric_samples", "0", 1s), "0");
  const std::string firstMinute = "(SELECT extract(epoch FROM min(bucket_ts)) FROM relay_metrics_1m WHERE node_id = " + id + ")";
  for (const auto& [table, width] : {std::pair{"relay_metrics_5m", "300"}, std::pair{"relay_metrics_1h", "3600"}})
    EXPECT_EQ(db.waitFor(std::string("SELECT count(*) FROM ") + table + " WHERE node_id = " + id +
                             " AND bucket_ts = to_timestamp(floor(" + firstMinute + " / " + width + ") * " + width +
                             ") AND cpu_core_usage_json ?& array['cpu0', 'cpu1']",
                         "1", 30s),
              "1")
        << table;
  EXPECT_EQ(db.waitFor("SELECT node_type, sample_source, verified, node_url FROM network_resource_metrics_1m"
                       " WHERE node_id = " + id,
                       "relay|relay_runtime|t|https://r1.example/", 30s),
            "relay|relay_runtime|t|https://r1.example/");

  // The rest of the first collection (its route step found no counters) is a
  // few statements behind the resource sample.
  std::this_thread::sleep_for(2s);
  // N requests of one registry route; the next collection (a minute on) writes one row for it.
  constexpr int kRequests = 7;
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(nodes.node().request("GET", "/peer/ping").status, 200);
  EXPECT_EQ(db.waitFor("SELECT count(*), min(requests_total), min(method) FROM relay_route_metric_samples"
                       " WHERE route = '/peer/ping' AND node_id = " + id,
                       "1|7|GET", 120s),
            "1|7|GET")
      << nodes.node().log();

  nodes.node().signal(SIGTERM);
  EXPECT_EQ(nodes.node().wait_exit(), 0) << nodes.node().log();
}

// Only "0" keeps the worker off; "false" leaves it on.
TEST(MetricsWorker, OnlyZeroSwitchesTheWorkerOff) {
  ProcStatFixture stat;
  MeshdDbFixture nodes;
  auto off = metricsNodeEnv("https://off.example", stat.path());
  off["RELAY_ADMIN_METRICS_WORKER_ENABLED"] = "0";
  auto on = metricsNodeEnv("https://on.example", stat.path());
  on["RELAY_ADMIN_METRICS_WORKER_ENABLED"] = "false";
  ASSERT_TRUE(nodes.start("metrics_switch", off));
  ASSERT_TRUE(nodes.startAnother(on));
  AppDatabase db(nodes.url());
  const std::string onID = quoted(meshd::frame::stableRelayPeerID("https://on.example"));
  const std::string offID = quoted(meshd::frame::stableRelayPeerID("https://off.example"));
  EXPECT_EQ(db.waitFor("SELECT count(*) FROM relay_metrics_1m WHERE node_id = " + onID, "1", 60s), "1");
  EXPECT_EQ(db.waitFor("SELECT count(*) FROM network_resource_metrics_1m WHERE node_id = " + onID, "1", 30s), "1");
  // The node with the worker off started first and wrote nothing.
  for (const char* table : {"relay_metrics_1m", "relay_metrics_5m", "relay_metrics_1h", "network_resource_metrics_1m"})
    EXPECT_EQ(db.q(std::string("SELECT count(*) FROM ") + table + " WHERE node_id = " + offID), "0") << table;
  for (std::size_t i = 0; i < 2; ++i) {
    nodes.node(i).signal(SIGTERM);
    EXPECT_EQ(nodes.node(i).wait_exit(), 0) << nodes.node(i).log();
  }
}

}  // namespace
}  // namespace meshd_test
