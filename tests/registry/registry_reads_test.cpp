// The registry's read routes and the host directory on a running meshd: the
// node list with the configured relays and its snapshot hash, the detail
// routes and their 404s, the cacheable blocklist, the membership block;
// keep-alive records a host (its wallet only from a caller proven by the
// peer-signature scheme), the list is derived from the registry where its
// node table exists and from the hosts table merged with the peers'
// directories where it does not, and the counters.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "meshd/frame/canonical.h"
#include "meshd/frame/env_test_support.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/timefmt.h"
#include "meshd/registry/directory/host_directory.h"
#include "meshd/registry/directory/state.h"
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

// Default headers of DirectoryNode::keepAlive. They carry no peer proof, so a call made with them
// counts as unsigned.
const Headers kJSON = {{"Content-Type", "application/json"}};

// A value that cannot be encoded becomes a placeholder, so a comparison with an encodable value
// fails with readable output and no empty result is dereferenced.
std::string text(const Json& v) {
  auto s = platform::json::dump(v);
  return s ? *s : "<unencodable>";
}

// Parsed numbers keep their text: compare values by their JSON text.
#define EXPECT_JSON_EQ(a, b) EXPECT_EQ(text(a), text(b))

using meshd::frame::unixNow;

// A meshd whose own base URL is known, so that peer-signed calls can name it.
struct DirectoryNode {
  MeshdDbFixture db;
  // The port is picked before the process starts because both the URL and the signatures depend on
  // it. Members initialise in declaration order, so port must stay above url.
  int port = freeLoopbackPort();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";

  ::testing::AssertionResult start(const std::string& name, std::map<std::string, std::string> env = {}) {
    // env is taken by value, so these entries go into a copy. They replace a caller's value for
    // the same key; the event worker setting further down is different and gives way to the
    // caller.
    env["MESHD_LISTEN"] = "127.0.0.1:" + std::to_string(port);
    env["RELAY_PUBLIC_URL"] = url;
    env["LATTIX_PATH"] = LATTIX_BINARY_PATH;
    env["MESHD_PQ_TIMEOUT_MS"] = "10000";
    env["RELAY_PEER_CAPABILITY_PREWARM_ENABLED"] = "off";
    // The rows with id "hidden" use this host. They test that an excluded storage host drops out
    // of the listings while its detail route still answers.
    env["RELAY_REGISTRY_EXCLUDED_STORAGE_HOST"] = "hidden.example";
    // The tests count the calls a fake peer gets: the sync worker's own pull
    // of it at start is none of theirs.
    if (!env.contains("RELAY_SYNC_EVENT_WORKER_ENABLED")) env["RELAY_SYNC_EVENT_WORKER_ENABLED"] = "0";
    return db.start(name, env);
  }
  MeshdProcess& node() { return db.node(); }
  // Serialises the body itself. A signed call has to go through node().request with the very
  // string that was signed, so the signed cases below do not use this helper.
  Answer keepAlive(const Json& body, const Headers& headers = kJSON) {
    return node().request("POST", "/host/keep-alive", text(body), headers);
  }
};

// The headers with which a storage node signs a keep-alive body for the node.
Headers storageSignedHeaders(const TestWallet& key, const std::string& storageURL, const DirectoryNode& to,
                             const std::string& body) {
  // The sender id comes from storageURL and not from the key, so a test can pair a URL with the
  // wrong key or sign for one URL and send another. The body must be the exact string sent later,
  // since it goes into the signing call.
  auto h = meshd::traffic::signPeerRequest(key.secretKey,
                                           {.peerID = meshd::frame::stableRelayPeerID(storageURL),
                                            .receiverID = meshd::frame::stableRelayPeerID(to.url),
                                            .method = "POST",
                                            .pathAndQuery = "/host/keep-alive",
                                            .timestamp = unixNow(),
                                            .nonce = *meshd::traffic::newPeerRequestNonce()},
                                           body);
  // EXPECT and not ASSERT, because a fatal gtest assertion cannot be used in a function that
  // returns a value. A failed signature is reported here and the caller gets empty headers.
  EXPECT_TRUE(h) << h.error().message();
  return h ? peerProofHeaders(*h) : Headers{};
}

// An active, ownership-verified storage node row.
std::string storageNodeRow(const std::string& id, const std::string& baseURL, const TestWallet& key,
                           const std::string& wssURL = "NULL") {
  // wssURL is spliced in as raw SQL: pass NULL or a literal with its own quotes, as the s4 row
  // does. The other arguments are quoted here. created_at is fixed so that a test can compare it
  // exactly, while updated_at is the insertion time.
  return "INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey, "
         "base_url,"
         " wss_url, protocol_version, crypto_profile, capabilities_json, status, join_fee_units, "
         "join_fee_status,"
         " challenge_status, created_at, updated_at) VALUES ('" +
         id + "', 'storage', '" + key.walletID + "', '" + key.walletID + "', '" + key.signKey + "', '" +
         baseURL + "', " + wssURL +
         ", '3', 'qor-pq-v1', '[]', 'active', '0', 'dev_bypassed', 'verified', '2025-01-01 00:00:00+00',"
         " now());";
}

// observed is an unquoted SQL expression, such as now() - interval '10 seconds', and fills both
// reported_at and observed_at. The defaults describe a heartbeat that counts; tests change the
// age, status or signature to make one that does not.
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
  // The raw body is compared, so the trailing newline and the unescaped Cyrillic text are part of
  // what is checked.
  EXPECT_EQ(noURL.body, "{\"error\":\"url обязателен\"}\n");
  // One letter short of the required 32.
  const std::string bad31(31, 'a');
  // 30 letters plus a two-byte character make 32 bytes, so a check of the byte length alone would
  // accept this value. It has to be refused for its characters.
  std::string nonASCII = std::string(30, 'a') + "\xc3\xa9";  // 32 bytes, one letter outside ASCII
  // The two bodies use different spellings of the field, wallet_id and walletID, so the check has
  // to cover both.
  for (const Json& body : {Json::obj({{"url", "https://s.example"}, {"wallet_id", bad31}}),
                           Json::obj({{"url", "https://s.example"}, {"walletID", nonASCII}})}) {
    auto r = n.keepAlive(body);
    EXPECT_EQ(r.status, 400) << text(body);
    EXPECT_JSON_EQ(parseBody(r),
                   Json::obj({{"error", "wallet_id должен содержать 32 латинских букв или цифр"}}));
  }
  // A refused keep-alive must leave no host row behind.
  EXPECT_EQ(n.db.query("SELECT count(*) FROM hosts"), "0");
}

TEST(HostKeepAlive, RecordsTheWalletOnlyFromAProvenStorageNode) {
  DirectoryNode n;
  ASSERT_TRUE(n.start("host_keepalive_wallet"));
  const TestWallet storage = testWallet(0x41), other = testWallet(0x42);
  const std::string storageURL = "https://s1.example/";
  // The registry row has to exist before the signed call, because it ties the storage URL to the
  // key and wallet that the proof is checked against.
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
  EXPECT_JSON_EQ(member(answer, "status"), Json("alive обновлено"));
  EXPECT_JSON_EQ(member(answer, "event_heads"), Json::obj({{"config", 0}}));
  // Just the prefix is compared; the rest of the hash is left open.
  EXPECT_TRUE(member(answer, "event_head_hash").as_string().starts_with("relay_events_head_")) << first.body;
  // The query helper joins columns with "|" and shows SQL NULL as the word NULL. The third column
  // is the point here: the body named a wallet, yet none was stored.
  EXPECT_EQ(
      n.db.query("SELECT domain, wss, wallet_id, protocol_version, package_version, build_commit FROM hosts"),
      storageURL + "|wss://s1.example/ws/|NULL|3|1.4.0|abc");
  // A keep-alive also leaves one ping history row, keyed by the same URL and marked online.
  EXPECT_EQ(n.db.query("SELECT server_id, server_type, is_online FROM zk_server_ping_history"),
            storageURL + "|host|1");

  // Signed by the registered key for that URL: the node's wallet is recorded.
  const std::string signedBody = text(Json::obj({{"url", storageURL}, {"wallet_id", storage.walletID}}));
  // The body is serialised once and the same string is both signed and sent. Encoding it a second
  // time would risk signing other bytes than the node receives.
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
    // The signed cases start with empty headers because signing needs the finished body; they are
    // filled in below, by index, so the order of the cases matters.
    Headers headers;
    std::string body;
  } cases[] = {
      {"unsigned", storageURL, kJSON, text(Json::obj({{"url", storageURL}, {"wallet_id", other.walletID}}))},
      {"other key", storageURL, {}, text(Json::obj({{"url", storageURL}, {"wallet_id", other.walletID}}))},
      {"not its wallet",
       storageURL,
       {},
       text(Json::obj({{"url", storageURL}, {"wallet_id", other.walletID}}))},
  };
  // The sender id matches the registered storage node but the signature comes from another
  // wallet's key, so the proof cannot hold.
  cases[1].headers = storageSignedHeaders(other, storageURL, n, cases[1].body);
  // The key and URL are right here, but the body claims a wallet that is not the node's own. The
  // recorded wallet must stay the registered one.
  cases[2].headers = storageSignedHeaders(storage, storageURL, n, cases[2].body);
  for (const auto& c : cases) {
    auto r = n.node().request("POST", "/host/keep-alive", c.body, c.headers);
    // A missing or failed proof does not refuse the keep-alive. The call still answers 200 and
    // just the wallet stays as it was.
    EXPECT_EQ(r.status, 200) << c.name << " " << r.body;
    EXPECT_EQ(n.db.query("SELECT wallet_id FROM hosts WHERE domain = '" + storageURL + "'"), storage.walletID)
        << c.name;
  }
  // The storage node's proof for its own URL does not reach another host's row.
  const std::string elsewhere = "https://s2.example/";
  const std::string foreign = text(Json::obj({{"url", elsewhere}, {"wallet_id", storage.walletID}}));
  // The proof is made for s1 while the body names s2. The host row for s2 is created, but without
  // a wallet.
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
  // On a new database both groups are present with zeros, not left out.
  EXPECT_JSON_EQ(parseBody(r), Json::obj({{"all_time", Json::obj({{"total_tx", 0}, {"total_blocks", 0}})},
                                          {"today", Json::obj({{"read_count", 0}, {"write_count", 0}})}}));
}

TEST(HostList, DerivedFromTheRegistryWithoutAskingPeers) {
  // Declared before the node so that it is destroyed after it: the node stops while its peer is
  // still there to answer.
  FakePeer peer;
  ASSERT_TRUE(peer.started()) << peer.error();
  // The 2099 date would put this row at the top of a merged list, so a merge that should not
  // happen could not go unnoticed.
  peer.answerAlways({.body = R"([{"domain":"peer.example","last_active":"2099-01-01T00:00:00+00:00"}])"});
  DirectoryNode n;
  // The observability worker stays off: only the listing may call the peer.
  ASSERT_TRUE(n.start("host_list_registry",
                      {{"KNOWN_PEERS", peer.baseURL()}, {"RELAY_SYNC_OBSERVABILITY_WORKER_ENABLED", "0"}}));
  const TestWallet k = testWallet(0x43);
  // Two of the six nodes qualify. s1 has a fresh heartbeat besides an hour-old one, and s4 has one
  // ten seconds old. s2's is 2000 seconds old. s3 has one that is ok but unverified and one that
  // is verified but degraded, and the two do not add up to a good one. hidden is excluded by host
  // and paused by status, although both have fresh heartbeats.
  n.db.exec(storageNodeRow("s1", "https://s1.example/", k) + storageNodeRow("s2", "https://s2.example", k) +
            storageNodeRow("s3", "https://s3.example", k) +
            storageNodeRow("s4", "https://s4.example:8443/", k, "'wss://s4.example/socket//'") +
            storageNodeRow("hidden", "https://hidden.example/", k) +
            storageNodeRow("paused", "https://paused.example/", k) +
            "UPDATE network_nodes SET status = 'paused'"
            " WHERE node_id = 'paused';" +
            heartbeatRow("h1", "s1", "now()") + heartbeatRow("h1b", "s1", "now() - interval '1 hour'") +
            heartbeatRow("h2", "s2", "now() - interval '2000 seconds'") +
            heartbeatRow("h3", "s3", "now()", "ok", "unverified") +
            heartbeatRow("h3b", "s3", "now()", "degraded") +
            heartbeatRow("h4", "s4", "now() - interval '10 seconds'") +
            heartbeatRow("hh", "hidden", "now()") + heartbeatRow("hp", "paused", "now()"));
  // The query asks for a peer merge and gives a limit that is not a number. Neither changes the
  // outcome: the answer is 200, both rows are there and the peer is not called.
  auto r = n.node().request("GET", "/host/list?peer_merge=1&limit=abc");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find(R"("wss":"wss:\/\/s1.example\/ws\/")"), std::string::npos) << r.body;
  Json rows = parseBody(r);
  ASSERT_TRUE(rows.is_array()) << r.body;
  ASSERT_EQ(rows.size(), 2u) << r.body;
  EXPECT_JSON_EQ(member(rows.as_array()[0], "domain"), Json("s1.example"));
  EXPECT_JSON_EQ(member(rows.as_array()[0], "wallet_id"), Json(k.walletID));
  EXPECT_JSON_EQ(member(rows.as_array()[0], "protocol_version"), Json("3"));
  // The stored 2025-01-01 00:00:00+00 comes back with a T separator and a full +00:00 offset.
  EXPECT_JSON_EQ(member(rows.as_array()[0], "created_at"), Json("2025-01-01T00:00:00+00:00"));
  // The field is left out, not sent as null.
  EXPECT_FALSE(rows.as_array()[0].contains("package_version"));
  // The domain loses the scheme and the trailing slash but keeps an explicit port.
  EXPECT_JSON_EQ(member(rows.as_array()[1], "domain"), Json("s4.example:8443"));
  // A stored wss_url is used in place of the derived one, with its double trailing slash reduced
  // to a single one.
  EXPECT_JSON_EQ(member(rows.as_array()[1], "wss"), Json("wss://s4.example/socket/"));
  EXPECT_EQ(peer.count(), 0u);
  // Keep-alive rows do not reach a directory the registry serves.
  ASSERT_EQ(n.keepAlive(Json::obj({{"url", "https://kept.example"}})).status, 200);
  // Still two rows, so the kept host was stored without entering the list.
  auto again = n.node().request("GET", "/host/list");
  EXPECT_JSON_EQ(parseBody(again).size(), 2u) << again.body;
}

TEST(HostList, WithoutTheRegistryTableListsKeptHostsAndPeers) {
  FakePeer peer;
  ASSERT_TRUE(peer.started()) << peer.error();
  // The peer wraps its rows in a "hosts" object here, while the previous test's peer sends a bare
  // array. Its second row repeats the local host with an older date and no wss, which lets the
  // test see which copy wins.
  peer.answerAlways({.body =
                         R"({"hosts":[{"domain":"peer.example","last_active":"2099-01-01T00:00:00+00:00"},)"
                         R"({"domain":"https://kept.example","last_active":"2000-01-01T00:00:00+00:00"}]})"});
  DirectoryNode n;
  ASSERT_TRUE(
      // The observability worker stays off: the peer's first request is the listing's.
      n.start("host_list_hosts", {{"KNOWN_PEERS", peer.baseURL()},
                                  {"RELAY_SCHEMA_CACHE_TTL", "1ms"},
                                  {"RELAY_SYNC_OBSERVABILITY_WORKER_ENABLED", "0"}}));
  // The table goes away after the node has started, so a cached answer that it exists would be
  // wrong from here on. The 1ms schema cache lifetime set above lets such an answer lapse before
  // the listing.
  n.db.exec("DROP TABLE network_nodes CASCADE");
  ASSERT_EQ(
      n.keepAlive(Json::obj({{"url", "https://kept.example"}, {"wss", "wss://kept.example/ws/"}})).status,
      200);
  // The first listing carries no peer rows; one after the refresh does.
  Json rows;
  // The peer rows arrive from a background refresh at no fixed moment, so the test polls under a
  // deadline and does not sleep for a set time.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    auto r = n.node().request("GET", "/host/list");
    ASSERT_EQ(r.status, 200) << r.body;
    rows = parseBody(r);
    // One row is the local host alone. Two are the local host and peer.example with the repeated
    // host merged. Three would mean the repeat was not merged; the loop would then run to its
    // deadline and the size check after it would fail.
    if (rows.size() == 2) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(rows.size(), 2u) << text(rows);
  // Newest first: the peer's 2099 date sorts ahead of the keep-alive made a moment ago.
  EXPECT_JSON_EQ(member(rows.as_array()[0], "domain"), Json("peer.example"));
  // The local row is newer than the peer's copy of it.
  EXPECT_JSON_EQ(member(rows.as_array()[1], "domain"), Json("https://kept.example"));
  // The peer's copy has no wss, so this value shows that the local row won.
  EXPECT_JSON_EQ(member(rows.as_array()[1], "wss"), Json("wss://kept.example/ws/"));
  // The node asks its peer with peer_merge=0, so the peer does not go on to ask its own peers. The
  // limit is 100 although the listing request gave none.
  EXPECT_EQ(peer.requests()[0].target, "/host/list?limit=100&peer_merge=0");
  // The two parameters contradict each other and peer_merge=false wins, which leaves the local row
  // alone.
  auto off = n.node().request("GET", "/host/list?peer_merge=false&merge_peers=1");
  EXPECT_JSON_EQ(parseBody(off).size(), 1u) << off.body;
}

// The snapshot element of a listed node, as the hash covers it.
Json snapshotElement(const Json& node) {
  // Few fields go into the element, so a change in others, such as operational_status when a
  // heartbeat ages, does not move the snapshot hash.
  Json e = Json::object();
  for (std::string_view key :
       {"base_url", "crypto_profile", "node_id", "node_type", "protocol_version", "status"})
    e[key] = member(node, key);
  e["updated_at"] = member(node, "updated_at");
  return e;
}

// The result points into nodes, which must outlive it. A missing id gives nullptr, so check the
// result before use unless an earlier assertion has shown the id to be listed.
const Json* findNode(const Json& nodes, std::string_view id) {
  for (const auto& n : nodes.as_array())
    if (member(n, "node_id") == Json(id)) return &n;
  return nullptr;
}

// A meshd whose active configuration names two relays, one of them registered.
class RegistryReads : public ::testing::Test {
 protected:
  // One process and one database serve the whole suite. The tests send GET requests alone, so they
  // can share the data and run in any order; a test that writes would break that.
  static void SetUpTestSuite() {
    node_ = std::make_unique<DirectoryNode>();
    // The 45 seconds return as max-age=45 in the blocklist test.
    started_ = node_->start("registry_reads", {{"RELAY_NETWORK_BLOCKLIST_CACHE_TTL", "45s"}});
    // Without a running node there is nothing to seed. SetUp then fails each test with the stored
    // message.
    if (!started_) return;
    const TestWallet k = testWallet(0x51);
    // The configuration names relay-a with a trailing slash and relay-b without a scheme; relay-a
    // alone is registered, and without the slash, so matching must compare normalised URLs. The
    // heartbeat of store-1 spells its readiness flags as true, "true" and "1". The ids 'abc/' and
    // 'a/b' hold slashes to test how the routes cut up a path. Counts and hashes in the tests
    // depend on these rows, so adding one means adjusting them.
    node_->db.exec(
        "INSERT INTO network_config_records (config_epoch, config_hash, policy_json, membership_json, status)"
        " VALUES (4, 'cfg-h4', '{\"network_id\": \"net-reads\", \"protocol_version\": 3}',"
        " '{\"active_relays\": [\"https://relay-a.example/\", \"relay-b.example\"]}', 'active');"
        "INSERT INTO network_config_active (config_epoch, config_hash) VALUES (4, 'cfg-h4');" +
        relayRow("relay-a", "https://relay-a.example", "active", k) +
        relayRow("relay-x", "https://relay-x.example", "active", k) +
        relayRow("relay-p", "https://relay-p.example", "pending", k) +
        storageNodeRow("store-1", "https://store-1.example/", k) +
        storageNodeRow("hidden", "https://hidden.example", k) +
        "UPDATE network_nodes SET approved_vote_id = 'operator_bootstrap:initial_storage_bootstrap',"
        " system_entry_hash = 'seh-hidden' WHERE node_id = 'hidden';"
        "UPDATE network_nodes SET system_entry_hash = 'seh-1' WHERE node_id = 'store-1';"
        "INSERT INTO network_node_heartbeats (heartbeat_id, node_id, node_type, node_wallet_id, reported_at,"
        " observed_at, status, source, signature_status, raw_payload_hash, metadata_json) VALUES"
        " ('hb-1', 'store-1', 'storage', 'w', now(), now(), 'ok', 'test', 'verified', 'h',"
        "  '{\"serving_ready\": true, \"sync_ready\": \"true\", \"replication_ready\": \"1\"}');"
        "INSERT INTO network_blocklist_tombstones (tombstone_id, target_type, target_id, action, reason_code,"
        " status, delete_payload, block_future_interaction, created_at) VALUES"
        " ('t1', 'node', 'a/b', 'blocklist_add', 'abuse', 'active', false, true, '2025-01-02 00:00:00+00'),"
        " ('t2', 'wallet', 'W', 'blocklist_add', 'spam', 'active', false, true, '2025-01-01 00:00:00+00');"
        "INSERT INTO network_services (service_id, owner_wallet_id, service_wallet_id, service_type, "
        "base_url,"
        " public_metadata_json, sign_pubkey, capabilities_json, status, join_fee_units, join_fee_status,"
        " challenge_status, created_at, updated_at) VALUES ('svc-1', '" +
        k.walletID + "', '" + k.walletID + "', 'indexer', 'https://svc.example', '{}', '" + k.signKey +
        "', '[]', 'active', '0', 'dev_bypassed', 'verified', now(), now());"
        "INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey, "
        "base_url,"
        " status, challenge_status) VALUES ('abc/', 'relay', 'o', 'o', 'k', 'https://slash.example', "
        "'pending',"
        " 'pending');");
  }
  // Stops the node when the suite ends and does not leave that to the destruction of statics at
  // exit.
  static void TearDownTestSuite() { node_.reset(); }
  void SetUp() override { ASSERT_TRUE(started_) << started_.message(); }

  // challenge_status is fixed at verified and both dates are constant, so relays made here differ
  // in id, URL and status. No heartbeat comes with the row.
  static std::string relayRow(const std::string& id, const std::string& url, const std::string& status,
                              const TestWallet& k) {
    return "INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey, "
           "base_url,"
           " protocol_version, crypto_profile, status, challenge_status, created_at, updated_at) VALUES ('" +
           id + "', 'relay', '" + k.walletID + "', '" + k.walletID + "', '" + k.signKey + "', '" + url +
           "', '3', 'qor-pq-v1', '" + status +
           "', 'verified', '2025-01-01 00:00:00+00', '2025-01-03 00:00:00+00');";
  }
  // Usable once SetUp has passed, since node_ is null before the suite is set up.
  static MeshdProcess& node() { return node_->node(); }

  static std::unique_ptr<DirectoryNode> node_;
  // Defined below as a failure, so tests fail cleanly if the suite setup did not get as far as
  // starting the node.
  static ::testing::AssertionResult started_;
};
std::unique_ptr<DirectoryNode> RegistryReads::node_;
::testing::AssertionResult RegistryReads::started_ = ::testing::AssertionFailure();

TEST_F(RegistryReads, NodeListMergesTheConfiguredRelaysWithTheSnapshotHash) {
  // The active configuration is cached a few seconds after start.
  Json list;
  // The route answers 200 before the active configuration is loaded, so the loop waits for the
  // configuration's hash and not for a status.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    auto r = node().request("GET", "/network/nodes");
    ASSERT_EQ(r.status, 200) << r.body;
    list = parseBody(r);
    if (member(list, "config_hash") == Json("cfg-h4")) break;
    std::this_thread::sleep_for(100ms);
  }
  // Fatal, because the checks below assume the configuration is in place.
  ASSERT_EQ(member(list, "config_hash"), Json("cfg-h4")) << text(list);
  EXPECT_JSON_EQ(member(list, "network_id"), Json("net-reads"));
  EXPECT_JSON_EQ(member(list, "config_epoch"), Json(4));
  EXPECT_JSON_EQ(member(list, "source"), Json("network_registry_sql"));
  EXPECT_JSON_EQ(member(list, "meshd_registry"), Json(true));
  const Json& nodes = member(list, "nodes");
  // The configuration says just relay-b.example. The id is built from the peer id of the
  // normalised form, with https and a trailing slash.
  const std::string projectedID = "relay:" + meshd::frame::stableRelayPeerID("https://relay-b.example/");
  // Sorted by type, then id; the hidden storage node is not listed.
  std::vector<std::string> ids;
  for (const auto& n : nodes.as_array()) ids.push_back(member(n, "node_id").as_string());
  // In byte order '-' comes before ':', so the projected "relay:" id follows the registered
  // "relay-" ones, and the storage type comes after the relays. relay-a appears once although both
  // the registry and the configuration hold it.
  std::vector<std::string> want = {"abc/", "relay-a", "relay-p", "relay-x", projectedID, "store-1"};
  EXPECT_EQ(ids, want) << text(nodes);
  EXPECT_JSON_EQ(member(list, "count"), Json(6));
  EXPECT_JSON_EQ(member(list, "pagination"), Json::obj({{"limit", 100}, {"total", 6}}));

  const Json* projected = findNode(nodes, projectedID);
  ASSERT_NE(projected, nullptr);
  EXPECT_JSON_EQ(member(*projected, "base_url"), Json("https://relay-b.example/"));
  EXPECT_JSON_EQ(member(*projected, "source"), Json("network_config_membership_projection"));
  EXPECT_JSON_EQ(member(*projected, "reason"), Json("legacy_genesis_membership"));
  // A projected relay has no registry entry of its own. The configuration's hash takes the place
  // of the entry hash, and its epoch, 4, the place of a creation time.
  EXPECT_JSON_EQ(member(*projected, "system_entry_hash"), Json("cfg-h4"));
  EXPECT_JSON_EQ(member(*projected, "created_at"), Json(4));
  // Configured relays without a verified heartbeat need a health check; others show the decoration.
  EXPECT_JSON_EQ(member(*projected, "operational_status"), Json("healthcheck_required"));
  EXPECT_JSON_EQ(member(*findNode(nodes, "relay-a"), "operational_status"), Json("healthcheck_required"));
  // relay-x is active and verified like relay-a but is not in the configuration, so its missing
  // heartbeat shows as offline.
  EXPECT_JSON_EQ(member(*findNode(nodes, "relay-x"), "operational_status"), Json("offline"));
  EXPECT_JSON_EQ(member(*findNode(nodes, "relay-p"), "operational_status"), Json("pending"));
  const Json& store1 = *findNode(nodes, "store-1");
  EXPECT_JSON_EQ(member(store1, "operational_status"), Json("heartbeat_fresh"));
  EXPECT_JSON_EQ(member(store1, "heartbeat_verified"), Json(true));

  // Rebuilds the hashed value from the answer itself. The elements keep the list's order, because
  // a different array order would give a different hash.
  Json elements = Json::array();
  int64_t revision = 0;
  for (const auto& n : nodes.as_array()) {
    elements.push_back(snapshotElement(n));
    // The revision is the newest updated_at of the listed nodes, projected ones included. Parsed
    // numbers keep their text, so the value is read back through it.
    revision = std::max<int64_t>(revision, std::stoll(text(member(n, "updated_at"))));
  }
  EXPECT_JSON_EQ(member(list, "registry_snapshot_hash"),
                 Json(*meshd::frame::canonicalHash(Json::obj({{"nodes", elements}}))));
  EXPECT_JSON_EQ(member(list, "registry_revision"), Json(revision));

  // Storage never adds projected relays; pending relays get none either.
  auto storage = parseBody(node().request("GET", "/network/nodes?node_type=STORAGE"));
  // The upper-case type in the query matches the lower-case stored one. The hidden node is a
  // storage node too but is not counted.
  EXPECT_JSON_EQ(member(storage, "count"), Json(1)) << text(storage);
  auto pending = parseBody(node().request("GET", "/network/nodes?node_type=relay&status=pending&limit=1"));
  EXPECT_JSON_EQ(member(pending, "count"), Json(1)) << text(pending);
  // Two pending relays are seeded, 'abc/' and relay-p, so total counts the rows left after the
  // limit.
  EXPECT_JSON_EQ(member(pending, "pagination"), Json::obj({{"limit", 1}, {"total", 1}}));
  auto big = parseBody(node().request("GET", "/network/nodes?limit=900"));
  // A limit above the maximum is lowered to 500, not refused.
  EXPECT_JSON_EQ(member(member(big, "pagination"), "limit"), Json(500));
}

TEST_F(RegistryReads, MembershipBlockHoldsTheFreshNodes) {
  auto r = node().request("GET", "/network/membership");
  ASSERT_EQ(r.status, 200) << r.body;
  Json m = parseBody(r);
  EXPECT_JSON_EQ(member(m, "schema"), Json("orvek.relay.network.membership.v2"));
  EXPECT_JSON_EQ(member(m, "source"), Json("network_registry_sql"));
  // Of the seeded nodes store-1 alone has a heartbeat. The relays are missing here, even those the
  // configuration names.
  EXPECT_JSON_EQ(member(m, "count"), Json(1)) << r.body;
  EXPECT_JSON_EQ(member(member(m, "nodes").as_array().at(0), "node_id"), Json("store-1"));
  EXPECT_JSON_EQ(member(m, "heartbeat_max_age"), Json(900));
  // A member enters the hash with these three fields, so the node's other details do not change it
  // directly.
  const Json members = Json::arr(
      {Json::obj({{"node_id", "store-1"}, {"node_type", "storage"}, {"system_entry_hash", "seh-1"}})});
  // The registry snapshot hash is taken from the same answer, which ties the membership hash to
  // the node list it was built from.
  EXPECT_JSON_EQ(
      member(m, "membership_hash"),
      Json(*meshd::frame::canonicalHash(Json::obj(
          {{"members", members}, {"registry_snapshot_hash", member(m, "registry_snapshot_hash")}}))));
}

TEST_F(RegistryReads, DetailRoutesAndTheir404s) {
  struct Case {
    const char* path;
    int status;
    const char* code;
    const char* message;
  } cases[] = {
      {"/network/nodes/", 404, "REGISTRY_NODE_NOT_FOUND", "node_id is required"},
      {"/network/nodes/missing", 404, "REGISTRY_NODE_NOT_FOUND", "network node not found"},
      {"/network/services/", 404, "REGISTRY_SERVICE_NOT_FOUND", "service_id is required"},
      {"/network/services/missing", 404, "REGISTRY_SERVICE_NOT_FOUND", "network service not found"},
      {"/network/tombstones/", 404, "REGISTRY_TOMBSTONE_NOT_FOUND", "tombstone_id is required"},
      {"/network/tombstones/missing", 404, "REGISTRY_TOMBSTONE_NOT_FOUND", "network tombstone not found"},
      {"/network/blocklist/", 404, "REGISTRY_TOMBSTONE_NOT_FOUND", "tombstone_id is required"},
  };
  // An empty id and an unknown id share status and code and differ in the message. The blocklist
  // path answers with the tombstone code and wording.
  for (const auto& c : cases) {
    auto r = node().request("GET", c.path);
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
    EXPECT_JSON_EQ(parseBody(r),
                   Json::obj({{"status", "error"}, {"error_code", c.code}, {"message", c.message}}))
        << c.path;
  }
  // The id keeps its trailing slash; the hidden node is readable by id.
  auto slash = parseBody(node().request("GET", "/network/nodes/abc/"));
  EXPECT_JSON_EQ(member(member(slash, "node"), "node_id"), Json("abc/")) << text(slash);
  auto hidden = parseBody(node().request("GET", "/network/nodes/hidden"));
  // The source follows from the row's approved_vote_id, which starts with operator_bootstrap.
  EXPECT_JSON_EQ(member(member(hidden, "node"), "source"), Json("operator_bootstrap")) << text(hidden);
  // The status worked out for the node list is not added on the detail route.
  EXPECT_FALSE(member(hidden, "node").contains("operational_status"));
  auto svc = parseBody(node().request("GET", "/network/services/svc-1"));
  EXPECT_JSON_EQ(member(member(svc, "service"), "service_type"), Json("indexer")) << text(svc);
  EXPECT_JSON_EQ(member(member(svc, "registry"), "approval"), Json("governance_required"));
  auto services = parseBody(node().request("GET", "/network/services?service_type=INDEXER"));
  EXPECT_JSON_EQ(member(services, "count"), Json(1)) << text(services);
  // Unlike a node id, a tombstone id loses its trailing slash: t1/ finds t1.
  auto t = parseBody(node().request("GET", "/network/tombstones/t1/"));
  EXPECT_JSON_EQ(member(member(t, "tombstone"), "target_id"), Json("a/b")) << text(t);
}

TEST_F(RegistryReads, BlocklistIsCacheableAndAnswers304ToItsTag) {
  auto first = node().request("GET", "/network/blocklist");
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string tag = first.headers.get("ETag");
  ASSERT_FALSE(tag.empty());
  EXPECT_EQ(first.headers.get("Cache-Control"), "private, max-age=45");
  Json list = parseBody(first);
  EXPECT_JSON_EQ(member(list, "count"), Json(2));
  // The same rows are sent under both names, so a client may read either.
  EXPECT_JSON_EQ(member(list, "tombstones"), member(list, "blocklist"));
  // Newest first: t1 was created a day after t2.
  EXPECT_JSON_EQ(member(member(list, "tombstones").as_array()[0], "tombstone_id"), Json("t1"));

  auto cached = node().request("GET", "/network/blocklist", "", {{"If-None-Match", tag}});
  EXPECT_EQ(cached.status, 304);
  EXPECT_EQ(cached.body, "");
  // The tombstones route takes no part in the caching: it answers 200 in full even to a current
  // tag and forbids storing the answer.
  auto plain = node().request("GET", "/network/tombstones", "", {{"If-None-Match", tag}});
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.headers.get("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");

  // A target type and id in the path list that target's tombstones, cacheable too.
  auto byTarget = node().request("GET", "/network/blocklist/NODE/a/b");
  // Everything after the type is the target id, slashes included, so this path means type node and
  // id a/b. The type matches whatever its case.
  ASSERT_EQ(byTarget.status, 200) << byTarget.body;
  EXPECT_FALSE(byTarget.headers.get("ETag").empty());
  Json target = parseBody(byTarget);
  EXPECT_JSON_EQ(member(target, "count"), Json(1)) << byTarget.body;
  // A single segment after blocklist is read as a tombstone id, not as a target type.
  auto single = parseBody(node().request("GET", "/network/blocklist/t2"));
  EXPECT_JSON_EQ(member(member(single, "tombstone"), "target_id"), Json("W"));
  // No status parameter: all tombstones of the target.
  auto status = parseBody(node().request("GET", "/network/tombstones?target_type=wallet&status=gone"));
  // The wallet's tombstone is active, yet status=gone does not filter it out.
  EXPECT_JSON_EQ(member(status, "count"), Json(1));
}

// Polls until the cache gives rows for the peer; the last answer.
meshd::registry::HostRows waitForPeerRows(meshd::frame::App& app, const std::string& peer, int64_t limit) {
  // Stays empty if the deadline passes, so callers must check the size before they index into it.
  meshd::registry::HostRows rows;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    // Each round gets a fresh five-second context, so time spent in earlier rounds does not count
    // against it.
    rows = meshd::registry::cachedPeerHostList(app, platform::Context().with_timeout(5s), peer, limit);
    if (!rows.empty()) break;
    std::this_thread::sleep_for(20ms);
  }
  return rows;
}

TEST(HostListPeerCache, ServesWithoutWaitingAndRefreshesInTheBackground) {
  meshd::frame::test_support::EnvGuard env;
  // An hour outlasts the test, so rows cannot expire between the request counts compared below.
  env.set("RELAY_HOST_LIST_PEER_CACHE_TTL", "1h");
  env.set("RELAY_HOST_LIST_PEER_REFRESH_TIMEOUT", "5s");
  FakePeer peer;
  ASSERT_TRUE(peer.started()) << peer.error();
  // A third accepted shape, with the rows under "items". The 7 is not an object and must be
  // skipped, and the spaces around the domain show where trimming happens.
  peer.answerAlways(
      {.body = R"({"items":[{"domain":" p.example ","last_active":"2025-01-01T00:00:00+00:00"},7]})"});
  // The cache runs in the test process on an App that is given just a registry state, with no
  // meshd or database behind it.
  meshd::frame::App app;
  app.registry = meshd::registry::newState();

  // The first call has nothing yet and starts the refresh; a later one has the rows.
  auto rows = waitForPeerRows(app, peer.baseURL(), 50);
  ASSERT_EQ(rows.size(), 1u);
  // The cache keeps the row as the peer sent it, spaces included; trimming is left to the merge.
  EXPECT_EQ(text(rows[0]), R"({"domain":" p.example ","last_active":"2025-01-01T00:00:00+00:00"})");
  ASSERT_GE(peer.count(), 1u);
  EXPECT_EQ(peer.requests()[0].target, "/host/list?limit=50&peer_merge=0");
  // Fresh rows are served from the cache.
  const size_t asked = peer.count();
  for (int i = 0; i < 5; ++i)
    meshd::registry::cachedPeerHostList(app, platform::Context(), peer.baseURL(), 50);
  // An unchanged count shows that the five calls started no new refresh.
  EXPECT_EQ(peer.count(), asked);

  // Merged, the peer's row comes in with its domain trimmed; this node's own URL is never asked.
  env.set("RELAY_PUBLIC_URL", "http://127.0.0.1:1/");
  // Peers are separated by a space. The first entry equals RELAY_PUBLIC_URL, so it has to be
  // recognised as this node and left out.
  env.set("KNOWN_PEERS", "http://127.0.0.1:1/ " + peer.baseURL());
  auto merged = meshd::registry::mergePeerHostLists(
      app, platform::Context(), {Json::obj({{"domain", "local.example"}, {"last_active", "2024"}})}, 10);
  ASSERT_EQ(merged.size(), 2u);
  // The 2025 row sorts ahead of the local one from 2024.
  EXPECT_EQ(merged[0]["domain"], Json("p.example"));
  EXPECT_EQ(merged[1]["domain"], Json("local.example"));
}

TEST(HostListPeerCache, APeerWithoutRowsIsAskedAgainAndAFailedPeerGivesNone) {
  meshd::frame::test_support::EnvGuard env;
  // The lifetime is an hour, so repeated requests below can come just from the rule that an empty
  // answer does not count as cached.
  env.set("RELAY_HOST_LIST_PEER_CACHE_TTL", "1h");
  FakePeer empty;
  ASSERT_TRUE(empty.started()) << empty.error();
  empty.answerAlways({.body = "[]"});
  meshd::frame::App app;
  app.registry = meshd::registry::newState();
  const auto until = std::chrono::steady_clock::now() + 60s;
  // Refreshes run in the background, so several calls may fall within one request. The loop
  // therefore waits for the peer's count and does not count its own calls.
  while (empty.count() < 3 && std::chrono::steady_clock::now() < until) {
    EXPECT_TRUE(meshd::registry::cachedPeerHostList(app, platform::Context(), empty.baseURL(), 5).empty());
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(empty.count(), 3u);

  // With the cache off the peer is asked in the call; an error status gives no rows.
  env.set("RELAY_HOST_LIST_PEER_CACHE_TTL", "off");
  FakePeer failing;
  ASSERT_TRUE(failing.started()) << failing.error();
  // The error answer carries a well-formed row, so an empty result can come just from the status.
  failing.answerAlways({.status = 500, .body = R"([{"domain":"x"}])"});
  EXPECT_TRUE(
      meshd::registry::cachedPeerHostList(app, platform::Context().with_timeout(5s), failing.baseURL(), 5)
          .empty());
  // With the cache off, one call makes exactly one request, without a retry after the error.
  EXPECT_EQ(failing.count(), 1u);
  // The same peer now succeeds and its row is returned at once, so the earlier failure is not held
  // against it.
  failing.answerAlways({.body = R"([{"domain":"x"}])"});
  EXPECT_EQ(
      meshd::registry::cachedPeerHostList(app, platform::Context().with_timeout(5s), failing.baseURL(), 5)
          .size(),
      1u);
}

TEST(HostListPeerCache, ClosingWaitsForARunningRefresh) {
  meshd::frame::test_support::EnvGuard env;
  env.set("RELAY_HOST_LIST_PEER_CACHE_TTL", "1h");
  env.set("RELAY_HOST_LIST_PEER_REFRESH_TIMEOUT", "3s");
  // The delay keeps the refresh running long enough to close the state in the middle of it, and
  // stays well below the 3s refresh timeout.
  FakePeer slow([](const FakeRequest&, std::size_t) {
    std::this_thread::sleep_for(300ms);
    return FakeAnswer{.body = R"([{"domain":"slow.example"}])"};
  });
  ASSERT_TRUE(slow.started()) << slow.error();
  meshd::frame::App app;
  app.registry = meshd::registry::newState();
  // Returns empty without waiting for the slow answer, and starts the refresh that the rest of the
  // test depends on.
  EXPECT_TRUE(meshd::registry::cachedPeerHostList(app, platform::Context(), slow.baseURL(), 5).empty());
  // Makes sure the request has reached the peer. Without this the state could be closed before the
  // refresh was under way, and the test would show nothing.
  ASSERT_TRUE(slow.waitForCount(1));
  app.registry.reset();  // joins the refresh, which still writes into the live cache
  // There is no value to compare: the test passes by getting here without a hang or a crash.
  SUCCEED();
}

}  // namespace
}  // namespace meshd_test
