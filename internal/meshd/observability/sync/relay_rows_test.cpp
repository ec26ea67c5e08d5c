// Relay rows from the sync peers, the registry, peer state and cursor totals.
#include "meshd/observability/sync/relay_rows.h"

#include <gtest/gtest.h>

#include <map>

#include "meshd/frame/app_test_support.h"
#include "meshd/frame/peer_urls.h"
#include "platform/json/writer.h"

namespace meshd::observability {
namespace {

using frame::test_support::execSQL;
using platform::json::Json;

// The value comes back as JSON text, so strings keep their quotes and a key holding null ("null")
// stays distinct from a key that is missing ("<absent>").
std::string text(const Json& row, const char* key) {
  const Json* v = row.find(key);
  return v ? platform::json::dump(*v).value_or("") : "<absent>";
}

class RelayRows : public ::testing::Test {
 protected:
  void SetUp() override {
    frame::test_support::connect(app_, "observability_relay_rows");
    env_.set("RELAY_PUBLIC_URL", "https://self.example");
    env_.set("KNOWN_PEERS", "https://peer.example");
    env_.set("RELAY_UPDATE_STATUS_FETCH_MANIFEST", "0");
  }
  // Later rows overwrite earlier ones with the same key, so the size of the map counts distinct
  // relays. The registry-only relay is keyed by its node_id, every other row by its peer_id, which
  // must be present.
  std::map<std::string, Json> byPeer(const Json& query = Json::object()) {
    std::map<std::string, Json> out;
    for (Json& r : relaySyncAdminRelays(app_, frame::test_support::dbTestContext(), nullptr, query))
      out[r.contains("node_id") && r.find("node_id")->as_string() == "reg-relay"
              ? "reg-relay"
              : r.find("peer_id")->as_string()] = r;
    return out;
  }
  frame::test_support::EnvGuard env_;
  frame::App app_;
};

TEST_F(RelayRows, SelfPeersRegistryPeerStateAndCursorTotals) {
  const std::string self = frame::stableRelayPeerID("https://self.example/");
  const std::string peer = frame::stableRelayPeerID("https://peer.example/");
  // The second node takes the configured peer's ID as its node_id, so registry and sync peer must
  // merge into one row instead of adding a fourth. The first has a blank protocol_version, which
  // has to come out as null.
  execSQL(
      app_,
      "INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey, base_url,"
      " status, challenge_status, protocol_version) VALUES ('reg-relay', 'relay', '" +
          std::string(32, 'O') + "', '" + std::string(32, 'R') +
          "', 'k', 'https://other.example', 'active', 'verified', ' '), ('" + peer + "', 'relay', '" +
          std::string(32, 'O') + "', '" + std::string(32, 'P') +
          "', 'k', 'https://peer.example', 'active', 'verified', '3')");
  execSQL(app_,
          "INSERT INTO relay_sync_peer_state (peer_id, base_url, last_ping_status, last_error, version,"
          " ledger_hash, ledger_height, verify_status, updated_at, last_ping_at) VALUES ('" +
              peer +
              "', 'https://peer.example/', 'error', 'peer_ping_failed: refused', '  ', "
              "'abcdefabcdefabcdef', 42, 'error', now(), now()), ('" +
              self + "', 'https://self.example/', 'unknown', NULL, 'v-self', NULL, NULL, 'ok', now(), NULL)");
  // Each direction of the pair has its own cursor. The third one points at "nobody", which is no
  // relay row, and must stay out of the totals: counted in, it would raise this node's outbox from
  // 5 to 105.
  execSQL(app_,
          "INSERT INTO relay_sync_cursors (source_peer_id, target_peer_id, pending_events, failed_events,"
          " lag_seconds, last_error) VALUES ('" +
              self + "', '" + peer + "', 5, 1, 7, 'sync_lag_detected'), ('" + peer + "', '" + self +
              "', 2, 0, 3, NULL), ('" + self + "', 'nobody', 100, 100, 100, 'x')");
  auto rows = byPeer();
  ASSERT_TRUE(rows.count(self) && rows.count(peer) && rows.count("reg-relay"))
      << rows.size() << " " << rows.begin()->first << " " << rows.rbegin()->first;
  EXPECT_EQ(rows.size(), 3u);
  const Json& s = rows[self];
  EXPECT_EQ(text(s, "role"), "\"self\"");
  EXPECT_EQ(text(s, "status"), "\"ok\"");  // a ping status of "unknown" leaves it
  EXPECT_EQ(text(s, "protocol_version"), "\"3\"");
  EXPECT_EQ(text(s, "version"), "\"v-self\"");
  // Outbox sums the cursors that start at the row's relay and inbox those that end there, so this
  // node shows 5 and 2 and the peer below the reverse. Failures add up over both directions (1 +
  // 0), while lag is the larger of 7 and 3.
  EXPECT_EQ(text(s, "outbox_pending"), "5");
  EXPECT_EQ(text(s, "inbox_pending"), "2");
  EXPECT_EQ(text(s, "failed_events"), "1");
  EXPECT_EQ(text(s, "sync_lag_sec"), "7");
  // Peer state holds no error for this node, so the cursor's error shows through; the peer's own
  // ping error below takes precedence over the same cursor error.
  EXPECT_EQ(text(s, "last_error"), "\"sync_lag_detected\"");
  EXPECT_EQ(text(s, "conflicts"), "0");

  const Json& p = rows[peer];
  EXPECT_EQ(text(p, "role"), "\"peer\"");
  EXPECT_EQ(text(p, "status"), "\"error\"");
  EXPECT_EQ(text(p, "peer_verify"), "\"error\"");
  EXPECT_EQ(text(p, "version"), "\"3\"");  // the sync peer's; a blank peer-state value erases nothing
  EXPECT_EQ(text(p, "ledger_height"), "42");
  // The stored hash has 18 characters, of which the short form keeps the first 12.
  EXPECT_EQ(text(p, "ledger_hash_short"), "\"abcdefabcdef\"");
  EXPECT_EQ(text(p, "outbox_pending"), "2");
  EXPECT_EQ(text(p, "inbox_pending"), "5");
  EXPECT_EQ(text(p, "sync_lag_sec"), "7");
  EXPECT_EQ(text(p, "last_error"), "\"peer_ping_failed: refused\"");
  EXPECT_NE(text(p, "last_ping_at").find("+00:00"), std::string::npos);

  const Json& r = rows["reg-relay"];
  EXPECT_EQ(text(r, "registry_status"), "\"active\"");
  EXPECT_EQ(text(r, "node_id"), "\"reg-relay\"");
  EXPECT_EQ(text(r, "wallet_id"), "\"" + std::string(32, 'R') + "\"");
  EXPECT_EQ(text(r, "protocol_version"), "null");
  // A closing quote proves a string value, since "null" and "<absent>" end in other characters.
  EXPECT_EQ(text(r, "last_seen").back(), '"');
  EXPECT_NE(text(r, "last_seen").find("Z\""), std::string::npos);
}

TEST_F(RelayRows, LimitAndAnUnknownRowWithAnError) {
  env_.set("KNOWN_PEERS", "https://p1.example,https://p2.example,https://p3.example");
  const std::string p1 = frame::stableRelayPeerID("https://p1.example/");
  // Both status columns are blank, so the stored last_error alone has to turn the row's status
  // into "error".
  execSQL(app_,
          "INSERT INTO relay_sync_peer_state (peer_id, base_url, last_ping_status, last_error, verify_status)"
          " VALUES ('" +
              p1 + "', 'https://p1.example/', '', 'base_url_missing', '')");
  EXPECT_EQ(text(byPeer()[p1], "status"), "\"error\"");
  struct Case {
    const char* limit;
    size_t most;
  } cases[] = {{"2", 2}, {"0", 100}, {"-3", 100}, {"x", 100}, {"1000", 500}};
  // This node and three peers make four relays, so "2" yields two rows and each other limit yields
  // four. Taken literally, "0" would have returned none.
  for (const auto& c : cases) {
    const auto got = relaySyncAdminRelays(app_, frame::test_support::dbTestContext(), nullptr,
                                          Json::obj({{"limit", c.limit}}));
    EXPECT_EQ(got.size(), std::min<size_t>(c.most, 4)) << c.limit;
  }
}

}  // namespace
}  // namespace meshd::observability
