// The coupon money paths that run side by side on a real PostgreSQL: the
// balance rebuild beside a charge of the same coupon, the top-up credit
// beside a charge, one coupon whose charges fail among others over several
// due days, and one debit per block-day whoever writes it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "meshd/frame/app_test_support.h"
#include "meshd/frame/timefmt.h"
#include "meshd/zk/billing_repository.h"
#include "meshd/zk/routes/billing_service.h"
#include "meshd/zk/routes/coupon_topup_sync.h"
#include "platform/db/pool.h"
#include "platform/db/testing/testing.h"

namespace meshd::zk {
namespace {

namespace chr = std::chrono;
using frame::test_support::dbTestContext;

class CouponMoney : public ::testing::Test {
 public:
  void SetUp() override {
    auto url = platform::db::testing::freshDatabase("zk_coupon_money");
    ASSERT_TRUE(url) << url.error().message();
    for (auto* slot : {&app_.pool, &side_}) {
      auto pool = platform::db::Pool::create(*url);
      ASSERT_TRUE(pool) << pool.error().message();
      slot->emplace(std::move(*pool));
    }
    repo_ = std::make_shared<SQLZKBillingRepository>(app_.hotPool(), "peer-money");
  }
  std::string q(const std::string& sql) { return frame::test_support::rowsText(*app_.hotPool(), sql); }
  void exec(const std::string& sql) { frame::test_support::execSQL(app_, sql); }
  void coupon(const std::string& id, int64_t units) {
    exec(
        fmt::format("INSERT INTO zk_coupons (id, public_key, balance, expires_at, created_at)"
                    " VALUES ('{0}', 'pk-{0}', {1}::numeric / 1000000000, now() + interval '100 days',"
                    " now() - interval '30 days')",
                    id, units));
    if (units != 0)
      exec(
          fmt::format("INSERT INTO zk_coupon_ledger (ledger_id, zk_id, kind, amount_min_units)"
                      " VALUES ('seed-{0}', '{0}', 'topup', {1})",
                      id, units));
  }
  // A charge of the coupon that has locked its row and written its debit and
  // new balance, and is about to commit: on a connection of its own.
  struct heldCharge {
    platform::db::Conn conn;
    std::optional<platform::db::Tx> tx;
  };
  std::unique_ptr<heldCharge> holdCharge(const std::string& id, int64_t units, const std::string& ledgerID) {
    auto conn = side_->acquire(dbTestContext());
    EXPECT_TRUE(conn);
    auto held = std::make_unique<heldCharge>(heldCharge{std::move(*conn), std::nullopt});
    auto tx = held->conn.begin(dbTestContext());
    EXPECT_TRUE(tx);
    held->tx.emplace(std::move(*tx));
    auto& t = *held->tx;
    EXPECT_TRUE(t.query(dbTestContext(), "SELECT balance FROM zk_coupons WHERE id = $1 FOR UPDATE", {id}));
    EXPECT_TRUE(
        t.exec(dbTestContext(),
               "INSERT INTO zk_coupon_ledger (ledger_id, zk_id, kind, amount_min_units) VALUES ($1, $2,"
               " 'adjustment', -($3::bigint))",
               {ledgerID, id, units}));
    EXPECT_TRUE(t.exec(dbTestContext(),
                       "UPDATE zk_coupons SET balance = balance - $2::numeric / 1000000000 WHERE id = $1",
                       {id, units}));
    return held;
  }
  std::string cacheAndLedger(const std::string& id) {
    return q(
        "SELECT balance * 1000000000, (SELECT COALESCE(sum(amount_min_units), 0) FROM zk_coupon_ledger"
        " WHERE zk_id = z.id) FROM zk_coupons z WHERE id = '" +
        id + "'");
  }

  frame::App app_;
  std::optional<platform::db::Pool> side_;
  std::shared_ptr<SQLZKBillingRepository> repo_;
};

// The rebuild waits for a charge that holds the coupon and then sums a ledger
// that holds its debit: the cache never counts a charged debit as money left.
TEST_F(CouponMoney, ARebuildBesideAChargeKeepsTheChargeInTheCache) {
  coupon("RACEREBUILD1", 500);
  coupon("RACEREBUILD2", 700);
  auto charge = holdCharge("RACEREBUILD1", 500, "charge-in-flight");
  std::atomic<bool> rebuilt{false};
  std::thread rebuild([&] {
    auto r = repo_->RebuildBalancesFromLedger(dbTestContext());
    EXPECT_TRUE(r) << r.error().message();
    rebuilt = true;
  });
  std::this_thread::sleep_for(chr::milliseconds(300));
  EXPECT_FALSE(rebuilt.load());  // it waits for the charge's row
  ASSERT_TRUE(charge->tx->commit(dbTestContext()));
  rebuild.join();
  EXPECT_EQ(cacheAndLedger("RACEREBUILD1"), "0.000000000|0");
  EXPECT_EQ(cacheAndLedger("RACEREBUILD2"), "700.000000000|700");

  // The next charge finds no money: nothing is debited past the ledger.
  ZKBillingEvent e = newZKBillingEvent("2025-03-09", "RACEREBUILD1", "00000000000000a1", "r", "500",
                                       UtcTime(chr::system_clock::now() + chr::hours(2400)), "peer-money");
  auto applied = repo_->ApplyBillingEvent(dbTestContext(), e);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_FALSE(applied->Charged);
  EXPECT_EQ(cacheAndLedger("RACEREBUILD1"), "0.000000000|0");
}

// Many charges of a few coupons while rebuilds run over and over: every
// coupon's cache ends equal to its ledger, never below 0, and the coupons pay
// exactly the block-days their money covers.
TEST_F(CouponMoney, RebuildsRunningThroughADayOfChargesLoseNoCharge) {
  const int coupons = 3, blocks = 40;
  for (int c = 0; c < coupons; ++c) coupon(fmt::format("STRESSCPN{:03d}", c), 25 * 1000);
  std::atomic<bool> stop{false};
  std::thread rebuilds([&] {
    while (!stop) {
      auto r = repo_->RebuildBalancesFromLedger(dbTestContext());
      EXPECT_TRUE(r) << r.error().message();
    }
  });
  auto charge = [&](int from) {
    for (int b = from; b < blocks; b += 2)
      for (int c = 0; c < coupons; ++c) {
        ZKBillingEvent e = newZKBillingEvent(
            "2025-03-09", fmt::format("STRESSCPN{:03d}", c), fmt::format("{:016x}", 0xc0000 + c * 1000 + b),
            "r", "1000", UtcTime(chr::system_clock::now() + chr::hours(2400)), "peer-money");
        auto r = repo_->ApplyBillingEvent(dbTestContext(), e);
        EXPECT_TRUE(r) << r.error().message();
      }
  };
  std::thread a(charge, 0), b(charge, 1);
  a.join();
  b.join();
  stop = true;
  rebuilds.join();
  for (int c = 0; c < coupons; ++c) {
    const std::string id = fmt::format("STRESSCPN{:03d}", c);
    EXPECT_EQ(cacheAndLedger(id), "0.000000000|0") << id;
    EXPECT_EQ(q("SELECT count(*) FROM zk_coupon_ledger WHERE zk_id = '" + id +
                "' AND kind = 'storage_daily_debit'"),
              "25")
        << id;
  }
}

// A top-up credit beside a charge of the same coupon: the credit's cache
// write waits for the charge and counts both. Each transaction that writes a
// coupon's cache is checked as it commits against the ledger it leaves (the
// retry of pending charges after a credit rebuilds the cache again, which
// would hide a credit that wrote a cache summed before the charge's debit).
TEST_F(CouponMoney, ATopUpBesideAChargeKeepsBothInTheCache) {
  const std::string devFund(32, 'D'), payer(32, 'P');
  ::setenv("DEV_FUND_WALLET_ID", devFund.c_str(), 1);
  exec(
      "CREATE TABLE cache_at_commit (zk_id text, cache_units numeric, ledger_units numeric);"
      " CREATE FUNCTION cache_at_commit() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
      " INSERT INTO cache_at_commit SELECT z.id, z.balance * 1000000000, (SELECT COALESCE(sum(amount_min_units), 0)"
      " FROM zk_coupon_ledger l WHERE l.zk_id = z.id) FROM zk_coupons z WHERE z.id = NEW.id; RETURN NULL; END $$;"
      " CREATE CONSTRAINT TRIGGER cache_at_commit AFTER UPDATE ON zk_coupons DEFERRABLE INITIALLY DEFERRED"
      " FOR EACH ROW EXECUTE FUNCTION cache_at_commit()");
  coupon("RACETOPUP001", 500);
  exec(
      "INSERT INTO ttx (tx_hash, sender, receiver, amount, memo, signature, created_at) VALUES ('\\xaa01', "
      "'" +
      payer + "', '" + devFund + "', 2000, 'zk01RACETOPUP001', '\\x00', 1700000000000000)");
  auto charge = holdCharge("RACETOPUP001", 500, "charge-in-flight");
  std::atomic<bool> synced{false};
  std::thread sync([&] {
    auto r = syncZKTopUpPaymentsForCoupon(app_, dbTestContext(), "RACETOPUP001");
    EXPECT_TRUE(r) << r.error().message();
    synced = true;
  });
  std::this_thread::sleep_for(chr::milliseconds(300));
  EXPECT_FALSE(synced.load());
  ASSERT_TRUE(charge->tx->commit(dbTestContext()));
  sync.join();
  ::unsetenv("DEV_FUND_WALLET_ID");
  EXPECT_EQ(cacheAndLedger("RACETOPUP001"), "2000.000000000|2000");
  // No commit left a cache that its ledger does not hold (the charge's, the
  // credit's, the retry's).
  EXPECT_NE(q("SELECT count(*) FROM cache_at_commit"), "0");
  EXPECT_EQ(q("SELECT COALESCE(string_agg(cache_units::bigint || '/' || ledger_units, ', '), '') FROM"
              " cache_at_commit WHERE cache_units <> ledger_units"),
            "");
}

frame::ZKBillingConfig liveConfig(const std::string& from) {
  return frame::normalizeZKBillingConfig(true, false, from, 3, "1000", "1000", 0, chr::seconds(300),
                                         "storage_block_day_v1");
}

std::string utcDay(chr::sys_days d) {
  return frame::unixDateTimeUTC(chr::sys_seconds(d).time_since_epoch().count()).substr(0, 10);
}

// A coupon whose charges fail is left out of each day it fails on and the
// day comes back; the other coupons are billed, and so are the later days.
TEST_F(CouponMoney, OneFailingCouponNeverHoldsBackTheNodesLaterDays) {
  const auto yesterday = chr::floor<chr::days>(chr::system_clock::now()) - chr::days(1);
  coupon("GOODCOUPON01", 100000);
  coupon("BADCOUPON001", 100000);
  // Its debits cannot be written: every charge of it fails.
  exec("CREATE FUNCTION refuse_debit() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
       " IF NEW.zk_id = 'BADCOUPON001' THEN RAISE EXCEPTION 'disk full'; END IF; RETURN NEW; END $$;"
       " CREATE TRIGGER refuse_debit BEFORE INSERT ON zk_coupon_ledger FOR EACH ROW"
       " EXECUTE FUNCTION refuse_debit()");
  int n = 0;
  for (const char* zk : {"GOODCOUPON01", "BADCOUPON001"})
    for (int b = 0; b < 2; ++b)
      exec(fmt::format(
          "INSERT INTO zk_block_coverage (zk_id, block_id, first_seen_at) VALUES ('{}', '{:016x}',"
          " now() - interval '10 days')",
          zk, 0xd00 + n++));
  auto service = NewZKBillingService(repo_, "peer-money", liveConfig(utcDay(yesterday - chr::days(2))));
  auto run = service.RunDueBilling(dbTestContext());
  ASSERT_TRUE(run.Error);
  EXPECT_NE(run.Error->message().find("BADCOUPON001"), std::string::npos) << run.Error->message();
  ASSERT_EQ(run.Days.size(), 3u);
  for (const auto& d : run.Days) {
    EXPECT_EQ(d.ChargedEvents, 2) << d.BillingDay;
    EXPECT_EQ(d.SkippedEvents, 2) << d.BillingDay;
  }
  EXPECT_EQ(q("SELECT zk_id, count(*) FROM zk_coupon_ledger WHERE kind = 'storage_daily_debit' GROUP BY 1"),
            "GOODCOUPON01|6");
  EXPECT_EQ(q("SELECT string_agg(DISTINCT status, ',') FROM zk_billing_runs"), "failed");
  // The failed days come back for the coupon, which is charged once it mends.
  exec("DROP TRIGGER refuse_debit ON zk_coupon_ledger");
  auto again = service.RunDueBilling(dbTestContext());
  EXPECT_FALSE(again.Error) << again.Error->message();
  EXPECT_EQ(again.Days.size(), 3u);
  EXPECT_EQ(q("SELECT zk_id, count(*) FROM zk_coupon_ledger WHERE kind = 'storage_daily_debit' GROUP BY 1 "
              "ORDER BY 1"),
            "BADCOUPON001|6;GOODCOUPON01|6");
  EXPECT_EQ(q("SELECT string_agg(DISTINCT status, ',') FROM zk_billing_runs"), "success");
}

// Whoever writes a debit first holds its block-day: a later debit of the same
// block and day (another coupon, another event) is not written, and the charge
// that meets it leaves its coupon's money alone.
TEST_F(CouponMoney, OneDebitPerBlockDay) {
  coupon("FIRSTPAYER01", 5000);
  coupon("OTHERPAYER01", 5000);
  exec(
      "INSERT INTO zk_coupon_ledger (ledger_id, zk_id, kind, amount_min_units, source_event_id, billing_day,"
      " block_id) VALUES ('peer-debit', 'FIRSTPAYER01', 'storage_daily_debit', -1000, 'peer-event',"
      " '2025-03-09', '00000000000000b1')");
  exec("UPDATE zk_coupons SET balance = 0.000004 WHERE id = 'FIRSTPAYER01'");
  ZKBillingEvent e = newZKBillingEvent("2025-03-09", "OTHERPAYER01", "00000000000000B1", "r", "1000",
                                       UtcTime(chr::system_clock::now() + chr::hours(2400)), "peer-money");
  auto applied = repo_->ApplyBillingEvent(dbTestContext(), e);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_TRUE(applied->Conflict);
  EXPECT_EQ(q("SELECT status, error_code FROM zk_billing_events WHERE billing_event_id = '" +
              e.BillingEventID + "'"),
            "conflict|ZK_BLOCK_DAY_DEBITED");
  EXPECT_EQ(cacheAndLedger("OTHERPAYER01"), "5000.000000000|5000");
  EXPECT_EQ(q("SELECT count(*) FROM zk_coupon_ledger WHERE kind = 'storage_daily_debit'"), "1");
  EXPECT_EQ(q("SELECT ledger_id FROM zk_block_day_debits WHERE billing_day = '2025-03-09'"), "peer-debit");
}

}  // namespace
}  // namespace meshd::zk
