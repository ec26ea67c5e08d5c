// Resource samples: built from host statistics, read from other nodes, and
// stored one verified row per node and minute.
#include "meshd/registry/lifecycle/resource_metrics.h"

#include <gtest/gtest.h>

#include "meshd/frame/app_test_support.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshd::registry {
namespace {

using frame::test_support::execSQL;
using frame::test_support::rowsText;
using platform::json::Json;

Json resourceJSON(const std::string& text) {
  return *platform::json::parse(text);
}
std::string sampleText(const nodeResourceMetrics& m) {
  return platform::json::dump(nodeResourceMetricsJSON(m)).value_or("");
}

TEST(ResourceSamples, BuiltFromHostStatistics) {
  struct Case {
    const char* name;
    const char* stats;
    const char* want;  // the sample after "source"
  } cases[] = {
      {"ready cores averaged, a busy unready one and one above 100 left out",
       R"({"cpu": {"cores": [{"sample_ready": true, "usage_percent": 10}, {"sample_ready": "true", "usage_percent": "20%"},
           {"sample_ready": false, "usage_percent": 90}, {"sample_ready": true, "usage_percent": 120}]}})",
       R"(,"cpu_usage_percent":15})"},
      {"a local queue of 250 kept", R"({"cpu": {"cpu_queue_percent": 250}})", R"(,"cpu_queue_percent":250})"},
      {"no interface, no counters", R"({"traffic": {"interfaces": [], "rx_bytes": 5}})", "}"},
      {"a negative counter raised to 0",
       R"({"traffic": {"interfaces": [{}], "rx_bytes": -5, "tx_bytes": "7"}})",
       R"(,"network_rx_bytes":0,"network_tx_bytes":7})"},
      {"ram and disk rounded", R"({"ram": {"used_percent": 12.34567}, "disk": {"used_percent": "50"}})",
       R"(,"ram_used_percent":12.346,"disk_used_percent":50})"},
      {"no sections", R"({})", "}"},
  };
  for (const auto& c : cases) {
    const nodeResourceMetrics m = nodeResourceMetricsFromStatsAt(resourceJSON(c.stats), 1700000059);
    const std::string head =
        std::string(R"({"schema":"orvek.node.resource-metrics.v1","observed_at":1700000040,)") +
        (std::string(c.want) == "}" ? R"("available":false)" : R"("available":true)") +
        R"(,"source":"relay_runtime")";
    EXPECT_EQ(sampleText(m), head + c.want) << c.name;
  }
}

TEST(ResourceSamples, ReadFromAnotherNode) {
  const std::string head =
      R"({"schema":"orvek.node.resource-metrics.v1","observed_at":1700000000,"available":true)";
  struct Case {
    const char* name;
    std::string sample;  // the metrics part of the received sample
    const char* want;    // the metrics part of what is read, "" for none
  } cases[] = {
      {"a queue of 250 kept", R"("cpu_queue_percent": 250)", R"("cpu_queue_percent":250)"},
      {"a queue of 10001 dropped", R"("cpu_queue_percent": 10001, "ram_used_percent": 1)",
       R"("ram_used_percent":1)"},
      {"12.3456 as text kept as 12.346", R"("ram_used_percent": "12.3456")", R"("ram_used_percent":12.346)"},
      {"an empty text or a boolean absent, the others stay",
       R"("ram_used_percent": "", "disk_used_percent": true, "cpu_usage_percent": 101, "network_tx_bytes": 3)",
       R"("network_tx_bytes":3)"},
      {"1.5 and 2^53 as numbers absent", R"("network_rx_bytes": 1.5, "network_tx_bytes": 9007199254740992)",
       ""},
      {"1024.0 kept, 2^53 as text kept",
       R"("network_rx_bytes": 1024.0, "network_tx_bytes": "9007199254740992")",
       R"("network_rx_bytes":1024,"network_tx_bytes":9007199254740992)"},
      {"a negative counter absent", R"("network_rx_bytes": -1, "cpu_usage_percent": 0)",
       R"("cpu_usage_percent":0)"},
  };
  for (const auto& c : cases) {
    const nodeResourceMetrics m =
        nodeResourceMetricsFromAny(resourceJSON(head + R"(,"source":"storage_agent",)" + c.sample + "}"));
    std::string got = sampleText(m);
    const std::string want =
        std::string(R"({"schema":"orvek.node.resource-metrics.v1","observed_at":1700000000,)") +
        (*c.want ? R"("available":true,"source":"storage_agent",)" + std::string(c.want) + "}"
                 : R"("available":false,"source":"storage_agent"})");
    EXPECT_EQ(got, want) << c.name;
  }
  for (
      const char* refused :
      {R"({"schema": "orvek.node.resource-metrics.v2", "observed_at": 5, "available": true, "ram_used_percent": 1})",
       R"({"schema": "orvek.node.resource-metrics.v1", "observed_at": 0, "available": true, "ram_used_percent": 1})",
       R"({"schema": "orvek.node.resource-metrics.v1", "observed_at": 5, "available": false, "ram_used_percent": 1})",
       R"([1, 2])"}) {
    const nodeResourceMetrics m = nodeResourceMetricsFromAny(resourceJSON(refused));
    EXPECT_FALSE(m.Available) << refused;
    EXPECT_FALSE(m.RAMUsedPercent) << refused;
  }
}

class ResourceSampleRows : public ::testing::Test {
 protected:
  void SetUp() override { frame::test_support::connect(app_, "resource_samples"); }
  platform::Context ctx() { return frame::test_support::dbTestContext(); }
  std::string q(const std::string& sql) { return rowsText(*app_.hotPool(), sql); }
  nodeResourceMetrics sample(int64_t observedAt, double ram) {
    nodeResourceMetrics m;
    m.ObservedAt = observedAt;
    m.Source = "test";
    m.RAMUsedPercent = ram;
    m.Available = true;
    return m;
  }
  frame::App app_;
};

TEST_F(ResourceSampleRows, StoredOnlyWhenVerifiedKnownAndFreshAndTheLaterObservationWins) {
  const int64_t now = frame::unixNow();
  const int64_t minute = now - now % 60 - 120;
  struct Case {
    const char* name;
    std::string id, type;
    int64_t at;
    bool verified;
    bool stored;
  } cases[] = {
      {"25 hours old", "n-old", "relay", now - 25 * 3600, true, false},
      {"24 hours old to the second", "n-day", "relay", now - 24 * 3600 + 2, true, true},
      {"6 minutes ahead", "n-ahead", "relay", now + 6 * 60, true, false},
      {"unverified", "n-unverified", "relay", now, false, false},
      {"a service", "n-service", "service", now, true, false},
      {"a type with capitals and blanks", "n-storage", "  Storage ", now, true, true},
      {"a blank id", "  ", "relay", now, true, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(persistNodeResourceMetrics(app_, ctx(), c.id, c.type, "https://n.example", sample(c.at, 1),
                                           c.verified));
    EXPECT_EQ(q("SELECT count(*) FROM network_resource_metrics_1m WHERE node_id = '" +
                std::string(frame::trimSpace(c.id)) + "'"),
              c.stored ? "1" : "0")
        << c.name;
  }
  EXPECT_EQ(q("SELECT node_type, node_url, sample_source FROM network_resource_metrics_1m WHERE node_id = "
              "'n-storage'"),
            "storage|https://n.example/|test");
  nodeResourceMetrics unavailable = sample(now, 1);
  unavailable.Available = false;
  ASSERT_TRUE(persistNodeResourceMetrics(app_, ctx(), "n-none", "relay", "", unavailable, true));
  EXPECT_EQ(q("SELECT count(*) FROM network_resource_metrics_1m WHERE node_id = 'n-none'"), "0");

  // One minute: the later observation stays, a replayed older one changes nothing.
  ASSERT_TRUE(
      persistNodeResourceMetrics(app_, ctx(), "n-minute", "relay", "", sample(minute + 10, 10), true));
  ASSERT_TRUE(
      persistNodeResourceMetrics(app_, ctx(), "n-minute", "relay", "", sample(minute + 40, 40), true));
  ASSERT_TRUE(
      persistNodeResourceMetrics(app_, ctx(), "n-minute", "relay", "", sample(minute + 20, 20), true));
  EXPECT_EQ(q("SELECT count(*), max(ram_used_percent), extract(epoch FROM max(bucket_ts))::bigint FROM "
              "network_resource_metrics_1m WHERE node_id = 'n-minute'"),
            "1|40|" + std::to_string(minute));

  execSQL(app_,
          "UPDATE network_resource_metrics_1m SET bucket_ts = now() - interval '32 days' WHERE node_id = "
          "'n-day'");
  pruneNodeResourceMetrics(app_, ctx());
  EXPECT_EQ(q("SELECT count(*) FROM network_resource_metrics_1m WHERE node_id = 'n-day'"), "0");
  EXPECT_EQ(q("SELECT count(*) FROM network_resource_metrics_1m WHERE node_id = 'n-minute'"), "1");
}

TEST_F(ResourceSampleRows, StorageSamplesFromTheNewestVerifiedOkHeartbeat) {
  const std::string wallet(32, 'W');
  for (const char* node : {"st-fresh", "st-old", "st-degraded", "st-stale-sample", "st-unverified"})
    execSQL(app_,
            "INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey, "
            "base_url,"
            " status, challenge_status) VALUES ('" +
                std::string(node) + "', 'storage', '" + wallet + "', '" + wallet + "', 'k', 'https://" +
                node + ".example', 'active', 'verified')");
  const int64_t now = frame::unixNow();
  auto beat = [&](const std::string& id, const std::string& node, int64_t observedAgo,
                  const std::string& status, const std::string& signature, int64_t sampleAgo, double ram) {
    const std::string metrics =
        R"({"resource_metrics": {"schema": "orvek.node.resource-metrics.v1", "observed_at": )" +
        std::to_string(now - sampleAgo) + R"(, "available": true, "source": "agent", "ram_used_percent": )" +
        std::to_string(ram) + "}}";
    execSQL(
        app_,
        "INSERT INTO network_node_heartbeats (heartbeat_id, node_id, node_type, node_wallet_id, reported_at,"
        " observed_at, status, source, signature_status, raw_payload_hash, metadata_json) VALUES ('" +
            id + "', '" + node + "', 'storage', '" + wallet + "', to_timestamp(" +
            std::to_string(now - observedAgo) + "), to_timestamp(" + std::to_string(now - observedAgo) +
            "), '" + status + "', 'agent', '" + signature + "', 'h', '" + metrics + "')");
  };
  beat("h1", "st-fresh", 30, "ok", "verified", 30, 11);
  beat("h2", "st-fresh", 300, "ok", "verified", 300, 22);  // older: not used
  beat("h3", "st-old", 16 * 60, "ok", "verified", 16 * 60, 33);
  beat("h4", "st-degraded", 10, "degraded", "verified", 10, 44);
  beat("h5", "st-degraded", 600, "ok", "verified", 600, 55);
  beat("h6", "st-stale-sample", 60, "ok", "verified", 20 * 60, 66);
  beat("h7", "st-unverified", 60, "ok", "invalid", 60, 77);
  persistStorageResourceMetrics(app_, ctx());
  EXPECT_EQ(q("SELECT node_id, node_type, ram_used_percent, verified FROM network_resource_metrics_1m ORDER "
              "BY node_id"),
            "st-degraded|storage|55|t;st-fresh|storage|11|t");
}

}  // namespace
}  // namespace meshd::registry
