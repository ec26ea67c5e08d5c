// The registry's node join on running relays: refused with mutations off;
// accepted in the dev mode, answered idempotently and pulled by a second
// relay; signed and paid once through certified apply in the guarded mode;
// the node's challenge proof served and verified over HTTPS from loopback;
// and the relay membership read from the registry.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "lattix/qor_pq_bridge.h"
#include "meshd/chain/store.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/encoding.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/governance/signed_requests.h"
#include "platform/crypto/digest.h"
#include "platform/json/writer.h"
#include "registry/registry_test_support.h"
#include "support/ledger_relays.h"
#include "support/meshd_db_fixture.h"
#include "support/relay_node.h"
#include "support/tls_front.h"

namespace meshd_test {
namespace {

using namespace std::chrono_literals;
using meshd::wallets::test_support::TestWallet;
using meshd::wallets::test_support::testWallet;
using platform::json::Json;
// The body of a relay node's join: owner alice, the node's own key and wallet.
Json joinBody(const TestWallet& owner, const TestWallet& node, const std::string& baseURL) {
  // The type is given with blanks and a capital, so each join also covers its tidying: " Relay "
  // comes back as "relay". No node_id is sent, so callers read the id from the answer, and no
  // wss_url either, which the record then leaves out.
  return Json::obj({{"node_type", " Relay "},
                    {"owner_wallet_id", owner.walletID},
                    {"node_wallet_id", node.walletID},
                    {"base_url", baseURL},
                    {"sign_pubkey", node.signKey},
                    {"capabilities", Json::arr({"relay", "sync"})}});
}

TEST(RegistryJoinDisabled, MutationsOffRefusesEveryJoin) {
  MeshdDbFixture db;
  // The dev mode is switched on while the mutations switch is not set, so the 403 shows that the
  // dev mode alone does not open the route.
  ASSERT_TRUE(db.start("registry_join_off", {{"RELAY_REGISTRY_DEV_MODE", "1"}}));
  const TestWallet alice = testWallet(0x71), node = testWallet(0x72);
  auto r = post(db.node(), "/network/node/join", joinBody(alice, node, "https://n.example"));
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(
      r.body,
      R"({"error_code":"REGISTRY_MUTATIONS_DISABLED","message":"registry mutations are disabled","status":"error"})");
}

// Two relays over their own databases in the dev mode.
class RegistryDevTwoRelays : public ::testing::Test {
 protected:
  // Runs once for the suite. Each step leaves its result in started_ and a failure ends the set-up
  // there; SetUp then fails every test with that message instead of letting it run on a half-built
  // pair.
  static void SetUpTestSuite() {
    a_ = std::make_unique<Relay>("registry_dev_", "a", 0x91);
    b_ = std::make_unique<Relay>("registry_dev_", "b", 0x92);
    // Both databases get their rows before either relay is started. The rows of both name a_ in
    // the same place and list the same two relays, so the two relays start from one view of the
    // network.
    for (Relay* r : {a_.get(), b_.get()}) {
      started_ = r->database();
      if (!started_) return;
      certifiedNetworkRows(*r, *a_, {a_.get(), b_.get()}, alice_);
    }
    // A copy of the shared switches, so that the entries added below stay in this suite.
    std::map<std::string, std::string> env = kCertifiedLedgerSwitches;
    env["RELAY_SYSTEM_CHAIN_SOURCE"] = "db";
    env["RELAY_REGISTRY_MUTATIONS_ENABLED"] = "1";
    env["RELAY_REGISTRY_DEV_MODE"] = "1";
    for (Relay* r : {a_.get(), b_.get()}) {
      started_ = r->start(env);
      if (!started_) return;
    }
  }
  static void TearDownTestSuite() {
    a_.reset();
    b_.reset();
  }
  // A fatal failure in SetUp keeps googletest from running the test body, so the tests may use a_
  // and b_ without checking them.
  void SetUp() override { ASSERT_TRUE(started_) << started_.message(); }

  // Static, so the relays and their databases are shared by the suite's tests and what one test
  // writes is still there for the next. Each test therefore takes its nodes from wallet seeds of
  // its own.
  static std::unique_ptr<Relay> a_, b_;
  static ::testing::AssertionResult started_;
  static const TestWallet alice_;
};
std::unique_ptr<Relay> RegistryDevTwoRelays::a_;
std::unique_ptr<Relay> RegistryDevTwoRelays::b_;
::testing::AssertionResult RegistryDevTwoRelays::started_ = ::testing::AssertionFailure();
const TestWallet RegistryDevTwoRelays::alice_ = testWallet(0x73);

TEST_F(RegistryDevTwoRelays, JoinAnswersIdempotentlyAndASecondRelayPullsTheNode) {
  const TestWallet node = testWallet(0x74);
  // The URL ends in a slash on purpose: the challenge URL checked below must have just one slash
  // between the host and ".well-known".
  const Json body = joinBody(alice_, node, "https://node-dev.example/");
  auto first = post(*a_->node, "/network/node/join", body);
  ASSERT_EQ(first.status, 201) << first.body;
  Json created = parseBody(first);
  const Json& rec = member(created, "node");
  const std::string nodeID = member(rec, "node_id").as_string();
  // "node-" is 5 characters and 24 more follow, so an id is 29 characters long.
  EXPECT_EQ(nodeID.size(), 5u + 24u);
  EXPECT_TRUE(nodeID.starts_with("node-"));
  EXPECT_EQ(member(rec, "node_type"), Json("relay"));
  EXPECT_EQ(member(rec, "status"), Json("pending"));
  EXPECT_EQ(member(rec, "challenge_status"), Json("pending"));
  EXPECT_EQ(member(rec, "join_fee_status"), Json("dev_bypassed"));
  // The dev mode takes no fee, so the record has no transaction hash. The key must be missing
  // altogether, not present with an empty value.
  EXPECT_FALSE(rec.contains("join_fee_tx_hash"));
  EXPECT_FALSE(rec.contains("wss_url"));
  for (std::string_view key : {"verification_status", "settlement_status", "join_fee_status"})
    EXPECT_EQ(member(created, key), Json("dev_bypassed")) << key;
  const Json& challenge = member(rec, "challenge");
  EXPECT_EQ(member(challenge, "http_url"), Json("https://node-dev.example/.well-known/orvek/node-challenge"));
  EXPECT_EQ(member(challenge, "status"), Json("pending"));
  // The same hash must appear in the answer, on the node's record and in the chain table. The
  // query returns its columns joined by "|", and the signer it names is the owner's wallet, not
  // the node's.
  const std::string entryHash = member(created, "entry_hash").as_string();
  EXPECT_EQ(member(rec, "system_entry_hash"), Json(entryHash));
  EXPECT_EQ(a_->q("SELECT entry_type, signer_wallet_id FROM system_chain_entries WHERE entry_hash = '" +
                  entryHash + "'"),
            "NODE_JOIN_REQUEST|" + alice_.walletID);

  // The same body again must find the first join: 200 in place of 201, the same challenge id, and
  // no renewed challenge.
  auto again = post(*a_->node, "/network/node/join", body);
  ASSERT_EQ(again.status, 200) << again.body;
  Json repeated = parseBody(again);
  EXPECT_EQ(member(repeated, "idempotent"), Json(true));
  EXPECT_EQ(member(repeated, "challenge_renewed"), Json(false));
  EXPECT_EQ(member(member(member(repeated, "node"), "challenge"), "challenge_id"),
            member(challenge, "challenge_id"));
  // The count covers the whole chain table, so it is 1 only while no earlier test of this suite
  // has joined a node. A test that joins one belongs after this one.
  EXPECT_EQ(a_->q("SELECT count(*) FROM system_chain_entries WHERE entry_type = 'NODE_JOIN_REQUEST'"), "1");

  // The same id under another key is a duplicate, not a takeover.
  Json other = body;
  // The first body had no node_id; here it is given outright, together with a different key.
  // Owner, node wallet and URL stay the same, so the key is the only thing that conflicts with the
  // stored node.
  other["node_id"] = nodeID;
  other["sign_pubkey"] = testWallet(0x75).signKey;
  auto dup = post(*a_->node, "/network/node/join", other);
  EXPECT_EQ(dup.status, 409) << dup.body;
  EXPECT_EQ(member(parseBody(dup), "error_code"), Json("REGISTRY_DUPLICATE_NODE"));

  // b_ is told to pull from a_ by peer id. b_ has its own database and was never sent the join, so
  // a row found there afterwards came with the pull.
  auto pulled = pullThatRan(*b_->node, platform::json::dump(Json::obj({{"peer_id", a_->peerID()}})).value_or("{}"));
  ASSERT_EQ(pulled.status, 200) << pulled.body;
  // The key is compared inside the query, which gives PostgreSQL's short "t" in place of the long
  // key. The entry hash must be the one a_ answered with, which ties b_'s row to the same chain
  // entry.
  EXPECT_EQ(b_->q("SELECT node_type, status, sign_pubkey = '" + node.signKey +
                  "', system_entry_hash"
                  " FROM network_nodes WHERE node_id = '" +
                  nodeID + "'"),
            "relay|pending|t|" + entryHash)
      << pulled.body;
}

TEST_F(RegistryDevTwoRelays, InvalidFieldsGetTheirCodes) {
  const TestWallet node = testWallet(0x7c);
  // A body the join would take. Each case below overwrites one field of a copy, so the refusal can
  // only come from that field.
  const Json good = joinBody(alice_, node, "https://fields.example");
  // The node's real key, decoded and written again as hex. The bytes are right and only the
  // encoding is wrong, so the case proves that the join insists on the encoding.
  std::string hexKey = platform::crypto::hexEncode(*meshd::frame::decodeBase64URLStrict(node.signKey));
  // The less obvious values: 31 characters of a wallet id plus a blank still make 32 bytes, so a
  // length check alone would let it through; 12 is a number where text is due; and "==" adds
  // padding to a key that is otherwise correct. Two of the messages repeat their error code at the
  // front and the others do not, so the texts are compared in full.
  struct Case {
    const char* key;
    Json value;
    const char* code;
    const char* message;
  } cases[] = {
      {"node_type", Json("service"), "REGISTRY_INVALID_NODE_TYPE",
       "REGISTRY_INVALID_NODE_TYPE: node_type must be relay or storage"},
      {"owner_wallet_id", Json(alice_.walletID.substr(0, 31) + " "), "REGISTRY_INVALID_REQUEST",
       "owner_wallet_id must be 32 ASCII bytes"},
      {"node_wallet_id", Json(12), "REGISTRY_INVALID_REQUEST", "node_wallet_id must be 32 ASCII bytes"},
      {"base_url", Json("http://fields.example"), "REGISTRY_INVALID_URL",
       "REGISTRY_INVALID_URL: base_url must be https URL"},
      {"sign_pubkey", Json(hexKey), "REGISTRY_INVALID_REQUEST",
       "sign_pubkey must be an ML-DSA-65 public key"},
      {"sign_pubkey", Json(node.signKey + "=="), "REGISTRY_INVALID_REQUEST",
       "sign_pubkey must be an ML-DSA-65 public key"},
  };
  for (const auto& c : cases) {
    Json body = good;
    body[c.key] = c.value;
    auto r = post(*a_->node, "/network/node/join", body);
    EXPECT_EQ(r.status, 400) << c.key << ": " << r.body;
    Json j = parseBody(r);
    EXPECT_EQ(member(j, "error_code"), Json(c.code)) << c.key;
    EXPECT_EQ(member(j, "message"), Json(c.message)) << c.key;
  }
}

TEST_F(RegistryDevTwoRelays, TheDevModeJoinIsAppendedOnThePrimary) {
  // a_ is the wallet-ledger primary: the join is a chain entry, which only
  // the primary appends, so b_ hands it on and appends nothing of its own.
  const std::string chainOfB = b_->q("SELECT count(*) FROM system_chain_entries");
  // The join is sent to b_ but looked up in a_'s database below, where both the node and its chain
  // entry must be found.
  auto joined =
      post(*b_->node, "/network/node/join", joinBody(alice_, testWallet(0x7e), "https://local.example"));
  ASSERT_EQ(joined.status, 201) << joined.body;
  const Json j = parseBody(joined);
  EXPECT_EQ(member(j, "forwarded"), Json(true));
  const std::string nodeID = member(member(j, "node"), "node_id").as_string();
  EXPECT_EQ(a_->q("SELECT status FROM network_nodes WHERE node_id = '" + nodeID + "'"), "pending");
  EXPECT_EQ(a_->q("SELECT count(*) FROM system_chain_entries WHERE entry_hash = '" +
                  member(j, "entry_hash").as_string() + "'"),
            "1");
  // Compared with the count taken before the join and not with zero, since b_ may already hold
  // entries that an earlier test pulled from a_.
  EXPECT_EQ(b_->q("SELECT count(*) FROM system_chain_entries"), chainOfB);
}

TEST_F(RegistryDevTwoRelays, RelayMembershipListsTheApprovedRelaysOfTheRegistry) {
  // A relay that joined but is not approved stays out of the membership.
  auto joined =
      post(*a_->node, "/network/node/join", joinBody(alice_, testWallet(0x76), "https://pending.example"));
  // The join has to succeed first; without a pending relay in the registry its absence from the
  // lists would prove nothing.
  ASSERT_EQ(joined.status, 201) << joined.body;
  std::vector<std::string> relays = {meshd::frame::normalizeRelayBaseURL(a_->url),
                                     meshd::frame::normalizeRelayBaseURL(b_->url)};
  // The lists are compared as text, so order counts. Sorting the two normalized URLs gives the
  // order expected of the membership, whatever ports the relays were given.
  std::sort(relays.begin(), relays.end());
  const std::string want = text(Json::arr({relays[0], relays[1]}));
  Json config;
  // At most 200 rounds with a pause of 50 ms, so about 10 seconds, which outlasts the cache. If
  // the list never matches, the loop still ends and the checks after it report the last
  // configuration read.
  for (int i = 0; i < 200; ++i) {  // the configuration is cached for a few seconds
    auto m = a_->node->request("GET", "/network/membership");
    ASSERT_EQ(m.status, 200) << m.body;
    config = member(parseBody(m), "config");
    if (text(member(member(config, "membership"), "active_relays")) == want) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(member(config, "membership_source"), Json("network_registry")) << text(config);
  const Json& membership = member(config, "membership");
  // With two approved relays the three lists must hold the same two URLs, and the membership must
  // mark itself as the two-relay case.
  for (std::string_view key : {"active_relays", "sync_relays", "financial_validators"})
    EXPECT_EQ(text(member(membership, key)), want) << key;
  EXPECT_EQ(member(membership, "two_relay_special_case"), Json(true));
}

// One relay in the signature-guarded mode with the certified ledger, serving
// its challenge proof behind an HTTPS front on loopback.
class RegistrySignedJoin : public ::testing::Test {
 protected:
  // The order matters: databases first, then the certificate and the proof path, since both go
  // into the environment, then the relays, and the HTTPS front last because it is handed a running
  // node. As above, the first failure stays in started_.
  static void SetUpTestSuite() {
    r_ = std::make_unique<Relay>("registry_signed_", "a", 0x93);
    b_ = std::make_unique<Relay>("registry_signed_", "b", 0x94);
    tls_ = std::make_unique<TLSFront>();
    for (Relay* r : {r_.get(), b_.get()}) {
      started_ = r->database();
      if (!started_) return;
      certifiedNetworkRows(*r, *r_, {r_.get(), b_.get()}, alice_);
    }
    if (!tls_->makeCertificate()) {
      started_ = ::testing::AssertionFailure() << "openssl could not make a certificate";
      return;
    }
    // The fee is set up on r_ only, before it starts. r_ is the relay that settles joins; b_ hands
    // them on.
    started_ = registryPrimaryChain(*r_, "relay_join_fee", kFee);
    if (!started_) return;
    // The process id in the name keeps test processes running side by side from overwriting each
    // other's proof.
    proofFile_ = (std::filesystem::temp_directory_path() /
                  ("registry_signed_proof_" + std::to_string(::getpid()) + ".json"))
                     .string();
    std::map<std::string, std::string> env = kCertifiedLedgerSwitches;
    env["RELAY_SYSTEM_CHAIN_SOURCE"] = "db";
    env["RELAY_REGISTRY_MUTATIONS_ENABLED"] = "1";
    env["DEV_FUND_WALLET_ID"] = devFund_.walletID;
    env["RELAY_NODE_CHALLENGE_FILE"] = proofFile_;
    // The front listens on loopback with a certificate made for this run, so the relay's challenge
    // fetch needs both the loopback switch and the file to check that certificate against.
    env["RELAY_REGISTRY_CHALLENGE_ALLOW_LOOPBACK"] = "1";
    env["RELAY_REGISTRY_CHALLENGE_CA_FILE"] = tls_->certFile();
    started_ = r_->start(env);
    if (!started_) return;
    started_ = b_->start(env);
    if (!started_) return;
    tls_->start(*r_->node);
  }
  static void TearDownTestSuite() {
    // The front goes before the relay whose node it was handed. The proof file is removed last,
    // once no relay is left to read it; remove only returns false when no test has written one.
    tls_.reset();
    b_.reset();
    r_.reset();
    std::filesystem::remove(proofFile_);
  }
  void SetUp() override { ASSERT_TRUE(started_) << started_.message(); }

  static void writeProof(const Json& proof) {
    // The temporary stream closes at the end of the statement, so the proof is complete on disk
    // before the next request. Truncating drops a longer earlier proof, of which a tail would
    // otherwise remain.
    std::ofstream(proofFile_, std::ios::trunc) << text(proof) << "\n";
  }
  // The proof the node's agent would write: its node key's signature over the
  // hash of the four challenge values.
  static Json proofFor(const TestWallet& nodeKey, const std::string& owner, const std::string& nodeID,
                       const std::string& token) {
    // The hash is over these four values alone; the signature is added to the proof afterwards and
    // is not part of what it signs. The hash comes as hex and is decoded first, because the key
    // signs the digest's bytes and not its text.
    auto hash = meshd::frame::canonicalHash(Json::obj({{"challenge_token", token},
                                                       {"owner_wallet_id", owner},
                                                       {"target_id", nodeID},
                                                       {"target_type", "node"}}));
    auto digest = platform::crypto::hexDecode(*hash);
    return Json::rec({{"target_type", "node"},
                      {"target_id", nodeID},
                      {"owner_wallet_id", owner},
                      {"challenge_token", token},
                      {"signature", meshd::frame::encodeBase64URLRaw(signDigest(nodeKey, *digest))}});
  }

  // Kept as text because it is compared with text: the record's join_fee_units and the amount cast
  // in SQL.
  static constexpr const char* kFee = "2500000000";
  static std::unique_ptr<Relay> r_, b_;  // r_ is the wallet-ledger primary
  static std::unique_ptr<TLSFront> tls_;
  static std::string proofFile_;
  static ::testing::AssertionResult started_;
  static const TestWallet alice_, devFund_;
};
std::unique_ptr<Relay> RegistrySignedJoin::r_;
std::unique_ptr<Relay> RegistrySignedJoin::b_;
std::unique_ptr<TLSFront> RegistrySignedJoin::tls_;
std::string RegistrySignedJoin::proofFile_;
::testing::AssertionResult RegistrySignedJoin::started_ = ::testing::AssertionFailure();
const TestWallet RegistrySignedJoin::alice_ = testWallet(0x77);
const TestWallet RegistrySignedJoin::devFund_ = testWallet(0x78);

// The refusals come before the paid join, so the counts of one transfer and one chain entry at the
// end also show that no refused request left anything behind.
TEST_F(RegistrySignedJoin, PaysOnceRefusesReplayAndChangedBodies) {
  const TestWallet node = testWallet(0x79);
  const Json body = joinBody(alice_, node, "https://signed-node.example");

  auto unsigned_ = post(*r_->node, "/network/node/join", body);
  EXPECT_EQ(unsigned_.status, 401) << unsigned_.body;
  EXPECT_EQ(member(parseBody(unsigned_), "message"), Json("registry owner signature envelope is required"));

  // A well-formed envelope, but signed by a wallet that is not the owner named in the body. The
  // signer has to be the wallet the request acts for.
  auto otherSigner =
      post(*r_->node, "/network/node/join", signedBody(devFund_, body, "nonce-registry-other-1"));
  EXPECT_EQ(otherSigner.status, 401) << otherSigner.body;
  EXPECT_EQ(member(parseBody(otherSigner), "message"),
            Json("governance signer wallet_id does not match request actor"));

  // The URL is changed after signing, so the envelope no longer covers the body it travels with.
  // This is refused under its own code, apart from a wrong signer.
  Json changed = signedBody(alice_, body, "nonce-registry-changed-1");
  changed["base_url"] = "https://elsewhere.example";
  auto mismatch = post(*r_->node, "/network/node/join", changed);
  EXPECT_EQ(mismatch.status, 401) << mismatch.body;
  EXPECT_EQ(member(parseBody(mismatch), "error_code"), Json("REGISTRY_SIGNATURE_BODY_HASH_MISMATCH"));

  // Held in a variable because the replay below must send this very envelope, nonce included.
  const Json signed_ = signedBody(alice_, body, "nonce-registry-join-0001");
  auto joined = post(*r_->node, "/network/node/join", signed_);
  ASSERT_EQ(joined.status, 201) << joined.body << r_->node->log();
  Json created = parseBody(joined);
  const Json& rec = member(created, "node");
  const std::string nodeID = member(rec, "node_id").as_string();
  EXPECT_EQ(member(created, "verification_status"), Json("verified"));
  EXPECT_EQ(member(created, "settlement_status"), Json("paid_to_devfund"));
  EXPECT_EQ(member(rec, "join_fee_status"), Json("paid_to_devfund"));
  EXPECT_EQ(member(rec, "join_fee_units"), Json(kFee));
  const std::string txHash = member(rec, "join_fee_tx_hash").as_string();
  EXPECT_FALSE(txHash.empty());

  // In the dev mode an identical body is answered with 200. Here the used nonce is refused first,
  // so a client that wants to repeat its join must sign again with a new nonce.
  auto replay = post(*r_->node, "/network/node/join", signed_);
  EXPECT_EQ(replay.status, 409) << replay.body;
  EXPECT_EQ(member(parseBody(replay), "error_code"), Json("REGISTRY_SIGNATURE_NONCE_REPLAY"));

  // A fresh envelope over the same body resumes the join without a second fee.
  auto resumed = post(*r_->node, "/network/node/join", signedBody(alice_, body, "nonce-registry-join-0002"));
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  EXPECT_EQ(member(parseBody(resumed), "idempotent"), Json(true));

  // The transfer's idempotency key is built from the node id, so the node's joins all lead to one
  // transfer however many envelopes are sent.
  const std::string key = "network-registry-join-fee:node:" + nodeID;
  // min() lets the single row's values stand beside count(*) without grouping; with a count of 1
  // they are that row's own. The expected text reads "1|2500000000|", then the owner, the fund
  // wallet and the reference type.
  EXPECT_EQ(
      r_->q("SELECT count(*), min(amount_units)::text, min(sender), min(receiver),"
            " min(reference_type) FROM wallet_ledger_transfers WHERE idempotency_key = '" +
            key + "'"),
      "1|" + std::string(kFee) + "|" + alice_.walletID + "|" + devFund_.walletID + "|network_registry_node");
  // Counting by receiver would also catch a second fee booked under another key. This count and
  // the next cover the whole database, so they hold only while no earlier test of the suite has
  // joined a node.
  EXPECT_EQ(
      r_->q("SELECT count(*) FROM wallet_ledger_transfers WHERE receiver = '" + devFund_.walletID + "'"),
      "1");
  EXPECT_EQ(r_->q("SELECT count(*) FROM system_chain_entries WHERE entry_type = 'NODE_JOIN_REQUEST'"), "1");
  // Applied with a ledger certificate, whose hash the transfer row keeps.
  EXPECT_EQ(
      r_->q("SELECT count(*) FROM wallet_ledger_transfers t JOIN ledger_certificates c"
            " ON c.certificate_hash = t.metadata_json->>'certificate_hash' WHERE t.idempotency_key = '" +
            key + "'"),
      "1")
      << r_->q("SELECT metadata_json::text FROM wallet_ledger_transfers WHERE idempotency_key = '" + key +
               "'");
}

TEST_F(RegistrySignedJoin, AnotherRelayHandsTheJoinToThePrimaryOnce) {
  const Json body = signedBody(alice_, joinBody(alice_, testWallet(0x7d), "https://forwarded.example"),
                               "nonce-registry-forward-1");
  // The header says that a relay has already passed the request on. b_ is not the primary and must
  // refuse it instead of forwarding again, which keeps a request from travelling round in circles.
  auto marked =
      b_->node->request("POST", "/network/node/join", text(body),
                        {{"Content-Type", "application/json"}, {"X-Orvek-Registry-Forwarded", "1"}});
  EXPECT_EQ(marked.status, 409) << marked.body;
  EXPECT_EQ(member(parseBody(marked), "error_code"), Json("NOT_WALLET_LEDGER_PRIMARY"));

  // The same envelope as in the refused request, nonce and all. It is accepted now, so the refusal
  // on b_ did not use the nonce up.
  auto sent = post(*b_->node, "/network/node/join", body);
  ASSERT_EQ(sent.status, 201) << sent.body << b_->node->log();
  Json a = parseBody(sent);
  EXPECT_EQ(member(a, "forwarded"), Json(true));
  EXPECT_EQ(member(a, "forwarded_relay"), Json(r_->url));
  const std::string nodeID = member(member(a, "node"), "node_id").as_string();
  EXPECT_EQ(r_->q("SELECT join_fee_status FROM network_nodes WHERE node_id = '" + nodeID + "'"),
            "paid_to_devfund");
  // b_ only passed the answer back; it stored no node of its own from the join.
  EXPECT_EQ(b_->q("SELECT count(*) FROM network_nodes WHERE node_id = '" + nodeID + "'"), "0");
}

TEST_F(RegistrySignedJoin, ChallengeProofIsServedAndVerifiedOverHTTPS) {
  const TestWallet node = testWallet(0x7a);
  // The node's base URL is the front of r_ itself, so when r_ verifies the challenge it goes out
  // over HTTPS and back to its own challenge route, which answers from the proof file.
  auto joined =
      post(*r_->node, "/network/node/join",
           signedBody(alice_, joinBody(alice_, node, tls_->baseURL()), "nonce-registry-proof-0001"));
  ASSERT_EQ(joined.status, 201) << joined.body << r_->node->log();
  const Json created = parseBody(joined);
  const Json& rec = member(created, "node");
  const std::string nodeID = member(rec, "node_id").as_string();
  const std::string token = member(member(rec, "challenge"), "challenge_token").as_string();
  const Json proof = proofFor(node, alice_.walletID, nodeID, token);

  const std::string notServed = R"({"ok":false,"service":"meshd","status":"challenge_unavailable"})";
  // Each case is the valid proof with one change, built by a lambda called on the spot. The token
  // case puts a capital A in place of the first character, so its length stays right and only the
  // alphabet is wrong.
  struct Case {
    const char* name;
    Json content;
  } refused[] = {
      {"sixth key",
       [&] {
         Json p = proof;
         p.set("note", "x");
         return p;
       }()},
      {"upper-case token",
       [&] {
         Json p = proof;
         std::string upper = token;
         upper[0] = 'A';
         p.set("challenge_token", upper);
         return p;
       }()},
  };
  // The route has to check the file before serving it: a bad proof gives the same 404 as no proof.
  // Bodies are compared as parsed JSON, so the order of keys does not matter.
  for (const auto& c : refused) {
    writeProof(c.content);
    auto got = r_->node->request("GET", "/.well-known/orvek/node-challenge");
    EXPECT_EQ(got.status, 404) << c.name;
    EXPECT_EQ(platform::json::parse(got.body).value_or(Json()), platform::json::parse(notServed).value())
        << c.name << ": " << got.body;
  }

  // A proof signed by another key is fetched but its signature refused.
  writeProof(proofFor(alice_, alice_.walletID, nodeID, token));
  // The four values are correct and only the signing key is the owner's in place of the node's.
  // The refusal is not final, since the same challenge is verified further down.
  auto wrongKey = post(*r_->node, "/network/node/challenge/verify", Json::obj({{"node_id", nodeID}}));
  EXPECT_EQ(wrongKey.status, 403) << wrongKey.body;
  EXPECT_EQ(member(parseBody(wrongKey), "error_code"), Json("REGISTRY_CHALLENGE_SIGNATURE_INVALID"));

  writeProof(proof);
  auto served = r_->node->request("GET", "/.well-known/orvek/node-challenge");
  ASSERT_EQ(served.status, 200) << served.body;
  EXPECT_EQ(served.body, text(proof));  // the five keys, in their order

  auto verified = post(*r_->node, "/network/node/challenge/verify", Json::obj({{"node_id", nodeID}}));
  ASSERT_EQ(verified.status, 200) << verified.body << r_->node->log();
  Json v = parseBody(verified);
  EXPECT_EQ(member(member(v, "challenge"), "status"), Json("verified"));
  // This names the rule the mode applies, not an open demand: the signature has just been checked,
  // and the dev mode reports "dev_bypassed" here instead.
  EXPECT_EQ(member(v, "verification_status"), Json("signature_required"));
  // A verified proof does not make the node active; it moves from pending to approval_pending and
  // still waits for approval.
  EXPECT_EQ(r_->q("SELECT status, challenge_status FROM network_nodes WHERE node_id = '" + nodeID + "'"),
            "approval_pending|verified");
  // COALESCE turns a null error code into "-", so the result shows that the earlier refused
  // attempt leaves no error on the verified challenge.
  EXPECT_EQ(
      r_->q("SELECT status, COALESCE(error_code, '-') FROM network_registry_challenges WHERE target_id = '" +
            nodeID + "'"),
      "verified|-");
}

TEST_F(RegistrySignedJoin, ChallengeFetchStaysOnTheJoinersHostAndSize) {
  const TestWallet node = testWallet(0x7b);
  auto joined =
      post(*r_->node, "/network/node/join",
           signedBody(alice_, joinBody(alice_, node, tls_->baseURL() + "/"), "nonce-registry-fetch-0001"));
  ASSERT_EQ(joined.status, 201) << joined.body;
  const Json created = parseBody(joined);
  const Json& rec = member(created, "node");
  const std::string nodeID = member(rec, "node_id").as_string();
  // The correct proof as text. It goes into the front's canned answers below, so no refusal in
  // this test can be blamed on the proof.
  const std::string proof = text(proofFor(node, alice_.walletID, nodeID,
                                          member(member(rec, "challenge"), "challenge_token").as_string()));
  // Content-Length is counted from the body, so the oversized answer is a well-formed one and is
  // refused for its size alone.
  auto answer = [](const std::string& head, const std::string& body) {
    return "HTTP/1.1 " + head +
           "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  auto verify = [&] {
    return post(*r_->node, "/network/node/challenge/verify", Json::obj({{"target_id", nodeID}}));
  };
  // raw receives the requested path and returns the whole HTTP answer. In the size case 70000
  // blanks follow the proof, past the 65536 bytes of 64 KiB; trailing blanks leave the JSON valid,
  // so a reader without a limit would accept it.
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> raw;
  } refused[] = {
      {"redirect to another host",
       [&](const std::string&) {
         return "HTTP/1.1 302 Found\r\nLocation: "
                "https://elsewhere.example/.well-known/orvek/node-challenge\r\n"
                "Content-Length: 0\r\nConnection: close\r\n\r\n";
       }},
      {"body past 64 KiB",
       [&](const std::string&) { return answer("200 OK", proof + std::string(70000, ' ')); }},
  };
  for (const auto& c : refused) {
    tls_->answerWith(c.raw);
    auto r = verify();
    EXPECT_EQ(r.status, 502) << c.name << ": " << r.body;
    Json j = parseBody(r);
    EXPECT_EQ(member(j, "error_code"), Json("REGISTRY_HTTP_CHALLENGE_FAILED")) << c.name;
    EXPECT_EQ(member(j, "message"), Json("challenge endpoint could not be fetched")) << c.name;
    // A failed fetch leaves the node pending, which is why the same challenge can be tried again
    // with the next answer.
    EXPECT_EQ(r_->q("SELECT status FROM network_nodes WHERE node_id = '" + nodeID + "'"), "pending")
        << c.name;
  }

  // A redirect on the joiner's own host is followed.
  tls_->answerWith([&](const std::string& path) {
    // Two requests are expected: the challenge path gets the 301, and the relative Location leads
    // to /moved on the same host, which serves the proof. The other return is wrapped in
    // std::string so that both have one type, as the lambda needs.
    if (path == "/moved") return answer("200 OK", proof);
    return std::string(
        "HTTP/1.1 301 Moved\r\nLocation: /moved\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  auto followed = verify();
  // Cleared before the assertion below, which may leave the test early. The lambda refers to
  // locals of this test, while the front lives on to the end of the suite.
  tls_->answerWith(nullptr);
  ASSERT_EQ(followed.status, 200) << followed.body;
  EXPECT_EQ(r_->q("SELECT status, challenge_status FROM network_nodes WHERE node_id = '" + nodeID + "'"),
            "approval_pending|verified");
}

}  // namespace
}  // namespace meshd_test
