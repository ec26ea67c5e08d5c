// Certified batches over a real database: preparation and the batch records,
// one certificate for a list of transfers, replays and conflicts, the balance
// plan in batch order, delegated spend limits across a batch, a peer's batch
// certificate applied beside transfers already held, and balance hold events
// from a peer.
#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "meshd/frame/canonical.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/ledger/balance_hold_events.h"
#include "meshd/ledger/certified_batch_apply.h"
#include "meshd/ledger/certified_batch_records.h"
#include "meshd/ledger/certified_test_support.h"
#include "meshd/ledger/certificate_signature.h"
#include "meshd/ledger/peer_batch_apply.h"
#include "meshd/traffic/mldsa_verify.h"
#include "meshd/wallets/transfer_hash.h"
#include "meshd/wallets/wallets_test_support.h"
#include "platform/json/reader.h"

namespace meshd::ledger {
namespace {

using namespace test_support;

// Default metadata, one entry per request, because preparation refuses lists of unequal length. An
// entry without a hash gets the one derived from the request's idempotency key, which is why tests
// can predict it with ledgerTransferTxHash(key).
std::vector<WalletLedgerTransferMetadata> noMetadata(size_t n) {
  return std::vector<WalletLedgerTransferMetadata>(n);
}

// Prepares the same three transfers in two input orders and checks that everything derived from
// them is equal. The expected order kz, ky, kx is A to B, A to C, B to C: sender first, then
// receiver. It is the reverse of the key order, so a sort by idempotency key would fail here.
TEST(CertifiedBatchPrepare, OrderIntentAndCertificateDoNotDependOnInputOrder) {
  frame::test_support::EnvGuard env;
  env.set("RELAY_PUBLIC_URL", "https://relay-a.example/");
  const auto x = transferRequest(B, C, "5", "kx"), y = transferRequest(A, C, "7", "ky"),
             z = transferRequest(A, B, "9", "kz");
  auto one = certifiedWalletPrepareBatch({x, y, z}, noMetadata(3));
  auto two = certifiedWalletPrepareBatch({z, x, y}, noMetadata(3));
  ASSERT_TRUE(one && two);
  std::vector<std::string> order;
  for (const auto& item : *one) order.push_back(item.Req.IdempotencyKey);
  EXPECT_EQ(order, (std::vector<std::string>{"kz", "ky", "kx"}));
  // The intent id is computed from the prepared items, not from the request list, so it is stable
  // only because preparation has already put the items in one order. A retry that lists the same
  // transfers differently therefore gets the same intent.
  auto idsOne = certifiedWalletBatchIntentIDs(certifiedWalletBatchIntentPayload(*one));
  auto idsTwo = certifiedWalletBatchIntentIDs(certifiedWalletBatchIntentPayload(*two));
  ASSERT_TRUE(idsOne && idsTwo);
  EXPECT_EQ(idsOne->IntentID, idsTwo->IntentID);
  EXPECT_TRUE(idsOne->IntentID.starts_with("intent"));

  Json c = buildCertifiedWalletBatchCertificate({7, 3}, *one, idsOne->IntentID, 1, "",
                                                {"https://relay-a.example/"}, 1);
  // Pins the number of top-level members, so adding or dropping a certificate field fails here.
  // The 21 units checked below are unrelated: they are the sum 9 + 7 + 5 over three items. A batch
  // certificate lists its hashes in tx_hashes, in item order, which puts the hash of kz first, and
  // has no single tx_hash.
  EXPECT_EQ(c.size(), 21u);
  EXPECT_EQ(c["operation"], Json("wallet_transfer_multiple"));
  EXPECT_TRUE(c["prev_ledger_hash"].is_null());
  EXPECT_EQ(c["item_count"], Json(int64_t{3}));
  EXPECT_EQ(c["total_amount_units"], Json("21"));
  EXPECT_EQ(c["tx_hashes"].as_array()[0], Json(ledgerTransferTxHashHex("kz")));
  EXPECT_FALSE(c["items"].as_array()[0].contains("reason"));
  EXPECT_FALSE(c.contains("tx_hash"));
  // Built from the second input order with the same height and voters. Equal certificate hashes
  // mean the caller's order leaves no trace in the hashed content.
  Json again = buildCertifiedWalletBatchCertificate({7, 3}, *two, idsTwo->IntentID, 1, "",
                                                    {"https://relay-a.example/"}, 1);
  EXPECT_EQ(again["certificate_hash"], c["certificate_hash"]);
}

// Table of inputs that preparation must judge without a database. The amount bound is exact:
// 9223372036854775807 is accepted and 9223372036854775808, one more, is refused. A zero or
// negative amount, an empty batch and lists of unequal length give the amount error, while a hold
// id and duplicates inside the batch give the idempotency conflict.
TEST(CertifiedBatchPrepare, Refusals) {
  const std::string max = std::to_string(std::numeric_limits<int64_t>::max());
  WalletLedgerTransferMetadata held;
  held.BalanceHoldID = "hold-1";
  // Carries the hash of k1 but is used for the request keyed k2. The first request has no explicit
  // hash and derives its own from k1, so the two items collide on the hash although their keys
  // differ. Unique keys alone are not enough for a batch to be accepted.
  WalletLedgerTransferMetadata sameHash;
  sameHash.TxHash = ledgerTransferTxHash("k1");
  struct Case {
    std::string name;
    std::vector<walletTransferRequest> requests;
    std::vector<WalletLedgerTransferMetadata> metadata;
    std::string error;  // empty: accepted
  } cases[] = {
      {"largest amount", {transferRequest(A, B, max, "k1")}, noMetadata(1), ""},
      {"2^63", {transferRequest(A, B, "9223372036854775808", "k1")}, noMetadata(1), "ledger amount"},
      {"zero", {transferRequest(A, B, "0", "k1")}, noMetadata(1), "ledger amount"},
      {"negative", {transferRequest(A, B, "-3", "k1")}, noMetadata(1), "ledger amount"},
      {"empty", {}, {}, "ledger amount"},
      {"unequal lists", {transferRequest(A, B, "1", "k1")}, noMetadata(2), "ledger amount"},
      {"hold", {transferRequest(A, B, "1", "k1")}, {held}, "ledger idempotency conflict"},
      {"same key",
       {transferRequest(A, B, "1", "k1"), transferRequest(A, C, "1", "k1")},
       noMetadata(2),
       "ledger idempotency conflict"},
      {"same hash",
       {transferRequest(A, B, "1", "k1"), transferRequest(A, C, "1", "k2")},
       {WalletLedgerTransferMetadata{}, sameHash},
       "ledger idempotency conflict"},
  };
  // Errors are compared by their beginning, so a message may carry more detail after the fixed
  // text. The ASSERT on the refused branch ends the test before error() is read from a result that
  // holds a value.
  for (const auto& c : cases) {
    auto out = certifiedWalletPrepareBatch(c.requests, c.metadata);
    if (c.error.empty()) {
      EXPECT_TRUE(out) << c.name;
    } else {
      ASSERT_FALSE(out) << c.name;
      EXPECT_TRUE(out.error().message().starts_with(c.error)) << c.name << ": " << out.error().message();
    }
  }
}

// Starting point for the amounts in the tests below: A, B and C are registered and only A has
// money, 1000 units. Expected balances are traced from there.
class CertifiedBatch : public CertifiedTest {
 protected:
  void SetUp() override {
    openCertified("certified_batch");
    registerWallets({A, B, C});
    mint(A, "1000");
  }
  // Runs a batch through the retrying entry point, whose failures are internal errors compared by
  // message. Tests that need the public status and code call executeCertifiedWalletTransferBatch
  // instead. Leaving the metadata out gives each request a default entry.
  platform::Result<certifiedBatchOutcome> batch(const std::vector<walletTransferRequest>& requests,
                                                std::vector<WalletLedgerTransferMetadata> metadata = {}) {
    if (metadata.empty()) metadata = noMetadata(requests.size());
    return applyCertifiedWalletTransferBatchWithRetry(app_, ctx(), requests, metadata);
  }
  // Balances from the projection as "A=700,B=100", each wallet named by the last character of its
  // id. A wallet without a projection row is absent from the text, which is different from a
  // wallet shown with 0.
  std::string balances() {
    return q(
        "SELECT string_agg(right(wallet_id, 1) || '=' || balance, ',' ORDER BY wallet_id)"
        " FROM wallet_ledger_projection");
  }
  // Counts, in this order, movements, transfer records, certificates, outbox rows and idempotency
  // keys. A batch of two gives "2|2|1|1|2": two rows where the table is per item, one where it is
  // per batch. Comparing the text before and after a call shows whether that call added rows to
  // these tables.
  std::string rowCounts() {
    return q(
        "SELECT (SELECT count(*) FROM ttx), (SELECT count(*) FROM wallet_ledger_transfers),"
        " (SELECT count(*) FROM ledger_certificates), (SELECT count(*) FROM relay_outbox),"
        " (SELECT count(*) FROM ledger_idempotency_keys)");
  }
};

TEST_F(CertifiedBatch, OneCertificateForTheListAndAReplayWritesNothing) {
  auto out = batch({transferRequest(A, C, "200", "k2"), transferRequest(A, B, "100", "k1")});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_FALSE(out->Duplicate);
  ASSERT_EQ(out->Results.size(), 2u);
  EXPECT_EQ(out->Results[0].ToWalletID, B);  // batch order
  // Both results show 1000 - 100 - 200 = 700, the sender's balance after the whole batch. The
  // first item does not report the intermediate 900.
  for (const auto& r : out->Results) EXPECT_EQ(r.BalanceAfterUnits, "700");
  EXPECT_EQ(out->Certificate["ledger_height"], Json(int64_t{1}));
  EXPECT_EQ(balances(), "A=700,B=100,C=200");
  EXPECT_EQ(rowCounts(), "2|2|1|1|2");
  EXPECT_EQ(q("SELECT DISTINCT operation FROM ledger_intents"), "wallet_transfer_multiple");
  EXPECT_EQ(q("SELECT count(DISTINCT metadata_json) FROM wallet_ledger_transfers"), "1");
  EXPECT_EQ(q("SELECT DISTINCT status || ':' || ledger_height FROM ledger_idempotency_keys"), "applied:1");
  EXPECT_EQ(q("SELECT event_type, payload_json->'payload'->>'item_count' FROM relay_outbox"),
            "certified_wallet_transfer_batch_applied|2");
  EXPECT_EQ(q("SELECT string_agg(memo, ',') FROM ttx"), "wallet_transfer,wallet_transfer");

  // The same two transfers, listed in the other order, are still recognised as the stored batch.
  // The answer carries the first certificate's hash with a replayed mark, and the row counts stay
  // as they were.
  auto again = batch({transferRequest(A, B, "100", "k1"), transferRequest(A, C, "200", "k2")});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->Duplicate);
  EXPECT_EQ(again->Certificate["replayed"], Json(true));
  EXPECT_EQ(again->Certificate["certificate_hash"], out->Certificate["certificate_hash"]);
  EXPECT_EQ(rowCounts(), "2|2|1|1|2");

  // One stored and one new, or a stored key with another amount: nothing is written.
  for (auto list : {std::vector{transferRequest(A, B, "100", "k1"), transferRequest(A, C, "5", "k3")},
                    std::vector{transferRequest(A, B, "101", "k1"), transferRequest(A, C, "200", "k2")}}) {
    auto conflict = batch(list);
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().message(), "ledger idempotency conflict");
  }
  EXPECT_EQ(rowCounts(), "2|2|1|1|2");
  EXPECT_EQ(balances(), "A=700,B=100,C=200");
}

// A batch found stored inside its transaction (its twin committed after the
// fast replay looked) answers its results in the batch's order, the first
// answer's, whatever order the plan reads the rows in.
TEST_F(CertifiedBatch, AReplayFoundInTheTransactionKeepsTheBatchOrderWhateverThePlan) {
  const std::vector<walletTransferRequest> list = {transferRequest(B, C, "5", "kx"), transferRequest(A, C, "7", "ky"),
                                                   transferRequest(A, B, "9", "kz")};
  auto first = batch(list);
  ASSERT_TRUE(first) << first.error().message();
  // The three amounts differ, so the list of amounts is enough to identify the order of the
  // results.
  auto amounts = [](const std::vector<SettlementResult>& results) {
    std::string out;
    for (const auto& r : results) out += (out.empty() ? "" : ",") + r.AmountUnits;
    return out;
  };
  // The batch's order is not its keys' order, which an index scan follows.
  ASSERT_EQ(amounts(first->Results), "9,7,5");
  // Prepared again so that the lookup can be called directly inside a transaction. Going through
  // batch() could be answered by the fast replay, and the in-transaction path under test would not
  // run.
  auto items = certifiedWalletPrepareBatch(list, noMetadata(list.size()));
  ASSERT_TRUE(items);
  // Each setting turns off two scan kinds and so steers the planner to the third: sequential,
  // index, then bitmap. SET LOCAL ends with its transaction, so each round opens a new one and
  // rolls it back, and no setting leaks into the next round or back to the pool.
  for (const std::string plan : {"SET LOCAL enable_indexscan = off; SET LOCAL enable_bitmapscan = off",
                                 "SET LOCAL enable_seqscan = off; SET LOCAL enable_bitmapscan = off",
                                 "SET LOCAL enable_seqscan = off; SET LOCAL enable_indexscan = off"}) {
    SCOPED_TRACE(plan);
    auto conn = app_.hotPool()->acquire(ctx());
    ASSERT_TRUE(conn);
    auto tx = conn->begin(ctx(), platform::db::TxOptions{platform::db::IsolationLevel::Serializable, false});
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->exec_script(ctx(), plan));
    auto existing = certifiedWalletBatchExistingTx(ctx(), *tx, *items);
    ASSERT_TRUE(existing) << existing.error().message();
    EXPECT_TRUE(existing->All);
    EXPECT_EQ(amounts(existing->Stored), "9,7,5");
    (void)tx->rollback(ctx());
  }
}

// Funds are checked item by item in batch order, not on the net effect of the batch. In the first
// batch B would end at 0 + 10 - 10 = 0, yet it is refused because B's spend sorts before Z's
// payment to B. One refused item refuses the batch, so no movement is stored.
TEST_F(CertifiedBatch, BalancesAreSpentInBatchOrder) {
  execSQL(app_, "INSERT INTO wallet_keys (wallet_id) VALUES ('" + Z + "')");
  mint(Z, "10");
  // Z's item sorts after B's: B has nothing yet when its item is checked.
  auto refused = batch({transferRequest(Z, B, "10", "z1"), transferRequest(B, C, "10", "b1")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "ledger available balance is insufficient");
  EXPECT_EQ(q("SELECT count(*) FROM ttx"), "0");
  // A's item sorts first: B spends what A sent it in the same batch.
  auto chained = batch({transferRequest(B, C, "10", "b2"), transferRequest(A, B, "10", "a2")});
  ASSERT_TRUE(chained) << chained.error().message();
  // A holds 1000 - 10 = 990, B received 10 and spent 10, C received 10. B's row stays at 0 instead
  // of disappearing. Z is missing because its only batch was refused and its minted units alone
  // gave it no projection row.
  EXPECT_EQ(balances(), "A=990,B=0,C=10");
}

// An active hold lowers what can be spent without changing the balance: 1000 - 996 leaves 4, so a
// transfer of 5 is refused. A sender must already exist, and a malformed receiver id is refused
// with the same error. The final count shows that neither refusal created a wallet row.
TEST_F(CertifiedBatch, ActiveHoldsAndMissingWalletsRefuse) {
  execSQL(
      app_,
      "INSERT INTO wallet_balance_holds (hold_id, wallet_id, amount_units, status, reason, reference_type,"
      " reference_id, idempotency_key) VALUES ('hold-x', '" +
          A + "', 996, 'active', 'r', 't', 'i', 'lock-x')");
  auto held = batch({transferRequest(A, B, "5", "h1")});
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message(), "ledger available balance is insufficient");
  auto unknownSender = batch({transferRequest(Z, B, "1", "u1")});
  ASSERT_FALSE(unknownSender);
  EXPECT_EQ(unknownSender.error().message(), "ledger wallet not found");
  auto badReceiver = batch({transferRequest(A, "short", "1", "u2")});
  ASSERT_FALSE(badReceiver);
  EXPECT_EQ(badReceiver.error().message(), "ledger wallet not found");
  EXPECT_EQ(q("SELECT count(*) FROM wallet_keys"), "3");
}

// The hourly limit is 2 operations. In a batch of three, the third item must count the two before
// it although none of them is stored yet, hence "2/2" in the message. The whole batch is then
// refused and leaves no movement behind.
TEST_F(CertifiedBatch, DelegatedLimitsCountTheWholeBatch) {
  const std::string delegate = "DELEGATEKEY";
  execSQL(app_,
          "INSERT INTO delegated_spend_rules (id, wallet_id, delegate_pubkey, status, can_transfer,"
          " tx_per_hour_limit, created, updated) VALUES (41, '" +
              A + "', '" + delegate + "', 'active', 1, 2, 1, 1)");
  // Metadata of a transfer made under rule 41 by the delegate. The hash is the one the key would
  // give anyway, but it is set here together with the time.
  auto delegated = [&](const std::string& key) {
    WalletLedgerTransferMetadata m;
    m.DSRRuleID = 41;
    m.DelegatePubkey = delegate;
    m.CreatedAtMicro = certifiedWalletNowMicro();
    m.TxHash = ledgerTransferTxHash(key);
    return m;
  };
  const std::vector<walletTransferRequest> three = {
      transferRequest(A, B, "1", "d1"), transferRequest(A, B, "1", "d2"), transferRequest(A, B, "1", "d3")};
  auto refused = executeCertifiedWalletTransferBatch(app_, ctx(), three,
                                                     {delegated("d1"), delegated("d2"), delegated("d3")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Status, 403);
  EXPECT_EQ(refused.error().Code, "DSR_TRANSFER_LIMIT_EXCEEDED");
  EXPECT_EQ(refused.error().Message, "Превышен лимит операций в час: 2/2");
  EXPECT_EQ(q("SELECT count(*) FROM ttx"), "0");

  // Two items reach the limit exactly and pass. Usage is recorded per item, as two rows summing to
  // 2 units and two sync events, not once per batch. The next batch holds a single item and is
  // refused on that stored usage, so the limit works across batches as well as inside one.
  auto two = executeCertifiedWalletTransferBatch(app_, ctx(), {three[0], three[1]},
                                                 {delegated("d1"), delegated("d2")});
  ASSERT_TRUE(two) << two.error().Message;
  EXPECT_EQ(q("SELECT count(*), sum(amount) FROM delegated_spend_usage WHERE dsr_id = 41"), "2|2");
  EXPECT_EQ(q("SELECT count(*) FROM relay_sync_events WHERE event_type = 'WALLET_DSR_USAGE'"), "2");
  auto third = executeCertifiedWalletTransferBatch(app_, ctx(), {three[2]}, {delegated("d3")});
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().Code, "DSR_TRANSFER_LIMIT_EXCEEDED");

  // The hourly limit is still used up at this point, yet the answer changes from the limit code to
  // the not-allowed code. A rule's status therefore decides before its limits are counted.
  execSQL(app_, "UPDATE delegated_spend_rules SET status = 'revoked' WHERE id = 41");
  auto revoked =
      executeCertifiedWalletTransferBatch(app_, ctx(), {transferRequest(A, B, "1", "d4")}, {delegated("d4")});
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().Code, "DSR_TRANSFER_NOT_ALLOWED");
}

// After the first batch the threshold is raised to 2 with one validator configured, so no new
// certificate can be reached. A stored batch must still be answered, since a replay needs no new
// votes; only the new key q2 meets the quorum error. Checking the quorum before looking for a
// replay would break this.
TEST_F(CertifiedBatch, QuorumUnavailableStillReplaysAnAppliedBatch) {
  auto out = batch({transferRequest(A, B, "1", "q1")});
  ASSERT_TRUE(out) << out.error().message();
  activeConfig({"https://relay-a.example/"}, 2);
  auto replay = batch({transferRequest(A, B, "1", "q1")});
  ASSERT_TRUE(replay) << replay.error().message();
  EXPECT_TRUE(replay->Duplicate);
  auto blocked = batch({transferRequest(A, B, "1", "q2")});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "certified wallet quorum unavailable");
}

// A second node's database: the batch published by this one is applied there.
class PeerBatch : public CertifiedBatch {
 protected:
  // The peer starts with A's 1000 units, as on the first node, but with A as its only wallet row.
  // B and C are left out on purpose: applying a batch has to create them, and
  // AppliesOnlyTheTransfersItLacks counts three wallet rows afterwards.
  void SetUp() override {
    CertifiedBatch::SetUp();
    connect(peer_, "certified_batch_peer");
    peer_.ledger = newState(peer_);
    peer_.wallets = wallets::newState(peer_);
    wallets::test_support::enableSignatureVerifier(peer_, LATTIX_BINARY_PATH);
    trustOriginOn(peer_);
    // A's key as the peer holds it: a peer moves A's units only on A's signature.
    execSQL(peer_, "INSERT INTO wallet_keys (wallet_id, sign_public_key) VALUES ('" + A + "', '" +
                       signer_.signKey + "'); INSERT INTO minting (receiver, amount) VALUES ('" + A +
                       "', 1000)");
  }
  // A batch of transfers from A, each signed with A's key.
  platform::Result<certifiedBatchOutcome> signedBatch(std::vector<walletTransferRequest> requests) {
    std::vector<WalletLedgerTransferMetadata> metadata;
    // Static, so the time keeps rising over all calls in the process and no two signed transfers
    // share a microtimestamp. The requests are a by-value copy, and the stamped and signed copies
    // are what goes on to batch().
    static int64_t at = 1'700'000'000'000'000;
    // The order of steps matters. The time is put into the request before its signing text is
    // built, and the transfer hash takes the finished signature and that same time. Changing any
    // of these afterwards would leave the signature or the hash describing another transfer.
    for (auto& r : requests) {
      r.Microtimestamp = ++at;
      r.Signature = signer_.signDigestOf(walletTransferSigningText(r));
      WalletLedgerTransferMetadata m;
      auto hash = wallets::walletTransferHash(r.FromWalletID, r.ToWalletID, r.AmountDecimal, r.Signature, at);
      m.TxHash.assign(hash.begin(), hash.end());
      m.Signature = *traffic::decodeMLDSATransport(r.Signature);
      m.CreatedAtMicro = at;
      metadata.push_back(std::move(m));
    }
    return batch(requests, std::move(metadata));
  }
  // Returns the payload of an outbox row, as a peer would receive it. The query sorts by the
  // document itself and not by insertion, so it names a definite batch only while the outbox holds
  // one row. A test that publishes a second batch empties relay_outbox first.
  Json publishedEvent() {
    auto text = q("SELECT payload_json->'payload' FROM relay_outbox ORDER BY 1 DESC LIMIT 1");
    auto parsed = platform::json::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : Json();
  }
  std::string pq(const std::string& sql) { return rowsText(*peer_.hotPool(), sql); }

  frame::App peer_;
  const wallets::test_support::TestWallet signer_ = wallets::test_support::testWallet(0x31);
  // Names the sending relay directly, as for events this node pulled itself, so no request headers
  // are needed.
  const peerEventOrigin origin_ = peerEventOrigin::fromPulledPeer("https://relay-a.example/");
};

TEST_F(PeerBatch, AppliesOnlyTheTransfersItLacks) {
  auto out = signedBatch({transferRequest(A, B, "100", "p1"), transferRequest(A, C, "200", "p2")});
  ASSERT_TRUE(out) << out.error().message();
  Json event = publishedEvent();
  ASSERT_EQ(event["event_type"], Json("certified_wallet_transfer_batch_applied"));

  // The peer already holds the first transfer, from a certificate of its first item alone.
  Json first = frame::cloneMap(event);
  // Cuts the event down to its first item, A to B for 100. The certificate is signed again
  // afterwards, because the old signature was made over both items.
  Json only = Json::array();
  only.push_back(event["items"].as_array()[0]);
  first["items"] = only;
  ASSERT_TRUE(signLedgerCertificate(app_, first));
  ASSERT_TRUE(applyCertifiedWalletTransferBatchEvent(peer_, ctx(), first, origin_));
  EXPECT_EQ(pq("SELECT count(*) FROM ttx"), "1");

  // The full event overlaps with what the peer holds, so only the transfer of 200 may move money.
  // A ends at 1000 - 100 - 200 = 700; applying the first item twice would leave 600.
  ASSERT_TRUE(applyCertifiedWalletTransferBatchEvent(peer_, ctx(), event, origin_));
  EXPECT_EQ(pq("SELECT count(*) FROM ttx"), "2");
  EXPECT_EQ(pq("SELECT string_agg(right(wallet_id, 1) || '=' || balance, ',' ORDER BY wallet_id)"
               " FROM wallet_ledger_projection"),
            "A=700,B=100,C=200");
  EXPECT_EQ(pq("SELECT count(DISTINCT payload) FROM ledger_applied_txs"), "1");  // rewritten to the full one
  EXPECT_EQ(pq("SELECT DISTINCT reason FROM wallet_ledger_transfers"), "wallet_transfer");
  // A senders' row this node had never seen was created.
  EXPECT_EQ(pq("SELECT count(*) FROM wallet_keys"), "3");

  // Again: everything is held and matches; nothing new.
  ASSERT_TRUE(applyCertifiedWalletTransferBatchEvent(peer_, ctx(), event, origin_));
  EXPECT_EQ(pq("SELECT count(*) FROM ttx"), "2");
  // Applying a peer's batch queues nothing in this node's own outbox, so the event is not sent on
  // from here.
  EXPECT_EQ(pq("SELECT count(*) FROM relay_outbox"), "0");
}

TEST_F(PeerBatch, RefusesMalformedItemsAndUnknownVoters) {
  auto out = signedBatch({transferRequest(A, B, "100", "m1")});
  ASSERT_TRUE(out) << out.error().message();
  Json event = publishedEvent();
  // Returns the event with one field of its first item replaced. Both the event and the item are
  // cloned, because the untouched event must still be accepted later in the test. Signing again
  // makes the signature cover the altered item, so the case tests the item's value and not a stale
  // signature.
  auto withItem = [&](const std::string& key, Json value) {
    Json e = frame::cloneMap(event);
    Json item = frame::cloneMap(e["items"].as_array()[0]);
    item[key] = std::move(value);
    Json items = Json::array();
    items.push_back(std::move(item));
    e["items"] = items;
    EXPECT_TRUE(signLedgerCertificate(app_, e));
    return e;
  };
  const Json cases[] = {
      withItem("balance_hold_id", Json("hold-1")), withItem("from_wallet_id", Json(std::string(31, 'A'))),
      withItem("idempotency_key", Json(" ")),      withItem("tx_hash", Json("zz")),
      withItem("amount_units", Json("0")),
  };
  for (const auto& e : cases) EXPECT_FALSE(applyCertifiedWalletTransferBatchEvent(peer_, ctx(), e, origin_));
  // The whole event with its origin's signature is taken here...
  ASSERT_TRUE(applyCertifiedWalletTransferBatchEvent(peer_, ctx(), event, origin_));
  // Leaves the next batch as the only outbox row, so that publishedEvent() returns m2 and not m1.
  exec("DELETE FROM relay_outbox");
  auto again = signedBatch({transferRequest(A, B, "100", "m2")});
  ASSERT_TRUE(again) << again.error().message();
  event = publishedEvent();
  // ...but not once its certifier is no active relay, so no financial validator, here.
  execSQL(peer_, "UPDATE network_nodes SET status = 'paused'");
  EXPECT_FALSE(applyCertifiedWalletTransferBatchEvent(peer_, ctx(), event, origin_));
  EXPECT_EQ(pq("SELECT count(*) FROM ttx"), "1");
}

// A configuration this node cannot read accepts no peer batch: read as none,
// the fallback relays (the certifier among them) stood in for the configured
// validators. Refused for now, it is judged by the validators configured once
// the read answers.
TEST_F(PeerBatch, AConfigurationReadThatFailsAcceptsNoPeerBatch) {
  auto out = signedBatch({transferRequest(A, B, "100", "cf1"), transferRequest(A, C, "50", "cf2")});
  ASSERT_TRUE(out) << out.error().message();
  const Json event = publishedEvent();
  // The peer is configured to accept relay-b only, while the batch was certified by relay-a, and
  // reading the active configuration is made to fail. Acceptance at this step could only come from
  // validators other than the configured ones.
  activeConfig({"https://relay-b.example/"}, 1, &peer_);
  configuredValidators(R"(["https://relay-b.example/"])", &peer_);
  failReadsOf("network_config_active", &peer_);
  EXPECT_FALSE(applyCertifiedWalletTransferBatchEvent(peer_, ctx(), event, origin_));
  EXPECT_EQ(pq("SELECT count(*) FROM ttx"), "0");

  // The read works again, and the refusal now has another ground: the configuration is known and
  // does not name the certifier. Once relay-a is configured below, the same unchanged event
  // applies, so neither refusal left a mark that blocks it. A then holds 1000 - 100 - 50 = 850.
  execSQL(peer_, "DELETE FROM read_faults");
  EXPECT_FALSE(applyCertifiedWalletTransferBatchEvent(peer_, ctx(), event, origin_));
  EXPECT_EQ(pq("SELECT count(*) FROM ttx"), "0");

  configuredValidators(R"(["https://relay-a.example/"])", &peer_);
  ASSERT_TRUE(applyCertifiedWalletTransferBatchEvent(peer_, ctx(), event, origin_));
  EXPECT_EQ(pq("SELECT string_agg(right(wallet_id, 1) || '=' || balance, ',' ORDER BY wallet_id)"
               " FROM wallet_ledger_projection"),
            "A=850,B=100,C=50");
}

// A peer id header alone must not yield an origin, and neither must a complete set of headers
// whose proof does not hold. The timestamp is long past and the signature is a placeholder, so the
// second check does not tell which of the two caused the refusal.
TEST_F(PeerBatch, ARequestNamesAnOriginOnlyWithItsProof) {
  platform::http::Request req;
  req.method = "POST";
  req.target = req.path = "/network/relay/events/apply";
  req.headers.set("X-Orvek-Peer-Id", frame::stableRelayPeerID("https://relay-b.example/"));
  EXPECT_FALSE(peerEventOrigin::fromRequest(peer_, req));
  req.headers.set("X-Orvek-Peer-Timestamp", "1");
  req.headers.set("X-Orvek-Peer-Nonce", std::string(32, 'a'));
  req.headers.set("X-Orvek-Peer-Signature", "00");
  EXPECT_FALSE(peerEventOrigin::fromRequest(peer_, req));
}

class HoldEvents : public CertifiedTest {
 protected:
  void SetUp() override {
    openCertified("balance_hold_events");
    registerWallets({A});
    mint(A, "100");
  }
  // A hold event of the given kind, with event_type and hold_event_type in agreement. All events
  // share hold-9, so successive calls act on one hold. The default key belongs to a release; tests
  // pass another key for a lock or a capture.
  Json event(const std::string& kind, const std::string& amount = "40",
             const std::string& key = "release-1") {
    return Json::obj({{"event_type", "wallet_balance_hold_" + kind},
                      {"hold_event_type", kind},
                      {"hold_id", "hold-9"},
                      {"wallet_id", A},
                      {"amount_units", amount},
                      {"reference_type", "governance_vote"},
                      {"reference_id", "vote-9"},
                      {"idempotency_key", key}});
  }
  // The callback accepts each event it is given, so a refusal seen in these tests comes from
  // applyBalanceHoldEvent itself.
  bool applyEvent(const Json& e) {
    return applyBalanceHoldEvent(app_, ctx(), e, origin_,
                                 [](const balanceHoldEvent&) { return platform::Status(); });
  }
  const peerEventOrigin origin_ = peerEventOrigin::fromPulledPeer("https://relay-b.example/");
};

// A release may arrive before its lock. Malformed events (an unknown kind, a 31-character wallet,
// a zero amount, a blank key) leave no hold behind. The valid release creates the hold already
// released, and the same event again succeeds without a second row.
TEST_F(HoldEvents, ReleasedForAnUnknownHoldCreatesItReleasedOnce) {
  Json bad = event("released");
  bad["hold_event_type"] = "frozen";
  Json shortWallet = event("released");
  shortWallet["wallet_id"] = std::string(31, 'A');
  for (const Json& e : {bad, shortWallet, event("released", "0"), event("released", "40", " ")})
    EXPECT_FALSE(applyEvent(e));
  EXPECT_EQ(q("SELECT count(*) FROM wallet_balance_holds"), "0");

  ASSERT_TRUE(applyEvent(event("released")));
  ASSERT_TRUE(applyEvent(event("released")));
  // The event carries neither a reason nor a creation time, so the stored reason is the default
  // and created_at is the time of applying.
  EXPECT_EQ(q("SELECT status, reason, released_at IS NOT NULL, created_at > now() - interval '1 minute'"
              " FROM wallet_balance_holds"),
            "released|governance_deposit|t|t");
  EXPECT_EQ(q("SELECT count(*), min(event_type) FROM wallet_balance_hold_events"), "1|released");
  // The hold is already released, so a capture is refused. The late lock also disagrees on the
  // amount, 41 against the stored 40. Neither changes the row.
  EXPECT_FALSE(applyEvent(event("captured", "40", "capture-1")));
  EXPECT_FALSE(applyEvent(event("locked", "41", "lock-1")));
  EXPECT_EQ(q("SELECT status, amount_units FROM wallet_balance_holds"), "released|40");
}

// The usual order, lock first and then capture. Captured is final: the later release is refused
// and adds no event, so the log holds exactly the two accepted ones.
TEST_F(HoldEvents, APeerCaptureEndsAnActiveHoldAndAReleaseCannotFollow) {
  ASSERT_TRUE(applyEvent(event("locked", "40", "lock-1")));
  EXPECT_EQ(q("SELECT status FROM wallet_balance_holds"), "active");
  ASSERT_TRUE(applyEvent(event("captured", "40", "capture-1")));
  EXPECT_FALSE(applyEvent(event("released")));
  EXPECT_EQ(q("SELECT status, captured_at IS NOT NULL FROM wallet_balance_holds"), "captured|t");
  EXPECT_EQ(q("SELECT string_agg(event_type, ',' ORDER BY id) FROM wallet_balance_hold_events"),
            "locked,captured");
}

// A copy of a recorded hold event that differs in any field the event's hash
// covers is another event, made up by the peer that relays it: refused. The
// same event again still applies.
TEST_F(HoldEvents, ACopyWithAnyFieldChangedIsRefused) {
  const std::string other(32, 'B');
  Json lock = event("locked", "40", "lock-1");
  lock["to_wallet_id"] = Json();
  Json release = event("released");
  release["ledger_tx_hash"] = std::string(64, 'a');
  ASSERT_TRUE(applyEvent(lock));
  ASSERT_TRUE(applyEvent(release));
  auto changed = [](Json e, const std::string& key, Json v) {
    e[key] = std::move(v);
    return e;
  };
  // Each case changes one field of an accepted event and keeps its idempotency key, so matching by
  // key alone would take it for a repeat. Adding a reason where the original had none counts as a
  // change too. In the last case event_type says locked while hold_event_type still says released.
  struct Case {
    std::string name;
    Json copy;
  } cases[] = {
      {"lock to another receiver", changed(lock, "to_wallet_id", other)},
      {"release to another receiver", changed(release, "to_wallet_id", other)},
      {"release under another ledger transaction", changed(release, "ledger_tx_hash", std::string(64, 'b'))},
      {"release for another reason", changed(release, "reason", "penalty")},
      {"a type that is not its kind", changed(release, "event_type", "wallet_balance_hold_locked")},
  };
  for (const auto& c : cases) EXPECT_FALSE(applyEvent(c.copy)) << c.name;
  // The originals are sent again after the refused copies, which must not have altered what is
  // recorded. The log still holds two events, both with a null receiver, shown as "-".
  EXPECT_TRUE(applyEvent(lock));
  EXPECT_TRUE(applyEvent(release));
  EXPECT_EQ(q("SELECT string_agg(event_type || ':' || COALESCE(to_wallet_id, '-'), ',' ORDER BY id)"
              " FROM wallet_balance_hold_events"),
            "locked:-,released:-");
  EXPECT_EQ(q("SELECT status FROM wallet_balance_holds"), "released");
}

}  // namespace
}  // namespace meshd::ledger
