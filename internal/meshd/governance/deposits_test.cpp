// Proposer deposits over a real ledger: the hold a lock places (and whether
// this lock placed it), release and capture to the penalty wallet, and the
// refusals that leave the hold as it was.
#include "meshd/governance/deposits.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "meshd/chain/chain_test_support.h"
#include "meshd/chain/store.h"
#include "meshd/governance/commitments.h"
#include "meshd/governance/deposits_test_support.h"
#include "meshd/governance/governance.h"
#include "meshd/governance/repository.h"
#include "meshd/governance/state.h"
#include "meshd/ledger/certified_test_support.h"

namespace meshd::governance {
namespace {

using ledger::test_support::ctx;
using ledger::test_support::walletOf;

// A proposes the votes and owns the funds; P receives penalties.
const std::string A = walletOf('A'), P = walletOf('P');

// In the expected query texts, "|" separates columns and ";" separates rows.
class Deposits : public ledger::test_support::CertifiedTest {
 protected:
  void SetUp() override {
    openCertified("governance_deposits");
    enablePublicMoneyPath();
    // Keeps a value from the surrounding environment from deciding the penalty tests; those that
    // need a wallet set it themselves.
    env_.unset("PENALTY_WALLET_ID");
    app_.governance = governance::newState(app_);
    registerWallets({A, P});
    // The balance the amounts below are chosen against: a 60-unit hold leaves 40 to spend.
    mint(A, "100");
  }
  // Deposit stays unset, as for a vote not yet locked; settling it in this state is refused.
  static GovernanceVote vote(const std::string& id, const std::string& units) {
    GovernanceVote v;
    v.NetworkID = "net-1";
    v.VoteID = id;
    v.ProposerWalletID = A;
    v.DepositUnits = units;
    return v;
  }
  // With the default hash, repeated settlements of one vote share a settlement key.
  static GovernanceTallyResult result(const std::string& status, const std::string& resultHash = "rh-1") {
    GovernanceTallyResult r;
    r.VoteID = "vote-1";
    r.NetworkID = "net-1";
    r.ResultHash = resultHash;
    r.Status = status;
    return r;
  }
  // The fixed time appears in a deposit only when no hold gave its own creation time, that is for
  // zero deposits and refused locks.
  GovernanceDepositOutcome lock(const GovernanceVote& v, const std::string& wallet = "") {
    return test_support::lockDepositAlone(app_, service_, ctx(), v, wallet, 1700000000);
  }
  // The vote with the deposit its lock gave.
  GovernanceVote locked(const std::string& id, const std::string& units) {
    GovernanceVote v = vote(id, units);
    auto l = lock(v);
    EXPECT_TRUE(l.ok()) << l.Error->message();
    v.Deposit = l.Deposit;
    return v;
  }
  std::string holds() {
    return q("SELECT hold_id, status, amount_units FROM wallet_balance_holds ORDER BY hold_id");
  }

  CertifiedGovernanceSettlementService service_{app_};
};

TEST_F(Deposits, LockPlacesOneActiveHoldAndSaysWhetherItPlacedIt) {
  auto first = lock(vote("vote-1", "60"));
  ASSERT_TRUE(first.ok()) << first.Error->message();
  EXPECT_TRUE(first.HoldCreated);
  // The hold ID follows from the lock key, so it can be worked out here without reading the table.
  const std::string holdID = ledger::deterministicLedgerID("hold", "governance:deposit:lock:vote-1");
  // The lock time is the hold's creation time and not the 1700000000 passed in, so it cannot be
  // predicted; it is compared with itself and then only checked to be positive.
  EXPECT_EQ(first.Deposit,
            (GovernanceDeposit{"vote-1", A, "60", "locked", first.Deposit.LockedAtUnix, 0, "", holdID, ""}));
  EXPECT_GT(first.Deposit.LockedAtUnix, 0);
  EXPECT_EQ(holds(), holdID + "|active|60");
  EXPECT_EQ(q("SELECT reason, reference_type, reference_id, idempotency_key FROM wallet_balance_holds"),
            "governance_deposit|governance_vote|vote-1|governance:deposit:lock:vote-1");
  // The hold's "locked" event goes to the peers.
  EXPECT_EQ(
      q("SELECT count(*) FROM relay_outbox WHERE payload_json::text LIKE '%wallet_balance_hold_locked%'"),
      "1");

  // The same vote again finds the hold: not placed by this lock.
  auto again = lock(vote("vote-1", "60"), A);
  // Naming A outright equals leaving the wallet blank, since A is the proposer. The equal deposits
  // below also show that the first lock time is kept.
  ASSERT_TRUE(again.ok()) << again.Error->message();
  EXPECT_FALSE(again.HoldCreated);
  EXPECT_EQ(again.Deposit, first.Deposit);

  // Another amount for the vote, a wallet that cannot cover it, a malformed amount.
  struct Case {
    GovernanceVote v;
    const char* code;
  } refusals[] = {{vote("vote-1", "61"), "LEDGER_IDEMPOTENCY_CONFLICT"},
                  {vote("vote-2", "41"), "LEDGER_INSUFFICIENT_BALANCE"},
                  {vote("vote-3", "1e3"), "LEDGER_INVALID_AMOUNT"}};
  // With 60 of 100 units held, 41 is one more than the 40 left, while 61 on vote-1 meets the key
  // already used for 60.
  for (const auto& c : refusals) {
    auto r = lock(c.v);
    ASSERT_FALSE(r.ok()) << c.v.VoteID;
    EXPECT_EQ(r.Deposit, (GovernanceDeposit{c.v.VoteID, A, c.v.DepositUnits, "settlement_failed", 1700000000,
                                            0, "", "", c.code}));
  }
  // None of the refusals left a hold behind or changed the first one.
  EXPECT_EQ(holds(), holdID + "|active|60");
}

TEST_F(Deposits, ConcurrentLocksOfOneVotePlaceOneHold) {
  constexpr int kLocks = 4;
  // Sized before the threads start, so each writes its own element without a mutex and nothing is
  // reallocated under them.
  std::vector<GovernanceDepositOutcome> outcomes(kLocks);
  std::vector<std::thread> threads;
  for (int i = 0; i < kLocks; ++i) threads.emplace_back([&, i] { outcomes[i] = lock(vote("vote-1", "60")); });
  for (auto& t : threads) t.join();
  int created = 0;
  for (const auto& o : outcomes) {
    if (o.HoldCreated) ++created;
    if (!o.ok()) ADD_FAILURE() << o.Error->message();
  }
  // One lock may claim the hold; the other three must still succeed by finding it, not fail on the
  // conflict.
  EXPECT_EQ(created, 1);
  EXPECT_EQ(q("SELECT count(*), min(status) FROM wallet_balance_holds"), "1|active");
}

TEST_F(Deposits, ZeroDepositHoldsNothingAndComesBackWhateverTheOutcome) {
  GovernanceVote v = vote("vote-1", "0");
  auto l = lock(v);
  ASSERT_TRUE(l.ok());
  EXPECT_FALSE(l.HoldCreated);
  EXPECT_EQ(l.Deposit, (GovernanceDeposit{"vote-1", A, "0", "locked", 1700000000, 0, "", "", ""}));
  v.Deposit = l.Deposit;
  // complaint_won is the telling case: no penalty wallet is set, so reaching the capture path
  // would fail instead of returning the deposit.
  auto s = service_.SettleGovernanceDeposit(ctx(), v, result("complaint_won"), 1700000100);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.Deposit, (GovernanceDeposit{"vote-1", A, "0", "returned", 1700000000, 1700000100, "", "", ""}));
  EXPECT_EQ(holds(), "");
}

TEST_F(Deposits, ReleaseOnceForTheSameResult) {
  GovernanceVote v = locked("vote-1", "60");
  auto first = service_.SettleGovernanceDeposit(ctx(), v, result("passed"), 1700000100);
  ASSERT_TRUE(first.ok()) << first.Error->message();
  const std::string key = governanceDepositIdempotencyKey("net-1", "vote-1", "rh-1");
  // The entry ID is now that of the release, derived from the settlement key, where the locked
  // deposit carried the hold ID.
  EXPECT_EQ(first.Deposit,
            (GovernanceDeposit{"vote-1", A, "60", "returned", v.Deposit->LockedAtUnix, 1700000100, "",
                               ledger::deterministicLedgerID("release", key), ""}));
  // The vote still carries its locked deposit, so this repeats the whole call with the same key
  // and only a later time.
  auto second = service_.SettleGovernanceDeposit(ctx(), v, result("passed"), 1700000200);
  ASSERT_TRUE(second.ok()) << second.Error->message();
  EXPECT_EQ(second.Deposit.SettlementEntryID, first.Deposit.SettlementEntryID);
  // Two settlements, yet one "released" event, stored under the settlement key and not the lock
  // key.
  EXPECT_EQ(q("SELECT event_type, idempotency_key FROM wallet_balance_hold_events ORDER BY id"),
            "locked|governance:deposit:lock:vote-1;released|" + key);
  EXPECT_EQ(q("SELECT count(*) > 0 FROM relay_outbox WHERE payload_json::text LIKE "
              "'%wallet_balance_hold_released%'"),
            "t");
}

TEST_F(Deposits, ComplaintWithoutAUsablePenaltyWalletLeavesTheHoldActive) {
  GovernanceVote v = locked("vote-1", "60");
  const std::string holdID = v.Deposit->SettlementEntryID;
  // Unset, 31 characters, and 32 characters ending in "-". One vote serves all three rounds
  // because each refusal leaves its hold active.
  for (const std::string& penalty : {std::string(), std::string(31, 'P'), std::string(31, 'P') + "-"}) {
    penalty.empty() ? env_.unset("PENALTY_WALLET_ID") : env_.set("PENALTY_WALLET_ID", penalty);
    auto s = service_.SettleGovernanceDeposit(ctx(), v, result("complaint_won"), 1700000100);
    ASSERT_FALSE(s.ok()) << penalty;
    // This message shows that the wallet ID check refused: the same error out of the transfer
    // would have been replaced by the general transfer failure.
    EXPECT_EQ(s.Error->message(), "ledger wallet not found");
    EXPECT_EQ(s.Deposit, (GovernanceDeposit{"vote-1", A, "60", "settlement_failed", 0, 1700000100, "", holdID,
                                            "LEDGER_WALLET_NOT_FOUND"}))
        << penalty;
  }
  EXPECT_EQ(q("SELECT status FROM wallet_balance_holds"), "active");
}

TEST_F(Deposits, ComplaintMovesTheHeldUnitsToThePenaltyWalletOnce) {
  // The spaces check that the environment value is trimmed before it is tested as a wallet ID.
  env_.set("PENALTY_WALLET_ID", " " + P + " ");
  GovernanceVote v = locked("vote-1", "60");
  auto s = service_.SettleGovernanceDeposit(ctx(), v, result("complaint_won"), 1700000100);
  ASSERT_TRUE(s.ok()) << s.Error->message();
  EXPECT_EQ(s.Deposit.Status, "transferred_to_penalty");
  EXPECT_EQ(s.Deposit.Destination, "penalty_wallet");
  EXPECT_FALSE(s.Deposit.SettlementEntryID.empty());
  EXPECT_EQ(q("SELECT status FROM wallet_balance_holds"), "captured");
  // The hold is already captured by now, so the repeat has to be recognised by its key and not
  // rejected for lack of an active hold.
  auto again = service_.SettleGovernanceDeposit(ctx(), v, result("complaint_won"), 1700000200);
  ASSERT_TRUE(again.ok()) << again.Error->message();
  EXPECT_EQ(again.Deposit.SettlementEntryID, s.Deposit.SettlementEntryID);
  // A second transfer would show here as 2|120.
  EXPECT_EQ(q("SELECT count(*), sum(amount) FROM ttx WHERE receiver = '" + P + "'"), "1|60");
  EXPECT_EQ(q("SELECT memo FROM ttx WHERE receiver = '" + P + "'"), "govpenalty");
}

TEST_F(Deposits, RefusedBeforeAnyLedgerWork) {
  GovernanceVote noDeposit = vote("vote-1", "60");
  GovernanceVote noHold = vote("vote-1", "60");
  // A hold ID of spaces only counts as missing, because it is trimmed before the check.
  noHold.Deposit = GovernanceDeposit{"vote-1", A, "60", "locked", 1, 0, "", "  ", ""};
  for (const auto& v : {noDeposit, noHold}) {
    auto s = service_.SettleGovernanceDeposit(ctx(), v, result("passed"), 1700000100);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.Error->message(), kErrGovernanceDepositNotLocked);
    EXPECT_EQ(s.Deposit, GovernanceDeposit{});
  }
  // Switched off last: settlement checks ready first, so doing this earlier would hide the "could
  // not be locked" refusals above.
  env_.set("RELAY_LEDGER_CERTIFIED_APPLY_ENGINE", "0");
  EXPECT_FALSE(service_.ready(ctx()));
  auto l = lock(vote("vote-1", "60"));
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.Error->message(), kErrGovernanceSettlementNotConfigured);
  EXPECT_EQ(l.Deposit, GovernanceDeposit{});
  EXPECT_EQ(holds(), "");
}

TEST_F(Deposits, PenaltyWalletFromTheActiveSettings) {
  // Makes the active settings come from the entries appended to the store below.
  app_.cfg.SystemChain.Source = "db";
  env_.set("PENALTY_WALLET_ID", P);
  chain::SQLSystemChainEntryStore store(*app_.hotPool());
  // Nothing has been appended yet, so the environment value is used.
  EXPECT_EQ(penaltyWalletID(app_, ctx()), P);
  auto update = [&](const std::string& voteID, const std::string& wallets) {
    auto r = store.AppendDrafts(
        ctx(), {chain::test_support::draft(
                   "fff0000000000000", "SETTINGS_UPDATE",
                   R"({"vote_id":")" + voteID + R"(","settings":{"wallets":)" + wallets + "}}")});
    ASSERT_TRUE(r) << r.error().message();
  };
  update("v1", R"({"penalty_wallet":"first","penalty_wallet_id":"second"})");
  // The settings win over the environment, where P is still set. "first" is no wallet ID, which
  // shows that the lookup itself does not check the form.
  EXPECT_EQ(penaltyWalletID(app_, ctx()), "first");
  // This update names one key only. The "second" from v1 remains in the merged settings, and the
  // empty text is passed over in its favour.
  update("v2", R"({"penalty_wallet":""})");
  EXPECT_EQ(penaltyWalletID(app_, ctx()), "second");
}

// These rules need no ledger, hence a plain test without the fixture.
TEST(DepositRules, DispositionKeysAndErrors) {
  struct Case {
    const char* status;
    const char* disposition;
  } dispositions[] = {{"passed", "returned"},
                      {"rejected", "returned"},
                      {"no_quorum", "returned"},
                      {"tie_no_decision", "returned"},
                      {"complaint_won", "transferred_to_penalty"},
                      {"open", "settlement_failed"}};
  for (const auto& c : dispositions) EXPECT_EQ(governanceDepositDisposition(c.status), c.disposition);

  GovernanceVote v;
  v.VoteID = "vote-9";
  v.NetworkID = "vote-net";
  GovernanceTallyResult r;
  r.Status = "rejected";
  // Without a result hash the key falls back to the vote ID and status.
  EXPECT_EQ(governanceDepositSettlementIdempotencyKey(v, r), "governance:deposit:settle:vote-9:rejected");
  // Not blank, so the hash form of the key applies, with the spaces kept in it. The result has no
  // network ID yet, so the vote's is used.
  r.ResultHash = " rh ";
  EXPECT_EQ(governanceDepositSettlementIdempotencyKey(v, r),
            governanceDepositIdempotencyKey("vote-net", "vote-9", " rh "));
  r.NetworkID = "result-net";
  EXPECT_EQ(governanceDepositSettlementIdempotencyKey(v, r),
            governanceDepositIdempotencyKey("result-net", "vote-9", " rh "));

  // The errors are wrapped as a caller might pass them on, so the match must see through the
  // wrapping.
  for (const auto* kept : {&ledger::ledgerWritesDisabledError(), &ledger::ledgerBackendUnavailableError()})
    EXPECT_TRUE(ledger::isLedgerError(governanceSettlementError(kept->wrap("release")), *kept));
  // An ordinary ledger refusal is replaced by the general message.
  EXPECT_EQ(governanceSettlementError(ledger::ledgerInsufficientBalanceError()).message(),
            kErrGovernanceDepositTransferFailed);
}

}  // namespace
}  // namespace meshd::governance
