// The peer-signature proof through a running meshd: relays call its network
// config mutation routes with signed requests, against a registry in a real
// PostgreSQL database and signatures checked by lattix. A forged, replayed,
// misaddressed or stale call, and a call of a relay that is registered but not
// active, is no peer; so is the call of a node that signs for another relay.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "lattix/qor_pq_bridge.h"
#include "meshd/chain/state.h"
#include "meshd/frame/encoding.h"
#include "meshd/frame/env_test_support.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/traffic/outbound/outbound.h"
#include "meshd/traffic/peer_proof.h"
#include "meshd/traffic/traffic.h"
#include "platform/json/reader.h"
#include "support/meshd_db_fixture.h"
#include "support/peer_headers.h"

namespace meshd_test {
namespace {

using namespace std::chrono_literals;
namespace traffic = meshd::traffic;
namespace frame = meshd::frame;
namespace http = platform::http;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The node receives this value as RELAY_PUBLIC_URL, and Signed derives its default receiver ID
// from the same constant. Both uses must keep sharing it, or calls meant to be accepted would be
// addressed to some other relay.
constexpr const char* kNodeURL = "https://relay-self.test";
// addRelay stores this text unchanged as base_url, and the sender's peer ID is derived from the
// same text, so the registry row and the signed calls describe one relay.
constexpr const char* kActiveURL = "https://relay-a.test/";
constexpr const char* kSyncingURL = "https://relay-s.test/";

// The whole key pair follows from one byte, repeated 32 times as the seed, so a given byte yields
// the same keys in every run. The vectors get their full sizes in the initialiser list because the
// key generation writes through raw pointers and cannot grow them.
struct NodeKey {
  std::vector<uint8_t> seed, pk, sk;
  explicit NodeKey(uint8_t b)
      : seed(32, b), pk(QOR_PQ_MLDSA65_PUBLIC_KEY_BYTES), sk(QOR_PQ_MLDSA65_SECRET_KEY_BYTES) {
    qor_pq_mldsa65_keypair_from_seed(seed.data(), pk.data(), sk.data());
  }
};

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class PeerProofOverHTTP : public ::testing::Test {
 protected:
  // The node is started first because addRelay works through the fixture's database pool. A fatal
  // failure here, also one inside addRelay, keeps GoogleTest from running the test body.
  void SetUp() override {
    ASSERT_TRUE(db_.start("peer_proof_http", {{"RELAY_PUBLIC_URL", kNodeURL},
                                              {"LATTIX_PATH", LATTIX_BINARY_PATH},
                                              {"MESHD_PQ_TIMEOUT_MS", "10000"}}));
    // Both rows get challenge_status 'verified' and a working key, so a refusal of node-s comes
    // down to its status, not to an unknown relay or a bad signature.
    addRelay("node-a", kActiveURL, active_, "active");
    addRelay("node-s", kSyncingURL, syncing_, "syncing");
  }

  // Returns void because the ASSERT macros need that; they leave only this function, not SetUp.
  void addRelay(const std::string& id, const std::string& url, const NodeKey& key,
                const std::string& status) {
    platform::db::Pool* pool = db_.pool();
    ASSERT_TRUE(pool);
    auto ctx = platform::Context().with_timeout(10s);
    auto conn = pool->acquire(ctx);
    ASSERT_TRUE(conn) << conn.error().message();
    // Wallet parameter $2 fills both the owner and the node wallet column, so five values serve
    // six placeholders. The public key is stored as unpadded base64url text.
    auto r = conn->exec(
        ctx,
        "INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey,"
        " base_url, status, challenge_status) VALUES ($1, 'relay', $2, $2, $3, $4, $5, 'verified')",
        {id, std::string(32, 'A'), frame::encodeBase64URLRaw(key.pk), url, status});
    ASSERT_TRUE(r) << r.error().message();
  }

  // The defaults describe a call by the active relay to the node's vote route, so a test names
  // only the field it wants to be different. The time has no useful default: with ts left at 0 a
  // call would be dated 1970.
  struct Signed {
    int64_t ts = 0;
    std::string peer = frame::stableRelayPeerID(kActiveURL);
    std::string to = frame::stableRelayPeerID(kNodeURL);
    std::string target = "/network/config/vote";
    std::string nonce{};
  };
  // The body given here is the one that gets signed. The caller passes the body to send separately
  // to request(), which is how the tests pair a signature with other content. The method is fixed
  // to POST.
  Headers signedHeaders(const NodeKey& key, const std::string& body, Signed s) {
    // An empty nonce means a fresh one for each call; a test that wants to reuse a nonce has to
    // pass it.
    if (s.nonce.empty()) s.nonce = *traffic::newPeerRequestNonce();
    auto h = traffic::signPeerRequest(key.sk,
                                      {.peerID = s.peer,
                                       .receiverID = s.to,
                                       .method = "POST",
                                       .pathAndQuery = s.target,
                                       .timestamp = s.ts,
                                       .nonce = s.nonce},
                                      body);
    // If signing fails, the test is marked as failed and goes on with no headers at all.
    EXPECT_TRUE(h) << h.error().message();
    return h ? peerProofHeaders(*h) : Headers{};
  }

  // Reads the first column of the first row. A failed connection or query gives -1, which no count
  // can equal. The query must return at least one row, as count(*) does, because row 0 is read
  // without a check.
  int64_t stored(const std::string& sql) {
    auto ctx = platform::Context().with_timeout(10s);
    auto conn = db_.pool()->acquire(ctx);
    EXPECT_TRUE(conn);
    if (!conn) return -1;
    auto rows = conn->query(ctx, sql);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *(*rows)[0].get<int64_t>(0) : -1;
  }

  MeshdDbFixture db_;
  // The two seed bytes differ from each other and from the 0x62 of the unregistered key in the
  // first test, so no two of these parties share a key.
  NodeKey active_{0x61}, syncing_{0x63};
};

// Takes its own copy of the headers, and the name must match exactly, including upper and lower
// case.
Headers without(Headers h, std::string_view name) {
  std::erase_if(h, [&](const auto& kv) { return kv.first == name; });
  return h;
}

TEST_F(PeerProofOverHTTP, ActiveRelaysSignedCallIsAcceptedAndEveryOtherRefused) {
  MeshdProcess& node = db_.node();
  const std::string activePeer = frame::stableRelayPeerID(kActiveURL);
  const std::string syncingPeer = frame::stableRelayPeerID(kSyncingURL);
  const std::string body = R"({"config_epoch": 1})";
  // One clock reading dates every request of this test; the stale case is set 3600 seconds before
  // it.
  const int64_t now = unixNow();

  auto good = signedHeaders(active_, body, {.ts = now});
  auto accepted = node.request("POST", "/network/config/vote", body, good);
  // This has to succeed before the table runs: the replay cases prove something only once the node
  // has already taken this nonce.
  ASSERT_EQ(accepted.status, 202) << accepted.body << "\n" << node.log();
  EXPECT_EQ(member(parseBody(accepted), "peer_id"), platform::json::Json(activePeer));

  NodeKey stranger(0x62);
  // Relies on the nonce being the fourth pair that peerProofHeaders returns. If that order
  // changes, this index must change with it.
  const std::string usedNonce = good[3].second;
  // The path and body here are what is sent, while the headers hold what was signed. Cases named
  // "another ..." differ in just that one part. Each case that signs without giving a nonce gets a
  // fresh one, so a used nonce cannot be the reason for its refusal.
  struct Case {
    const char* name;
    std::string path, body;
    Headers headers;
  } refused[] = {
      {"replayed", "/network/config/vote", body, good},
      {"same nonce in a new signature of the same relay", "/network/config/vote", R"({"config_epoch": 2})",
       signedHeaders(active_, R"({"config_epoch": 2})", {.ts = now, .nonce = usedNonce})},
      {"unsigned",
       "/network/config/vote",
       body,
       {{"Content-Type", "application/json"}, {"X-Orvek-Peer-Id", activePeer}}},
      {"no nonce", "/network/config/vote", body,
       without(signedHeaders(active_, body, {.ts = now}), "X-Orvek-Peer-Nonce")},
      {"stale timestamp", "/network/config/vote", body, signedHeaders(active_, body, {.ts = now - 3600})},
      {"signed for another relay", "/network/config/vote", body,
       signedHeaders(active_, body, {.ts = now, .to = frame::stableRelayPeerID("https://relay-b.test")})},
      {"signed by an unregistered key", "/network/config/vote", body,
       signedHeaders(stranger, body, {.ts = now})},
      {"another body under the signature", "/network/config/vote", R"({"config_epoch": 3})",
       signedHeaders(active_, body, {.ts = now})},
      {"another query under the signature", "/network/config/vote?x=1", body,
       signedHeaders(active_, body, {.ts = now})},
      {"another route under the signature", "/network/config/activate", body,
       signedHeaders(active_, body, {.ts = now})},
      {"registered relay that is not active: vote", "/network/config/vote", body,
       signedHeaders(syncing_, body, {.ts = now, .peer = syncingPeer})},
      {"registered relay that is not active: propose", "/network/config/propose", body,
       signedHeaders(syncing_, body, {.ts = now, .peer = syncingPeer, .target = "/network/config/propose"})},
      {"registered relay that is not active: activate", "/network/config/activate", body,
       signedHeaders(syncing_, body, {.ts = now, .peer = syncingPeer, .target = "/network/config/activate"})},
  };
  // Every case must get the same status and the same error text, so the answer does not tell a
  // caller which check it failed.
  for (const auto& c : refused) {
    auto a = node.request("POST", c.path, c.body, c.headers);
    EXPECT_EQ(a.status, 401) << c.name << ": " << a.body;
    EXPECT_EQ(member(parseBody(a), "error"), platform::json::Json("peer identity header is required"))
        << c.name;
  }

  // Fresh signatures of the active relay keep being accepted, on every mutation route.
  const std::string proposal = R"({"config_epoch": 1, "policy": {"committee_threshold": 1}})";
  // The policy sets committee_threshold to 1, so a single approval from the active relay is enough
  // for the activation below.
  auto proposed =
      node.request("POST", "/network/config/propose", proposal,
                   signedHeaders(active_, proposal, {.ts = now, .target = "/network/config/propose"}));
  EXPECT_EQ(proposed.status, 202) << proposed.body;
  // Activation counts only approvals cast after the proposal.
  auto approved =
      node.request("POST", "/network/config/vote", body, signedHeaders(active_, body, {.ts = now}));
  EXPECT_EQ(approved.status, 202) << approved.body;
  auto activated =
      node.request("POST", "/network/config/activate", body,
                   signedHeaders(active_, body, {.ts = now, .target = "/network/config/activate"}));
  EXPECT_EQ(activated.status, 200) << activated.body;
  EXPECT_EQ(member(parseBody(activated), "activated_by_peer"), platform::json::Json(activePeer));

  // Only the active relay's calls wrote anything.
  EXPECT_EQ(stored("SELECT count(*) FROM network_config_votes"), 1);
  // The active relay voted twice for epoch 1 and still has one row. With the total above also 1,
  // that row is the only vote in the table.
  EXPECT_EQ(stored("SELECT count(*) FROM network_config_votes WHERE config_epoch = 1 AND peer_id = '" +
                   activePeer + "'"),
            1);
  EXPECT_EQ(stored("SELECT count(*) FROM network_config_records"), 1);
}

// A relay's own outbound call, signed by doRelayOutbound for the base URL it
// calls, is what the receiving meshd accepts; signed for the host alone it is not.
TEST_F(PeerProofOverHTTP, OutboundCallOfAnActiveRelayIsAccepted) {
  // The calling relay lives inside this test process and takes its identity from the process
  // environment, whereas the node under test received its settings in SetUp.
  frame::test_support::EnvGuard env;
  for (auto k : {"APP_URL", "LOCAL_URL", "RELAY_PEER_SIGNATURE_ENFORCE"}) env.unset(k);
  env.set("RELAY_PUBLIC_URL", kActiveURL);
  // The process ID in the name keeps test processes that run at the same time out of each other's
  // key directory.
  const auto keyDir =
      std::filesystem::temp_directory_path() / ("meshd-peer-proof-" + std::to_string(::getpid()));
  std::filesystem::create_directories(keyDir);
  // Removes the key directory on every way out of the test, including an early return.
  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{keyDir};
  const std::string keyPath = (keyDir / "node.pem").string();
  // The file holds the seed whose public key is registered for node-a. The temporary stream closes
  // at the end of the statement, so the file is complete before anything reads it.
  std::ofstream(keyPath) << *traffic::encodeNodeKeyPEM(active_.seed);
  env.set(std::string(traffic::kNodeKeyFileEnv), keyPath);

  frame::App caller;
  caller.chain = meshd::chain::newState(caller);
  caller.traffic = traffic::newState(caller.cfg);
  MeshdProcess& node = db_.node();
  const std::string body = R"({"config_epoch": 5, "vote": "approve"})";
  // URL is the local address that is dialled, and PeerBaseURL is the public address the proof
  // names as receiver. The query string is there because the node checks it as part of the signed
  // target.
  const traffic::relayOutboundRequest vote{.Method = "POST",
                                           .URL = node.base_url() + "/network/config/vote?from=outbound",
                                           .Body = body,
                                           .RequestClass = "P2",
                                           .PeerBaseURL = kNodeURL};
  auto r = traffic::doRelayOutbound(&caller, platform::Context().with_timeout(30s), vote);
  EXPECT_EQ(r.status, 202) << r.body << "\n" << node.log();
  EXPECT_EQ(r.outcome, "success");
  EXPECT_EQ(stored("SELECT count(*) FROM network_config_votes WHERE config_epoch = 5"), 1);

  // Without the base URL the proof names the local address as receiver.
  auto misaddressed = vote;
  misaddressed.PeerBaseURL.clear();
  misaddressed.Body = R"({"config_epoch": 6})";
  // Key, sender and route are the same as in the accepted call, so the receiver is what gets it
  // refused. Its own epoch, 6, keeps its vote from being confused with the earlier one for epoch
  // 5.
  auto m = traffic::doRelayOutbound(&caller, platform::Context().with_timeout(30s), misaddressed);
  EXPECT_EQ(m.status, 401) << m.body;
  EXPECT_EQ(stored("SELECT count(*) FROM network_config_votes WHERE config_epoch = 6"), 0);
}

}  // namespace
}  // namespace meshd_test
