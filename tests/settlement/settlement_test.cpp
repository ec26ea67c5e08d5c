// Settlement on running meshd nodes over real databases: the status document,
// a batch from proposal through a relay's signed vote and certification to
// apply, the materializer behind a fast nonce purchase, a second relay that
// applies the pulled settlement event (and refuses it with a foreign
// signature), and the backfill marker.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "meshd/frame/canonical.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/timefmt.h"
#include "meshd/nonces/issue/nonce_rows.h"
#include "meshd/settlement/flow/flow.h"
#include "meshd/traffic/peer_proof.h"
#include "platform/crypto/digest.h"
#include "platform/json/writer.h"
#include "support/meshd_db_fixture.h"
#include "support/peer_headers.h"
#include "support/wallet_signer.h"

namespace meshd_test {
namespace {

using namespace std::chrono_literals;
using platform::json::Json;
namespace frame = meshd::frame;
namespace traffic = meshd::traffic;

// Each URL serves as a node's RELAY_PUBLIC_URL, as base_url in the other node's registry and as
// input to stableRelayPeerID, so the ids in a proof agree only while all three use the same
// string.
constexpr const char* kURLA = "https://relay-a.test/";
constexpr const char* kURLB = "https://relay-b.test/";
// Wallet ids that receive the server leg (S) and the relay leg (R) of a nonce purchase.
const std::string S(32, 'S'), R(32, 'R');

// Whole seconds, as the timestamp of a peer proof takes them; nowMicros below feeds a purchase's
// microtimestamputc instead, so the two must not be swapped.
int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
// A failed dump gives an empty string, so a broken document shows up as an empty request body and
// not as an error here.
std::string text(const Json& v) {
  auto s = platform::json::dump(v);
  return s ? *s : "";
}

// The hex ML-DSA-65 signature of the text itself (relay votes and proofs).
std::string signRaw(const Signer& key, const std::string& message) {
  // The buffer starts at the full signature size; len goes in as the capacity and comes back as
  // the length written, which the resize below applies before the hex encoding.
  std::vector<std::uint8_t> sig(QOR_PQ_MLDSA65_SIGNATURE_BYTES);
  size_t len = sig.size();
  // EXPECT and not ASSERT, because a fatal gtest assertion returns without a value and does not
  // compile in a function that returns a string.
  EXPECT_EQ(qor_pq_mldsa65_sign_deterministic(reinterpret_cast<const uint8_t*>(message.data()),
                                              message.size(), key.sk.data(), sig.data(), &len),
            0);
  sig.resize(len);
  return platform::crypto::hexEncode(platform::crypto::ByteView(sig));
}

// Polls the query until it gives want; the last answer.
std::string waitFor(MeshdDbFixture& db, const std::string& sql, const std::string& want,
                    std::chrono::milliseconds limit = 10s) {
  // The steady clock keeps the limit right even if the system time is changed during the wait.
  const auto until = std::chrono::steady_clock::now() + limit;
  // Asked once before the loop, so the answer is a real one even with a limit of zero.
  std::string got = db.query(sql);
  while (got != want && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    got = db.query(sql);
  }
  // On a timeout this is the last value seen, not an error, so the caller must still compare it;
  // the failed comparison then prints what the database held.
  return got;
}

// The answer of a settlement route once it names exactly the missing tables
// wanted: under load a table lookup can run out of the route's deadline and
// the table reads as missing. The last answer otherwise.
Answer untilMissing(MeshdProcess& node, const std::string& method, const std::string& path,
                    const Json& want) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    // Each round sends the request again, POST included. The POST callers here use it on a node
    // with a dropped table, where the routes answer 503.
    Answer a = method == "GET" ? node.request("GET", path)
                               : node.request(method, path, "{}", {{"Content-Type", "application/json"}});
    // The deadline is tested after the request, so at least one answer exists to return. A timeout
    // hands back an answer that does not match, and the caller's own checks fail on it.
    if (member(parseBody(a), "missing_tables") == want || std::chrono::steady_clock::now() > until) return a;
    std::this_thread::sleep_for(50ms);
  }
}

// Two nodes, each with its own database, are started once and shared by the suite. Rows written by
// one test stay for the next, so tests use their own wallets, items and nonces. Checks that count
// a whole table, such as ttx on B, hold only while no other test writes there.
class Settlement : public ::testing::Test {
 protected:
  // A failed start is kept in started_ and reported by SetUp. B is started only if A came up, and
  // the registry rows are written only if both did.
  static void SetUpTestSuite() {
    a_ = std::make_unique<MeshdDbFixture>();
    b_ = std::make_unique<MeshdDbFixture>();
    const std::map<std::string, std::string> base = {{"LATTIX_PATH", LATTIX_BINARY_PATH},
                                                     {"MESHD_PQ_TIMEOUT_MS", "10000"},
                                                     {"RELAY_LEDGER_PRODUCTION_FINALITY", "1"},
                                                     {"MESHD_LEDGER_WRITES_ENABLED", "1"}};
    // Both nodes run with the same settings and differ only in their public URL, and so in their
    // peer id.
    auto envA = base, envB = base;
    envA["RELAY_PUBLIC_URL"] = kURLA;
    envB["RELAY_PUBLIC_URL"] = kURLB;
    started_ = a_->start("settlement_a", envA);
    if (started_) started_ = b_->start("settlement_b", envB);
    if (!started_) return;
    // Each relay knows the other as an active relay of its registry.
    registerRelay(*a_, "relay-b", relayB_, kURLB);
    // The rows cross over: A stores B's public key and B stores A's. A proof signed with relayB_
    // can therefore be checked on A, and one signed with relayA_ on B.
    registerRelay(*b_, "relay-a", relayA_, kURLA);
  }
  static void TearDownTestSuite() {
    // Static members would otherwise live until the program ends; the reset destroys the fixtures
    // as soon as the suite is done.
    a_.reset();
    b_.reset();
  }
  // A fatal failure in SetUp makes gtest skip the test body, so no test touches a fixture that did
  // not start.
  void SetUp() override { ASSERT_TRUE(started_) << started_.message(); }

  static void registerRelay(MeshdDbFixture& db, const std::string& id, const Signer& key,
                            const std::string& url) {
    db.exec(
        "INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey, "
        "base_url,"
        " status, challenge_status) VALUES ('" +
        id + "', 'relay', 'o', 'o', '" + key.keyHex() + "', '" + url + "', 'active', 'verified')");
  }
  // A call signed by the relay at fromURL to the node at toURL.
  static Answer signedPost(MeshdProcess& node, const Signer& key, const std::string& fromURL,
                           const std::string& toURL, const std::string& path, const std::string& body) {
    // The proof is made over the sender, the receiver, the method, the path, the time, a fresh
    // nonce and the body. The same path and body must go into the request below, or the proof
    // would not match it.
    auto h = traffic::signPeerRequest(key.sk,
                                      {.peerID = frame::stableRelayPeerID(fromURL),
                                       .receiverID = frame::stableRelayPeerID(toURL),
                                       .method = "POST",
                                       .pathAndQuery = path,
                                       .timestamp = unixNow(),
                                       .nonce = *traffic::newPeerRequestNonce()},
                                      body);
    EXPECT_TRUE(h) << h.error().message();
    return node.request("POST", path, body, peerProofHeaders(*h));
  }

  static std::unique_ptr<MeshdDbFixture> a_, b_;
  // Holds the start message as well as the outcome, so every test of the suite can print why the
  // nodes are not there.
  static ::testing::AssertionResult started_;
  static const Signer relayA_, relayB_;
};
// The initial failure stands until SetUpTestSuite has stored a real result.
std::unique_ptr<MeshdDbFixture> Settlement::a_, Settlement::b_;
::testing::AssertionResult Settlement::started_ = ::testing::AssertionFailure();
const Signer Settlement::relayA_(0x61), Settlement::relayB_(0x62);

// The ready half uses the shared node A; the blocked half drops a table and so needs a database of
// its own.
TEST_F(Settlement, StatusReadyAndBlockedNamingTheMissingTable) {
  // An empty wanted list means waiting until no table reads as missing.
  auto ready = parseBody(untilMissing(a_->node(), "GET", "/network/relay/settlement/status", Json::array()));
  EXPECT_EQ(member(ready, "status"), Json("ready"));
  EXPECT_EQ(member(ready, "ok"), Json(true));
  EXPECT_EQ(member(ready, "missing_tables"), Json::array());
  EXPECT_EQ(member(ready, "schema"), Json("orvek.relay.settlement.status.v1"));

  MeshdDbFixture blocked;
  ASSERT_TRUE(blocked.start("settlement_blocked", {{"RELAY_PUBLIC_URL", kURLA}}));
  blocked.exec("DROP TABLE settlement_batch_votes");
  // A node started after the drop has never seen the table.
  ASSERT_TRUE(blocked.startAnother({{"RELAY_PUBLIC_URL", kURLA}}));
  // The exact list is wanted: an answer that names further tables because a lookup timed out is
  // asked for again.
  const Json missing = Json::arr({"settlement_batch_votes"});
  auto status = untilMissing(blocked.node(1), "GET", "/network/relay/settlement/status", missing);
  ASSERT_EQ(status.status, 200);
  auto s = parseBody(status);
  EXPECT_EQ(member(s, "ok"), Json(false));
  EXPECT_EQ(member(s, "status"), Json("blocked"));
  EXPECT_EQ(member(s, "missing_tables"), missing);
  // The status route still answers 200 and counts the tables that exist, even though settlement as
  // a whole is blocked.
  EXPECT_EQ(member(member(s, "counts"), "settlement_batches"), Json::number_text("0"));
  // All four routes get an empty object as body. The 503 thus has to come from the table check,
  // ahead of any complaint about an absent batch_id or signature.
  for (const char* path : {"/network/relay/settlement/batch/create", "/network/relay/settlement/vote",
                           "/network/relay/settlement/certify", "/network/relay/settlement/apply"}) {
    auto a = untilMissing(blocked.node(1), "POST", path, missing);
    EXPECT_EQ(a.status, 503) << path;
    EXPECT_EQ(member(parseBody(a), "missing_tables"), missing) << path;
  }
}

// Walks one batch through create, vote, certify and apply on node A, with B's key as the voter.
// Each step needs the one before it, so the steps assert on their status before going on.
TEST_F(Settlement, BatchLifeCycleMovesBalancesOnceAndPublishesItsEvents) {
  // The ids sort as r1, r2, payer, which is the row order the balance checks below expect.
  const std::string payer(32, 'P'), r1(32, '1'), r2(32, '2');
  // The payer's minted amount and projected balance agree at 10000 units. The receivers get a key
  // but no projection row here, so the apply has to bring their balances into being.
  a_->exec("INSERT INTO wallet_keys (wallet_id, sign_public_key) VALUES ('" + payer + "', 'k'), ('" + r1 +
           "', 'k'), ('" + r2 + "', 'k'); INSERT INTO minting (receiver, amount) VALUES ('" + payer +
           "', 10000); INSERT INTO wallet_ledger_projection (wallet_id, balance) VALUES ('" + payer + "', 10000)");
  for (auto [id, receiver, units] : {std::tuple{"item-a", r1, 3000}, std::tuple{"item-b", r2, 2000}}) {
    a_->exec(
        "INSERT INTO settlement_batch_items (item_id, wallet_id, receiver_wallet_id, operation_type,"
        " amount_units, payload_hash, payload, status) VALUES ('" +
        std::string(id) + "', '" + payer + "', '" + receiver + "', 'storage_read', " + std::to_string(units) +
        ", 'h', '{}', 'pending')");
  }
  // The body names no items: the batch is made from the pending ones, here both rows inserted
  // above.
  auto created = a_->node().request("POST", "/network/relay/settlement/batch/create", "{}",
                                    {{"Content-Type", "application/json"}});
  ASSERT_EQ(created.status, 202) << created.body;
  const Json batch = parseBody(created);
  EXPECT_EQ(member(batch, "item_count"), Json::number_text("2"));
  // 3000 + 2000 = 5000 units, shown with nine decimals: 5000 / 1000000000 = 0.000005000.
  EXPECT_EQ(member(batch, "total_value"), Json("0.000005000"));
  const std::string batchID = member(batch, "batch_id").as_string();
  const std::string batchHash = member(batch, "batch_hash").as_string();
  // The create call carried no peer proof, and the proposer is recorded as local. The query helper
  // joins columns with a bar and rows with a semicolon.
  EXPECT_EQ(
      a_->query("SELECT proposer_peer_id, status FROM settlement_batches WHERE batch_id = '" + batchID + "'"),
      "local|proposed");

  // The same derivation signedPost applies to kURLB, so the voter named in the signed text is also
  // the caller named in the peer proof.
  const std::string peerB = frame::stableRelayPeerID(kURLB);
  // The signed text binds the voter, the batch id, the batch hash and the decision; the vote body
  // carries no decision field of its own.
  const std::string sig =
      signRaw(relayB_, meshd::settlement::settlementVoteSigningText(peerB, batchID, batchHash, "approve"));
  const std::string vote =
      text(Json::obj({{"batch_id", batchID}, {"batch_hash", batchHash}, {"signature", sig}}));
  // The vote signature in this body is the good one. The peer id header alone does not prove the
  // caller, so the answer is 401.
  auto unsignedVote = a_->node().request("POST", "/network/relay/settlement/vote", vote,
                                         {{"Content-Type", "application/json"}, {"X-Orvek-Peer-Id", peerB}});
  EXPECT_EQ(unsignedVote.status, 401);
  EXPECT_EQ(parseBody(unsignedVote), Json::obj({{"ok", false}, {"error", "peer signature is required"}}));
  // A proven caller whose vote signature is for another batch content.
  const std::string forged =
      text(Json::obj({{"batch_id", batchID}, {"batch_hash", "other"}, {"signature", sig}}));
  EXPECT_EQ(signedPost(a_->node(), relayB_, kURLB, kURLA, "/network/relay/settlement/vote", forged).status,
            401);
  // Neither refused call left a row behind, so the vote that follows is the first one stored.
  EXPECT_EQ(a_->query("SELECT count(*) FROM settlement_batch_votes"), "0");

  auto voted = signedPost(a_->node(), relayB_, kURLB, kURLA, "/network/relay/settlement/vote", vote);
  ASSERT_EQ(voted.status, 202) << voted.body;
  EXPECT_EQ(member(parseBody(voted), "peer_id"), Json(peerB));

  // Relay B's single approval is enough to certify here, and it is the one signer counted.
  auto certified =
      a_->node().request("POST", "/network/relay/settlement/certify",
                         text(Json::obj({{"batch_id", batchID}})), {{"Content-Type", "application/json"}});
  ASSERT_EQ(certified.status, 202) << certified.body;
  EXPECT_EQ(member(parseBody(certified), "signer_count"), Json::number_text("1"));

  // No batch is named, so the route finds the certified batch by itself.
  auto applied = a_->node().request("POST", "/network/relay/settlement/apply", "{}",
                                    {{"Content-Type", "application/json"}});
  ASSERT_EQ(applied.status, 202) << applied.body;
  EXPECT_EQ(member(parseBody(applied), "applied_items"), Json::number_text("2")) << applied.body;
  // The payer goes from 10000 to 10000 - 3000 - 2000 = 5000, and the receivers hold 3000 and 2000.
  EXPECT_EQ(a_->query("SELECT wallet_id, balance FROM wallet_ledger_projection WHERE wallet_id IN ('" +
                      payer + "', '" + r1 + "', '" + r2 + "') ORDER BY wallet_id"),
            r1 + "|3000;" + r2 + "|2000;" + payer + "|5000");
  // The moves are the ledger's own: their history rows say the same.
  EXPECT_EQ(a_->query("SELECT wallet_id, units FROM wallet_history_balances WHERE wallet_id IN ('" + payer +
                      "', '" + r1 + "', '" + r2 + "') ORDER BY wallet_id"),
            r1 + "|3000;" + r2 + "|2000;" + payer + "|5000");
  // This time the batch is named, so the call reaches the batch already applied. It still answers
  // 202, with no items left to check or apply.
  auto again =
      a_->node().request("POST", "/network/relay/settlement/apply", text(Json::obj({{"batch_id", batchID}})),
                         {{"Content-Type", "application/json"}});
  ASSERT_EQ(again.status, 202) << again.body;
  EXPECT_EQ(member(parseBody(again), "applied_items"), Json::number_text("0"));
  EXPECT_EQ(member(parseBody(again), "checked_items"), Json::number_text("0"));
  // A second transfer of the same items would have taken the payer from 5000 down to 0.
  EXPECT_EQ(a_->query("SELECT balance FROM wallet_ledger_projection WHERE wallet_id = '" + payer + "'"),
            "5000");

  // Each step's event went out with its step, and the outbox worker handed it to the event logs.
  EXPECT_EQ(waitFor(*a_,
                    "SELECT string_agg(payload->>'event_type', ',' ORDER BY event_id) FROM relay_event_log"
                    " WHERE operation_id = '" +
                        batchID + "'",
                    "settlement_batch_proposed,settlement_batch_certified,settlement_batch_applied,"
                    "settlement_batch_applied"),
            "settlement_batch_proposed,settlement_batch_certified,settlement_batch_applied,settlement_batch_"
            "applied");
  // count(processed_at) skips nulls, so 4|4 means four outbox rows with all four processed: one
  // proposal, one certification and two applies.
  EXPECT_EQ(
      waitFor(*a_,
              "SELECT count(*), count(processed_at) FROM relay_outbox WHERE aggregate_id = '" + batchID + "'",
              "4|4"),
      "4|4");
  // The second apply reports its own outcome (nothing moved): an event of its own.
  EXPECT_EQ(a_->query("SELECT count(*) FROM relay_sync_events WHERE entity_id = '" + batchID + "'"), "4");
}

// A fast read nonce purchase signed by the payer, memo included.
Json purchase(const Signer& payer, const std::string& nonceID, int64_t at, const std::string& memo = "") {
  // Each receiver gets its own signature over 0.000001000, which is 1000 units, so a purchase
  // costs the payer 2000. Timestamp and memo stand both in the signed text and in the body below,
  // and a change must be made in both.
  auto leg = [&](const std::string& receiver) {
    return payer.sign("QORv3|op=nonce_read|sender=" + payer.walletID + "|receiver=" + receiver +
                      "|amount=0.000001000|microtimestamputc=" + std::to_string(at) + "|memo=" + memo);
  };
  return Json::obj({{"wallet_id", payer.walletID},
                    {"server_wallet_id", S},
                    {"relay_wallet_id", R},
                    {"nonce_id", nonceID},
                    {"microtimestamputc", at},
                    {"memo", memo},
                    {"sign", leg(S)},
                    {"sign_relay", leg(R)}});
}

// A sells a nonce and writes the settlement event; the test then carries that event to B by hand,
// first with a foreign signature, then intact, then once more. The refusal comes first because its
// checks need B's ledger still untouched.
TEST_F(Settlement, FastNonceIsMaterializedAndASecondRelayAppliesThePulledEvent) {
  const Signer payer(0x71), stranger(0x72);
  // Both databases hold the payer's public key, since B checks the payer's signature for itself
  // when it applies the event.
  for (MeshdDbFixture* db : {a_.get(), b_.get()}) {
    db->exec("INSERT INTO wallet_keys (wallet_id, sign_public_key) VALUES ('" + payer.walletID + "', '" +
             payer.keyHex() + "'); INSERT INTO minting (receiver, amount) VALUES ('" + payer.walletID +
             "', 100000)");
  }
  // Zero rows for S and R make balancesOnB list three balances from the start; a row that already
  // exists is left as it is.
  b_->exec("INSERT INTO wallet_ledger_projection (wallet_id, balance) VALUES ('" + payer.walletID +
           "', 100000), ('" + S + "', 0), ('" + R + "', 0) ON CONFLICT DO NOTHING");

  // A sells the nonce its peer then applies: only the wallet ledger's primary
  // bills a purchase (a replica forwards it there), so for this test A's
  // registry names A too, which makes A the primary by the registry's order.
  registerRelay(*a_, "relay-a-self", relayA_, kURLA);
  // A failed ASSERT returns from the test early. The destructor still runs then, so the extra
  // registry row does not leak into later tests.
  struct Unregister {
    ~Unregister() { a_->exec("DELETE FROM network_nodes WHERE node_id = 'relay-a-self'"); }
  } unregister;
  std::this_thread::sleep_for(1100ms);  // past the readiness cache

  const std::string nonce = "fast-mat-1";
  const auto issued = std::chrono::steady_clock::now();
  // The memo the payer signed travels with the proof, so the peer can check it.
  auto a =
      a_->node().request("POST", "/wallet/nonce/read", text(purchase(payer, nonce, nowMicros(), "lunch")),
                         {{"Content-Type", "application/json"}});
  ASSERT_EQ(a.status, 200) << a.body;
  // Status 200 alone does not tell which path served the purchase. Only the first four characters
  // are compared, so a longer header value starting with read passes too.
  ASSERT_EQ(a.headers.get("X-Meshd-Fast-Path").substr(0, 4), "read") << a.body;
  // The purchase is answered before its event is sure to exist, so the event is polled for.
  const std::string done = waitFor(*a_,
                                   "SELECT count(*) FROM relay_sync_events WHERE entity_id = '" + nonce +
                                       "' AND event_type = 'read_nonce_fast_settlement_materialized'",
                                   "1");
  // Covers the request and the wait, to within the 20 ms polling step. It is only printed; the
  // time limit that can fail the test is the one in waitFor.
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - issued);
  ASSERT_EQ(done, "1");
  std::cout << "[ materialized ] fast nonce to event in " << took.count() << " ms" << std::endl;
  // One purchase gives two transfers, told apart by the suffix on the nonce id; relay sorts before
  // server.
  EXPECT_EQ(a_->query("SELECT string_agg(reference_id || ':' || amount_units || ':' || status, ',' ORDER BY"
                      " reference_id) FROM wallet_ledger_transfers WHERE reference_type = 'wallet_nonce'"
                      " AND reference_id LIKE '" +
                      nonce + ":%'"),
            nonce + ":relay:1000:settled," + nonce + ":server:1000:settled");
  // The join matches either hash of the settlement, so 2 means that both legs have their
  // transaction row.
  EXPECT_EQ(a_->query("SELECT count(*) FROM ttx t JOIN relay_read_settlements s ON t.tx_hash IN"
                      " (s.server_tx_hash, s.relay_tx_hash) WHERE s.nonce_id = '" +
                      nonce + "'"),
            "2");
  // The settlement is marked in a statement after its event is written.
  EXPECT_EQ(waitFor(*a_,
                    "SELECT event_materialized_at IS NOT NULL, event_error IS NULL FROM relay_read_settlements"
                    " WHERE nonce_id = '" +
                        nonce + "'",
                    "t|t"),
            "t|t");

  // The event as relay B pulls it from relay A's log.
  const std::string row = a_->query(
      "SELECT event_hash || '|' || payload_hash || '|' || payload::text FROM relay_event_log WHERE "
      "operation_id = '" +
      nonce + "'");
  // The payload comes last in the row because its text may itself contain a bar. For ab|cd|{} the
  // bars are at 2 and 5, giving ab, cd and the rest from 6.
  const auto bar1 = row.find('|'), bar2 = row.find('|', bar1 + 1);
  // This also covers a row with no bar at all: bar1 + 1 then wraps to 0, the second search starts
  // over and finds nothing either.
  ASSERT_NE(bar2, std::string::npos) << row;
  auto payload = platform::json::parse(row.substr(bar2 + 1));
  ASSERT_TRUE(payload && payload->is_object()) << row;
  // Payload and hashes are passed separately, so the same envelope can carry the altered event and
  // the real one. The source peer is A in both cases, matching the key that signs the call.
  auto itemOf = [&](const Json& p, const std::string& eventHash, const std::string& payloadHash) {
    return text(
        Json::obj({{"items", Json::arr({Json::obj({{"event_hash", eventHash},
                                                   {"payload_hash", payloadHash},
                                                   {"event_domain", "settlement"},
                                                   {"source_peer_id", frame::stableRelayPeerID(kURLA)},
                                                   {"operation_id", nonce},
                                                   {"lifecycle_state", "applied"},
                                                   {"payload", p}})})}}));
  };
  // Ordered by wallet id, with the payer expected first; S and R end up equal, so their order does
  // not show in the result.
  auto balancesOnB = [&] {
    return b_->query(
        "SELECT string_agg(balance::text, ',' ORDER BY wallet_id) FROM wallet_ledger_projection"
        " WHERE wallet_id IN ('" +
        payer.walletID + "', '" + S + "', '" + R + "')");
  };
  const std::string before = balancesOnB();

  // The same settlement with the server leg signed by another key (hashes made to match): refused.
  Json tampered = *payload;
  // The time the event records for the purchase, in microseconds, reused so that the text signed
  // below differs from the payer's in nothing but the key.
  const int64_t created = std::stoll(platform::json::dump(tampered["created_micro"]).value_or("0"));
  const std::string foreign =
      stranger.sign("QORv3|op=nonce_read|sender=" + payer.walletID + "|receiver=" + S +
                    "|amount=0.000001000|microtimestamputc=" + std::to_string(created) + "|memo=lunch");
  tampered["sign"] = foreign;
  // The hash is taken over the signature text as it stands in the payload, not over decoded bytes.
  tampered["sign_hash"] = platform::crypto::hexEncode(
      platform::crypto::ByteView(platform::crypto::sha3_256(std::string_view(foreign))));
  // The transaction hash includes the signature, so it has to be made anew. The division turns
  // microseconds into whole seconds: 1700000000123456 becomes 1700000000.
  tampered["server_tx_hash"] =
      platform::crypto::hexEncode(platform::crypto::ByteView(meshd::nonces::walletFeeTxHash(
          payer.walletID, S, "0.000001000", foreign, frame::unixDateTimeUTC(created / 1000000))));
  // Its hashes by the settlement writer's rule, so that only the signature check can refuse it.
  const std::string tamperedPayload = *frame::stablePayloadID("settlement_payload", tampered);
  // The event hash is built from the payload hash, and that in turn from the finished payload. Any
  // further change to tampered must come before both.
  const std::string tamperedEvent = *frame::stablePayloadID(
      "settlement_event", Json::obj({{"type", "read_nonce_fast_settlement_materialized"},
                                     {"batch_id", nonce},
                                     {"payload_hash", tamperedPayload}}));
  auto refused = signedPost(b_->node(), relayA_, kURLA, kURLB, "/network/relay/events/apply",
                            itemOf(tampered, tamperedEvent, tamperedPayload));
  // A call that applied nothing says so.
  ASSERT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(member(parseBody(refused), "ok"), Json(false));
  // The refused item is counted as a conflict in the result, besides the 409 for the whole call.
  EXPECT_EQ(member(member(parseBody(refused), "result"), "conflicts"), Json::number_text("1"))
      << refused.body;
  // Counts over the whole tables: nothing has moved money on B so far, so a partly applied event
  // would show up here.
  EXPECT_EQ(b_->query("SELECT count(*) FROM ttx"), "0");
  EXPECT_EQ(b_->query("SELECT count(*) FROM wallet_ledger_transfers"), "0");
  EXPECT_EQ(balancesOnB(), before);

  // The untouched payload goes with the two hashes read from A's log, cut out around the bars.
  auto accepted = signedPost(b_->node(), relayA_, kURLA, kURLB, "/network/relay/events/apply",
                             itemOf(*payload, row.substr(0, bar1), row.substr(bar1 + 1, bar2 - bar1 - 1)));
  ASSERT_EQ(accepted.status, 202) << accepted.body;
  EXPECT_EQ(member(member(parseBody(accepted), "result"), "applied"), Json::number_text("1"))
      << accepted.body;
  EXPECT_EQ(b_->query("SELECT count(*) FROM ttx"), "2");
  EXPECT_EQ(
      b_->query("SELECT count(*) FROM wallet_ledger_transfers WHERE reference_id LIKE '" + nonce + ":%'"),
      "2");
  // 100000 - 2 * 1000 = 98000 for the payer, and 1000 each for the relay and the server.
  EXPECT_EQ(balancesOnB(), "98000,1000,1000");
  // Pulled again: nothing moves twice.
  auto repeated = signedPost(b_->node(), relayA_, kURLA, kURLB, "/network/relay/events/apply",
                             itemOf(*payload, row.substr(0, bar1), row.substr(bar1 + 1, bar2 - bar1 - 1)));
  // signedPost makes a new proof with a new nonce, so the call itself is not a repeat; the event
  // is what B recognizes as a duplicate.
  EXPECT_EQ(member(member(parseBody(repeated), "result"), "duplicates"), Json::number_text("1"));
  EXPECT_EQ(balancesOnB(), "98000,1000,1000");
}

TEST_F(Settlement, BackfillMarkerIsWrittenOnce) {
  const std::string markers =
      "SELECT count(*) FROM relay_sync_events WHERE event_type = 'READ_NONCE_PROJECTION_BACKFILL_COMPLETE'";
  // The running node writes the marker on its own, with no request from the test, hence the
  // polling.
  EXPECT_EQ(waitFor(*a_, markers, "1"), "1");
  // Another process on the same database finds the marker and writes nothing.
  ASSERT_TRUE(a_->startAnother({{"RELAY_PUBLIC_URL", kURLA}}));
  // That nothing gets written cannot be polled for, so the second process is given a fixed time in
  // which a second marker would appear.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(a_->query(markers), "1");
  // The marker is filed under A's own peer id; the comparison is done in SQL and comes back as t.
  EXPECT_EQ(
      a_->query("SELECT entity_type, entity_id = '" + frame::stableRelayPeerID(kURLA) +
                "' FROM relay_sync_events WHERE event_type = 'READ_NONCE_PROJECTION_BACKFILL_COMPLETE'"),
      "read_nonce_projection_backfill|t");
}

}  // namespace
}  // namespace meshd_test
