// The host directory on a running meshd: keep-alive records a host (its
// wallet only from a caller proven by the peer-signature scheme), the list is
// derived from the registry where its node table exists and from the hosts
// table merged with the peers' directories where it does not, and the counters.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "meshd/frame/env_test_support.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/registry/host_directory.h"
#include "meshd/registry/state.h"
#include "meshd/traffic/peer_proof.h"
#include "meshd/wallets/wallets_test_support.h"
#include "platform/json/writer.h"
#include "support/fake_peer.h"
#include "support/meshd_db_fixture.h"
#include "support/peer_headers.h"

namespace meshd_test {
namespace {

using namespace std::chrono_literals;
using meshd::wallets::test_support::TestWallet;
using meshd::wallets::test_support::testWallet;
using platform::json::Json;
using Headers = std::vector<std::pair<std::string, std::string>>;

const Headers kJSON = {{"Content-Type", "application/json"}};

std::string text(const Json& v) {
  auto s = platform::json::dump(v);
  return s ? *s : "<unencodable>";
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A meshd whose own base URL is known, so that peer-signed calls can name it.
struct DirectoryNode {
  MeshdDbFixture db;
  int port = freeLoopbackPort();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";

  ::testing::AssertionResult start(const std::string& name, std::map<std::string, std::string> env = {}) {
    env["MESHD_LISTEN"] = "127.0.0.1:" + std::to_string(port);
    env["RELAY_PUBLIC_URL"] = url;
    env["LATTIX_PATH"] = LATTIX_BINARY_PATH;
    env["MESHD_PQ_TIMEOUT_MS"] = "10000";
    env["RELAY_PEER_CAPABILITY_PREWARM_ENABLED"] = "off";
    env["RELAY_REGISTRY_EXCLUDED_STORAGE_HOST"] = "hidden.example";
    return db.start(name, env);
  }
  MeshdProcess& node() { return db.node(); }
  Answer keepAlive(const Json& body, const Headers& headers = kJSON) {
    return node().request("POST", "/host/keep-alive", text(body), headers);
  }
};

// The headers with which a storage node signs a keep-alive body for the node.
Headers storageSignedHeaders(const TestWallet& key, const std::string& storageURL, const DirectoryNode& to,
                             const std::string& body) {
  auto h = meshd::traffic::signPeerRequest(key.secretKey,
                                           {.peerID = meshd::frame::stableRelayPeerID(storageURL),
                                            .receiverID = meshd::frame::stableRelayPeerID(to.url),
                                            .method = "POST",
                                            .pathAndQuery = "/host/keep-alive",
                                            .timestamp = unixNow(),
                                            .nonce = *meshd::traffic::newPeerRequestNonce()},
                                           body);
  EXPECT_TRUE(h) << h.error().message();
  return h ? peerProofHeaders(*h) : Headers{};
}

// An active, ownership-verified storage node row.
std::string storageNodeRow(const std::string& id, const std::string& baseURL, const TestWallet& key,
                           const std::string& wssURL = "NULL") {
  return "INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey, base_url,"
         " wss_url, protocol_version, crypto_profile, capabilities_json, status, join_fee_units, join_fee_status,"
         " challenge_status, created_at, updated_at) VALUES ('" +
         id + "', 'storage', '" + key.walletID + "', '" + key.walletID + "', '" + key.signKey + "', '" + baseURL +
         "', " + wssURL +
         ", '3', 'qor-pq-v1', '[]', 'active', '0', 'dev_bypassed', 'verified', '2025-01-01 00:00:00+00',"
         " now());";
}

std::string heartbeatRow(const std::string& id, const std::string& nodeID, const std::string& observed,
                         const std::string& status = "ok", const std::string& signature = "verified") {
  return "INSERT INTO network_node_heartbeats (heartbeat_id, node_id, node_type, node_wallet_id, reported_at,"
         " observed_at, status, source, signature_status, raw_payload_hash) VALUES ('" +
         id + "', '" + nodeID + "', 'storage', 'w', " + observed + ", " + observed + ", '" + status +
         "', 'test', '" + signature + "', 'h');";
}

TEST(HostKeepAlive, RefusesWithoutURLOrWithAMalformedWallet) {
  DirectoryNode n;
  ASSERT_TRUE(n.start("host_keepalive_refusals"));
  auto noURL = n.keepAlive(Json::obj({{"wss", "wss://x.example/"}}));
  EXPECT_EQ(noURL.status, 400);
  EXPECT_EQ(noURL.body, "{\"error\":\"url обязателен\"}\n");
  const std::string bad31(31, 'a');
  std::string nonASCII = std::string(30, 'a') + "\xc3\xa9";  // 32 bytes, one letter outside ASCII
  for (const Json& body : {Json::obj({{"url", "https://s.example"}, {"wallet_id", bad31}}),
                           Json::obj({{"url", "https://s.example"}, {"walletID", nonASCII}})}) {
    auto r = n.keepAlive(body);
    EXPECT_EQ(r.status, 400) << text(body);
    EXPECT_EQ(parseBody(r), Json::obj({{"error", "wallet_id должен содержать 32 латинских букв или цифр"}}));
  }
  EXPECT_EQ(n.db.query("SELECT count(*) FROM hosts"), "0");
}

TEST(HostKeepAlive, RecordsTheWalletOnlyFromAProvenStorageNode) {
  DirectoryNode n;
  ASSERT_TRUE(n.start("host_keepalive_wallet"));
  const TestWallet storage = testWallet(0x41), other = testWallet(0x42);
  const std::string storageURL = "https://s1.example/";
  n.db.exec(storageNodeRow("storage-1", storageURL, storage));

  // Unsigned: the row is made and refreshed, its wallet never set.
  const Json unsignedBody = Json::obj({{"url", storageURL},
                                       {"wss", "wss://s1.example/ws/"},
                                       {"walletID", ""},
                                       {"wallet_id", storage.walletID},
                                       {"protocol_version", 3},
                                       {"version", "1.4.0"},
                                       {"commit", "abc"}});
  auto first = n.keepAlive(unsignedBody);
  ASSERT_EQ(first.status, 200) << first.body;
  Json answer = parseBody(first);
  EXPECT_EQ(member(answer, "status"), Json("alive обновлено"));
  EXPECT_EQ(member(answer, "event_heads"), Json::obj({{"config", 0}}));
  EXPECT_TRUE(member(answer, "event_head_hash").as_string().starts_with("relay_events_head_")) << first.body;
  EXPECT_EQ(n.db.query("SELECT domain, wss, wallet_id, protocol_version, package_version, build_commit FROM hosts"),
            storageURL + "|wss://s1.example/ws/|NULL|3|1.4.0|abc");
  EXPECT_EQ(n.db.query("SELECT server_id, server_type, is_online FROM zk_server_ping_history"),
            storageURL + "|host|1");

  // Signed by the registered key for that URL: the node's wallet is recorded.
  const std::string signedBody = text(Json::obj({{"url", storageURL}, {"wallet_id", storage.walletID}}));
  auto proven = n.node().request("POST", "/host/keep-alive", signedBody,
                                 storageSignedHeaders(storage, storageURL, n, signedBody));
  ASSERT_EQ(proven.status, 200) << proven.body;
  // A second keep-alive without wss or protocol_version keeps the wss and sets the version to 0.
  EXPECT_EQ(n.db.query("SELECT wss, wallet_id, protocol_version FROM hosts"),
            "wss://s1.example/ws/|" + storage.walletID + "|0");

  // Neither an unsigned call nor one signed with another key, nor one signed
  // for another URL, changes it.
  struct Case {
    const char* name;
    std::string url;
    Headers headers;
    std::string body;
  } cases[] = {
      {"unsigned", storageURL, kJSON, text(Json::obj({{"url", storageURL}, {"wallet_id", other.walletID}}))},
      {"other key", storageURL, {}, text(Json::obj({{"url", storageURL}, {"wallet_id", other.walletID}}))},
      {"not its wallet", storageURL, {}, text(Json::obj({{"url", storageURL}, {"wallet_id", other.walletID}}))},
  };
  cases[1].headers = storageSignedHeaders(other, storageURL, n, cases[1].body);
  cases[2].headers = storageSignedHeaders(storage, storageURL, n, cases[2].body);
  for (const auto& c : cases) {
    auto r = n.node().request("POST", "/host/keep-alive", c.body, c.headers);
    EXPECT_EQ(r.status, 200) << c.name << " " << r.body;
    EXPECT_EQ(n.db.query("SELECT wallet_id FROM hosts WHERE domain = '" + storageURL + "'"), storage.walletID)
        << c.name;
  }
  // The storage node's proof for its own URL does not reach another host's row.
  const std::string elsewhere = "https://s2.example/";
  const std::string foreign = text(Json::obj({{"url", elsewhere}, {"wallet_id", storage.walletID}}));
  auto r = n.node().request("POST", "/host/keep-alive", foreign,
                            storageSignedHeaders(storage, storageURL, n, foreign));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(n.db.query("SELECT wallet_id FROM hosts WHERE domain = '" + elsewhere + "'"), "NULL");
}

TEST(HostStats, CountsTransactionsAndBlocks) {
  DirectoryNode n;
  ASSERT_TRUE(n.start("host_stats"));
  auto r = n.node().request("GET", "/host/stats");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parseBody(r), Json::obj({{"all_time", Json::obj({{"total_tx", 0}, {"total_blocks", 0}})},
                                     {"today", Json::obj({{"read_count", 0}, {"write_count", 0}})}}));
}


// Polls until the cache gives rows for the peer; the last answer.
meshd::registry::HostRows waitForPeerRows(meshd::frame::App& app, const std::string& peer, int64_t limit) {
  meshd::registry::HostRows rows;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    rows = meshd::registry::cachedPeerHostList(app, platform::Context().with_timeout(5s), peer, limit);
    if (!rows.empty()) break;
    std::this_thread::sleep_for(20ms);
  }
  return rows;
}

TEST(HostListPeerCache, ServesWithoutWaitingAndRefreshesInTheBackground) {
  meshd::frame::test_support::EnvGuard env;
  env.set("RELAY_HOST_LIST_PEER_CACHE_TTL", "1h");
  env.set("RELAY_HOST_LIST_PEER_REFRESH_TIMEOUT", "5s");
  FakePeer peer;
  ASSERT_TRUE(peer.started()) << peer.error();
  peer.answerAlways({.body = R"({"items":[{"domain":" p.example ","last_active":"2025-01-01T00:00:00+00:00"},7]})"});
  meshd::frame::App app;
  app.registry = meshd::registry::newState();

  // The first call has nothing yet and starts the refresh; a later one has the rows.
  auto rows = waitForPeerRows(app, peer.baseURL(), 50);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(text(rows[0]), R"({"domain":" p.example ","last_active":"2025-01-01T00:00:00+00:00"})");
  ASSERT_GE(peer.count(), 1u);
  EXPECT_EQ(peer.requests()[0].target, "/host/list?limit=50&peer_merge=0");
  // Fresh rows are served from the cache.
  const size_t asked = peer.count();
  for (int i = 0; i < 5; ++i) meshd::registry::cachedPeerHostList(app, platform::Context(), peer.baseURL(), 50);
  EXPECT_EQ(peer.count(), asked);

  // Merged, the peer's row comes in with its domain trimmed; this node's own URL is never asked.
  env.set("RELAY_PUBLIC_URL", "http://127.0.0.1:1/");
  env.set("KNOWN_PEERS", "http://127.0.0.1:1/ " + peer.baseURL());
  auto merged = meshd::registry::mergePeerHostLists(
      app, platform::Context(), {Json::obj({{"domain", "local.example"}, {"last_active", "2024"}})}, 10);
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0]["domain"], Json("p.example"));
  EXPECT_EQ(merged[1]["domain"], Json("local.example"));
}

TEST(HostListPeerCache, APeerWithoutRowsIsAskedAgainAndAFailedPeerGivesNone) {
  meshd::frame::test_support::EnvGuard env;
  env.set("RELAY_HOST_LIST_PEER_CACHE_TTL", "1h");
  FakePeer empty;
  ASSERT_TRUE(empty.started()) << empty.error();
  empty.answerAlways({.body = "[]"});
  meshd::frame::App app;
  app.registry = meshd::registry::newState();
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (empty.count() < 3 && std::chrono::steady_clock::now() < until) {
    EXPECT_TRUE(meshd::registry::cachedPeerHostList(app, platform::Context(), empty.baseURL(), 5).empty());
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(empty.count(), 3u);

  // With the cache off the peer is asked in the call; an error status gives no rows.
  env.set("RELAY_HOST_LIST_PEER_CACHE_TTL", "off");
  FakePeer failing;
  ASSERT_TRUE(failing.started()) << failing.error();
  failing.answerAlways({.status = 500, .body = R"([{"domain":"x"}])"});
  EXPECT_TRUE(meshd::registry::cachedPeerHostList(app, platform::Context().with_timeout(5s), failing.baseURL(), 5)
                  .empty());
  EXPECT_EQ(failing.count(), 1u);
  failing.answerAlways({.body = R"([{"domain":"x"}])"});
  EXPECT_EQ(meshd::registry::cachedPeerHostList(app, platform::Context().with_timeout(5s), failing.baseURL(), 5)
                .size(),
            1u);
}

TEST(HostListPeerCache, ClosingWaitsForARunningRefresh) {
  meshd::frame::test_support::EnvGuard env;
  env.set("RELAY_HOST_LIST_PEER_CACHE_TTL", "1h");
  env.set("RELAY_HOST_LIST_PEER_REFRESH_TIMEOUT", "3s");
  FakePeer slow([](const FakeRequest&, std::size_t) {
    std::this_thread::sleep_for(300ms);
    return FakeAnswer{.body = R"([{"domain":"slow.example"}])"};
  });
  ASSERT_TRUE(slow.started()) << slow.error();
  meshd::frame::App app;
  app.registry = meshd::registry::newState();
  EXPECT_TRUE(meshd::registry::cachedPeerHostList(app, platform::Context(), slow.baseURL(), 5).empty());
  ASSERT_TRUE(slow.waitForCount(1));
  app.registry.reset();  // joins the refresh, which still writes into the live cache
  SUCCEED();
}

}  // namespace
}  // namespace meshd_test
