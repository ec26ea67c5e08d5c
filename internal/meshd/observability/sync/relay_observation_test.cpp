// The observability worker's pieces on a real database: its settings, the
// dominant version, peer-state and cursor rows, the checksum due test, and the
// cycle that refuses to name another relay as this node.
#include "meshd/observability/sync/relay_observation.h"

#include <gtest/gtest.h>

#include <string>

#include "meshd/frame/app_test_support.h"
#include "meshd/frame/peer_urls.h"
#include "platform/json/reader.h"

namespace meshd::observability {
namespace {

using frame::test_support::execSQL;
using frame::test_support::rowsText;
using namespace std::chrono_literals;

// Each bound falls back to the default instead of being clamped: 500ms gives 10s, not 1s, and a
// timeout of 2s gives 15s, not 3s. Values above the floor pass unchanged, so 4s stays 4s and 1m
// becomes 60s.
TEST(RelayObservationSettings, DurationsAndSwitches) {
  frame::test_support::EnvGuard env;
  struct Case {
    const char* interval;
    const char* timeout;
    std::chrono::nanoseconds wantInterval, wantTimeout;
  } cases[] = {{"500ms", "2s", 10s, 15s}, {"10", "1m", 10s, 60s}, {"3s", "", 3s, 15s}, {"", "4s", 10s, 4s}};
  for (const auto& c : cases) {
    env.set("RELAY_SYNC_OBSERVABILITY_INTERVAL", c.interval);
    env.set("RELAY_SYNC_OBSERVABILITY_TIMEOUT", c.timeout);
    EXPECT_EQ(relayObservabilityInterval(), c.wantInterval) << c.interval;
    EXPECT_EQ(relayObservabilityTimeout(), c.wantTimeout) << c.timeout;
  }
  // The switch takes fewer spellings than an operator may expect: "yes" and "on" leave it off,
  // while "True" and "1" turn it on.
  for (auto [value, want] :
       {std::pair{"yes", false}, {"on", false}, {"True", true}, {"1", true}, {"0", false}}) {
    env.set("RELAY_SYNC_OBSERVABILITY_PULL_EVENTS", value);
    EXPECT_EQ(relayObservabilityPullEventsEnabled(), want) << value;
  }
}

// Zero counts and a document that is not an object both end in the fallback. A count given as text
// still counts, so {"x": "4"} yields "x".
TEST(RelayObservationSettings, DominantVersion) {
  struct Case {
    const char* counts;
    const char* want;
  } cases[] = {
      {R"({"3": 2, "2": 1})", "3"}, {R"({"3": 0, "2": 0})", "fb"}, {R"("3")", "fb"}, {R"({"x": "4"})", "x"}};
  for (const auto& c : cases)
    EXPECT_EQ(relayDominantVersion(*platform::json::parse(c.counts), "fb"), c.want) << c.counts;
}

class RelayObservationRows : public ::testing::Test {
 protected:
  // Each test gets its own App from the fixture, connected before the body runs. The expected
  // strings rely on rowsText joining columns with | and rows with a semicolon.
  void SetUp() override { frame::test_support::connect(app_, "observability_rows"); }
  platform::Context ctx() { return frame::test_support::dbTestContext(); }
  std::string q(const std::string& sql) { return rowsText(*app_.hotPool(), sql); }
  frame::App app_;
};

TEST_F(RelayObservationRows, PeerStateKeepsWalletAndLastSeenOverAFailure) {
  relayObservedPeer p;
  p.PeerID = "p1";
  p.BaseURL = "http://p1.example";
  p.WalletID = std::string(32, 'W');
  p.Status = p.VerifyStatus = "ok";
  p.LastPingRTTMS = 7;
  ASSERT_TRUE(upsertRelayObservedPeer(app_, ctx(), p));
  // Kept as text so that the second upsert, which reports an error, can be checked to leave
  // exactly this time in place.
  const std::string seen = q("SELECT last_seen_at FROM relay_sync_peer_state");
  EXPECT_NE(seen, "NULL");
  p.WalletID = std::string(31, 'X');  // not a wallet id: the stored one stays
  p.Status = p.VerifyStatus = "error";
  p.LastError = "peer_ping_failed: down";
  // A round trip of 0 is stored as NULL, so a failed ping cannot pass for an instant one.
  p.LastPingRTTMS = 0;
  ASSERT_TRUE(upsertRelayObservedPeer(app_, ctx(), p));
  EXPECT_EQ(q("SELECT wallet_id, last_ping_status, last_ping_rtt_ms, last_error, last_seen_at FROM "
              "relay_sync_peer_state"),
            std::string(32, 'W') + "|error|NULL|peer_ping_failed: down|" + seen);
  // This one has the right length, 32 characters, so it is the hyphen that gets it refused and the
  // stored id kept.
  p.WalletID = "wallet-with-a-hyphen-0123456789a";
  ASSERT_TRUE(upsertRelayObservedPeer(app_, ctx(), p));
  EXPECT_EQ(q("SELECT wallet_id FROM relay_sync_peer_state"), std::string(32, 'W'));
}

// Lag is the distance between the two comparable counts, whatever its sign: 120 against 95 gives
// 25, and 120 against 130 gives 10. Rows pair self with each other peer in both directions; there
// is none for self with itself or for up with down. A peer's error goes on the row that starts at
// self, and the reverse row carries a fixed text.
TEST_F(RelayObservationRows, CursorRowsCarryTheLagBothWays) {
  relayObservedPeer self, up, down;
  self.PeerID = "self";
  self.ComparableEventsCount = 120;
  up.PeerID = "up";
  up.ComparableEventsCount = 95;
  down.PeerID = "down";
  down.ComparableEventsCount = 130;
  down.LastError = "peer_ping_failed: x";
  refreshRelaySyncCursorRows(app_, ctx(), {self, up, down}, self);
  EXPECT_EQ(q("SELECT source_peer_id, target_peer_id, lag_events, pending_events, COALESCE(last_error, '-')"
              " FROM relay_sync_cursors ORDER BY 1, 2"),
            "down|self|10|10|target_not_reporting_sync_state;self|down|10|10|peer_ping_failed: x;"
            "self|up|25|25|-;up|self|25|25|-");
}

// With no domains named, the number of rows decides and not their names, as the made-up d1 to d18
// show. At 17 rows the peer is due whatever their age; at 18 the age counts, so rows 10 seconds
// old are not due at 60s but are at 5s.
TEST_F(RelayObservationRows, ChecksumDueTest) {
  EXPECT_TRUE(relayShouldRefreshChecksumPeer(app_, ctx(), "p", 60s));  // no rows
  EXPECT_TRUE(relayShouldRefreshChecksumPeer(app_, ctx(), "", 60s));
  EXPECT_TRUE(relayShouldRefreshChecksumPeer(app_, ctx(), "p", 0s));
  execSQL(app_,
          "INSERT INTO relay_sync_checksums (domain, peer_id, data_hash, calculated_at)"
          " SELECT 'd' || g, 'p', 'h', now() - interval '10 seconds' FROM generate_series(1, 17) g");
  EXPECT_TRUE(relayShouldRefreshChecksumPeer(app_, ctx(), "p", 60s));  // 17 domains: due at once
  execSQL(app_,
          "INSERT INTO relay_sync_checksums (domain, peer_id, data_hash, calculated_at)"
          " VALUES ('d18', 'p', 'h', now() - interval '10 seconds')");
  EXPECT_FALSE(relayShouldRefreshChecksumPeer(app_, ctx(), "p", 60s));
  EXPECT_TRUE(relayShouldRefreshChecksumPeer(app_, ctx(), "p", 5s));
}

// This node's own height and hash are its newest certificate's, and none while
// a ledger table is missing, as in the ledger status.
TEST_F(RelayObservationRows, SelfObservationCarriesTheNewestCertificate) {
  replication::relaySyncPeer entry;
  entry.PeerID = "self";
  entry.BaseURL = "https://relay-a.example/";
  relayObservedPeer p = observeSelfRelay(app_, ctx(), entry);
  EXPECT_EQ(p.LedgerHeight, 0);
  EXPECT_EQ(p.LedgerHash, "");
  execSQL(app_,
          "INSERT INTO ledger_certificates (ledger_height, round_id, certificate_hash)"
          " SELECT g, 'r' || g, 'h' || g FROM generate_series(1, 3) g");
  p = observeSelfRelay(app_, ctx(), entry);
  EXPECT_EQ(p.Status, "ok");
  EXPECT_EQ(p.LedgerHeight, 3);
  EXPECT_EQ(p.LedgerHash, "h3");
  // The three certificates are still there after this drop, so the fall back to height 0 comes
  // from the missing table alone.
  execSQL(app_, "DROP TABLE settlement_apply_log");
  p = observeSelfRelay(app_, ctx(), entry);
  EXPECT_EQ(p.LedgerHeight, 0);
  EXPECT_EQ(p.LedgerHash, "");
}

TEST_F(RelayObservationRows, NoCycleWithoutThisNodesOwnEntry) {
  frame::test_support::EnvGuard env;
  // With these unset and a single foreign address in KNOWN_PEERS, no peer can match this node. The
  // cycle still returns success, so the empty tables are the evidence that it was skipped.
  for (const char* key : {"RELAY_PUBLIC_URL", "APP_URL", "LOCAL_URL"}) env.unset(key);
  env.set("KNOWN_PEERS", "http://127.0.0.1:9/");
  ASSERT_TRUE(refreshRelaySyncObservability(app_, ctx()));
  EXPECT_EQ(q("SELECT count(*) FROM relay_sync_peer_state"), "0");
  EXPECT_EQ(q("SELECT count(*) FROM relay_sync_checksums"), "0");
}

}  // namespace
}  // namespace meshd::observability
