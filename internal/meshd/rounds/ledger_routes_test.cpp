// The ledger-round routes over a real database beside the certified apply
// engine: what peers hand in stays out of the engine's way (a peer's intent
// cannot take a payment's idempotency key; only the chain's verified next link
// becomes a certificate), signed votes, conflicts, reads and the handshake.
#include <gtest/gtest.h>

#include "meshd/frame/relay_values.h"
#include "meshd/ledger/certificate_signature.h"
#include "meshd/ledger/certified_records.h"
#include "meshd/rounds/ledger_commit.h"
#include "meshd/rounds/peer_votes.h"
#include "meshd/rounds/rounds_test_support.h"
#include "meshd/traffic/peer_proof.h"
#include "re2/re2.h"

namespace meshd::rounds {
namespace {

using namespace test_support;

// A pays and R receives in the transfers below. SetUp registers and funds A alone, so R first
// appears as the target of a transfer.
const std::string A = walletOf('A'), R = walletOf('R');
// The one validator named when a certificate is built here, and also the public URL that
// handlePeerVerify has to answer with, trailing slash included.
constexpr const char* kSelf = "https://relay-a.example/";

// Drives the ledger handlers directly, with no HTTP routing in between, on a database set up anew
// by openRounds. The helpers split the work: nextEngineCertificate builds a valid candidate from
// the current chain tip, commit hands it in as a chosen peer, and readCertificate fetches what was
// kept. Tests spoil one part of a candidate to see which check catches it.
class LedgerRoutes : public RoundsTest {
 protected:
  void SetUp() override {
    openRounds("rounds_ledger");
    registerWallets({A});
    // A's balance has to cover the transfers a test really applies, the largest being 100. The
    // transfers of 5 inside built certificates are not applied by the helper.
    mint(A, "1000");
    // The certifier's signature of a commit is checked by lattix.
    app_.cfg.PQ.Path = LATTIX_BINARY_PATH;
    app_.cfg.PQ.Configured = true;
    app_.cfg.PQ.RequestLimit = std::chrono::seconds(20);
    trustOriginOn(app_);
  }
  // The certificate certified apply itself would write next on this node,
  // signed with its node key.
  Json nextEngineCertificate(const std::string& key) {
    // q returns the columns of a row joined by '|', and empty text when there is no row. A tip of
    // "1|abc" therefore gives height 2 with previous hash "abc", while an empty chain gives height
    // 1 with an empty previous hash.
    auto tip = q("SELECT ledger_height, certificate_hash FROM ledger_certificates ORDER BY 1 DESC LIMIT 1");
    int64_t height = 1;
    std::string prev;
    if (!tip.empty()) {
      height = std::stoll(tip.substr(0, tip.find('|'))) + 1;
      prev = tip.substr(tip.find('|') + 1);
    }
    // The helper reads the tip but does not move it, so calls with different keys and no commit in
    // between give rival certificates for the same height.
    Json c = ledger::buildCertifiedWalletCertificate({}, "intent_" + key, "aa" + key, height, 1,
                                                     transferRequest(A, R, "5", key), {}, prev, {kSelf});
    // Signing comes last because a later change to the content breaks the certifier's signature;
    // the tests below edit certificates after this point to get exactly that. EXPECT is used since
    // ASSERT cannot return from a function that has a result.
    EXPECT_TRUE(ledger::signLedgerCertificate(app_, c));
    return c;
  }
  // The peer matters to the outcome: it is recorded as the committer, and a genesis row is
  // accepted from this node's own peer id but not from peer-1.
  Answer commit(const Json& certificate, const std::string& peer = "peer-1") {
    auto req = peerRequest(peer);
    return answerOf([&](auto& w) { handleRelayLedgerCommit(app_, w, req, certificate, frame::Instant()); });
  }
  // The key ends the path and may be a height or a certificate hash. An empty key leaves a path
  // ending in a slash, which the route answers with an error.
  Answer readCertificate(const std::string& key) {
    auto req = peerRequest("", "/network/relay/ledger/certificate/" + key);
    return answerOf([&](auto& w) { handleRelayLedgerCertificate(app_, w, req, frame::Instant()); });
  }
};

TEST_F(LedgerRoutes, PeerIntentCannotBlockARealPaymentsKey) {
  // A peer names the key of a payment that has not happened yet, with other content.
  auto a =
      post(handleRelayLedgerIntent,
           R"({"idempotency_key": "pay-1", "operation": "wallet_transfer", "amount": "999", "priority": 3})");
  ASSERT_EQ(a.status, 202);
  EXPECT_EQ(a.body["persisted"], Json(true));
  EXPECT_EQ(a.body["money_path"], Json("pending_only"));
  EXPECT_EQ(a.body["retry_after_ms"], num(2000));
  const std::string intentID = a.body["intent_id"].as_string();
  // The payload brings no intent_id, so the route makes one: the prefix and 24 hex digits.
  EXPECT_TRUE(RE2::FullMatch(intentID, "intent_[0-9a-f]{24}")) << intentID;
  // The peer's key is held in the shadow table, and the engine's own key table must still be empty
  // before the payment runs.
  EXPECT_EQ(q("SELECT idempotency_key, intent_id FROM ledger_shadow_idempotency_keys"), "pay-1|" + intentID);
  EXPECT_EQ(q("SELECT count(*) FROM ledger_idempotency_keys"), "0");

  // The same key arrives with another amount, 100 against the peer's 999. Had the intent claimed
  // the key in the engine's table, this payment would meet a key already taken for other content.
  auto paid = apply(transferRequest(A, R, "100", "pay-1"));
  ASSERT_TRUE(paid) << paid.error().message();
  EXPECT_EQ(q("SELECT status FROM ledger_idempotency_keys WHERE idempotency_key = 'pay-1'"), "applied");
  // The peer's intent is still there as the peer gave it.
  EXPECT_EQ(q("SELECT operation, status, accepted_by_peer, payload->>'amount' FROM ledger_intents"
              " WHERE intent_id = '" +
              intentID + "'"),
            "wallet_transfer|pending|peer-1|999");
  // The mempool row keeps the priority of 3 from the payload, untouched by the payment that was
  // applied under the same key.
  EXPECT_EQ(q("SELECT priority FROM ledger_mempool WHERE intent_id = '" + intentID + "'"), "3");
}

TEST_F(LedgerRoutes, IntentIdsKeysAndABadPriority) {
  // The same payload in another key order gets the same id; without a key the id is the key.
  auto a = post(handleRelayLedgerIntent, R"({"b": 1, "a": "x"})");
  // The id is derived from the payload in a canonical form, so the order in which a peer writes
  // its fields cannot turn one intent into two.
  auto b = post(handleRelayLedgerIntent, R"({"a": "x", "b": 1})");
  ASSERT_EQ(a.status, 202);
  EXPECT_EQ(a.body["intent_id"], b.body["intent_id"]);
  const std::string id = a.body["intent_id"].as_string();
  // One row is expected although two posts were made, so the repeat added nothing. A payload
  // without an operation is filed as "unknown".
  EXPECT_EQ(q("SELECT idempotency_key, operation FROM ledger_shadow_idempotency_keys JOIN ledger_intents"
              " USING (intent_id)"),
            id + "|unknown");
  // With no idempotency_key the tx_hash serves as the key, and an intent_id the peer supplies is
  // kept instead of a derived one.
  post(handleRelayLedgerIntent, R"({"tx_hash": "t-9", "intent_id": "i-9"})");
  EXPECT_EQ(q("SELECT intent_id FROM ledger_shadow_idempotency_keys WHERE idempotency_key = 't-9'"), "i-9");

  // The intent row is written before the priority is found unusable and it stays after the 500, so
  // the route's writes are not undone as one unit.
  auto bad = post(handleRelayLedgerIntent, R"({"intent_id": "i-high", "priority": "high"})");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(q("SELECT count(*) FROM ledger_intents WHERE intent_id = 'i-high'"), "1");
}

TEST_F(LedgerRoutes, CommitEntersTheChainOnlyAsItsVerifiedNextLink) {
  // A real first link is needed so that the candidates below have a height and a previous hash to
  // follow.
  ASSERT_TRUE(apply(transferRequest(A, R, "10", "k1")));
  // Built before the spoiled ones but committed after them. It remains the next link only if none
  // of those moves the tip from height 1.
  Json good = nextEngineCertificate("k2");
  ASSERT_EQ(good["ledger_height"], Json(int64_t{2}));

  // The reason must appear both in the answer to the peer and in the stored shadow row.
  struct Case {
    const char* name;
    Json certificate;
    const char* reason;
  };
  // Height 9 over a tip of 1 leaves a gap. This and the following edits are made after signing,
  // yet the link or quorum reason is expected, so those checks must report before the certifier's
  // signature does.
  Json farAhead = nextEngineCertificate("k3");
  farAhead["ledger_height"] = 9;
  // The height is the right one, 2, so only the previous hash can give this certificate away.
  Json unlinked = nextEngineCertificate("k4");
  unlinked["prev_ledger_hash"] = "someone-elses-tip";
  // The voter is still the configured validator, but the vote's signature no longer matches what
  // it voted for.
  Json unsignedVotes = nextEngineCertificate("k5");
  unsignedVotes["votes"].as_array()[0]["signature"] = "ledger_vote_000000000000000000000000";
  // The vote is reassigned to a relay outside the validator set, so it cannot count towards the
  // quorum.
  Json strangers = nextEngineCertificate("k6");
  strangers["votes"].as_array()[0]["peer_id"] = "https://relay-z.example/";
  Json noVotes = nextEngineCertificate("k7");
  noVotes.as_object().erase(std::string("votes"));
  // The votes stay intact here, which shows that a verified quorum is not enough without the
  // certifier's own signature.
  Json unsignedCert = nextEngineCertificate("k9");
  unsignedCert.as_object().erase(std::string(ledger::kCertifierSignatureKey));
  // The votes still verify after the amount is changed; it is the certifier's signature that binds
  // this part of the content, hence certifier_not_verified and not quorum_not_verified.
  Json otherContent = nextEngineCertificate("k10");
  otherContent["amount_units"] = "5000";
  for (const Case& c :
       {Case{"not next", farAhead, "not_next_height"}, Case{"unlinked", unlinked, "prev_hash_mismatch"},
        Case{"forged vote", unsignedVotes, "quorum_not_verified"},
        Case{"not a validator", strangers, "quorum_not_verified"},
        Case{"no votes", noVotes, "quorum_not_verified"},
        Case{"no certifier signature", unsignedCert, "certifier_not_verified"},
        Case{"content changed after signing", otherContent, "certifier_not_verified"}}) {
    auto a = commit(c.certificate);
    // A certificate refused for the chain is still answered 202, because it has been stored as a
    // shadow record. The sender learns the difference from stored_as and shadow_reason.
    ASSERT_EQ(a.status, 202) << c.name << ": " << frame::relayString(a.body["error"]);
    EXPECT_EQ(a.body["stored_as"], Json("shadow")) << c.name;
    EXPECT_EQ(a.body["shadow_reason"], Json(c.reason)) << c.name;
    // There is no WHERE clause, so the comparison holds only while exactly one row exists. That is
    // why the table is emptied at the end of each pass.
    EXPECT_EQ(q("SELECT reason FROM ledger_shadow_certificates"), c.reason) << c.name;
    // Each case's certificate is another one at height 2: clear the way for the next.
    exec("DELETE FROM ledger_shadow_certificates");
  }
  // After the seven spoiled certificates the chain still ends at height 1, which the good one
  // needs.
  EXPECT_EQ(q("SELECT max(ledger_height) FROM ledger_certificates"), "1");

  auto a = commit(good);
  ASSERT_EQ(a.status, 202) << frame::relayString(a.body["error"]);
  EXPECT_EQ(a.body["stored_as"], Json("certificate"));
  EXPECT_EQ(q("SELECT ledger_height, committed_by_peer_id FROM ledger_certificates WHERE ledger_height = 2"),
            "2|peer-1");
  // The same certificate again is no conflict and adds nothing.
  EXPECT_EQ(commit(good).body["stored_as"], Json("certificate"));
  // The repeated commit must not be set aside either: it is recognised as the link already stored.
  EXPECT_EQ(q("SELECT count(*) FROM ledger_shadow_certificates WHERE ledger_height = 2"), "0");

  // Certified apply goes on from the committed link.
  auto next = apply(transferRequest(A, R, "10", "k8"));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->Certificate["ledger_height"], Json(int64_t{3}));
  // The engine reads its tip from the same table, so its next certificate has to carry the hash of
  // the link that came from a peer.
  EXPECT_EQ(next->Certificate["prev_ledger_hash"], good["certificate_hash"]);
}

TEST_F(LedgerRoutes, TheBootstrapCertificateIsTheGenesisRow) {
  // What ledger bootstrap-apply posts: height 0, previous hash "genesis".
  const Json genesis = parseJSON(
      R"({"schema": "orvek.relay.ledger.certificate.v1", "membership_epoch": 1, "ledger_height": 0,)"
      R"( "prev_ledger_hash": "genesis", "ledger_hash": "fs-1", "certificate_hash": "fs-1",)"
      R"( "quorum_required": 2, "votes": [], "bootstrap_domains": []})");
  // From another relay its votes, which anyone can compute, prove nothing:
  // it stays a shadow record and the chain stays empty.
  auto peer = commit(genesis);
  ASSERT_EQ(peer.status, 202) << frame::relayString(peer.body["error"]);
  // The empty votes list cannot meet the stated quorum of 2, so a caller that is not this node
  // gets no further than a shadow record.
  EXPECT_EQ(peer.body["stored_as"], Json("shadow"));
  EXPECT_EQ(peer.body["shadow_reason"], Json("quorum_not_verified"));
  EXPECT_EQ(q("SELECT count(*) FROM ledger_certificates"), "0");
  // The operator's bootstrap signs as this node itself.
  const std::string self = traffic::ownRelayPeerID();
  // An empty id would make the next commit a call without a named peer and test something else.
  ASSERT_FALSE(self.empty());
  // The payload is the one refused a moment ago and only the caller differs. The shadow row left
  // by the first attempt does not stand in the way.
  auto a = commit(genesis, self);
  ASSERT_EQ(a.status, 202) << frame::relayString(a.body["error"]);
  EXPECT_EQ(a.body["stored_as"], Json("certificate"));
  EXPECT_EQ(q("SELECT ledger_height, certificate_hash, committed_by_peer_id FROM ledger_certificates"),
            "0|fs-1|" + self);
  EXPECT_EQ(commit(genesis, self).body["stored_as"], Json("certificate"));
  // Another genesis is a conflict at height 0; the first stays.
  auto other = commit(parseJSON(R"({"ledger_height": 0, "certificate_hash": "fs-2"})"));
  // Height 0 is now occupied by fs-1, so a different hash there is a conflict, not another shadow
  // record.
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.body["error"], Json("ledger certificate conflict at height 0"));

  // The chain's first certificate links to it.
  auto first = apply(transferRequest(A, R, "10", "g1"));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Certificate["ledger_height"], Json(int64_t{1}));
  EXPECT_EQ(first->Certificate["prev_ledger_hash"], Json("fs-1"));
  // The two rows are the genesis at height 0 and the payment at height 1; the refused fs-2 left
  // none.
  EXPECT_EQ(q("SELECT count(*) FROM ledger_certificates"), "2");
}

TEST_F(LedgerRoutes, AGenesisAfterTheChainStartedIsNotTaken) {
  // The chain already has height 1 when the genesis arrives, so nothing may be slipped in beneath
  // it.
  ASSERT_TRUE(apply(transferRequest(A, R, "10", "k1")));
  // No ledger_height is given, which is read as 0, the height of a genesis row.
  auto late = commit(parseJSON(R"({"certificate_hash": "late", "prev_ledger_hash": "genesis"})"));
  ASSERT_EQ(late.status, 202) << frame::relayString(late.body["error"]);
  EXPECT_EQ(late.body["stored_as"], Json("shadow"));
  EXPECT_EQ(q("SELECT count(*) FROM ledger_certificates WHERE ledger_height = 0"), "0");
}

TEST_F(LedgerRoutes, AnotherCertificateAtAnOccupiedHeightIsAConflict) {
  ASSERT_TRUE(apply(transferRequest(A, R, "10", "k1")));
  // The stored payload is kept as text so that the check after the conflict would notice any
  // change to it, not just a replaced hash.
  const std::string stored = q("SELECT payload::text FROM ledger_certificates");
  // The conflict is decided by the occupied height and the differing hash; this payload has
  // neither votes nor a signature to judge.
  auto chain = commit(parseJSON(R"({"ledger_height": 1, "certificate_hash": "other"})"));
  EXPECT_EQ(chain.status, 409);
  EXPECT_EQ(chain.body["error"], Json("ledger certificate conflict at height 1"));
  EXPECT_EQ(q("SELECT payload::text FROM ledger_certificates"), stored);

  // A height sent as a string is accepted as a number. With the tip at 1, height 7 is not the next
  // link, so this lands among the shadow records.
  auto first = commit(parseJSON(R"({"ledger_height": "7", "certificate_hash": "c7", "round_id": "r7"})"));
  ASSERT_EQ(first.status, 202);
  EXPECT_EQ(first.body["persisted"], Json(true));
  // The same hash at the same height is a repeat, and a peer that sends it again gets 202, not a
  // conflict.
  auto again = commit(parseJSON(R"({"ledger_height": "7", "certificate_hash": "c7", "round_id": "r7"})"));
  EXPECT_EQ(again.status, 202);
  // A taken shadow height is the caller's conflict too.
  auto other = commit(parseJSON(R"({"ledger_height": "7", "certificate_hash": "c7b"})"));
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.body["error"], Json("ledger certificate conflict at height 7"));

  // Read by height or by hash, the chain's certificate before a shadow one.
  auto byHeight = readCertificate("7"), byHash = readCertificate("c7");
  ASSERT_EQ(byHeight.status, 200);
  // Both lookups must end at the same record and give the same body, whichever key the reader has.
  EXPECT_EQ(byHeight.body, byHash.body);
  EXPECT_EQ(byHeight.body["certificate"]["round_id"], Json("r7"));
  EXPECT_EQ(readCertificate("1").body["certificate"]["ledger_height"], num(1));
  EXPECT_EQ(readCertificate("8").status, 404);
  EXPECT_EQ(readCertificate("").body["error"], Json("ledger_height is required"));

  // Without a height the certificate is a shadow record at 0.
  EXPECT_EQ(commit(parseJSON(R"({"certificate_hash": "c0"})")).body["shadow_reason"],
            Json("not_next_height"));
  // The missing height is stored as 0, and 0 is not the next height after a tip of 1, hence the
  // reason above.
  EXPECT_EQ(q("SELECT certificate_hash FROM ledger_shadow_certificates WHERE ledger_height = 0"), "c0");
}

TEST_F(LedgerRoutes, RoundsAndVotes) {
  // The height comes as the string "4" and is stored as the number 4. The round id is derived
  // because the payload has none.
  auto p = post(handleRelayLedgerPropose, R"({"ledger_height": "4", "x": 1})");
  ASSERT_EQ(p.status, 202);
  EXPECT_TRUE(RE2::FullMatch(p.body["round_id"].as_string(), "round_[0-9a-f]{24}"));
  // The doubled backslash reaches SQL as an escaped underscore, so LIKE matches a literal
  // "proposal_" prefix. The true result prints as "t".
  EXPECT_EQ(q("SELECT ledger_height, status, proposer_peer_id, proposal_hash LIKE 'proposal\\_%' FROM "
              "ledger_rounds"),
            "4|proposed|peer-1|t");
  EXPECT_EQ(post(handleRelayLedgerPropose, R"({"round_id": "r-n"})").status, 202);
  // A missing height is stored as SQL NULL, not as 0, and q prints it as the text NULL.
  EXPECT_EQ(q("SELECT ledger_height FROM ledger_rounds WHERE round_id = 'r-n'"), "NULL");
  // A height that is present but not a number is an error, unlike one that is left out.
  EXPECT_EQ(post(handleRelayLedgerPropose, R"({"round_id": "r-bad", "ledger_height": "tall"})").status, 500);

  auto v = post(handleRelayLedgerVote, R"({"round_id": "r-n"})");
  ASSERT_EQ(v.status, 202);
  EXPECT_EQ(v.body["persisted"], Json(true));
  post(handleRelayLedgerVote, R"({"round_id": "r-n", "vote": "reject", "signature": "s"})");
  // Two votes were posted and one row remains, holding the later one: a peer has a single vote per
  // round, and voting again replaces it.
  EXPECT_EQ(q("SELECT peer_id, vote, signature FROM ledger_votes"), "peer-1|reject|s");
  // A vote without a round id gets a round id of its own.
  auto own = post(handleRelayLedgerVote, R"({"vote": "approve"})");
  EXPECT_NE(own.body["round_id"], p.body["round_id"]);
}

// A database that goes away under a peer's commit (a lost connection, the
// server shutting down or restarting) is this node's unavailability: 503,
// which the peer sends again, never a 500 as if the node were broken.
TEST_F(LedgerRoutes, ACommitWhileTheDatabaseGoesAwayIsUnavailableNotAFault) {
  ASSERT_TRUE(apply(transferRequest(A, R, "10", "k1")));
  // These are condition names of PostgreSQL, which RAISE accepts as ERRCODE, so each pass fails
  // with the SQLSTATE a real outage of that kind would have.
  for (const char* errcode : {"admin_shutdown", "crash_shutdown", "connection_failure"}) {
    SCOPED_TRACE(errcode);
    // The trigger sits on the shadow table, so the commit gets through its checks and fails at the
    // insert itself.
    exec(std::string("CREATE FUNCTION test_going_away() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
                     " RAISE EXCEPTION 'terminating connection in test' USING ERRCODE = '") +
         errcode +
         "'; END $$;"
         "CREATE TRIGGER test_going_away BEFORE INSERT ON ledger_shadow_certificates"
         " FOR EACH ROW EXECUTE FUNCTION test_going_away()");
    Json aside = nextEngineCertificate(std::string("g-") + errcode);
    // Height 9 is not the next link, which steers the certificate to the shadow table where the
    // trigger waits.
    aside["ledger_height"] = 9;
    auto a = commit(aside);
    EXPECT_EQ(a.status, 503) << frame::relayString(a.body["error"]);
    // The trigger goes first because it depends on the function. Both must be gone before the next
    // pass creates them under the same names.
    exec("DROP TRIGGER test_going_away ON ledger_shadow_certificates; DROP FUNCTION test_going_away()");
  }
  // Any other failure of the database is still the node's fault.
  exec("CREATE FUNCTION test_broken() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
       " RAISE EXCEPTION 'broken in test'; END $$;"
       "CREATE TRIGGER test_broken BEFORE INSERT ON ledger_shadow_certificates"
       " FOR EACH ROW EXECUTE FUNCTION test_broken()");
  // That RAISE names no ERRCODE, so the error carries PostgreSQL's general raise_exception code
  // and must not pass for an outage.
  Json aside = nextEngineCertificate("g-broken");
  aside["ledger_height"] = 9;
  EXPECT_EQ(commit(aside).status, 500);
}

// A configuration this node cannot read takes no commit. Read as none, the
// fallback relays (this node) with a quorum of 1 stood in for the configured
// validators, and a link certified by a relay that is no validator here
// entered the chain. It is this node's unavailability (503, which the peer
// sends again), nothing stored; once the read answers the link is judged by
// the validators configured.
TEST_F(LedgerRoutes, ACommitWhoseValidatorsCannotBeReadIsUnavailable) {
  ASSERT_TRUE(apply(transferRequest(A, R, "10", "k1")));
  // Built while this node still counts as validator, so its vote comes from relay-a. The
  // configuration set next names relay-b alone with a quorum of 1.
  const Json next = nextEngineCertificate("k2");
  activeConfig({"https://relay-b.example/"}, 1);
  configuredValidators(R"(["https://relay-b.example/"])");
  // The configuration is in place but reading it fails, which must not be treated like having
  // none.
  failReadsOf("network_config_active");
  auto a = commit(next);
  EXPECT_EQ(a.status, 503) << frame::relayString(a.body["error"]);
  EXPECT_EQ(q("SELECT count(*) FROM ledger_certificates WHERE ledger_height = 2"), "0");
  // Not even a shadow record may remain, since no verdict on the certificate was reached.
  EXPECT_EQ(q("SELECT count(*) FROM ledger_shadow_certificates"), "0");

  // With the fault removed the same certificate is sent again, as the peer would do after a 503.
  exec("DELETE FROM read_faults");
  auto b = commit(next);
  ASSERT_EQ(b.status, 202) << frame::relayString(b.body["error"]);
  EXPECT_EQ(b.body["stored_as"], Json("shadow"));
  // The link itself is right, but relay-a's vote does not count under the configured validators,
  // so it is set aside.
  EXPECT_EQ(b.body["shadow_reason"], Json("quorum_not_verified"));
  EXPECT_EQ(q("SELECT count(*) FROM ledger_certificates WHERE ledger_height = 2"), "0");
}

TEST_F(LedgerRoutes, VotesCountOnlyWithTheCallersSignature) {
  enforceSignatures();
  const NodeKey key(0x41), stranger(0x42);
  const std::string url = "https://relay-b.example/";
  // The signing text includes this peer id, so it has to be derived from the same URL that the
  // node row below stores as base_url.
  const std::string peer = frame::stableRelayPeerID(url);
  exec(
      "INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey, base_url,"
      " status, challenge_status) VALUES ('relay-b', 'relay', '" +
      A + "', '" + A + "', '" + key.publicKey() + "', '" + url + "', 'active', 'verified')");
  // The signature is computed over the vote before the signature field is added. The vote is taken
  // by value, so the caller's object stays unsigned.
  auto signedVote = [&](const NodeKey& k, Json vote) {
    vote["signature"] = k.sign(*relayVoteSigningText(kLedgerRoundVote, peer, vote));
    return vote;
  };
  const Json good =
      signedVote(key, parseJSON(R"({"round_id": "r1", "vote": "approve", "ledger_height": 3})"));
  // The height goes from 3 to 4 while the signature made for 3 is kept.
  Json tampered = good;
  tampered["ledger_height"] = 4;
  // The right key signs the right vote but under the batch kind. The kind is part of the signed
  // text, so a signature cannot be carried from one sort of vote to another.
  Json otherKind = parseJSON(R"({"round_id": "r1"})");
  otherKind["signature"] = key.sign(*relayVoteSigningText(kLedgerBatchVote, peer, otherKind));
  struct Case {
    const char* name;
    Json vote;
    bool stored;
  } cases[] = {
      {"signed by the caller", good, true},
      {"changed after signing", tampered, false},
      {"signed by another key", signedVote(stranger, parseJSON(R"({"round_id": "r1"})")), false},
      {"signed as a batch vote", otherKind, false},
      {"unsigned", parseJSON(R"({"round_id": "r1"})"), false},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty table, so the count of 1 or 0 belongs to that case alone.
    exec("DELETE FROM ledger_votes");
    auto stored = persistLedgerVote(app_, ledger::test_support::ctx(), "r1", peer, c.vote);
    // A vote that is turned down is not an error: the call succeeds and its value is false. An
    // error here would mean that the check could not be carried out.
    ASSERT_TRUE(stored) << c.name << ": " << stored.error().message();
    EXPECT_EQ(*stored, c.stored) << c.name;
    EXPECT_EQ(q("SELECT count(*) FROM ledger_votes"), c.stored ? "1" : "0") << c.name;
  }
}

TEST_F(LedgerRoutes, ReadsOfTheMempoolAndRecovery) {
  // The ages and priorities are chosen to fix the order: 'top' is the newest but has priority 9,
  // and of the two with priority 1 'old' was seen a minute before 'new'.
  exec(
      "INSERT INTO ledger_mempool (intent_id, priority, payload_hash, first_seen_at) VALUES"
      " ('old', 1, 'payload_aaaaaaaaaaaaaaaa', now() - interval '2 minutes'),"
      " ('new', 1, 'h2', now() - interval '1 minute'), ('top', 9, 'h3', now())");
  // Only 'top' gets an intent row, and its status is blank. It is therefore listed as pending,
  // while 'old' shows an empty operation and a null accepted_by.
  exec(
      "INSERT INTO ledger_intents (intent_id, operation, status, accepted_by_peer) VALUES"
      " ('top', 'wallet_transfer', '', 'peer-9')");
  auto mempool = [&](const std::string& query) {
    auto req = peerRequest("", "/network/relay/ledger/mempool" + query);
    return answerOf([&](auto& w) { handleRelayLedgerMempool(app_, w, req, frame::Instant()); });
  };
  auto m = mempool("");
  ASSERT_EQ(m.status, 200);
  EXPECT_EQ(m.body["schema"], Json("orvek.relay.ledger.mempool.v1"));
  EXPECT_EQ(m.body["pending"], num(3));
  auto items = m.body["items"].as_array();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["intent_id"], Json("top"));
  EXPECT_EQ(items[0]["status"], Json("pending"));
  EXPECT_EQ(items[0]["accepted_by"], Json("peer-9"));
  EXPECT_EQ(items[1]["intent_id"], Json("old"));
  EXPECT_EQ(items[1]["operation"], Json(""));
  EXPECT_TRUE(items[1]["accepted_by"].is_null());
  // The short hash is the first 12 characters: "payload_" and four of the sixteen letters.
  EXPECT_EQ(items[1]["hash_short"], Json("payload_aaaa"));
  EXPECT_EQ(items[2]["intent_id"], Json("new"));

  // With these there are 233 entries, enough for the page limit and not the number of rows to
  // decide each size below.
  exec(
      "INSERT INTO ledger_mempool (intent_id, payload_hash) SELECT 'bulk-' || g, 'h' FROM generate_series(1, "
      "230) g");
  // A limit of 0, 500 or abc falls back to the default of 50; 500 is not cut down to 200, although
  // 200 itself is allowed.
  const std::pair<const char*, size_t> limits[] = {
      {"?limit=0", 50}, {"?limit=500", 50}, {"?limit=abc", 50}, {"?limit=200", 200}};
  for (auto [query, want] : limits) EXPECT_EQ(mempool(query).body["items"].as_array().size(), want) << query;

  exec(
      "INSERT INTO ledger_recovery_checkpoints (checkpoint_id, ledger_height, ledger_hash, "
      "financial_state_hash)"
      " VALUES (1, 5, 'lh-5', 'fs'), (2, 5, 'lh-5b', 'fs'), (3, 2, 'lh-2', 'fs');"
      "INSERT INTO ledger_runtime_state (state_key, state_value) VALUES ('mode', '{\"a\": 1}')");
  auto recovery = [&] {
    return answerOf([&](auto& w) { handleRelayLedgerRecovery(app_, w, frame::Instant()); });
  };
  auto r = recovery();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["schema"], Json("orvek.relay.ledger.recovery.v1"));
  EXPECT_EQ(r.body["status"]["mode"], Json("quorum-finality-shadow"));
  ASSERT_EQ(r.body["checkpoints"].as_array().size(), 3u);
  // Checkpoints 1 and 2 share height 5, and the later one leads. Checkpoint 3 has the highest id
  // but height 2, so the id alone does not decide the order.
  EXPECT_EQ(r.body["checkpoints"].as_array()[0]["checkpoint_id"], num(2));
  EXPECT_EQ(r.body["runtime"]["mode"]["value"], parseJSON(R"({"a": 1})"));

  exec("DROP TABLE ledger_recovery_checkpoints; DROP TABLE ledger_runtime_state");
  {
    // Whether a table exists is remembered, so the cache is cleared under its mutex; otherwise the
    // next read would still believe in the dropped tables.
    std::lock_guard lock(app_.hotCaches.tableExistsCacheMu);
    app_.hotCaches.tableExistsCache.clear();
  }
  r = recovery();
  // Without their tables the lists are answered empty, not as null or as an error.
  EXPECT_EQ(r.body["checkpoints"], Json::array());
  EXPECT_EQ(r.body["runtime"], Json::object());
}

TEST_F(LedgerRoutes, PeerVerifyNamesWhatDiffers) {
  // Taken from the running build, so the matching case holds whatever version the test is built
  // with.
  const std::string version = app_.buildInfo().Version;
  auto verify = [&](const std::string& body) {
    auto req = peerRequest("");
    const Json payload = parseJSON(body);
    return answerOf([&](auto& w) { handlePeerVerify(app_, w, req, payload, frame::Instant()); });
  };
  // The mismatches are compared for status 409 only, so the matching cases leave them null. The
  // second case omits the trailing slash of kSelf and must still match.
  struct Case {
    std::string body;
    int status;
    Json mismatches;
  } cases[] = {
      {R"({"version": ")" + version + R"("})", 200, Json()},
      {R"({"public_url": "https://relay-a.example"})", 200, Json()},
      {R"({"version": "other", "expected_public_url": "https://elsewhere/"})", 409,
       Json::arr({"expected_version", "expected_public_url"})},
      {R"({"package_version": "0.0.0"})", 409, Json::arr({"expected_build_version"})},
  };
  for (const auto& c : cases) {
    auto a = verify(c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    // The public URL is given with a mismatch too, so the caller can see what this node holds
    // instead.
    EXPECT_EQ(a.body["public_url"], Json(kSelf));
    if (c.status == 409) {
      EXPECT_EQ(a.body["verified"], Json(false));
      EXPECT_EQ(a.body["mismatches"], c.mismatches) << c.body;
    }
  }
}

}  // namespace
}  // namespace meshd::rounds
