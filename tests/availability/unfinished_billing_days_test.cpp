// A coupon billing day that did not finish while it was yesterday, on a real
// PostgreSQL with a fixed clock: it stays due until it succeeds (or is
// finalizable once nothing of it waits for funds), and its money reaches the
// billing epoch and the reward pools once. A coupon without funds (a negative
// cache included) waits or expires by itself and the funded coupons' day
// finishes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "meshd/availability/billing_epochs.h"
#include "meshd/availability/reward_epochs.h"
#include "meshd/frame/app_test_support.h"
#include "meshd/frame/json_text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/zk/billing_repository.h"
#include "meshd/zk/routes/billing_service.h"

namespace meshd_test {
namespace {

namespace chr = std::chrono;
namespace av = meshd::availability;
namespace zk = meshd::zk;
using meshd::frame::test_support::dbTestContext;

std::string utcDay(chr::sys_days d) {
  return meshd::frame::unixDateTimeUTC(chr::sys_seconds(d).time_since_epoch().count()).substr(0, 10);
}

class UnfinishedBillingDays : public ::testing::Test {
 protected:
  void SetUp() override {
    meshd::frame::test_support::connect(app_, "unfinished_billing_days");
    repo_ = std::make_shared<zk::SQLZKBillingRepository>(app_.hotPool(), "peer-days");
    store_.emplace(*app_.hotPool());
    exec("INSERT INTO network_availability_epochs (epoch_day, node_id, node_type, node_wallet_id, status,"
         " score_ppm) SELECT d::date, n, t, 'w-' || n, 'finalized', 500000"
         " FROM generate_series(now() - interval '5 days', now(), interval '1 day') d,"
         " (VALUES ('relay-1', 'relay'), ('store-1', 'storage')) v(n, t)");
  }
  std::string q(const std::string& sql) { return meshd::frame::test_support::rowsText(*app_.hotPool(), sql); }
  void exec(const std::string& sql) { meshd::frame::test_support::execSQL(app_, sql); }

  // A coupon whose ledger holds the units (a negative sum included) and whose
  // cache says the same, keeping `blocks` blocks since long before the days billed.
  void coupon(const std::string& id, int64_t units, int blocks) {
    exec(fmt::format(
        "INSERT INTO zk_coupons (id, public_key, balance, expires_at, created_at) VALUES ('{0}', 'pk-{0}',"
        " {1}::numeric / 1000000000, now() + interval '100 days', now() - interval '30 days');"
        "INSERT INTO zk_coupon_ledger (ledger_id, zk_id, kind, amount_min_units) VALUES ('seed-{0}', '{0}',"
        " 'adjustment', {1})",
        id, units));
    for (int b = 0; b < blocks; ++b)
      exec(fmt::format("INSERT INTO zk_block_coverage (zk_id, block_id, first_seen_at) VALUES ('{}',"
                       " '{:016x}', now() - interval '10 days')",
                       id, std::hash<std::string>{}(id) % 0xffffff * 16 + b));
  }
  void topUp(const std::string& id, int64_t units) {
    exec(fmt::format(
        "INSERT INTO zk_coupon_ledger (ledger_id, zk_id, kind, amount_min_units) VALUES ('topup-{0}', '{0}',"
        " 'topup', {1}); UPDATE zk_coupons SET balance = balance + {1}::numeric / 1000000000 WHERE id = '{0}'",
        id, units));
  }
  zk::ZKBillingService service(zk::UtcTime at, int64_t graceDays) {
    auto cfg = meshd::frame::normalizeZKBillingConfig(true, false, "", 30, "1000", "1000", graceDays,
                                                      chr::seconds(300), "storage_block_day_v1");
    return zk::ZKBillingService(repo_, "peer-days", cfg, [at] { return at; });
  }
  std::string runStatus(const std::string& day) {
    return q("SELECT status FROM zk_billing_runs WHERE billing_day = '" + day + "'");
  }
  std::string debited(const std::string& day) {
    return q("SELECT COALESCE(-sum(amount_min_units), 0) FROM zk_coupon_ledger WHERE kind = 'storage_daily_debit'"
             " AND billing_day = '" + day + "'");
  }
  platform::Result<av::BillingDiscovery> finalizeBilling(const std::string& day) {
    av::StorageLeaseBillingCalculator calc(&*store_);
    return calc.FinalizeBillingEpoch(dbTestContext(), day, {4, "settings-4", "1000", "escrow"});
  }
  platform::Result<av::RewardResult> finalizeRewards(const std::string& day) {
    meshd::chain::systemSettingsState state;
    state.SettingsRevision = 4;
    state.SettingsHash = "settings-4";
    state.ActiveSettings = meshd::frame::decodeStringMap("{}");
    av::RewardEpochService rewards(&*store_);
    return rewards.CalculateRewardEpochForSystemState(dbTestContext(), day, true, state);
  }
  // The day's money in its billing epoch and its two pools, once: the epoch
  // holds every debit of the day, the pools split exactly that, and a second
  // finalize changes nothing.
  void expectMoneyInPoolsOnce(const std::string& day, const std::string& want, const std::string& name) {
    EXPECT_EQ(debited(day), want) << name;
    for (int round = 0; round < 2; ++round) {
      auto billing = finalizeBilling(day);
      ASSERT_TRUE(billing) << name << ": " << billing.error().message();
      EXPECT_EQ(billing->first.TotalChargedUnits, want) << name;
      auto rewards = finalizeRewards(day);
      ASSERT_TRUE(rewards) << name << ": " << rewards.error().message();
      ASSERT_EQ(rewards->Epochs.size(), 2u) << name;
      int64_t pools = 0;
      for (const auto& e : rewards->Epochs) {
        EXPECT_EQ(e.Status, "finalized") << name << " " << e.PoolType;
        pools += std::stoll(e.TotalPoolUnits);
      }
      EXPECT_EQ(std::to_string(pools), want) << name;
    }
    EXPECT_EQ(q("SELECT count(*), sum(total_charged_units) FROM storage_lease_billing_epochs WHERE epoch_day = '" +
                day + "'"),
              "1|" + want)
        << name;
  }

  meshd::frame::App app_;
  std::shared_ptr<zk::SQLZKBillingRepository> repo_;
  std::optional<av::SQLAvailabilityRewardStore> store_;
};

// The day D is billed while it is yesterday and ends in the case's state; a
// day later (D two days back, outside the window of yesterday alone) the next
// cycle finishes it, and its money reaches the pools once.
TEST_F(UnfinishedBillingDays, ADayLeftUnfinishedComesBackUntilItSucceeds) {
  struct Case {
    const char* name;
    const char* stateAfterFirstCycle;
  } cases[] = {{"partial, everything charged later", "partial"},
               {"failed", "failed"},
               {"running after a kill", "running"},
               {"success", "success"}};
  const zk::UtcTime now = chr::time_point_cast<chr::seconds>(chr::system_clock::now());
  const chr::sys_days today = chr::floor<chr::days>(now);
  const std::string D = utcDay(today - chr::days(2));
  const zk::UtcTime dayAfterD = zk::UtcTime(today - chr::days(1)) + chr::hours(12);
  bool fresh = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!fresh) SetUp();
    fresh = false;
    const std::string state = c.stateAfterFirstCycle;
    coupon("FUNDEDCPN001", 1000000, 2);
    coupon("CASECOUPON01", state == "partial" ? 500 : 1000000, 2);
    if (state == "failed")
      exec("CREATE FUNCTION refuse_debit() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
           " IF NEW.zk_id = 'CASECOUPON01' THEN RAISE EXCEPTION 'disk full'; END IF; RETURN NEW; END $$;"
           " CREATE TRIGGER refuse_debit BEFORE INSERT ON zk_coupon_ledger FOR EACH ROW"
           " EXECUTE FUNCTION refuse_debit()");

    // D as yesterday.
    auto first = service(dayAfterD, 3);
    if (state == "running") {
      // The process died after its first charge: the run row stays "running".
      auto plan = first.buildDay(dbTestContext(), D);
      ASSERT_TRUE(plan) << plan.error().message();
      ASSERT_TRUE(repo_->RecordRunStart(dbTestContext(), D));
      auto e = plan->Events.front();
      ASSERT_TRUE(repo_->ApplyBillingEvent(dbTestContext(), e));
      exec("UPDATE zk_billing_runs SET started_at = now() - interval '1 hour'");
    } else {
      auto run = first.RunDueBilling(dbTestContext());
      ASSERT_EQ(run.Days.size(), 1u);
    }
    EXPECT_EQ(runStatus(D), state);
    if (state == "partial") {
      // The top-up pays the waiting charges; nothing of D waits any more.
      topUp("CASECOUPON01", 100000);
      auto retried = first.RetryPendingBillingForCoupon(dbTestContext(), "CASECOUPON01");
      ASSERT_FALSE(retried.Error) << retried.Error->message();
      EXPECT_EQ(retried.Summary.ChargedEvents, 2);
    }
    if (state == "failed") exec("DROP TRIGGER refuse_debit ON zk_coupon_ledger");

    // D two days back: the next cycle takes it up again with yesterday.
    auto later = service(now, 3);
    auto run = later.RunDueBilling(dbTestContext());
    EXPECT_FALSE(run.Error) << run.Error->message();
    EXPECT_EQ(runStatus(D), "success");
    expectMoneyInPoolsOnce(D, "4000", c.name);
    // Another cycle bills nothing of D again.
    auto again = later.RunDueBilling(dbTestContext());
    EXPECT_FALSE(again.Error) << again.Error->message();
    EXPECT_TRUE(again.Days.empty());
    EXPECT_EQ(debited(D), "4000");
  }
}

// A partial day whose waiting charges were all paid after its run is
// finalizable before any further run.
TEST_F(UnfinishedBillingDays, APartialDayWithNothingPendingIsFinalizable) {
  const zk::UtcTime now = chr::time_point_cast<chr::seconds>(chr::system_clock::now());
  const std::string yesterday = utcDay(chr::floor<chr::days>(now) - chr::days(1));
  coupon("FUNDEDCPN001", 1000000, 1);
  coupon("SHORTCPN0001", 0, 2);
  auto svc = service(now, 3);
  auto run = svc.RunDueBilling(dbTestContext());
  ASSERT_EQ(run.Days.size(), 1u);
  EXPECT_EQ(run.Days[0].PendingEvents, 2);
  EXPECT_EQ(runStatus(yesterday), "partial");
  auto refused = finalizeBilling(yesterday);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(av::isBillingDayNotReady(refused.error())) << refused.error().message();

  topUp("SHORTCPN0001", 5000);
  auto retried = svc.RetryPendingBillingForCoupon(dbTestContext(), "SHORTCPN0001");
  ASSERT_FALSE(retried.Error) << retried.Error->message();
  EXPECT_EQ(runStatus(yesterday), "partial");
  expectMoneyInPoolsOnce(yesterday, "3000", "partial, nothing pending");
}

// One coupon whose cache is negative among funded ones: it takes the expired
// path (no grace) or waits (grace), never fails the day; the funded coupons'
// day finishes and its epochs finalize.
TEST_F(UnfinishedBillingDays, ANegativeCouponStopsOnlyItself) {
  const zk::UtcTime now = chr::time_point_cast<chr::seconds>(chr::system_clock::now());
  const chr::sys_days today = chr::floor<chr::days>(now);
  const std::string dayBefore = utcDay(today - chr::days(2)), yesterday = utcDay(today - chr::days(1));
  coupon("FUNDEDCPN001", 1000000, 2);
  coupon("FUNDEDCPN002", 1000000, 1);
  coupon("NEGATIVECPN1", -5000, 2);

  // No grace: the negative coupon's events expire unpaid, the day succeeds.
  auto noGrace = service(zk::UtcTime(today - chr::days(1)) + chr::hours(12), 0);
  auto run = noGrace.RunDueBilling(dbTestContext());
  EXPECT_FALSE(run.Error) << run.Error->message();
  ASSERT_EQ(run.Days.size(), 1u);
  EXPECT_EQ(run.Days[0].ChargedEvents, 3);
  EXPECT_EQ(run.Days[0].SkippedEvents, 2);
  EXPECT_EQ(runStatus(dayBefore), "success");
  EXPECT_EQ(q("SELECT status, count(*) FROM zk_billing_events WHERE zk_id = 'NEGATIVECPN1' GROUP BY 1"),
            "expired_unpaid|2");
  expectMoneyInPoolsOnce(dayBefore, "3000", "negative coupon, no grace");

  // With grace the negative coupon's charges wait; the funded ones are charged.
  auto withGrace = service(now, 3);
  auto next = withGrace.RunDueBilling(dbTestContext());
  EXPECT_FALSE(next.Error) << next.Error->message();
  ASSERT_EQ(next.Days.size(), 1u);
  EXPECT_EQ(next.Days[0].BillingDay, yesterday);
  EXPECT_EQ(next.Days[0].ChargedEvents, 3);
  EXPECT_EQ(next.Days[0].PendingEvents, 2);
  EXPECT_EQ(runStatus(yesterday), "partial");
  EXPECT_EQ(debited(yesterday), "3000");
  EXPECT_EQ(q("SELECT balance * 1000000000 FROM zk_coupons WHERE id = 'NEGATIVECPN1'"), "-5000.000000000");
}

}  // namespace
}  // namespace meshd_test
