// Two relays, each over its own database and naming the other as a known
// peer: what each records of the other, and the checksum views between them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "meshd/frame/encoding.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "support/two_relays.h"

namespace meshd_test {
namespace {

using platform::json::Json;
using namespace std::chrono_literals;

class TwoRelays : public TwoRelayNodes {
 protected:
  void start(Relay& r, const Relay& other) {
    ASSERT_TRUE(r.start({{"KNOWN_PEERS", other.url},
                         {"RELAY_SYNC_OBSERVABILITY_INTERVAL", "1s"},
                         {"RELAY_SYNC_CHECKSUM_INTERVAL", "1s"},
                         {"RELAY_SYNC_WAKEUP_ENABLED", "0"}}));
  }
  // domain -> status of A's checksums document.
  std::map<std::string, std::string> domainStatus() {
    std::map<std::string, std::string> out;
    Json doc = body(a_->node->request("GET", "/network/relay/sync/checksums"));
    if (const Json* d = doc.find("domains"); d && d->is_array())
      for (const Json& e : d->as_array()) out[e.find("domain")->as_string()] = e.find("status")->as_string();
    return out;
  }
};

TEST_F(TwoRelays, ObserveEachOtherAndCompareChecksums) {
  start(*a_, *b_);
  start(*b_, *a_);
  const std::string a = a_->peerID(), b = b_->peerID();
  auto state = [&](const std::string& peer) {
    return a_->q("SELECT last_ping_status FROM relay_sync_peer_state WHERE peer_id = '" + peer + "'");
  };
  ASSERT_TRUE(eventually([&] { return state(a) == "ok" && state(b) == "ok"; }))
      << a_->q("SELECT * FROM relay_sync_peer_state") << "\n"
      << a_->node->log();
  // B's published sample, stored on A as verified; A's own beside it.
  EXPECT_TRUE(eventually([&] {
    return a_->q("SELECT node_type, node_url, sample_source, verified, ram_used_percent BETWEEN 0 AND 100"
                 " FROM network_resource_metrics_1m WHERE node_id = '" + b + "' LIMIT 1") ==
               "relay|" + b_->url + "|relay_runtime|t|t" &&
           a_->q("SELECT count(*) > 0 FROM network_resource_metrics_1m WHERE node_id = '" + a + "'") == "t";
  })) << a_->q("SELECT * FROM network_resource_metrics_1m");
  EXPECT_TRUE(eventually([&] {
    return a_->q("SELECT source_peer_id = '" + a + "' FROM relay_sync_cursors ORDER BY 1") == "f;t" &&
           a_->q("SELECT count(*) FROM relay_sync_cursors WHERE (source_peer_id, target_peer_id) IN (('" + a +
                 "', '" + b + "'), ('" + b + "', '" + a + "'))") == "2";
  })) << a_->q("SELECT * FROM relay_sync_cursors");

  // Both relays' 18 rows, every domain agreeing while the data are equal.
  ASSERT_TRUE(eventually([&] {
    return a_->q("SELECT peer_id = '" + a + "', count(*) FROM relay_sync_checksums GROUP BY 1 ORDER BY 1") ==
           "f|18;t|18";
  })) << a_->q("SELECT domain, peer_id, row_count FROM relay_sync_checksums ORDER BY 1, 2");
  std::map<std::string, std::string> statuses;
  EXPECT_TRUE(eventually([&] {
    statuses = domainStatus();
    return statuses.size() == 18 &&
           std::all_of(statuses.begin(), statuses.end(), [](const auto& kv) { return kv.second == "match"; });
  })) << a_->node->request("GET", "/network/relay/sync/checksums").body;

  // Equal logs: both directions synced, no lag (each relay publishes the
  // counts the other compares with its own).
  EXPECT_TRUE(eventually([&] {
    Json m = body(a_->node->request("GET", "/network/relay/sync/matrix"));
    const Json* rows = m.find("matrix");
    if (!rows || rows->as_array().size() != 2 || m.find("status")->as_string() != "synced") return false;
    for (const Json& r : rows->as_array())
      if (r.find("status")->as_string() != "synced" ||
          platform::json::dump(*r.find("lag_events")).value_or("") != "0")
        return false;
    return true;
  })) << a_->node->request("GET", "/network/relay/sync/matrix").body << "\n"
      << a_->q("SELECT * FROM relay_sync_cursors");

  // A row on B alone.
  b_->exec("INSERT INTO wallet_keys (wallet_id) VALUES ('only-on-b')");
  EXPECT_TRUE(eventually([&] { return domainStatus()["wallets"] == "mismatch"; }))
      << a_->node->request("GET", "/network/relay/sync/checksums").body;
  EXPECT_EQ(domainStatus()["ttx"], "match");

  // B goes away: its row turns to an error and keeps when it was last seen.
  const std::string seen =
      a_->q("SELECT last_seen_at FROM relay_sync_peer_state WHERE peer_id = '" + b + "'");
  b_->node.reset();
  ASSERT_TRUE(eventually([&] { return state(b) == "error"; }));
  EXPECT_EQ(a_->q("SELECT left(last_error, 18) FROM relay_sync_peer_state WHERE peer_id = '" + b + "'"),
            "peer_ping_failed: ");
  const std::string seenAfter =
      a_->q("SELECT last_seen_at FROM relay_sync_peer_state WHERE peer_id = '" + b + "'");
  EXPECT_FALSE(seenAfter.empty());
  EXPECT_LE(seenAfter, a_->q("SELECT now()"));
  EXPECT_EQ(a_->q("SELECT last_error FROM relay_sync_cursors WHERE source_peer_id = '" + b +
                  "' AND target_peer_id = '" + a + "'"),
            "target_not_reporting_sync_state");
  (void)seen;
}

TEST_F(TwoRelays, EventStreamChecksumAndTheChecksumRequestProof) {
  // The workers stay off: A's log stays empty. The sync event worker above
  // all: its backfills write their markers again whenever they are missing
  // (its first cycle right after start, the read-nonce backfill on its own
  // thread), so a log emptied under it fills again.
  ASSERT_TRUE(a_->start({{"KNOWN_PEERS", b_->url},
                         {"RELAY_SYNC_OBSERVABILITY_WORKER_ENABLED", "0"},
                         {"RELAY_SYNC_EVENT_WORKER_ENABLED", "0"},
                         {"RELAY_SYNC_WAKEUP_ENABLED", "0"}}));
  a_->exec("DELETE FROM relay_sync_events");
  // No cursor yet: a blocked placeholder for each direction.
  Json matrix = body(a_->node->request("GET", "/network/relay/sync/matrix"));
  ASSERT_TRUE(matrix.find("matrix")) << matrix.find("matrix");
  std::vector<std::string> pairs;
  for (const Json& r : matrix.find("matrix")->as_array()) {
    pairs.push_back(r.find("source_peer_id")->as_string() + ">" + r.find("target_peer_id")->as_string());
    EXPECT_EQ(r.find("status")->as_string(), "blocked");
  }
  EXPECT_EQ(pairs,
            (std::vector<std::string>{a_->peerID() + ">" + b_->peerID(), b_->peerID() + ">" + a_->peerID()}));
  EXPECT_EQ(matrix.find("status")->as_string(), "blocked");
  for (const char* path : {"/network/relay/sync/checksum", "/sync/checksum"}) {
    Answer got = a_->node->request("GET", path);
    ASSERT_EQ(got.status, 200) << path << " " << got.body;
    Json sum = *body(got).find("checksum");
    EXPECT_EQ(sum.find("value")->as_string(),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(platform::json::dump(*sum.find("events_count")).value_or(""), "0")
        << a_->q("SELECT event_type, logged_at FROM relay_sync_events ORDER BY logged_at");
    EXPECT_EQ(platform::json::dump(*sum.find("complete")).value_or(""), "true");
  }
  const std::string path = "/network/relay/sync/checksum-request";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int want;
  } cases[] = {
      {"no peer header", {}, 401},
      {"a claimed id without proof", {{"X-Orvek-Peer-Id", b_->peerID()}}, 401},
      {"B's signed call", signedPeerHeaders(*b_, *a_, path, "{}"), 202},
  };
  for (const auto& c : cases) {
    Answer got = a_->node->request("POST", path, "{}", c.headers);
    EXPECT_EQ(got.status, c.want) << c.name << " " << got.body;
    Json doc = body(got);
    if (c.want == 401) {
      EXPECT_EQ(doc.find("error")->find("code")->as_string(), "RELAY_SYNC_PEER_REQUIRED") << c.name;
    } else {
      EXPECT_EQ(doc.find("peer_id")->as_string(), b_->peerID());
      EXPECT_TRUE(doc.find("checksums")->is_object());
    }
  }
}

// Two processes of one relay on one database: only the lease holder writes
// peer state, and the other takes over once the holder has gone and its lease
// has lapsed.
TEST_F(TwoRelays, OneLeaseHolderWritesPeerState) {
  a_->exec(
      "CREATE TABLE peer_state_writers (writer text NOT NULL, at timestamptz NOT NULL DEFAULT clock_timestamp());"
      " CREATE FUNCTION note_peer_state_writer() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
      " INSERT INTO peer_state_writers (writer) VALUES (left(current_setting('application_name'), 9)); RETURN NEW; END $$;"
      " CREATE TRIGGER peer_state_writer AFTER INSERT OR UPDATE ON relay_sync_peer_state"
      " FOR EACH ROW EXECUTE FUNCTION note_peer_state_writer();");
  const std::map<std::string, std::string> common = {{"KNOWN_PEERS", b_->url},
                                                     {"RELAY_SYNC_OBSERVABILITY_INTERVAL", "1s"},
                                                     {"RELAY_SYNC_OBSERVABILITY_TIMEOUT", "3s"},
                                                     {"RELAY_SYNC_WAKEUP_ENABLED", "0"}};
  auto env = common;
  env["MESHD_DB_APPLICATION_NAME"] = "meshd-one";
  ASSERT_TRUE(a_->start(env));
  // The second process serves the same relay (same base URL and key) on its own port.
  auto second = dbEnv(a_->dbURL);
  for (const auto& [k, v] : common) second[k] = v;
  second["MESHD_DB_APPLICATION_NAME"] = "meshd-two";
  second["MESHD_LISTEN"] = "127.0.0.1:" + std::to_string(freeLoopbackPort());
  second["RELAY_PUBLIC_URL"] = a_->url;
  second["RELAY_NODE_PRIVATE_KEY_FILE"] = a_->keyFile;
  second["LATTIX_PATH"] = LATTIX_BINARY_PATH;
  second["RELAY_PEER_CAPABILITY_PREWARM_ENABLED"] = "off";
  MeshdProcess two(second);
  ASSERT_TRUE(two.start()) << two.log();
  auto writers = [&] { return a_->q("SELECT string_agg(DISTINCT writer, ',') FROM peer_state_writers"); };
  auto cycles = [&] { return std::stoll("0" + a_->q("SELECT count(*) FROM peer_state_writers")); };
  // Many cycles (two rows each) with both processes up: one writer throughout.
  ASSERT_TRUE(eventually([&] { return cycles() >= 12; })) << a_->node->log() << two.log();
  EXPECT_EQ(writers(), "meshd-one") << a_->q("SELECT writer, at FROM peer_state_writers ORDER BY at");
  a_->node.reset();
  // The survivor writes once the lease (interval plus deadline) has lapsed.
  ASSERT_TRUE(eventually([&] {
    return a_->q("SELECT count(*) > 0 FROM peer_state_writers WHERE writer = 'meshd-two'") == "t";
  })) << two.log();
  const std::string overlap = a_->q(
      "SELECT count(*) FROM peer_state_writers o, peer_state_writers t WHERE o.writer = 'meshd-one'"
      " AND t.writer = 'meshd-two' AND t.at < o.at");
  EXPECT_EQ(overlap, "0") << a_->q("SELECT writer, at FROM peer_state_writers ORDER BY at");
}

}  // namespace
}  // namespace meshd_test
