// The payout dry run and the settlement's refusals without a ledger: first-fit
// caps, skip reasons in their order, the expected transfer hashes and the run
// ids that stay the same for the same options.
#include "meshd/availability/payouts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "meshd/frame/coercion.h"
#include "meshd/ledger/ledger_rows.h"

namespace meshd::availability {
namespace {

// All three are well formed. Only wallet A is on the allowlist in options(), so wallet B brings
// out the allowlist reason without "recipient_missing".
const std::string kWalletA(32, 'A'), kWalletB(32, 'B'), kEscrow(32, 'E');

// Only the node wallet is set, so each recipient here goes through the fallback. The node name
// makes the intent id, and with it the idempotency key, distinct.
PayoutIntent intent(std::string node, std::string amount, std::string wallet = kWalletA) {
  PayoutIntent p;
  p.EpochDay = "2025-01-01";
  p.PoolType = "relay";
  p.NodeID = node;
  p.NodeType = "relay";
  p.IntentID = "storage-lease:2025-01-01:relay:" + node;
  p.NodeWalletID = std::move(wallet);
  p.AmountUnits = std::move(amount);
  p.Status = "settlement_pending";
  p.SettlementStatus = "pending";
  return p;
}

// Fills in everything a ready canary needs besides an intent that would settle, provided the three
// arguments are positive. A case can then block it by changing a single thing.
RewardPayoutRunOptions options(std::string total, std::string single, int64_t intents) {
  RewardPayoutRunOptions o;
  o.Mode = "canary";
  o.EpochDay = "2025-01-01";
  o.CodeVersion = "v1.2.3-abc";
  o.SourceWalletID = kEscrow;
  o.CanaryWalletAllowlist = {kWalletA};
  o.MaxTotalUnits = std::move(total);
  o.MaxSinglePayoutUnits = std::move(single);
  o.MaxIntentCount = intents;
  o.LedgerWritesEnabled = o.CanaryEnabled = true;
  return o;
}

// An accepted intent has no "skipped_reasons" member, which comes back as an empty list. In the
// table below, {} therefore means the intent would settle.
std::vector<std::string> reasonsOf(const Json& entry) {
  std::vector<std::string> out;
  const Json& r = frame::member(entry, "skipped_reasons");
  if (r.is_array()) {
    for (const auto& v : r.as_array()) out.push_back(v.as_string());
  }
  return out;
}

TEST(PayoutDryRun, CapsFillFirstFitInListOrderAndEveryReasonIsListed) {
  PayoutIntent settled = intent("s", "5");
  // Both statuses still say pending, so the reference alone has to mark this intent as paid.
  settled.SettlementReference = "tx-earlier";
  struct Case {
    const char* name;
    std::vector<PayoutIntent> intents;
    RewardPayoutRunOptions opts;
    // Reasons are compared as ordered lists, so moving a check in the skip function changes the
    // expected values.
    std::vector<std::vector<std::string>> reasons;  // per intent, in order
    // In the last case the intent would settle and the status is still "canary_blocked", because a
    // zero cap counts as not configured.
    const char* status;
    // Includes intents refused by the total cap, hence 3 in the first case although only two
    // settle. The other refusals in this table do not count.
    int64_t settleCandidates;
    const char* wouldSettleUnits;
    // Sums the positive amounts whether or not they settle: in the fourth case 5 from the settled
    // intent and 7 from the one with a short wallet make 12, while "0" and "-3" add nothing.
    const char* candidateUnits;
  } cases[] = {
      {"total cap 100 over 80, 30, 20",
       {intent("a", "80"), intent("b", "30"), intent("c", "20")},
       options("100", "1000", 10),
       {{}, {"total_payout_cap_exceeded"}, {}},
       "canary_ready",
       3,
       "100",
       "130"},
      {"single cap: equal passes, one more does not",
       {intent("a", "50"), intent("b", "51")},
       options("1000", "50", 10),
       {{}, {"single_payout_cap_exceeded"}},
       "canary_ready",
       1,
       "50",
       "101"},
      {"default intent cap 1",
       {intent("a", "1"), intent("b", "2"), intent("c", "3", kWalletB)},
       options("1000", "1000", 1),
       {{}, {"max_intents_exceeded"}, {"wallet_not_allowlisted", "max_intents_exceeded"}},
       "canary_ready",
       1,
       "1",
       "6"},
      {"settled, unpayable and unaddressed intents",
       {settled, intent("z", "0"), intent("x", "7", "short"), intent("y", "-3")},
       options("1000", "1000", 5),
       {{"already_settled"},
        {"amount_invalid"},
        {"recipient_missing", "wallet_not_allowlisted"},
        {"amount_invalid"}},
       "canary_blocked",
       0,
       "0",
       "12"},
      {"a zero cap blocks the canary",
       {intent("a", "5")},
       options("0", "1000", 1),
       {{}},
       "canary_blocked",
       1,
       "5",
       "5"},
  };
  for (const auto& c : cases) {
    // The null store skips the balance read, which is why each case reports "ledger_unavailable"
    // at the end.
    auto run = NewRewardPayoutSettlementDryRun(platform::Context(), nullptr, c.intents, c.opts);
    const Json& s = run.Summary;
    EXPECT_EQ(run.Status, c.status) << c.name;
    EXPECT_EQ(frame::member(s, "settle_candidate_count"), Json(c.settleCandidates)) << c.name;
    EXPECT_EQ(frame::member(s, "total_would_settle_units"), Json(c.wouldSettleUnits)) << c.name;
    EXPECT_EQ(frame::member(s, "total_candidate_units"), Json(c.candidateUnits)) << c.name;
    EXPECT_EQ(frame::member(s, "candidate_payouts_count"), Json(static_cast<int64_t>(c.intents.size())))
        << c.name;
    const auto& entries = frame::member(s, "payouts").as_array();
    // Has to stop the test on a mismatch, since the loop below uses the same index for both lists.
    ASSERT_EQ(entries.size(), c.reasons.size()) << c.name;
    size_t wouldSettle = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(reasonsOf(entries[i]), c.reasons[i]) << c.name << " #" << i;
      const bool settles = c.reasons[i].empty();
      EXPECT_EQ(frame::member(entries[i], "would_settle"), Json(settles)) << c.name;
      if (!settles) {
        // Skipped intents carry no expected hash, so that nobody reading the summary waits for a
        // transfer.
        EXPECT_TRUE(frame::member(entries[i], "expected_tx_hash").is_null()) << c.name;
        continue;
      }
      ++wouldSettle;
      // The prefix is spelled out instead of calling the helper, so a change to the key format
      // fails here.
      const std::string key = "reward:payout:settle:" + c.intents[i].IntentID;
      EXPECT_EQ(frame::member(entries[i], "idempotency_key"), Json(key));
      EXPECT_EQ(frame::member(entries[i], "expected_tx_hash"), Json(ledger::ledgerTransferTxHashHex(key)));
    }
    // The selection list, the expected ledger entries and the entries' flags have to agree on the
    // number of payouts.
    EXPECT_EQ(run.WouldSettle.size(), wouldSettle) << c.name;
    EXPECT_EQ(frame::member(s, "expected_ledger_entries").size(), wouldSettle) << c.name;
    EXPECT_EQ(frame::member(frame::member(s, "invariant_checks"), "escrow_balance_status"),
              Json("ledger_unavailable"));
  }
}

TEST(PayoutDryRun, RunIDsFollowTheOptionsAndAGivenOneIsKept) {
  auto id = [](RewardPayoutRunOptions o) { return normalizeRewardPayoutRunOptions(std::move(o)).RunID; };
  const auto base = options("100", "50", 1);
  const std::string canary = id(base);
  EXPECT_TRUE(canary.starts_with("reward-settlement:2025-01-01:canary:v123abc:")) << canary;
  EXPECT_EQ(canary.size(), std::string("reward-settlement:2025-01-01:canary:v123abc:").size() + 16);
  EXPECT_EQ(id(base), canary);
  auto dry = base;
  dry.Mode = "dry_run";
  auto wider = base;
  // Epoch, mode and version stay the same here, so only the hash at the end of the id can tell the
  // two apart.
  wider.MaxTotalUnits = "101";
  EXPECT_NE(id(dry), canary);
  EXPECT_NE(id(wider), canary);
  struct Case {
    const char* given;
    bool kept;
  } cases[] = {{"", false},
               {"reward-settlement", false},
               {"reward-settlement-7", false},
               {"reward-settlement:mine", true},
               {" my-run ", true}};
  // The given id is not part of the hash, so every replaced one comes out equal to the canary id.
  // " my-run " is trimmed and then kept.
  for (const auto& c : cases) {
    auto o = base;
    o.RunID = c.given;
    EXPECT_EQ(id(o) == canary, !c.kept) << c.given;
  }
  EXPECT_EQ(shortSettlementCodeVersion("  "), "dev");
  // Reaches the fallback by another way than blank text: the characters are there, but none is a
  // letter or digit.
  EXPECT_EQ(shortSettlementCodeVersion("--"), "dev");
  EXPECT_EQ(shortSettlementCodeVersion("0123456789abcdef"), "0123456789ab");
}

TEST(PayoutSettlement, WithoutLedgerOrEscrowNothingIsPaidAndEveryIntentSaysWhy) {
  struct Case {
    const char* name;
    bool store;
    // The last case is 30 letters plus one two-byte character: 32 bytes pass the length check, and
    // the character check has to refuse them.
    std::string escrow;
    const char* code;
  } cases[] = {
      {"no ledger", false, kEscrow, "PAYOUT_SETTLEMENT_BACKEND_UNAVAILABLE"},
      {"short escrow", true, std::string(31, 'E'), "PAYOUT_SOURCE_WALLET_MISSING"},
      {"long escrow", true, std::string(33, 'E'), "PAYOUT_SOURCE_WALLET_MISSING"},
      {"non-ASCII escrow", true, std::string(30, 'E') + "\xc3\xa9", "PAYOUT_SOURCE_WALLET_MISSING"},
  };
  // A store that is present but fails its transfers. Being non-null, it lets the cases with a bad
  // escrow get past the first check.
  ledger::unavailableWalletLedgerRepository unavailable;
  for (const auto& c : cases) {
    auto out = SettlePayoutsWithRun(platform::Context(), c.store ? &unavailable : nullptr,
                                    {intent("a", "5"), intent("b", "6")}, c.escrow, 99, "");
    EXPECT_EQ(out.Status, "backend_unavailable") << c.name;
    for (const auto& p : out.Intents) {
      EXPECT_EQ(p.Status, "settlement_backend_unavailable") << c.name;
      EXPECT_EQ(p.ErrorCode, c.code) << c.name;
      EXPECT_EQ(p.UpdatedAt, 99);
      EXPECT_TRUE(p.SettlementReference.empty());
    }
  }
  // Settled, unaddressed and unpayable intents make no transfer; the ledger's
  // own error is recorded for the rest.
  PayoutIntent paid = intent("p", "5");
  paid.SettlementReference = "tx-1";
  // The escrow is padded with spaces on purpose: without trimming, all four intents would fail
  // with "PAYOUT_SOURCE_WALLET_MISSING".
  auto out = SettlePayoutsWithRun(platform::Context(), &unavailable,
                                  {paid, intent("r", "5", "short"), intent("z", "0"), intent("ok", "5")},
                                  " " + kEscrow + " ", 5, "");
  EXPECT_EQ(out.Status, "backend_unavailable");
  // Only the last intent reaches the ledger. Its error is not retried into success, and the
  // failures before it did not keep it from being tried.
  const char* statuses[] = {"settled", "blocked", "blocked", "settlement_backend_unavailable"};
  const char* codes[] = {"", "PAYOUT_RECIPIENT_MISSING", "PAYOUT_AMOUNT_INVALID",
                         "LEDGER_WRITE_BACKEND_UNAVAILABLE"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(out.Intents[i].Status, statuses[i]) << i;
    EXPECT_EQ(out.Intents[i].ErrorCode, codes[i]) << i;
  }
  // A payment recorded earlier keeps its reference, even though the run as a whole reports a
  // failure.
  EXPECT_EQ(out.Intents[0].SettlementReference, "tx-1");
}

}  // namespace
}  // namespace meshd::availability
