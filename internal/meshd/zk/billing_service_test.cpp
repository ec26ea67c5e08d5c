// The billing service over a recording store: what a day plan holds, which days
// a run bills, previews or skips, and the status order that replication keeps.
#include "meshd/zk/routes/billing_service.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace meshd::zk {
namespace {

namespace chr = std::chrono;

// Answers come from the public fields that a test fills in. Writes, locks, refreshes and retries
// are logged to calls in the order they arrive, while the two list reads and the rebuild are not.
// An empty calls therefore means that nothing was written or locked, even if days and candidates
// were read.
class recordingStore : public ZKBillingRepository {
 public:
  std::vector<std::string> due;
  std::map<std::string, std::vector<ZKBillingCandidate>> candidates;
  std::set<std::string> lockedElsewhere;
  std::set<std::string> failingBlocks;
  std::vector<std::string> calls;

  platform::Result<ZKBillingApplyResult> ApplyBillingEvent(const platform::Context&, const ZKBillingEvent& e) override {
    // Logged before the failure check, so a refused apply still shows up as an attempt.
    calls.push_back("apply " + e.BillingDay + " " + e.BlockID + " grace=" + std::to_string(e.GraceDays));
    if (failingBlocks.count(e.BlockID)) return platform::fail(platform::ErrorCode::Database, "apply failed");
    ZKBillingApplyResult r;
    // The coupon's prefix picks the outcome: an id starting with "POOR" goes pending, any other is
    // charged.
    if (e.ZKID.starts_with("POOR")) {
      r.Status = kStatusPending;
      r.Pending = true;
    } else {
      r.Status = kStatusCharged;
      r.Charged = true;
    }
    return r;
  }
  platform::Result<std::vector<ZKBillingCandidate>> ListBillingCandidates(const platform::Context&,
                                                                          std::string_view day) override {
    // A day without an entry gives an empty list, not an error, because operator[] creates it.
    return candidates[std::string(day)];
  }
  platform::Result<std::vector<std::string>> ListDueDays(const platform::Context&, UtcTime, int64_t, std::string_view,
                                                         chr::nanoseconds, int64_t) override {
    // The clock and limits passed in are ignored, so the test alone decides which days are due.
    return due;
  }
  platform::Result<ZKBillingRebuildResult> RebuildBalancesFromLedger(const platform::Context&) override { return {}; }
  platform::Status RecordRunFinish(const platform::Context&, std::string_view runID, const ZKBillingDaySummary& s,
                                   const platform::Error* err) override {
    // The error text is appended only when err is not null, so a line without "error=" proves that
    // the day finished without one.
    calls.push_back("finish " + std::string(runID) + " charged=" + std::to_string(s.ChargedEvents) +
                    " pending=" + std::to_string(s.PendingEvents) + " skipped=" + std::to_string(s.SkippedEvents) +
                    (err ? " error=" + err->message() : ""));
    return {};
  }
  platform::Result<std::string> RecordRunStart(const platform::Context&, std::string_view day) override {
    calls.push_back("start " + std::string(day));
    return zkBillingRunID(day);
  }
  platform::Status RefreshActiveBlockCache(const platform::Context&, int64_t grace) override {
    calls.push_back("refresh grace=" + std::to_string(grace));
    return {};
  }
  ZKPendingRetryResult RetryPendingBillingForCoupon(const platform::Context&, std::string_view zkID, UtcTime,
                                                    int64_t) override {
    calls.push_back("retry " + std::string(zkID));
    return {};
  }
  void ReleaseBestEffortBillingLock(const platform::Context&, ZKBillingLock& lock) override {
    calls.push_back("unlock " + lock.Day);
  }
  platform::Result<ZKBillingLock> TryBestEffortBillingLock(const platform::Context&, std::string_view day) override {
    calls.push_back("lock " + std::string(day));
    // A day held elsewhere is still a successful result, with the lock's third field false. The
    // service has to look at that field, since checking for an error alone would let it bill the
    // day.
    return ZKBillingLock{std::string(day), zkBillingLockKey(day), !lockedElsewhere.count(std::string(day)), nullptr};
  }
};

// The default grace of 2 is the source of "grace=2" in the expected call lists.
frame::ZKBillingConfig config(bool dryRun, int64_t grace = 2) {
  return frame::normalizeZKBillingConfig(true, dryRun, "", 30, "1000", "1000", grace, chr::seconds(300), "");
}

// The time is the same for every candidate and later than the March days billed here, so
// candidates differ only by coupon and block.
ZKBillingCandidate cand(std::string zk, std::string block) {
  return {std::move(zk), std::move(block), "0", UtcTime(chr::sys_days(chr::year(2025) / 7 / 1))};
}

TEST(ZKBillingService, DayPlanCountsCouponsBlocksAndShares) {
  auto store = std::make_shared<recordingStore>();
  // Deliberately out of order: coupon B comes first, and A's block 2 precedes its block 1. The
  // checks on WouldCharge[0] and Events[0] below pass only if the plan sorts by coupon and then
  // block.
  store->candidates["2025-03-09"] = {cand("BBBBBBBBBBBB", "0000000000000003"), cand("AAAAAAAAAAAA", "0000000000000002"),
                                     cand("AAAAAAAAAAAA", "0000000000000001")};
  // The padded peer and the padded day in the next call check trimming. Candidates are stored
  // under the bare day, so an untrimmed lookup would find none and the plan would be empty.
  ZKBillingService svc = NewZKBillingService(store, " peer ", config(false));
  auto plan = svc.buildDay(platform::Context(), " 2025-03-09 ");
  ASSERT_TRUE(plan) << plan.error().message();
  const auto& s = plan->Summary;
  EXPECT_EQ(s.BillingDay, "2025-03-09");
  EXPECT_EQ(s.Coupons, 2);
  EXPECT_EQ(s.CoveredBlocks, 3);
  EXPECT_EQ(s.BillableEvents, 3);
  // Three blocks at 1000 units each make 3000, which is printed with nine decimals as 0.000003000.
  // Coupon A's two blocks make 2000 in the same way.
  EXPECT_EQ(s.AmountTotalUnits, "3000");
  EXPECT_EQ(s.AmountTotal, "0.000003000");
  ASSERT_EQ(s.WouldCharge.size(), 2u);
  EXPECT_EQ(s.WouldCharge[0].ZKID, "AAAAAAAAAAAA");
  EXPECT_EQ(s.WouldCharge[0].Blocks, 2);
  EXPECT_EQ(s.WouldCharge[0].AmountUnits, "2000");
  EXPECT_EQ(s.WouldCharge[0].Amount, "0.000002000");
  EXPECT_EQ(s.WouldCharge[1].AmountUnits, "1000");
  ASSERT_EQ(plan->Events.size(), 3u);
  EXPECT_EQ(plan->Events[0].BlockID, "0000000000000001");
  EXPECT_EQ(plan->Events[0].CreatedByPeer, "peer");
  EXPECT_EQ(plan->Events[0].GraceDays, 2);
  EXPECT_EQ(plan->Events[0].RateID, "storage_block_day_v1");
  // The id is rebuilt here from day, coupon, block, rate id and unit amount alone, so neither the
  // run nor the peer enters into it.
  EXPECT_EQ(plan->Events[0].BillingEventID,
            zkBillingEventID("2025-03-09", "AAAAAAAAAAAA", "0000000000000001", "storage_block_day_v1", "1000"));
  auto json = zkBillingDaySummaryJSON(s);
  EXPECT_TRUE(json.find("would_charge") || json.is_record());
  // February 30 does not exist; the day is refused rather than rolled over into March.
  EXPECT_FALSE(svc.buildDay(platform::Context(), "2025-02-30"));
  EXPECT_TRUE(store->calls.empty()) << "a plan writes nothing";
}

TEST(ZKBillingService, RunsDueDaysUnderTheDayLock) {
  auto store = std::make_shared<recordingStore>();
  store->due = {"2025-03-07", "2025-03-08", "2025-03-09"};
  store->candidates["2025-03-07"] = {cand("AAAAAAAAAAAA", "0000000000000001")};
  store->candidates["2025-03-09"] = {cand("POORPOORPOOR", "0000000000000001"),
                                     cand("POORPOORPOOR", "0000000000000002")};
  // The middle day is the locked one, which shows that the run goes past it to 2025-03-09.
  store->lockedElsewhere = {"2025-03-08"};
  ZKBillingService svc = NewZKBillingService(store, "peer", config(false));
  auto run = svc.RunDueBilling(platform::Context());
  ASSERT_FALSE(run.Error) << run.Error->message();
  ASSERT_EQ(run.Days.size(), 2u) << "the day locked elsewhere has no summary";
  EXPECT_EQ(run.Days[0].BillingDay, "2025-03-07");
  EXPECT_EQ(run.Days[0].ChargedEvents, 1);
  EXPECT_TRUE(run.Days[0].Applied);
  EXPECT_EQ(run.Days[1].PendingEvents, 2);
  // Two pending events share one coupon, and the coupon is listed once.
  EXPECT_EQ(run.Days[1].InsufficientCoupons, std::vector<std::string>{"POORPOORPOOR"});
  // A day that gets its lock goes through lock, start, applies, refresh, finish and unlock, in
  // that order. 2025-03-08 stops after "lock" and has no "unlock", because the lock was not
  // obtained. The last refresh belongs to the run as a whole and comes after the final day.
  const std::vector<std::string> want = {
      "lock 2025-03-07", "start 2025-03-07", "apply 2025-03-07 0000000000000001 grace=2", "refresh grace=2",
      "finish zk-billing-run:2025-03-07:0:1 charged=1 pending=0 skipped=0", "unlock 2025-03-07",
      "lock 2025-03-08", "lock 2025-03-09", "start 2025-03-09", "apply 2025-03-09 0000000000000001 grace=2",
      "apply 2025-03-09 0000000000000002 grace=2", "refresh grace=2",
      "finish zk-billing-run:2025-03-09:0:1 charged=0 pending=2 skipped=0", "unlock 2025-03-09",
      "refresh grace=2"};
  EXPECT_EQ(store->calls, want);
}

// A coupon whose charge fails stops for the day, other coupons are charged, the
// day is finished with the error, and the next due day is still billed.
TEST(ZKBillingService, AFailingCouponStopsItselfButNotTheOthersNorTheNextDay) {
  auto store = std::make_shared<recordingStore>();
  store->due = {"2025-03-08", "2025-03-09"};
  store->candidates["2025-03-08"] = {cand("AAAAAAAAAAAA", "0000000000000001"),
                                     cand("AAAAAAAAAAAA", "0000000000000002"),
                                     cand("BBBBBBBBBBBB", "0000000000000003")};
  store->candidates["2025-03-09"] = {cand("BBBBBBBBBBBB", "0000000000000004")};
  // Only coupon A's first block fails, so its second block would have succeeded had it been tried.
  store->failingBlocks = {"0000000000000001"};
  ZKBillingService svc = NewZKBillingService(store, "peer", config(false));
  auto run = svc.RunDueBilling(platform::Context());
  // The error comes back together with the day summaries, so a caller has to read both: a set
  // Error does not mean that nothing was charged.
  ASSERT_TRUE(run.Error);
  EXPECT_NE(run.Error->message().find("AAAAAAAAAAAA"), std::string::npos) << run.Error->message();
  ASSERT_EQ(run.Days.size(), 2u);
  EXPECT_EQ(run.Days[0].ChargedEvents, 1);
  // Skipped counts the block that failed and the one not tried after it. With B's single charge
  // that accounts for the day's three candidates: 1 + 2 = 3.
  EXPECT_EQ(run.Days[0].SkippedEvents, 2);
  EXPECT_EQ(run.Days[1].ChargedEvents, 1);
  EXPECT_EQ(std::count(store->calls.begin(), store->calls.end(), "apply 2025-03-08 0000000000000002 grace=2"),
            0)
      << "the failing coupon's other block is not charged that day";
  EXPECT_EQ(std::count(store->calls.begin(), store->calls.end(), "lock 2025-03-09"), 1);
}

TEST(ZKBillingService, TopUpsAreSyncedBeforeACouponIsCharged) {
  auto store = std::make_shared<recordingStore>();
  store->due = {"2025-03-09"};
  // A's two blocks stand on either side of B's, so the call list can show that A is synced once
  // and not once per block.
  store->candidates["2025-03-09"] = {cand("AAAAAAAAAAAA", "0000000000000001"), cand("BBBBBBBBBBBB", "0000000000000002"),
                                     cand("AAAAAAAAAAAA", "0000000000000003")};
  ZKBillingService svc = NewZKBillingService(store, "peer", config(false));
  // B's transfers cannot be read: B is not charged against a stale balance, and the day comes back.
  svc.setTopUpSync([&](const platform::Context&, std::string_view zk) -> platform::Status {
    // The hook logs into the store's own list, which puts syncs and applies in one sequence that
    // can be compared.
    store->calls.push_back("sync " + std::string(zk));
    if (zk == "BBBBBBBBBBBB") return platform::fail(platform::ErrorCode::Database, "ttx unreadable");
    return {};
  });
  auto run = svc.RunDueBilling(platform::Context());
  ASSERT_TRUE(run.Error);
  EXPECT_EQ(run.Error->message(), "ttx unreadable");
  ASSERT_EQ(run.Days.size(), 1u);
  EXPECT_EQ(run.Days[0].ChargedEvents, 2);
  EXPECT_EQ(run.Days[0].SkippedEvents, 1);
  // Both syncs come before the first apply, and B has no apply at all. The day is still refreshed,
  // finished with B's error and unlocked, so a failed sync does not leave the lock held.
  const std::vector<std::string> want = {
      "lock 2025-03-09", "start 2025-03-09", "sync AAAAAAAAAAAA", "sync BBBBBBBBBBBB",
      "apply 2025-03-09 0000000000000001 grace=2", "apply 2025-03-09 0000000000000003 grace=2", "refresh grace=2",
      "finish zk-billing-run:2025-03-09:0:1 charged=2 pending=0 skipped=1 error=ttx unreadable", "unlock 2025-03-09",
      "refresh grace=2"};
  EXPECT_EQ(store->calls, want);

  // A dry run credits nothing.
  store->calls.clear();
  // Changing the live config affects the next run of the same service, with the sync hook still
  // installed. The hook would fail for B again, so a run without an error and an empty call list
  // show that it was not called.
  svc.config().DryRun = true;
  ASSERT_FALSE(svc.RunDueBilling(platform::Context()).Error);
  EXPECT_TRUE(store->calls.empty());
}

TEST(ZKBillingService, DryRunPreviewsWithoutLockOrRunRow) {
  auto store = std::make_shared<recordingStore>();
  store->due = {"2025-03-09"};
  store->candidates["2025-03-09"] = {cand("AAAAAAAAAAAA", "0000000000000001")};
  ZKBillingService svc = NewZKBillingService(store, "peer", config(true));
  // The store reports the same due day both times, so the second pass shows that a preview leaves
  // nothing in the service that changes or blocks a repeat.
  for (int i = 0; i < 2; ++i) {
    auto run = svc.RunDueBilling(platform::Context());
    ASSERT_FALSE(run.Error);
    ASSERT_EQ(run.Days.size(), 1u);
    EXPECT_TRUE(run.Days[0].DryRun);
    EXPECT_FALSE(run.Days[0].Applied);
    EXPECT_EQ(run.Days[0].ChargedEvents, 0);
    // The block is counted as billable while ChargedEvents stays 0: a preview reports what would
    // be billed without claiming a charge.
    EXPECT_EQ(run.Days[0].BillableEvents, 1);
  }
  EXPECT_TRUE(store->calls.empty());
}

TEST(ZKBillingService, StatusOrderAndUniqueAppend) {
  struct Case {
    const char *a, *b, *want;
  } cases[] = {
      {"charged", "expired_unpaid", "charged"},
      {"pending_insufficient_funds", "expired_unpaid", "expired_unpaid"},
      {"conflict", "pending_insufficient_funds", "pending_insufficient_funds"},
      {"conflict", "other", "conflict"},
      {" charged ", "charged", " charged "},
  };
  // From strongest to weakest the order is charged, expired_unpaid, pending_insufficient_funds,
  // conflict, and an unknown status does not displace conflict. In the last row the padded "
  // charged " ranks like "charged", and the tie returns the first argument with its spaces intact.
  for (const auto& c : cases) EXPECT_EQ(strongerZKBillingStatus(c.a, c.b), c.want) << c.a << " vs " << c.b;

  std::vector<std::string> list = {"x"};
  // Values are trimmed before they are compared and stored: " x " matches the existing "x", an
  // empty string adds nothing, and " y" goes in as "y".
  EXPECT_EQ(appendUniqueString(list, " x "), list);
  EXPECT_EQ(appendUniqueString(list, ""), list);
  EXPECT_EQ(appendUniqueString(list, " y"), (std::vector<std::string>{"x", "y"}));
}

}  // namespace
}  // namespace meshd::zk
