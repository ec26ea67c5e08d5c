// The pending-charge retry over PostgreSQL: expiry for grace, payment oldest
// first while the ledger balance covers it, duplicates, and the balance cache.
#include "meshd/zk/coupon_ledger.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

#include "meshd/frame/app_test_support.h"
#include "meshd/zk/billing_repository.h"
#include "meshd/zk/coupon_topups.h"
#include "platform/json/writer.h"

namespace meshd::zk {
namespace {

namespace chr = std::chrono;
using frame::test_support::dbTestContext;

// Three letters and nine digits make a 12-character id: 1 gives RTY000000001. block() relies on
// this shape when it cuts off the first three characters.
std::string retryCoupon(int n) {
  return fmt::format("RTY{:09d}", n);
}

class PendingRetry : public ::testing::Test {
 public:
  void SetUp() override {
    frame::test_support::connect(app_, "zk_pending_retry");
    repo_ = std::make_shared<SQLZKBillingRepository>(app_.hotPool(), "peer-retry");
  }
  std::string q(const std::string& sql) { return frame::test_support::rowsText(*app_.hotPool(), sql); }
  void exec(const std::string& sql) { frame::test_support::execSQL(app_, sql); }

  // A coupon whose cached balance equals its one top-up row (none for 0 units).
  void coupon(const std::string& id, int64_t units, const std::string& graceStarted = "NULL",
              const std::string& lastBilling = "NULL") {
    // Grace start and last billing date are pasted in as SQL expressions, so a caller passes NULL
    // or now() bare but must bring the quotes for a date.
    exec(fmt::format(
        "INSERT INTO zk_coupons (id, public_key, balance, expires_at, grace_started_at, last_billing_date)"
        " VALUES ('{0}', 'pk-{0}', {1}::numeric / 1000000000, now() + interval '30 days', {2}, {3})",
        id, units, graceStarted, lastBilling));
    // With 0 units the coupon has no ledger row at all, which tests the sum over nothing and not
    // just a sum of zero.
    if (units != 0)
      exec(
          fmt::format("INSERT INTO zk_coupon_ledger (ledger_id, zk_id, kind, amount_min_units)"
                      " VALUES ('seed-{0}', '{0}', 'topup', {1})",
                      id, units));
  }
  void pending(const std::string& id, const std::string& day, const std::string& block, int64_t units) {
    // The event id must be built just as eventID() builds it, since the case with an existing
    // debit derives its ledger id from that. The error code is set so that a paid charge can be
    // seen to clear it.
    exec(fmt::format(
        "INSERT INTO zk_billing_events (billing_event_id, billing_day, zk_id, block_id, rate_id,"
        " amount_min_units, status, selected_by_rule, payload_hash, error_code)"
        " VALUES ('ev-{0}-{1}-{2}', '{1}', '{0}', '{2}', 'storage_block_day_v1', {3},"
        " 'pending_insufficient_funds', 'expires_at_desc_zk_id_asc', 'h', 'ZK_INSUFFICIENT_FUNDS')",
        id, day, block, units));
  }
  // Block ids of one coupon (the day and block of an event are unique over all coupons).
  static std::string block(const std::string& id, int k) {
    // Coupon RTY000000001 with k = 1 gives 00000000000001a1: 14 digits, an a and the number, 16
    // characters as long as k has one digit.
    return fmt::format("{:014d}a{}", std::stoi(id.substr(3)), k);
  }
  static std::string eventID(const std::string& id, const std::string& day, const std::string& block) {
    return "ev-" + id + "-" + day + "-" + block;
  }

  frame::App app_;
  std::shared_ptr<SQLZKBillingRepository> repo_;
};

// One row of the table below. The coupon id is known only when the case runs, so setup receives
// it, and the expected texts hold {c}, {b1} and {b2} for the coupon and its first two blocks.
struct RetryCase {
  std::string name;
  int64_t graceDays;
  std::function<void(PendingRetry&, const std::string&)> setup;
  std::string summary;                                      // the summary's JSON
  std::vector<std::pair<std::string, std::string>> checks;  // SQL with {c} -> rows
};

// Runs every case through the repository on one shared database, each with its own coupon, and
// compares the summary, the stored rows and the rules that hold after any retry.
TEST_F(PendingRetry, ExpiresOrPaysOldestFirstWhileTheBalanceCovers) {
  // Sorted by day and block like the charges themselves, so the rows read in payment order; a dash
  // stands for a cleared error code.
  const std::string events =
      "SELECT block_id, status, COALESCE(error_code, '-') FROM zk_billing_events"
      " WHERE zk_id = '{c}' ORDER BY billing_day, block_id";
  // The last column is t while a grace period is still recorded and f once it has ended.
  const std::string couponRow =
      "SELECT balance, COALESCE(last_billing_date::text, '-'), grace_started_at IS NOT NULL FROM zk_coupons"
      " WHERE id = '{c}'";
  const std::string debits =
      "SELECT count(*), COALESCE(sum(amount_min_units), 0) FROM zk_coupon_ledger"
      " WHERE zk_id = '{c}' AND kind = 'storage_daily_debit'";
  // Sync events are found by entity id, which is a billing event id for one type and a ledger id
  // for the other, hence the union.
  const std::string syncEvents =
      "SELECT event_type, count(*) FROM relay_sync_events WHERE entity_id IN"
      " (SELECT billing_event_id FROM zk_billing_events WHERE zk_id = '{c}'"
      "  UNION ALL SELECT ledger_id FROM zk_coupon_ledger WHERE zk_id = '{c}')"
      " GROUP BY 1 ORDER BY 1";
  std::vector<RetryCase> cases = {
      {"grace 0 expires every pending charge and pays none",
       0,
       [](PendingRetry& t, const std::string& c) {
         // 5000 would cover both charges of 1000, so the untouched balance shows that grace 0
         // expires them before payment is tried.
         t.coupon(c, 5000);
         t.pending(c, "2025-03-08", t.block(c, 1), 1000);
         t.pending(c, "2025-03-09", t.block(c, 1), 1000);
       },
       R"({"zk_id":"{c}","scanned_events":0,"charged_events":0,"expired_events":2,"duplicate_ledger_rows":0,)"
       R"("stopped_insufficient":false,"balance_before_units":"5000","balance_after_units":"5000",)"
       R"("balance_after":"0.000005000"})",
       {{events, "{b1}|expired_unpaid|ZK_GRACE_EXPIRED;{b1}|expired_unpaid|ZK_GRACE_EXPIRED"},
        {debits, "0|0"},
        {syncEvents, "ZK_BILLING_EVENT_UPSERT|2"}}},
      {"balance 5 over 3, 4, 1: the first is paid and the pass stops at the second",
       3,
       [](PendingRetry& t, const std::string& c) {
         // One day into a grace of three, nothing expires. Two charges share a day, so the block
         // id decides that 3 is paid before 4; the remaining 2 does not cover 4, and the charge of
         // the next day is not scanned.
         t.coupon(c, 5, "now() - interval '1 day'");
         t.pending(c, "2025-03-08", t.block(c, 1), 3);
         t.pending(c, "2025-03-08", t.block(c, 2), 4);
         t.pending(c, "2025-03-09", t.block(c, 1), 1);
       },
       R"({"zk_id":"{c}","scanned_events":2,"charged_events":1,"expired_events":0,"duplicate_ledger_rows":0,)"
       R"("stopped_insufficient":true,"balance_before_units":"5","balance_after_units":"2",)"
       R"("balance_after":"0.000000002","last_charged_billing_day":"2025-03-08"})",
       {{events,
         "{b1}|charged|-;{b2}|pending_insufficient_funds|ZK_INSUFFICIENT_FUNDS;"
         "{b1}|pending_insufficient_funds|ZK_INSUFFICIENT_FUNDS"},
        {couponRow, "0.000000002|2025-03-08|f"},
        {debits, "1|-3"},
        {syncEvents, "ZK_BILLING_EVENT_UPSERT|1;ZK_COUPON_LEDGER_UPSERT|1"}}},
      {"a balance equal to the charge pays it and ends at 0",
       3,
       [](PendingRetry& t, const std::string& c) {
         // The grace period ends although the final balance is 0, because the cache refresh before
         // payment still sees 1000.
         t.coupon(c, 1000, "now() - interval '1 day'");
         t.pending(c, "2025-03-09", t.block(c, 1), 1000);
       },
       R"({"zk_id":"{c}","scanned_events":1,"charged_events":1,"expired_events":0,"duplicate_ledger_rows":0,)"
       R"("stopped_insufficient":false,"balance_before_units":"1000","balance_after_units":"0",)"
       R"("balance_after":"0.000000000","last_charged_billing_day":"2025-03-09"})",
       {{couponRow, "0.000000000|2025-03-09|f"}, {debits, "1|-1000"}}},
      {"a debit written elsewhere marks the charge paid without a second debit",
       3,
       [](PendingRetry& t, const std::string& c) {
         // The existing debit already lowers the sum to 5000 - 1000 = 4000, and it must stay
         // there. The last billing date remains unset because this pass inserts no debit.
         t.coupon(c, 5000, "now() - interval '1 day'");
         t.pending(c, "2025-03-09", t.block(c, 1), 1000);
         const std::string ev = eventID(c, "2025-03-09", t.block(c, 1));
         // Uses the ledger id that the retry derives from the same event, so its insert conflicts
         // with this row and counts as a duplicate.
         t.exec(fmt::format(
             "INSERT INTO zk_coupon_ledger (ledger_id, zk_id, kind, amount_min_units, source_event_id)"
             " VALUES ('{0}', '{1}', 'storage_daily_debit', -1000, '{2}')",
             zkBillingLedgerID(ev), c, ev));
       },
       R"({"zk_id":"{c}","scanned_events":1,"charged_events":0,"expired_events":0,"duplicate_ledger_rows":1,)"
       R"("stopped_insufficient":false,"balance_before_units":"4000","balance_after_units":"4000",)"
       R"("balance_after":"0.000004000"})",
       {{events, "{b1}|charged|-"}, {couponRow, "0.000004000|-|f"}, {debits, "1|-1000"}}},
      {"a coupon without ledger rows starts from 0 and stops at once",
       3,
       [](PendingRetry& t, const std::string& c) {
         // 0 does not cover 1000, so the charge is scanned but not paid, and the grace period
         // keeps running because the balance is not positive.
         t.coupon(c, 0, "now()");
         t.pending(c, "2025-03-09", t.block(c, 1), 1000);
       },
       R"({"zk_id":"{c}","scanned_events":1,"charged_events":0,"expired_events":0,"duplicate_ledger_rows":0,)"
       R"("stopped_insufficient":true,"balance_before_units":"0","balance_after_units":"0",)"
       R"("balance_after":"0.000000000"})",
       {{couponRow, "0.000000000|-|t"}, {debits, "0|0"}}},
      {"a late charge never moves the last billing date back",
       3,
       [](PendingRetry& t, const std::string& c) {
         // The charge of 2024-05-08 is paid and reported as the last charged day, while the coupon
         // keeps the later 2024-05-10.
         t.coupon(c, 5000, "now() - interval '1 day'", "'2024-05-10'");
         t.pending(c, "2024-05-08", t.block(c, 1), 1000);
       },
       R"({"zk_id":"{c}","scanned_events":1,"charged_events":1,"expired_events":0,"duplicate_ledger_rows":0,)"
       R"("stopped_insufficient":false,"balance_before_units":"5000","balance_after_units":"4000",)"
       R"("balance_after":"0.000004000","last_charged_billing_day":"2024-05-08"})",
       {{couponRow, "0.000004000|2024-05-10|f"}}},
      {"a grace period that ran out expires the charges even when money arrived",
       2,
       [](PendingRetry& t, const std::string& c) {
         // Three days have passed of a grace of two, so the charge expires although 5000 would
         // cover it. Only afterwards does the positive balance clear the grace start, which is why
         // the last column expects f.
         t.coupon(c, 5000, "now() - interval '3 days'");
         t.pending(c, "2025-03-09", t.block(c, 1), 1000);
       },
       R"({"zk_id":"{c}","scanned_events":0,"charged_events":0,"expired_events":1,"duplicate_ledger_rows":0,)"
       R"("stopped_insufficient":false,"balance_before_units":"5000","balance_after_units":"5000",)"
       R"("balance_after":"0.000005000"})",
       {{couponRow, "0.000005000|-|f"}}},
  };
  // Grace starts are set from the database clock but judged against this value; each case with a
  // started grace stays about a day or more from its limit, so a small difference between the
  // clocks does not matter.
  const auto now = UtcTime(chr::system_clock::now());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // The case's index becomes its coupon number, which also keeps the block ids of different
    // cases apart.
    const std::string id = retryCoupon(static_cast<int>(i));
    c.setup(*this, id);
    // The blanks around the id must be trimmed: the expected summary and all later queries use the
    // bare id.
    ZKPendingRetryResult r =
        repo_->RetryPendingBillingForCoupon(dbTestContext(), "  " + id + " ", now, c.graceDays);
    ASSERT_FALSE(r.Error) << r.Error->message();
    auto text = platform::json::dump(zkPendingRetrySummaryJSON(r.Summary));
    ASSERT_TRUE(text);
    // Replaces every occurrence of a placeholder; each loop ends because the inserted ids contain
    // no placeholder themselves.
    auto subst = [&](std::string s) {
      for (size_t p; (p = s.find("{c}")) != std::string::npos;) s.replace(p, 3, id);
      for (size_t p; (p = s.find("{b1}")) != std::string::npos;) s.replace(p, 4, block(id, 1));
      for (size_t p; (p = s.find("{b2}")) != std::string::npos;) s.replace(p, 4, block(id, 2));
      return s;
    };
    // The dumped text is compared exactly, so the order of the keys matters, and so does the
    // absence of the last charged day when nothing was charged.
    EXPECT_EQ(*text, subst(c.summary));
    for (const auto& [sql, want] : c.checks) EXPECT_EQ(q(subst(sql)), subst(want)) << sql;
    // The cache always equals the ledger, and no event is debited twice.
    EXPECT_EQ(
        q(subst("SELECT balance * 1000000000 = COALESCE((SELECT sum(amount_min_units) FROM zk_coupon_ledger"
                " WHERE zk_id = '{c}'), 0) FROM zk_coupons WHERE id = '{c}'")),
        "t");
    // Looks at the debits of all cases run so far, not just this coupon's; top-up rows name no
    // source event and are left out.
    EXPECT_EQ(q("SELECT count(*) FROM (SELECT source_event_id FROM zk_coupon_ledger WHERE source_event_id IS "
                "NOT NULL"
                " GROUP BY 1 HAVING count(*) > 1) d"),
              "0");
  }

  // A second retry of the stopped coupon changes nothing while no money comes.
  const std::string stopped = retryCoupon(1);
  // Number 1 is the position of the case with balance 5 in the table, so moving that case means
  // changing the number too. The 2 units left still do not cover the charge of 4, so the pass
  // stops again with its one debit.
  ZKPendingRetryResult again = repo_->RetryPendingBillingForCoupon(dbTestContext(), stopped, now, 3);
  ASSERT_FALSE(again.Error);
  EXPECT_EQ(again.Summary.ChargedEvents, 0);
  EXPECT_TRUE(again.Summary.StoppedInsufficient);
  EXPECT_EQ(q("SELECT count(*) FROM zk_coupon_ledger WHERE zk_id = '" + stopped +
              "' AND kind = 'storage_daily_debit'"),
            "1");

  // A malformed id or an unknown coupon is no error and changes nothing.
  for (std::string id : {"short", "NOSUCHCOUPON"}) {
    // Grace 0 would expire any pending charge at once, yet here it finds nothing to act on.
    ZKPendingRetryResult none = repo_->RetryPendingBillingForCoupon(dbTestContext(), id, now, 0);
    ASSERT_FALSE(none.Error) << id;
    // Empty balance texts mean the ledger was never read, unlike the "0" of a coupon that exists
    // without ledger rows.
    EXPECT_EQ(
        *platform::json::dump(zkPendingRetrySummaryJSON(none.Summary)),
        R"({"zk_id":")" + id +
            R"(","scanned_events":0,"charged_events":0,"expired_events":0,"duplicate_ledger_rows":0,)"
            R"("stopped_insufficient":false,"balance_before_units":"","balance_after_units":"","balance_after":""})");
  }
}

// Parsing and fitting are checked apart because they differ for one text: 9223372036854775808 is a
// valid integer but one too large for a bigint.
TEST(CouponLedgerAmounts, SignedIntegersAndTheBigintRange) {
  struct Case {
    std::string text;
    bool parses;
    bool fits;
  } cases[] = {
      {"9223372036854775807", true, true},
      {"-9223372036854775808", true, true},
      {"9223372036854775808", true, false},
      {"+5", true, true},
      {" 7 ", true, true},
      {"", false, false},
      {"1.5", false, false},
      {"abc", false, false},
      {" -12 ", true, true},
  };
  // The brackets make an empty text or outer blanks visible in a failure message.
  for (const auto& c : cases) {
    EXPECT_EQ(parseSignedBigInt(c.text).has_value(), c.parses) << "[" << c.text << "]";
    EXPECT_EQ(unitsStringFitsPostgresBigint(c.text), c.fits) << "[" << c.text << "]";
  }
  EXPECT_EQ(*parseSignedBigInt(" -12 "), frame::BigInt(-12));
}

// A transfer counts only when its receiver is the dev-fund wallet, its amount is not 0 and its
// memo, without outer blanks, is zk01 followed by the exact coupon id. Letter case matters in both
// parts of the memo, and a blank between them breaks the match.
TEST(CouponTopUpMatch, OneTransferAgainstOneCoupon) {
  const std::string dev(32, 'D');
  // Mixed case on purpose, so that the same letters in capitals can serve as a different coupon.
  const std::string zk = "AbCdEf123456";
  struct Case {
    const char* name;
    // Filled in the order receiver, memo, amount; the memo may be missing, and such a transfer
    // matches no coupon.
    ZKTopUpTransfer t;
    std::string coupon;
    std::string devFund;
    bool matches;
  } cases[] = {
      {"exact memo", {dev, "zk01" + zk, "5000"}, zk, dev, true},
      {"memo with blanks around it", {dev, " \tzk01" + zk + "  \n", "5000"}, zk, dev, true},
      {"prefix in capitals", {dev, "ZK01" + zk, "5000"}, zk, dev, false},
      {"the coupon id in another case", {dev, "zk01ABCDEF123456", "5000"}, zk, dev, false},
      {"another coupon", {dev, "zk01" + zk, "5000"}, "AbCdEf654321", dev, false},
      {"amount 0", {dev, "zk01" + zk, "0"}, zk, dev, false},
      {"another receiver", {std::string(32, 'E'), "zk01" + zk, "5000"}, zk, dev, false},
      {"no memo", {dev, std::nullopt, "5000"}, zk, dev, false},
      {"blank inside the memo", {dev, "zk01 " + zk, "5000"}, zk, dev, false},
      {"no dev-fund wallet known", {"", "zk01" + zk, "5000"}, zk, "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(zkTransferIsTopUpFor(c.t, c.coupon, c.devFund), c.matches) << c.name;
}

}  // namespace
}  // namespace meshd::zk
