// Background tasks of real meshd processes: two nodes draining one relay
// outbox, and the peer capability prewarm against fake peers.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "meshd/frame/app.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/settlement/settlement.h"
#include "platform/db/pool.h"
#include "support/app_database.h"
#include "support/fake_peer.h"
#include "support/meshd_db_fixture.h"
#include "support/meshd_process.h"

namespace meshd_test {
namespace {

using namespace std::chrono_literals;
using platform::json::Json;

platform::Context ctx() {
  return platform::Context().with_timeout(60s);
}

// An App over the database, as a producer of outbox rows and a reader of results.
using Database = AppDatabase;

Json eventPayload(int n) {
  return Json::obj({{"event_type", "settlement_batch_applied"},
                    {"batch_id", "batch-" + std::to_string(n)},
                    {"batch_height", n},
                    {"status", "applied"},
                    {"applied_items", n % 7}});
}

// On top of the DB_* settings the fixture adds.
std::map<std::string, std::string> outboxNodeEnv(const std::string& publicURL) {
  return {{"RELAY_PUBLIC_URL", publicURL},
          {"RELAY_OUTBOX_WORKER_LIMIT", "10"},
          {"RELAY_OUTBOX_WORKER_INTERVAL", "25ms"},
          {"RELAY_PEER_CAPABILITY_PREWARM_ENABLED", "off"}};
}

// Two nodes on one database split the outbox between them: every row is handed
// over exactly once and every distinct event is written exactly once.
TEST(OutboxWorkers, TwoNodesDrainOneOutbox) {
  MeshdDbFixture nodes;
  ASSERT_TRUE(nodes.start("workers_outbox", outboxNodeEnv("http://node-a.test/")));
  ASSERT_TRUE(nodes.startAnother(outboxNodeEnv("http://node-b.test/")));
  MeshdProcess& a = nodes.node(0);
  MeshdProcess& b = nodes.node(1);
  Database db(nodes.url());

  // 2000 events; half of them get a second step that differs only in its state,
  // which is a second outbox row of the same event.
  constexpr int kEvents = 2000;
  int rows = 0;
  for (int n = 0; n < kEvents; ++n) {
    Json p = eventPayload(n);
    const std::string batch = "batch-" + std::to_string(n);
    ASSERT_TRUE(meshd::settlement::persistSettlementEventOutbox(db.app(), ctx(), "settlement_batch_applied",
                                                                batch, "certified", p));
    ++rows;
    if (n % 2 == 0) {
      ASSERT_TRUE(meshd::settlement::persistSettlementEventOutbox(db.app(), ctx(), "settlement_batch_applied",
                                                                  batch, "applied", p));
      ++rows;
    }
  }
  ASSERT_EQ(db.q("SELECT count(*) FROM relay_outbox"), std::to_string(rows));

  EXPECT_EQ(db.waitFor("SELECT count(*) FROM relay_outbox WHERE processed_at IS NULL", "0"), "0")
      << a.log() << b.log();
  // Every row was claimed and none failed. A row can be claimed twice on a
  // loaded machine (its claim ran out mid-write); the event counts below are
  // what shows that nothing was handed over twice.
  EXPECT_EQ(db.q("SELECT count(*) FILTER (WHERE attempts < 1), count(*) FILTER (WHERE last_error IS NOT NULL)"
                 " FROM relay_outbox"),
            "0|0");
  EXPECT_EQ(
      db.q("SELECT count(*), count(DISTINCT event_hash), count(DISTINCT operation_id) FROM relay_event_log"),
      std::to_string(kEvents) + "|" + std::to_string(kEvents) + "|" + std::to_string(kEvents));
  // Each node also writes its own read-nonce backfill marker; only the settlement events count here.
  EXPECT_EQ(db.q("SELECT count(*) FROM relay_sync_events WHERE entity_type = 'settlement'"),
            std::to_string(kEvents));
  // Each event under the hash of its producer's payload.
  for (int n : {0, 1, 999, kEvents - 1}) {
    Json p = eventPayload(n);
    auto hash =
        meshd::settlement::settlementEventHash("settlement_batch_applied", "batch-" + std::to_string(n),
                                               *meshd::settlement::settlementPayloadHash(p));
    ASSERT_TRUE(hash);
    EXPECT_EQ(db.q("SELECT count(*) FROM relay_event_log WHERE event_hash = '" + *hash + "'"), "1") << n;
  }
  // The writer of a network event is the node whose source id it carries: both worked.
  const std::string idA = meshd::frame::stableRelayPeerID("http://node-a.test/");
  const std::string idB = meshd::frame::stableRelayPeerID("http://node-b.test/");
  EXPECT_EQ(db.q("SELECT count(DISTINCT source_peer_id) FROM relay_event_log WHERE source_peer_id IN ('" +
                 idA + "', '" + idB + "')"),
            "2");
  // Each node's head points at its own newest event.
  EXPECT_EQ(db.q("SELECT count(*) FROM relay_event_heads h WHERE h.last_event_id ="
                 " (SELECT max(event_id) FROM relay_event_log e WHERE e.source_peer_id = h.peer_id)"),
            "2");

  a.signal(SIGTERM);
  b.signal(SIGTERM);
  EXPECT_EQ(a.wait_exit(), 0) << a.log();
  EXPECT_EQ(b.wait_exit(), 0) << b.log();
}

// Only "0" turns the outbox worker off: a node with "false" drains everything,
// its neighbour with "0" nothing.
TEST(OutboxWorkers, OnlyZeroSwitchesTheWorkerOff) {
  auto envOff = outboxNodeEnv("http://node-off.test/");
  envOff["RELAY_OUTBOX_WORKER_ENABLED"] = "0";
  auto envOn = outboxNodeEnv("http://node-on.test/");
  envOn["RELAY_OUTBOX_WORKER_ENABLED"] = "false";
  MeshdDbFixture nodes;
  ASSERT_TRUE(nodes.start("workers_outbox_switch", envOff));
  Database db(nodes.url());
  for (int n = 0; n < 200; ++n) {
    ASSERT_TRUE(meshd::settlement::persistSettlementEventOutbox(db.app(), ctx(), "settlement_batch_applied",
                                                                "batch-" + std::to_string(n), "applied",
                                                                eventPayload(n)));
  }
  ASSERT_TRUE(nodes.startAnother(envOn));
  MeshdProcess& on = nodes.node(1);
  EXPECT_EQ(db.waitFor("SELECT count(*) FROM relay_outbox WHERE processed_at IS NULL", "0"), "0") << on.log();
  EXPECT_EQ(db.q("SELECT count(*), min(source_peer_id), max(source_peer_id) FROM relay_event_log"),
            "200|" + meshd::frame::stableRelayPeerID("http://node-on.test/") + "|" +
                meshd::frame::stableRelayPeerID("http://node-on.test/"));
}

bool isStatusProbe(const FakeRequest& r) {
  return r.method == "GET" && r.path == "/network/relay/wallet-write/status";
}

// A node without a database probes its known peers again and again, but never
// itself, even when KNOWN_PEERS names it.
TEST(PeerCapabilityPrewarm, ProbesKnownPeersButNotItself) {
  FakePeer other;
  FakePeer self;
  ASSERT_TRUE(other.started()) << other.error();
  ASSERT_TRUE(self.started()) << self.error();
  other.answerAlways({200, {{"Content-Type", "application/json"}}, R"({"wallet_transfer_ready":true})"});
  MeshdProcess node({{"RELAY_PUBLIC_URL", self.baseURL()},
                     {"KNOWN_PEERS", self.baseURL() + "/peer/ping, " + other.baseURL()},
                     {"RELAY_PEER_CAPABILITY_PREWARM_INTERVAL", "100ms"}});
  ASSERT_TRUE(node.start()) << node.log();
  ASSERT_TRUE(other.waitForCount(3, 20s)) << node.log();
  for (const auto& r : other.requests()) EXPECT_TRUE(isStatusProbe(r)) << r.method << " " << r.target;
  // Three passes probed the other peer; none reached this node's own address.
  EXPECT_EQ(self.count(), 0u);
}

}  // namespace
}  // namespace meshd_test
