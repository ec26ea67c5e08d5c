// The coupon balance from its ledger and the pending-charge retry on a real
// PostgreSQL: the order of charges, the stop at the first charge the balance
// does not cover, grace expiry, a debit already written, and the integer
// checks of ledger amounts.
#include "meshd/zk/coupon_ledger.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "meshd/frame/app_test_support.h"
#include "platform/db/pool.h"
#include "platform/db/testing/testing.h"

namespace meshd::zk {
namespace {

using frame::test_support::dbTestContext;

// The two int64 limits fit and one above the maximum does not. A plus sign and outer blanks are
// accepted, a fraction is not.
TEST(ZKLedgerAmounts, SignedIntegerTexts) {
  struct Case {
    const char* in;
    bool fits;
  };
  const Case cases[] = {{"9223372036854775807", true},
                        {"-9223372036854775808", true},
                        {"9223372036854775808", false},
                        {"+5", true},
                        {" 7 ", true},
                        {"", false},
                        {"1.5", false},
                        {"abc", false}};
  for (const auto& c : cases) EXPECT_EQ(unitsStringFitsPostgresBigint(c.in), c.fits) << c.in;
  EXPECT_EQ(parseSignedBigInt(" -12 ").value(), frame::BigInt(-12));
  EXPECT_FALSE(parseSignedBigInt(""));
}

// Each test gets its own fixture object and asks for a fresh database, so the fixed coupon and row
// ids below can repeat from test to test.
class PendingRetryCharges : public ::testing::Test {
 public:
  void SetUp() override {
    auto url = platform::db::testing::freshDatabase("zk_pending_retry");
    ASSERT_TRUE(url) << url.error().message();
    auto pool = platform::db::Pool::create(*url);
    ASSERT_TRUE(pool) << pool.error().message();
    app_.pool = std::move(*pool);
  }
  std::string q(const std::string& sql) { return frame::test_support::rowsText(*app_.hotPool(), sql); }
  void exec(const std::string& sql) { frame::test_support::execSQL(app_, sql); }

  // A coupon with `units` of top-ups, its grace started when given, and pending
  // charges of the amounts on consecutive days.
  void coupon(int64_t units, const std::vector<int64_t>& pending, const std::string& graceStarted = "NULL") {
    // The cached balance starts at 0 although the ledger holds the units, so a right balance after
    // the retry can only come from the ledger. The grace start is pasted in as an SQL expression,
    // not as a quoted value.
    exec(fmt::format(
        "INSERT INTO zk_coupons (id, public_key, balance, expires_at, grace_started_at, last_billing_date)"
        " VALUES ('{0}', 'pk', 0, now() + interval '10 days', {1}, '2024-05-10');"
        "INSERT INTO zk_coupon_ledger (ledger_id, zk_id, kind, amount_min_units) VALUES"
        " ('seed', '{0}', 'topup', {2})",
        kZK, graceStarted, units));
    // Index 0 gives event ev0 on 2024-05-01 for block 0000000000000001. The day is a 0 followed by
    // the number, so keep to nine amounts at most.
    for (size_t i = 0; i < pending.size(); ++i)
      exec(fmt::format(
          "INSERT INTO zk_billing_events (billing_event_id, billing_day, zk_id, block_id, rate_id,"
          " amount_min_units, status, selected_by_rule, payload_hash) VALUES ('ev{0}', '2024-05-0{1}',"
          " '{2}', '{3:016x}', 'r', {4}, 'pending_insufficient_funds', 'x', 'h')",
          i, i + 1, kZK, i + 1, pending[i]));
  }
  // The retry never commits, so this helper does; otherwise the queries that follow through the
  // pool would not see its changes.
  ZKPendingRetrySummary retry(int64_t graceDays) {
    ZKPendingRetrySummary s;
    auto ctx = dbTestContext();
    auto conn = app_.hotPool()->acquire(ctx);
    EXPECT_TRUE(conn);
    auto tx = conn->begin(ctx);
    EXPECT_TRUE(tx);
    auto st = retryPendingBillingForCouponTx(ctx, *tx, kZK, nowUTCMicrosForTest(), graceDays, "peer-test", s);
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_TRUE(tx->commit(ctx));
    return s;
  }
  static UtcTime nowUTCMicrosForTest() { return UtcTime(std::chrono::system_clock::now()); }

  static constexpr const char* kZK = "RetryCoupon1";
  frame::App app_;
};

// 5 - 3 leaves 2, which does not cover 4, so the pass ends there. The last charge of 1 stays
// pending although 2 would cover it: charges are not skipped to reach a smaller one.
TEST_F(PendingRetryCharges, ChargesOldestFirstAndStopsAtTheFirstUncovered) {
  coupon(5, {3, 4, 1});
  auto s = retry(3);
  EXPECT_EQ(s.ScannedEvents, 2);
  EXPECT_EQ(s.ChargedEvents, 1);
  EXPECT_TRUE(s.StoppedInsufficient);
  EXPECT_EQ(s.BalanceBeforeUnits, "5");
  EXPECT_EQ(s.BalanceAfterUnits, "2");
  EXPECT_EQ(s.BalanceAfter, "0.000000002");
  EXPECT_EQ(s.LastChargedBillingDay, "2024-05-01");
  EXPECT_EQ(q("SELECT string_agg(status, ',' ORDER BY billing_event_id) FROM zk_billing_events"),
            "charged,pending_insufficient_funds,pending_insufficient_funds");
  // The cached balance is the ledger's; the last billing date never moves back.
  EXPECT_EQ(q("SELECT balance, last_billing_date FROM zk_coupons"), "0.000000002|2024-05-10");
  // One event for the debit row and one for the charged billing event; the charge that stopped the
  // pass adds none.
  EXPECT_EQ(q("SELECT count(*) FROM relay_sync_events WHERE event_type IN ('ZK_COUPON_LEDGER_UPSERT',"
              " 'ZK_BILLING_EVENT_UPSERT')"),
            "2");
  // Again: nothing more is charged and nothing is debited twice.
  auto again = retry(3);
  // The second pass starts from the remaining 2 and meets the 4 first, so it stops before any
  // debit.
  EXPECT_EQ(again.ChargedEvents, 0);
  EXPECT_EQ(q("SELECT count(*) FROM zk_coupon_ledger WHERE kind = 'storage_daily_debit'"), "1");
}

// Covers both ways to expire: grace 0 with no start recorded, and a grace of 2 days that began 3
// days ago. The balance of 100 would cover 3 + 4, so no charge being paid shows that expiry goes
// first.
TEST_F(PendingRetryCharges, GraceOverExpiresEveryPendingCharge) {
  for (auto [grace, started] :
       {std::pair<int64_t, std::string>{0, "NULL"}, {2, "now() - interval '3 days'"}}) {
    // Both rounds share one database and insert the same ids, so the rows of the first have to go.
    exec("DELETE FROM zk_billing_events; DELETE FROM zk_coupon_ledger; DELETE FROM zk_coupons");
    coupon(100, {3, 4}, started);
    auto s = retry(grace);
    EXPECT_EQ(s.ExpiredEvents, 2) << grace;
    EXPECT_EQ(s.ChargedEvents, 0) << grace;
    EXPECT_EQ(q("SELECT DISTINCT status || ':' || error_code FROM zk_billing_events"),
              "expired_unpaid:ZK_GRACE_EXPIRED")
        << grace;
  }
}

TEST_F(PendingRetryCharges, ADebitAlreadyWrittenMarksTheChargeWithoutTouchingTheBalance) {
  coupon(10, {4});
  // This debit has its own ledger id but names the event, day and block of ev0, and the retry's
  // insert must still run into it. The ledger sums to 10 - 4 = 6, which covers the charge of 4, so
  // the pass reaches the insert and ends with 6 untouched.
  exec(fmt::format(
      "INSERT INTO zk_coupon_ledger (ledger_id, zk_id, kind, amount_min_units, source_event_id,"
      " billing_day, block_id) VALUES ('other', '{}', 'storage_daily_debit', -4, 'ev0', '2024-05-01',"
      " '0000000000000001')",
      kZK));
  auto s = retry(3);
  EXPECT_EQ(s.DuplicateLedgerRows, 1);
  EXPECT_EQ(s.ChargedEvents, 0);
  EXPECT_EQ(s.BalanceAfterUnits, "6");
  EXPECT_EQ(s.LastChargedBillingDay, "");
  EXPECT_EQ(q("SELECT status FROM zk_billing_events"), "charged");
}

// Both ids leave by an early return before any balance is read, so the balance text stays empty
// while the trimmed id is still reported.
TEST_F(PendingRetryCharges, AnUnknownOrMalformedCouponChangesNothing) {
  for (const char* id : {"NoSuchCoupon", "short"}) {
    ZKPendingRetrySummary s;
    auto ctx = dbTestContext();
    auto conn = app_.hotPool()->acquire(ctx);
    ASSERT_TRUE(conn);
    auto tx = conn->begin(ctx);
    ASSERT_TRUE(tx);
    EXPECT_TRUE(retryPendingBillingForCouponTx(ctx, *tx, id, nowUTCMicrosForTest(), 3, "p", s));
    EXPECT_EQ(s.ZKID, id);
    EXPECT_EQ(s.BalanceAfterUnits, "");
  }
}

}  // namespace
}  // namespace meshd::zk
