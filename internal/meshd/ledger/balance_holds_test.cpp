// Balance holds over a real database: placing, replaying and releasing holds
// (a release under the lock's own key acts), and certified transfers that
// spend a held balance.
#include <gtest/gtest.h>

#include "meshd/ledger/certified_test_support.h"

namespace meshd::ledger {
namespace {

using namespace test_support;

// Fixture where A starts with 100 free units and B with 49, the figures the amounts in the tests
// are worked out from. C is never registered here, which makes it the well-formed id of a wallet
// that isn't there.
class BalanceHolds : public CertifiedTest {
 protected:
  void SetUp() override {
    openCertified("balance_holds");
    registerWallets({A, B});
    mint(A, "100");
    mint(B, "49");
  }
  // The true matches the flag that LockRefusalsAndReplays passes as false to a repository it
  // builds itself.
  SQLWalletLedgerRepository holds() { return {app_, app_.hotPool(), true}; }
  // Fixes the reason and the reference type, so a test varies just the wallet, amount, key and
  // reference. The default reference is the one the capture test repeats in its transfers, since a
  // capture must match the hold's reference.
  platform::Result<BalanceHold> lock(const std::string& wallet, const std::string& units,
                                     const std::string& key, const std::string& ref = "vote-1") {
    return holds().LockUnits(ctx(), wallet, units, "governance_deposit", "governance_vote", ref, key);
  }
  // Reads the event log in insertion order; fields come back joined by "|" and rows by ";", so one
  // string comparison checks content, order and the absence of extra rows.
  std::string events() {
    return q("SELECT event_type, idempotency_key FROM wallet_balance_hold_events ORDER BY id");
  }
};

TEST_F(BalanceHolds, LockRefusalsAndReplays) {
  struct Case {
    const char* name;
    std::string wallet, units, key, ref;
    const platform::Error& want;
  };
  // The first row breaks both the amount and the wallet id and wants the amount error, which pins
  // the order of those checks. The rows can share the key "k" because a refused lock leaves no
  // hold behind to conflict with. The last row asks for 101 of the 100 minted.
  const Case cases[] = {
      {"zero, malformed wallet too", "short", "0", "k", "r", ledgerInvalidAmountError()},
      {"negative", A, "-5", "k", "r", ledgerInvalidAmountError()},
      {"fraction", A, "1.5", "k", "r", ledgerInvalidAmountError()},
      {"empty", A, "", "k", "r", ledgerInvalidAmountError()},
      {"31 characters", std::string(31, 'A'), "1", "k", "r", ledgerWalletNotFoundError()},
      {"no key row", C, "1", "k", "r", ledgerWalletNotFoundError()},
      {"blank reference", A, "1", "k", " ", ledgerIdempotencyConflictError()},
      {"blank key", A, "1", " ", "r", ledgerIdempotencyConflictError()},
      {"one more than available", A, "101", "k", "r", ledgerInsufficientBalanceError()},
  };
  for (const auto& c : cases) {
    auto h = lock(c.wallet, c.units, c.key, c.ref);
    // Ends the test here if a lock succeeds, because the next line reads an error that exists only
    // on failure.
    ASSERT_FALSE(h) << c.name;
    EXPECT_TRUE(isLedgerError(h.error(), c.want)) << c.name << ": " << h.error().message();
  }
  EXPECT_FALSE(SQLWalletLedgerRepository(app_.hotPool(), false).LockUnits(ctx(), A, "1", "", "", "r", "k"));

  // The amount is stored without its leading zero, so the later repeat with "100" counts as the
  // same facts as "0100". The lock also proves that the refusals above held nothing back: it needs
  // all 100 units.
  auto h = lock(A, "0100", "lock-1");
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->AmountUnits, "100");
  EXPECT_EQ(h->HoldID, deterministicLedgerID("hold", "lock-1"));
  auto again = lock(A, "100", "lock-1");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->HoldID, h->HoldID);
  // An equal creation time and a single "locked" event show that the repeat returned the stored
  // hold and wrote nothing.
  EXPECT_EQ(again->CreatedAtUnix, h->CreatedAtUnix);
  EXPECT_EQ(events(), "locked|lock-1");
  // A changed amount or a changed reference is each enough to refuse the reuse of a key.
  EXPECT_FALSE(lock(A, "99", "lock-1"));
  EXPECT_FALSE(lock(A, "100", "lock-1", "vote-2"));
  // The whole balance is held: nothing more can be.
  EXPECT_TRUE(isLedgerError(lock(A, "1", "lock-2").error(), ledgerInsufficientBalanceError()));
}

TEST_F(BalanceHolds, ReleaseActsUnlessAReleaseUnderTheKeyExists) {
  auto h = lock(A, "60", "lock-1");
  ASSERT_TRUE(h) << h.error().message();
  // The lock's own key names its "locked" event: the release still acts.
  auto r = holds().ReleaseHold(ctx(), h->HoldID, "lock-1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Status, "released");
  EXPECT_EQ(q("SELECT status, released_at IS NOT NULL FROM wallet_balance_holds"), "released|t");
  // The id is derived from the release key alone, which is why a replay further down can be
  // compared by TxID.
  EXPECT_EQ(r->TxID, deterministicLedgerID("release", "lock-1"));

  auto second = lock(A, "10", "lock-2", "vote-2");
  ASSERT_TRUE(second);
  auto rel = holds().ReleaseHold(ctx(), second->HoldID, "release-2");
  ASSERT_TRUE(rel);
  // Same hold and same key: the first answer comes back and no event is added.
  auto replay = holds().ReleaseHold(ctx(), second->HoldID, "release-2");
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->TxID, rel->TxID);
  EXPECT_EQ(replay->Status, "released");
  // A new key on a released hold adds one more released event; another hold's key is a conflict.
  EXPECT_TRUE(holds().ReleaseHold(ctx(), second->HoldID, "release-3"));
  // "release-2" already names an event of the second hold, so the first hold can't use it, even
  // though that hold is itself released.
  EXPECT_TRUE(isLedgerError(holds().ReleaseHold(ctx(), h->HoldID, "release-2").error(),
                            ledgerIdempotencyConflictError()));
  EXPECT_TRUE(
      isLedgerError(holds().ReleaseHold(ctx(), "hold-unknown", "x").error(), ledgerHoldNotFoundError()));
  // Two locks and three releases make five rows; the replay, the conflict and the unknown hold add
  // none. With both holds released, all 100 units are free again, so the refusal below comes from
  // the used key and not from the balance.
  EXPECT_EQ(events(), "locked|lock-1;released|lock-1;locked|lock-2;released|release-2;released|release-3");
  // A released hold's key cannot lock again.
  EXPECT_FALSE(lock(A, "60", "lock-1"));
}

TEST_F(BalanceHolds, TransferSpendsTheHoldItNamesAndCapturesIt) {
  auto h = lock(A, "100", "lock-1");
  ASSERT_TRUE(h) << h.error().message();
  // Everything is held: a plain transfer has nothing to spend.
  auto plain = apply(transferRequest(A, B, "50", "t1"));
  ASSERT_FALSE(plain);
  // Available is 100 minted minus 100 held, so even 50 is too much for a transfer that names no
  // hold.
  EXPECT_EQ(walletLedgerApplyErrorPayload(plain.error()).Code, "WALLET_INSUFFICIENT_FUNDS");

  // Builds a transfer with the hold's own reference, which a capture requires; the hold id travels
  // in the metadata and not in the request.
  auto naming = [&](const std::string& holdID, const std::string& units, const std::string& key) {
    auto r = transferRequest(A, B, units, key);
    r.ReferenceType = "governance_vote";
    r.ReferenceID = "vote-1";
    WalletLedgerTransferMetadata m;
    m.BalanceHoldID = holdID;
    return apply(r, m);
  };
  EXPECT_TRUE(isLedgerError(naming("hold-unknown", "100", "t2").error(), ledgerHoldNotFoundError()));
  // A hold is spent whole: 99 against a hold of 100 is a conflict, although the units would cover
  // it.
  EXPECT_TRUE(isLedgerError(naming(h->HoldID, "99", "t3").error(), ledgerIdempotencyConflictError()));

  // The refused attempts t2 and t3 left the hold active, or this capture would fail.
  auto captured = naming(h->HoldID, "100", "t4");
  ASSERT_TRUE(captured) << captured.error().message();
  EXPECT_EQ(captured->Certificate["balance_hold_id"], Json(h->HoldID));
  EXPECT_EQ(q("SELECT status, captured_at IS NOT NULL FROM wallet_balance_holds"), "captured|t");
  // The captured event carries the transfer's key "t4", not the lock's key, and the hash that ties
  // it to the ledger transaction.
  EXPECT_EQ(
      q("SELECT event_type, idempotency_key, to_wallet_id, ledger_tx_hash FROM wallet_balance_hold_events"
        " WHERE event_type = 'captured'"),
      "captured|t4|" + B + "|" + ledgerTransferTxHashHex("t4"));
  // A replay must name the same hold; a captured hold cannot be spent or released again.
  EXPECT_TRUE(naming(h->HoldID, "100", "t4"));
  // Leaving the hold out of a replay is a mismatch too, because the stored certificate names one.
  EXPECT_FALSE(naming("", "100", "t4"));
  EXPECT_TRUE(
      isLedgerError(holds().ReleaseHold(ctx(), h->HoldID, "r").error(), ledgerIdempotencyConflictError()));
  // The accepted replay of "t4" must not capture a second time.
  EXPECT_EQ(q("SELECT count(*) FROM wallet_balance_hold_events WHERE event_type = 'captured'"), "1");
}

// Covers the capture that takes no amount: the caller gives the hold, the receiver and a key, and
// the 40 units come from the hold.
TEST_F(BalanceHolds, CaptureHoldToWalletMovesTheHeldUnits) {
  auto h = lock(A, "40", "lock-1");
  ASSERT_TRUE(h);
  auto r = holds().CaptureHoldToWallet(ctx(), h->HoldID, B, "capture-1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->AmountUnits, "40");
  // B's 49 minted units plus the 40 captured.
  EXPECT_EQ(q("SELECT balance FROM wallet_ledger_projection WHERE wallet_id = '" + B + "'"), "89");
  EXPECT_EQ(q("SELECT status FROM wallet_balance_holds"), "captured");
  EXPECT_FALSE(SQLWalletLedgerRepository(app_.hotPool(), true).CaptureHoldToWallet(ctx(), h->HoldID, B, "c"));
}

}  // namespace
}  // namespace meshd::ledger
