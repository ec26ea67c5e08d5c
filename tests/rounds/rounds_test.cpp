// The inter-relay record routes through a running meshd over a real database:
// only a relay's signed call counts, a second certificate at a taken height is
// refused while the first stays readable, the handshake names mismatches, the
// read views answer their documents, and the update status reads a manifest
// host started here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "meshd/frame/peer_urls.h"
#include "meshd/rounds/rounds_test_support.h"
#include "meshd/traffic/peer_proof.h"
#include "support/fake_peer.h"
#include "support/meshd_db_fixture.h"

namespace meshd_test {
namespace {

using namespace std::chrono_literals;
namespace frame = meshd::frame;
namespace traffic = meshd::traffic;
using Json = platform::json::Json;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kNodeURL = "https://relay-self.test/";
constexpr const char* kRelayURL = "https://relay-a.test/";

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The fixture's members are made anew for each test, so the request count of the manifest host
// starts at zero every time. Members are destroyed in reverse order: db_ goes before manifest_,
// the host that its node reads from.
class RelayRecordRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(manifest_.started()) << manifest_.error();
    // Every manifest read gets this 404 unless a test sets something else.
    // UpdateStatusAndAnnouncements relies on it for its "warning" status.
    manifest_.answerAlways({.status = 404, .body = "no manifest"});
    // The node finds its manifest the way the updater left it on the host.
    std::ofstream(updaterEnv_) << "# written by the operator tool\nexport ORVEK_RELAY_UPDATE_MANIFEST_URL=\""
                               << manifest_.url("/relay/stable.json") << "\"\n";
    // An ASSERT, since the insert below needs the database.
    ASSERT_TRUE(
        db_.start("rounds_http", {{"RELAY_PUBLIC_URL", kNodeURL},
                                  {"LATTIX_PATH", LATTIX_BINARY_PATH},
                                  {"MESHD_PQ_TIMEOUT_MS", "10000"},
                                  {"ORVEK_RELAY_UPDATE_MANIFEST_URL", manifest_.url("/relay/stable.json")},
                                  // Their status reads would warm the update cache the test watches.
                                  {"RELAY_SYNC_OBSERVABILITY_WORKER_ENABLED", "0"},
                                  {"RELAY_SYNC_STATUS_SNAPSHOT_ENABLED", "0"}}));
    // Registers the peer that signedPost speaks for. The row holds the public half of relay_,
    // whose secret half signs, and the base URL from which the peer id is derived. Changing one of
    // them here without the other side makes the signed calls fail.
    db_.exec(
        "INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey, "
        "base_url,"
        " status, challenge_status) VALUES ('relay-a', 'relay', 'o', 'o', '" +
        relay_.publicKey() + "', '" + kRelayURL + "', 'active', 'verified')");
  }

  // A call signed by the registered relay, as its outbound path sends it.
  Answer signedPost(const std::string& path, const std::string& body) {
    // A new nonce for each call, so that a body posted twice, as the announcements are, still goes
    // out as two distinct requests.
    const std::string nonce = *traffic::newPeerRequestNonce();
    // Both ids are derived from the public URLs. The receiver's id is part of what is signed,
    // which ties the call to this node.
    const std::string peer = frame::stableRelayPeerID(kRelayURL), to = frame::stableRelayPeerID(kNodeURL);
    // The method, path and body given here have to be the ones sent below. A body that is
    // formatted again after signing would no longer fit the signature.
    auto h = traffic::signPeerRequest(relay_.sk,
                                      {.peerID = peer,
                                       .receiverID = to,
                                       .method = "POST",
                                       .pathAndQuery = path,
                                       .timestamp = unixNow(),
                                       .nonce = nonce},
                                      body);
    // gtest evaluates the streamed text only on failure, so error() is not called when a signature
    // was made.
    EXPECT_TRUE(h) << h.error().message();
    return db_.node().request("POST", path, body,
                              {{"Content-Type", "application/json"},
                               {"X-Orvek-Peer-Id", h->peerID},
                               {"X-Orvek-Peer-Timestamp", h->timestamp},
                               {"X-Orvek-Peer-Nonce", h->nonce},
                               {"X-Orvek-Peer-Signature", h->signature}});
  }
  void TearDown() override { std::filesystem::remove(updaterEnv_); }
  Answer get(const std::string& path) { return db_.node().request("GET", path); }
  // Gives the result as text, with "|" between columns and ";" between rows. The expected strings
  // in the tests are written in that form.
  std::string q(const std::string& sql) { return meshd::frame::test_support::rowsText(*db_.pool(), sql); }

  FakePeer manifest_;
  std::filesystem::path updaterEnv_ =
      std::filesystem::temp_directory_path() / ("meshd_rounds_updater_" + std::to_string(getpid()) + ".env");
  MeshdDbFixture db_;
  // One key pair for both sides: SetUp stores its public key and signedPost signs with sk.
  meshd::rounds::test_support::NodeKey relay_{0x61};
  const std::string peerID_ = frame::stableRelayPeerID(kRelayURL);
};

TEST_F(RelayRecordRoutes, IntentNeedsAProvedPeer) {
  const std::string body = R"({"intent_id": "i-1", "operation": "wallet_transfer", "priority": 2})";
  // Neither a call without headers nor one that merely states the id of a registered peer is
  // accepted. Both get the same answer, so a bare id earns no different error.
  for (const Headers& h : {Headers{}, Headers{{"X-Orvek-Peer-Id", peerID_}}}) {
    auto refused = db_.node().request("POST", "/network/relay/ledger/intent", body, h);
    EXPECT_EQ(refused.status, 401) << refused.body;
    EXPECT_EQ(parseBody(refused), Json::obj({{"ok", false}, {"error", "peer identity header is required"}}));
  }
  // Checked before the signed call, which would add a row and hide one left by a refused request.
  EXPECT_EQ(q("SELECT count(*) FROM ledger_intents"), "0");

  auto accepted = signedPost("/network/relay/ledger/intent", body);
  ASSERT_EQ(accepted.status, 202) << accepted.body << "\n" << db_.node().log();
  // The whole document is compared. The intent is stored but explicitly not final, which 202 and
  // "pending_only" also say.
  EXPECT_EQ(parseBody(accepted), Json::obj({{"ok", true},
                                            {"status", "pending"},
                                            {"finality", "waiting_for_quorum"},
                                            {"intent_id", "i-1"},
                                            {"persisted", true},
                                            {"finalized", false},
                                            {"retry_after_ms", Json::number_text("2000")},
                                            {"money_path", "pending_only"}}));
  // The body names no peer, so the stored id can only have come from the signed headers.
  EXPECT_EQ(q("SELECT accepted_by_peer, status FROM ledger_intents"), peerID_ + "|pending");

  auto mempool = parseBody(get("/network/relay/ledger/mempool"));
  EXPECT_EQ(member(mempool, "schema"), Json("orvek.relay.ledger.mempool.v1"));
  EXPECT_EQ(member(mempool, "pending"), Json::number_text("1"));
  auto item = member(mempool, "items").as_array().at(0);
  EXPECT_EQ(member(item, "intent_id"), Json("i-1"));
  EXPECT_EQ(member(item, "accepted_by"), Json(peerID_));
  EXPECT_EQ(member(item, "priority"), Json::number_text("2"));
}

TEST_F(RelayRecordRoutes, SecondCertificateAtAHeightIsRefusedAndTheFirstStays) {
  auto first =
      signedPost("/network/relay/ledger/commit", R"({"ledger_height": 5, "certificate_hash": "c5", "n": 1})");
  ASSERT_EQ(first.status, 202) << first.body;
  EXPECT_EQ(member(parseBody(first), "persisted"), Json(true));
  EXPECT_EQ(member(parseBody(first), "finality"), Json("shadow"));
  // Same relay, same height 5, another hash: the conflict lies in the certificate and not in who
  // sent it.
  auto second =
      signedPost("/network/relay/ledger/commit", R"({"ledger_height": 5, "certificate_hash": "c5x"})");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(member(parseBody(second), "error"), Json("ledger certificate conflict at height 5"));

  auto read = get("/network/relay/ledger/certificate/5");
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(member(member(parseBody(read), "certificate"), "certificate_hash"), Json("c5"));
  // Not a link of this node's chain: certified apply never sees it.
  EXPECT_EQ(q("SELECT count(*) FROM ledger_certificates"), "0");
  // A certificate can be read by its hash as well as by its height, and both reads give the same
  // bytes.
  EXPECT_EQ(get("/network/relay/ledger/certificate/c5").body, read.body);
}

TEST_F(RelayRecordRoutes, HandshakeAndReadViews) {
  auto ok = get("/peer/verify");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(member(parseBody(ok), "public_url"), Json(kNodeURL));
  // Two things differ from the node's own values, but one mismatch is reported. The URL lacks the
  // final slash of kNodeURL and still counts as equal, so only the version is named.
  auto differs = db_.node().request("POST", "/peer/verify",
                                    R"({"version": "other", "public_url": "https://relay-self.test"})",
                                    {{"Content-Type", "application/json"}});
  EXPECT_EQ(differs.status, 409);
  EXPECT_EQ(member(parseBody(differs), "mismatches"), Json::arr({"expected_version"}));

  auto recovery = parseBody(get("/network/relay/ledger/recovery"));
  EXPECT_EQ(member(recovery, "schema"), Json("orvek.relay.ledger.recovery.v1"));
  EXPECT_EQ(member(member(recovery, "status"), "mode"), Json("quorum-finality-shadow"));
  // With nothing recorded yet the lists and objects are present and empty, so a reader does not
  // have to handle a missing member.
  EXPECT_EQ(member(recovery, "checkpoints"), Json::array());
  EXPECT_EQ(member(recovery, "runtime"), Json::object());

  auto shards = parseBody(get("/network/relay/shards/status?wallet_id=nobody"));
  EXPECT_EQ(member(shards, "schema"), Json("orvek.relay.shards.status.v1"));
  EXPECT_EQ(member(shards, "wallet_id"), Json("nobody"));
  // A wallet the node does not know is not an error: it gets shard -1 and an empty committee.
  EXPECT_EQ(member(shards, "wallet_shard"), Json::number_text("-1"));
  EXPECT_EQ(member(shards, "committee"), Json::array());
  EXPECT_EQ(member(shards, "committee_available"), Json::number_text("0"));
}

TEST_F(RelayRecordRoutes, UpdateStatusAndAnnouncements) {
  // The first read asks the manifest host and finds the 404. That failure is reported inside the
  // document, while the route itself still answers 200.
  auto status = get("/network/relay/update/status");
  ASSERT_EQ(status.status, 200);
  auto s = parseBody(status);
  EXPECT_EQ(member(s, "status"), Json("warning"));
  EXPECT_EQ(member(s, "manifest_ok"), Json(false));
  EXPECT_EQ(member(s, "manifest_http_status"), Json::number_text("404"));
  EXPECT_EQ(member(member(s, "cache"), "status"), Json("miss"));
  ASSERT_EQ(manifest_.count(), 1u);
  EXPECT_EQ(manifest_.requests()[0].path, "/relay/stable.json");
  // The second read comes from the cache and the host's count stays at 1, so a failed manifest
  // read is cached too.
  EXPECT_EQ(member(member(parseBody(get("/network/relay/update/status")), "cache"), "status"), Json("hit"));
  EXPECT_EQ(manifest_.count(), 1u);

  const std::string body = R"({"manifest_sha256": "abc", "manifest_version": "1.0.0"})";
  EXPECT_EQ(db_.node().request("POST", "/network/relay/update/announce", body).status, 401);
  // The same announcement is sent twice on purpose. Both are accepted and both are stored, as the
  // final query shows: announcements are kept as events, not merged by content.
  for (int i = 0; i < 2; ++i) {
    auto a = signedPost("/network/relay/update/announce", body);
    ASSERT_EQ(a.status, 202) << a.body;
    EXPECT_EQ(member(parseBody(a), "peer_id"), Json(peerID_));
  }
  EXPECT_EQ(signedPost("/network/relay/update/result", body).status, 202);
  // Ordering by id gives the order of arrival: two announcements and one result. The unsigned call
  // that got 401 left no row.
  EXPECT_EQ(
      q("SELECT event_type, peer_id, manifest_sha256, manifest_version FROM relay_update_events ORDER BY id"),
      "announce|" + peerID_ + "|abc|1.0.0;announce|" + peerID_ + "|abc|1.0.0;result|" + peerID_ +
          "|abc|1.0.0");
}

}  // namespace
}  // namespace meshd_test
