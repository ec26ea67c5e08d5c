/*
 * Plans and applies the charges of a UTC day. RunDueBilling asks the repository for the due days
 * and, for each, either previews it with buildDay or takes the day's lock and calls BillDay, which
 * builds the same plan, syncs top-ups, applies the events in order and records the outcome. Errors
 * travel inside the result structs beside what was done so far, so callers must look at Error even
 * when summaries are present. The service's own state is its configuration, clock and sync
 * callback; billing data stays behind the repository.
 */
#include "meshd/zk/routes/billing_service.h"

#include <algorithm>
#include <map>
#include <set>

#include "meshd/frame/amounts.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/zk/routes/coupon_topup_sync.h"
#include "meshd/zk/ids.h"
#include "meshd/zk/sql_text.h"
#include "meshd/zk/storage_lease_settings.h"

namespace meshd::zk {

namespace {

// The numbers serve only for comparison in strongerZKBillingStatus. An unknown or empty status
// ranks lowest, so it cannot displace a known one.
int statusRank(std::string_view s) {
  s = frame::trimSpace(s);
  if (s == kStatusCharged) return 3;
  if (s == kStatusExpired) return 2;
  if (s == kStatusPending) return 1;
  return 0;
}

// Recomputes normalization from the section's own fields.
frame::ZKBillingConfig normalized(const frame::ZKBillingConfig& c) {
  return frame::normalizeZKBillingConfig(c.Enabled, c.DryRun, c.BackfillFrom, c.MaxCatchupDays, c.RatePerBlockDay,
                                         c.RatePerBlockDayRaw, c.GraceDays, c.RunInterval, c.RateID);
}

}  // namespace

// Takes its arguments as they are; trimming and normalization happen in NewZKBillingService. A
// null repository is accepted, and the billing methods then return the schema-unavailable error.
ZKBillingService::ZKBillingService(std::shared_ptr<ZKBillingRepository> repo, std::string peerID,
                                   frame::ZKBillingConfig cfg, Clock now)
    : repo_(std::move(repo)), peerID_(std::move(peerID)), cfg_(std::move(cfg)), now_(std::move(now)) {}

ZKBillingService NewZKBillingService(std::shared_ptr<ZKBillingRepository> repo, std::string_view peerID,
                                     const frame::ZKBillingConfig& cfg) {
  return ZKBillingService(std::move(repo), std::string(frame::trimSpace(peerID)), normalized(cfg),
                          [] { return UtcTime(std::chrono::system_clock::now()); });
}

std::string zkBillingPeerID() {
  return std::string(frame::trimSpace(frame::stableRelayPeerID(frame::configuredRelayBaseURL())));
}

// A missing pool and unreadable settings both give an empty optional, so callers cannot tell them
// apart. Repository and service get the same peer id.
std::optional<ZKBillingService> zkBillingService(frame::App& app, const platform::Context& ctx) {
  platform::db::Pool* pool = app.bgPoolOrHot();
  if (!pool) return std::nullopt;
  auto cfg = zkBillingConfigFromSystemSettings(app, ctx);
  if (!cfg) return std::nullopt;
  const std::string peer = zkBillingPeerID();
  ZKBillingService service = NewZKBillingService(std::make_shared<SQLZKBillingRepository>(pool, peer), peer, *cfg);
  service.setTopUpSync(zkBillingTopUpSync(app));
  return service;
}

// Id and hash are computed from the arguments as passed in, not from the cleaned fields. The id
// leaves the coupon's expiry out while the hash takes it in, so a changed expiry keeps the id.
// Neither takes the peer id, so two nodes billing the same block-day at the same rate arrive at
// the same event id.
ZKBillingEvent newZKBillingEvent(std::string_view day, std::string_view zkID, std::string_view blockID,
                                 std::string_view rateID, std::string_view amountUnits, UtcTime couponExpiresAt,
                                 std::string_view peerID) {
  ZKBillingEvent e;
  e.BillingDay = std::string(day);
  e.ZKID = std::string(frame::trimSpace(zkID));
  e.BlockID = frame::asciiLower(frame::trimSpace(blockID));
  e.RateID = std::string(frame::trimSpace(rateID));
  e.AmountUnits = frame::normalizeIntegerString(amountUnits);
  e.CouponExpiresAt = couponExpiresAt;
  e.BillingEventID = zkBillingEventID(day, zkID, blockID, rateID, amountUnits);
  e.PayloadHash = zkBillingPayloadHash(day, zkID, blockID, rateID, amountUnits, couponExpiresAt);
  e.CreatedByPeer = std::string(frame::trimSpace(peerID));
  e.GraceDays = 0;
  return e;
}

// A tie keeps the first, as with two unknown texts. The result is a view into one of the arguments
// and must not outlive it.
std::string_view strongerZKBillingStatus(std::string_view first, std::string_view second) {
  return statusRank(second) > statusRank(first) ? second : first;
}

// Keeps the order of first appearance. The list is taken by value so that a caller can move its
// own in and assign the result back.
std::vector<std::string> appendUniqueString(std::vector<std::string> list, std::string_view text) {
  std::string t(frame::trimSpace(text));
  if (t.empty() || std::find(list.begin(), list.end(), t) != list.end()) return list;
  list.push_back(std::move(t));
  return list;
}

// Reads candidates and computes; it writes nothing, which lets previews and live billing share it.
// With a rate of 500 units, two blocks of coupon A and one of B give three events, a total of
// 1500, and shares of 1000 for A and 500 for B.
platform::Result<ZKBillingDayPlan> ZKBillingService::buildDay(const platform::Context& ctx, std::string_view rawDay) {
  const std::string day(frame::trimSpace(rawDay));
  if (auto range = frame::epochDayRange(day); !range) return std::unexpected(std::move(range.error()));
  if (!repo_) return std::unexpected(zkBillingSchemaUnavailableError());
  auto candidates = repo_->ListBillingCandidates(ctx, day);
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  // Fixes the order whatever the repository returns, so a repeated run applies events in the same
  // sequence. When a balance covers only part of the day, this order decides which blocks are
  // tried first.
  std::stable_sort(candidates->begin(), candidates->end(), [](const ZKBillingCandidate& a, const ZKBillingCandidate& b) {
    if (a.BlockID != b.BlockID) return a.BlockID < b.BlockID;
    return a.ZKID < b.ZKID;
  });

  ZKBillingDayPlan plan;
  std::set<std::string> coupons, blocks;
  std::map<std::string, ZKBillingCouponDryRun> perCoupon;
  const frame::BigInt rate = frame::financeBig(cfg_.RatePerBlockDay);
  frame::BigInt total = 0;
  for (const auto& c : *candidates) {
    ZKBillingEvent e = newZKBillingEvent(day, c.ZKID, c.BlockID, cfg_.RateID, cfg_.RatePerBlockDay, c.CouponExpiresAt,
                                         peerID_);
    // newZKBillingEvent leaves the grace days at 0, so they are set here.
    e.GraceDays = cfg_.GraceDays;
    coupons.insert(e.ZKID);
    blocks.insert(e.BlockID);
    total += rate;
    auto& share = perCoupon[e.ZKID];
    share.ZKID = e.ZKID;
    share.Blocks += 1;
    // The running sum is kept as text and goes through a big integer for each addition, so large
    // unit amounts do not overflow.
    share.AmountUnits = (frame::financeBig(share.AmountUnits) + rate).str();
    share.Amount = frame::formatUnitsToDecimal9(share.AmountUnits);
    plan.Events.push_back(std::move(e));
  }
  ZKBillingDaySummary& s = plan.Summary;
  s.BillingDay = day;
  s.Coupons = static_cast<int64_t>(coupons.size());
  // Distinct blocks, not events: one block held by two coupons counts once here and twice in
  // BillableEvents.
  s.CoveredBlocks = static_cast<int64_t>(blocks.size());
  s.BillableEvents = static_cast<int64_t>(plan.Events.size());
  s.AmountTotalUnits = total.str();
  s.AmountTotal = frame::formatUnitsToDecimal9(s.AmountTotalUnits);
  // The map is ordered by coupon id, and so is WouldCharge.
  for (auto& [id, share] : perCoupon) s.WouldCharge.push_back(std::move(share));
  return plan;
}

// The cache refresh runs only after a retry without error; a failed retry returns at once with its
// own error.
ZKPendingRetryResult ZKBillingService::RetryPendingBillingForCoupon(const platform::Context& ctx,
                                                                    std::string_view zkID, UtcTime now) {
  if (!repo_) return ZKPendingRetryResult{{}, zkBillingSchemaUnavailableError()};
  if (now == UtcTime{}) now = now_();
  ZKPendingRetryResult out = repo_->RetryPendingBillingForCoupon(ctx, frame::trimSpace(zkID), now, cfg_.GraceDays);
  if (out.Error) return out;
  if (auto st = repo_->RefreshActiveBlockCache(ctx, cfg_.GraceDays); !st) out.Error = std::move(st.error());
  return out;
}

// Neither takes the day's lock nor looks at DryRun; RunDueBilling does both before calling it. A
// failure up to RecordRunStart ends the day early. After that no path returns before
// RecordRunFinish, so a started run always gets an attempt to close it.
ZKBillingDayResult ZKBillingService::BillDay(const platform::Context& ctx, std::string_view day) {
  ZKBillingDayResult out;
  auto plan = buildDay(ctx, day);
  if (!plan) {
    out.Error = std::move(plan.error());
    return out;
  }
  out.Summary = plan->Summary;
  ZKBillingDaySummary& s = out.Summary;
  auto runID = repo_->RecordRunStart(ctx, s.BillingDay);
  if (!runID) {
    out.Error = std::move(runID.error());
    return out;
  }
  std::optional<platform::Error> runError;
  // Money paid since the coupon was last read is credited before the coupon is
  // charged; a coupon whose top-ups cannot be read is not charged this run
  // (the day is marked failed and comes back).
  std::set<std::string> unsynced;
  if (topUpSync_) {
    // WouldCharge has one entry per coupon, so each coupon is synced once however many blocks it
    // has. A failed sync does not stop the others, and the last error is the one kept.
    for (const auto& share : s.WouldCharge) {
      if (auto st = topUpSync_(ctx, share.ZKID); !st) {
        unsynced.insert(share.ZKID);
        runError = std::move(st.error());
      }
    }
  }
  // A coupon whose charge fails (a vanished row, a cache it cannot read) is
  // not charged again this run: its later blocks wait with it, nobody else's.
  std::set<std::string>& failed = unsynced;
  // The set already holds the coupons that could not be synced and grows as charges fail. If A has
  // blocks 1 and 3, B has block 2, and A fails on block 1, then block 2 is still applied, block 3
  // is passed over, and SkippedEvents ends at 2.
  for (const auto& e : plan->Events) {
    if (failed.count(e.ZKID)) {
      s.SkippedEvents += 1;
      continue;
    }
    auto applied = repo_->ApplyBillingEvent(ctx, e);
    if (!applied) {
      s.SkippedEvents += 1;
      failed.insert(e.ZKID);
      runError = std::move(applied.error()).wrap("zk coupon " + e.ZKID);
      continue;
    }
    if (applied->Charged) {
      s.ChargedEvents += 1;
    } else if (applied->Pending) {
      s.PendingEvents += 1;
      // A coupon short of funds for several blocks is listed once, while PendingEvents counts each
      // block.
      s.InsufficientCoupons = appendUniqueString(std::move(s.InsufficientCoupons), e.ZKID);
    } else {
      s.SkippedEvents += 1;
    }
  }
  // Up to here an error can only have come from a single coupon's sync or charge, so this is the
  // point to note that the rest of the day went through.
  bool couponsOnly = runError.has_value();
  if (auto st = repo_->RefreshActiveBlockCache(ctx, cfg_.GraceDays); !st && !runError) {
    runError = std::move(st.error());
    couponsOnly = false;
  }
  // Set before RecordRunFinish so that the summary handed over for recording already carries it.
  s.Applied = true;
  if (auto st = repo_->RecordRunFinish(ctx, *runID, s, runError ? &*runError : nullptr); !st) {
    if (!runError) runError = std::move(st.error());
    couponsOnly = false;  // the day's row may not say it failed: stop here
  }
  out.Error = std::move(runError);
  out.CouponsOnly = out.Error && couponsOnly;
  return out;
}

// Goes through the due days in the order the repository lists them. A coupon-level error is
// remembered and the loop goes on; any other error returns at once and replaces a remembered one.
// Days finished before that stay in the result.
ZKBillingRunResult ZKBillingService::RunDueBilling(const platform::Context& ctx) {
  ZKBillingRunResult out;
  if (!repo_) {
    out.Error = zkBillingSchemaUnavailableError();
    return out;
  }
  auto days = repo_->ListDueDays(ctx, now_(), cfg_.MaxCatchupDays, cfg_.BackfillFrom, cfg_.RunInterval, cfg_.GraceDays);
  if (!days) {
    out.Error = std::move(days.error());
    return out;
  }
  // A live run leaves the paid-block table rebuilt however it ends.
  struct refreshAtEnd {
    // Holds a raw pointer and a reference, which is fine because the service and the caller's
    // context outlive this local. The pointer is null in a dry run, which must not write.
    ZKBillingRepository* repo;
    const platform::Context& ctx;
    int64_t grace;
    // Runs on each return below, early ones included. Its status is dropped because a destructor
    // has no way to hand it back.
    ~refreshAtEnd() {
      if (repo) (void)repo->RefreshActiveBlockCache(ctx, grace);
    }
  } refresh{cfg_.DryRun ? nullptr : repo_.get(), ctx, cfg_.GraceDays};

  for (const auto& day : *days) {
    // A preview needs no lock and records no run, so the day remains due afterwards.
    if (cfg_.DryRun) {
      auto plan = buildDay(ctx, day);
      if (!plan) {
        out.Error = std::move(plan.error());
        return out;
      }
      plan->Summary.DryRun = true;
      out.Days.push_back(std::move(plan->Summary));
      continue;
    }
    auto lock = repo_->TryBestEffortBillingLock(ctx, day);
    if (!lock) {
      out.Error = std::move(lock.error());
      return out;
    }
    // Someone else holds the day: it is left out of the summaries without an error.
    if (!lock->Acquired) continue;
    ZKBillingDayResult billed = BillDay(ctx, day);
    // Released before the result is examined, so the error paths below cannot leave the lock held.
    repo_->ReleaseBestEffortBillingLock(ctx, *lock);
    out.Days.push_back(std::move(billed.Summary));
    if (billed.Error && billed.CouponsOnly) {
      // The day is recorded failed and comes back; the days after it are
      // billed now, whatever one coupon's state.
      if (!out.Error) out.Error = std::move(billed.Error);
      continue;
    }
    if (billed.Error) {
      out.Error = std::move(billed.Error);
      return out;
    }
  }
  return out;
}

}  // namespace meshd::zk
