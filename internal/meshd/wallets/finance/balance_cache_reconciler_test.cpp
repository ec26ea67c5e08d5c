// The balance cache reconciler against a real database: the verdicts it
// records, the rounding it tolerates, a missing state row, and its policy.
#include <gtest/gtest.h>

#include "meshd/frame/app_test_support.h"
#include "meshd/frame/env_test_support.h"
#include "meshd/wallets/finance/balance_cache_reconciler.h"

namespace meshd::wallets {
namespace {

using namespace std::chrono_literals;
using frame::test_support::execSQL;

// A new fixture object is built for each test, and SetUp connects its App before the body runs.
// The tests write their rows with plain SQL through the same App that the reconciler then
// receives, so both work on one database. The first test updates state row 1 without inserting it,
// so that row has to exist once connect returns.
class Reconciler : public ::testing::Test {
 protected:
  void SetUp() override { frame::test_support::connect(app_, "cache_reconciler"); }
  // Joins the whole state row into one text with '|' between columns, so a single comparison
  // covers status, both heights, both totals and the error. A NULL last_error reads as '-', and
  // the last field is t once a run has stamped its time. With no row the text is empty, which the
  // missing-row test relies on.
  std::string state() {
    return frame::test_support::rowsText(
        *app_.hotPool(),
        "SELECT status, cache_height, canonical_height, cache_total, canonical_total, COALESCE(last_error, "
        "'-'),"
        " last_reconciled_at IS NOT NULL FROM wallet_balance_cache_state WHERE id = 1");
  }
  frame::App app_;
};

// Two runs over the same data show that the cache height advances only with a matching verdict: it
// stays at 7 while wallets disagree and moves to 9 once they agree.
TEST_F(Reconciler, MismatchesHoldTheCacheHeightUntilTheyAreGone) {
  // Wallet a matches, at 2500000000 units against 2.5 tokens, and t matches at the smallest step,
  // 1 unit against 0.000000001. z has a zero projection and no cache row, which must not count as
  // a mismatch. b holds 2 tokens against 1000000000 units, and c has a cache row only.
  const std::string a(32, 'A'), b(32, 'B'), c(32, 'C'), z(32, 'Z'), t(32, 'T');
  execSQL(app_,
          "UPDATE wallet_balance_cache_state SET cache_height = 7 WHERE id = 1;"
          "INSERT INTO ledger_certificates (ledger_height, round_id, certificate_hash) VALUES"
          " (8, 'r8', 'h8'), (9, 'r9', 'h9');"
          // The wallets' history agrees with the projection.
          "INSERT INTO minting (receiver, amount) VALUES ('" +
              a + "', 2500000000), ('" + t + "', 1), ('" + b +
              "', 1000000000);"
              // Matching, tolerated and one-sided rows.
              "INSERT INTO wallet_ledger_projection (wallet_id, balance) VALUES ('" +
              a +
              "', 2500000000),"
              " ('" +
              z + "', 0), ('" + t + "', 1), ('" + b +
              "', 1000000000);"
              "INSERT INTO wallet_balance_cache (wallet_id, balance) VALUES ('" +
              a +
              "', 2.5),"
              " ('" +
              t + "', 0.000000001), ('" + b + "', 2), ('" + c + "', 1.5)");
  auto r = runWalletBalanceCacheReconciliation(app_, frame::test_support::dbTestContext());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->MismatchWallets, 2);  // b differs, c has no projection row
  EXPECT_EQ(r->MismatchedWallets, (std::vector<std::string>{b, c}));
  EXPECT_EQ(r->Reasons, std::vector<std::string>{"cache_mismatch"});
  EXPECT_EQ(r->Status, "rebuild_required");
  EXPECT_EQ(r->CacheHeight, 7);
  // The canonical height is the higher of the two certificates inserted above, not the 7 stored in
  // the state row.
  EXPECT_EQ(r->CanonicalHeight, 9);
  // The cache total is 2.5 + 0.000000001 + 2 + 1.5 = 6.000000001 tokens. The projection total is
  // 3500000001 units, written in tokens as 3.500000001.
  EXPECT_EQ(state(), "rebuild_required|7|9|6.000000001|3.500000001|wallet_projection_mismatch_count=2|t");

  // Setting b to 1 token and dropping c's row removes both disagreements without touching the
  // projection, so the cache total falls to the canonical 3.500000001.
  execSQL(app_, "UPDATE wallet_balance_cache SET balance = 1 WHERE wallet_id = '" + b +
                    "';"
                    "DELETE FROM wallet_balance_cache WHERE wallet_id = '" +
                    c + "'");
  r = runWalletBalanceCacheReconciliation(app_, frame::test_support::dbTestContext());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->MismatchWallets, 0);
  EXPECT_TRUE(r->MismatchedWallets.empty());
  EXPECT_TRUE(r->Reasons.empty());
  // Besides raising the cache height, a matching run clears the error text the first run left, so
  // '-' is back in the row.
  EXPECT_EQ(state(), "ok|9|9|3.500000001|3.500000001|-|t");
}

// The verdict names what it found: each kind of disagreement gives its reason
// and the wallets or coupons it concerns, the first ten in order and the count.
TEST_F(Reconciler, FindingsNameTheirReasonsAndTheFirstIds) {
  std::string mint = "INSERT INTO minting (receiver, amount) VALUES ",
              projection = "INSERT INTO wallet_ledger_projection (wallet_id, balance) VALUES ",
              cache = "INSERT INTO wallet_balance_cache (wallet_id, balance) VALUES ";
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) {
    // The ids differ only in their last letter, 'a' to 'l', so insertion order is also ascending
    // order and the first ten can be compared directly.
    ids.push_back(std::string(31, 'W') + static_cast<char>('a' + i));
    const std::string sep = i ? ", " : "";
    mint += sep + "('" + ids.back() + "', 1000000000)";
    // Twelve projections one unit above their history; caches follow the projection.
    projection += sep + "('" + ids.back() + "', 1000000001)";
    cache += sep + "('" + ids.back() + "', 1.000000001)";
  }
  // Coupon B is inserted before A, so the expected B, C order comes from the reconciler and not
  // from insertion. Each ledger sums to 1000000000 units, or 1 token: A's cached 1 agrees, while
  // B's 2 and C's 3 do not.
  execSQL(app_,
          mint + ";" + projection + ";" + cache +
              ";INSERT INTO zk_coupons (id, public_key, balance, expires_at) VALUES"
              " ('ZKCOUPON000B', 'pk-b', 2, now() + interval '1 day'),"
              " ('ZKCOUPON000A', 'pk-a', 1, now() + interval '1 day'),"
              " ('ZKCOUPON000C', 'pk-c', 3, now() + interval '1 day');"
              "INSERT INTO zk_coupon_ledger (ledger_id, zk_id, kind, amount_min_units) VALUES"
              " ('la', 'ZKCOUPON000A', 'topup', 1000000000), ('lb', 'ZKCOUPON000B', 'topup', 1000000000),"
              " ('lc', 'ZKCOUPON000C', 'topup', 1000000000)");
  auto r = runWalletBalanceCacheReconciliation(app_, frame::test_support::dbTestContext());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, "rebuild_required");
  EXPECT_EQ(r->MismatchWallets, 12);
  EXPECT_EQ(r->MismatchedWallets, std::vector<std::string>(ids.begin(), ids.begin() + 10));
  // There is no "cache_mismatch" here because 1.000000001 tokens equals the projected 1000000001
  // units. The twelve wallets are counted for their history alone.
  EXPECT_EQ(r->Reasons, (std::vector<std::string>{"history_circulation_mismatch", "coupon_cache_mismatch"}));
  EXPECT_EQ(r->MismatchCoupons, 2);
  EXPECT_EQ(r->MismatchedCoupons, (std::vector<std::string>{"ZKCOUPON000B", "ZKCOUPON000C"}));
  // The stored row must carry the full count of 12 beside a list cut to 10, so a reader can tell
  // that the list is partial.
  EXPECT_EQ(
      frame::test_support::rowsText(
          *app_.hotPool(),
          "SELECT array_to_string(mismatch_reasons, ','), mismatched_wallet_count, mismatched_coupon_count,"
          " cardinality(mismatched_wallets) FROM wallet_balance_cache_state WHERE id = 1"),
      "history_circulation_mismatch,coupon_cache_mismatch|12|2|10");
}

TEST_F(Reconciler, MissingStateRowChangesNothing) {
  execSQL(app_, "DELETE FROM wallet_balance_cache_state");
  EXPECT_FALSE(runWalletBalanceCacheReconciliation(app_, frame::test_support::dbTestContext()));
  EXPECT_EQ(state(), "");
  // An App that was never connected has no pool, and the run must give nothing instead of failing.
  frame::App none;
  EXPECT_FALSE(runWalletBalanceCacheReconciliation(none, frame::test_support::dbTestContext()));
}

TEST(ReconcilerPolicy, FloorsAndStaleAfter) {
  // The variables are unset first so that values from the surrounding environment cannot change
  // the expected defaults.
  frame::test_support::EnvGuard env;
  for (const char* k : {"RELAY_WALLET_CACHE_RECONCILE_INTERVAL", "RELAY_WALLET_CACHE_RECONCILE_TIMEOUT",
                        "RELAY_WALLET_CACHE_RECONCILE_GRACE", "RELAY_WALLET_CACHE_STALE_AFTER"})
    env.unset(k);
  // With nothing set, the sum decides: 300 + 10 + 30 = 340 seconds.
  EXPECT_EQ(walletBalanceCacheStaleAfter(), 340s);
  // Each value lies below its floor and is raised to it: 10 s to 60, 100 ms to 1 and 5 s to 10.
  // The minimum stale age is then 60 + 1 + 10 = 71 seconds.
  env.set("RELAY_WALLET_CACHE_RECONCILE_INTERVAL", "10s");
  env.set("RELAY_WALLET_CACHE_RECONCILE_TIMEOUT", "100ms");
  env.set("RELAY_WALLET_CACHE_RECONCILE_GRACE", "5s");
  EXPECT_EQ(walletBalanceCacheReconciliationPolicy(),
            platform::json::Json::obj({{"interval_seconds", 60},
                                       {"timeout_seconds", 1},
                                       {"grace_seconds", 10},
                                       {"minimum_stale_after_seconds", 71},
                                       {"stale_after_seconds", 71}}));
  // A configured 30 s is below the 71 s minimum and is ignored, while the 1 h that follows exceeds
  // it and is taken as 3600 s.
  env.set("RELAY_WALLET_CACHE_STALE_AFTER", "30s");
  EXPECT_EQ(walletBalanceCacheStaleAfter(), 71s);
  env.set("RELAY_WALLET_CACHE_STALE_AFTER", "1h");
  EXPECT_EQ(walletBalanceCacheStaleAfter(), 3600s);
}

}  // namespace
}  // namespace meshd::wallets
