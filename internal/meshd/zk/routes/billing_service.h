// The daily billing service: lists the due days, bills each day (or previews
// it) one event per kept block, and builds the events with their deterministic
// ids and payload hashes. All database work is the repository's.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/frame/config.h"
#include "meshd/zk/billing_repository.h"
#include "platform/context.h"
#include "platform/error.h"

namespace meshd::zk {

// The summaries of the days handled, in day order; on an error those gathered
// so far (a failed day's own included) beside it.
struct ZKBillingRunResult {
  std::vector<ZKBillingDaySummary> Days;
  std::optional<platform::Error> Error;
};

// One billed (or failed) day: the summary as far as it got.
struct ZKBillingDayResult {
  ZKBillingDaySummary Summary;
  std::optional<platform::Error> Error;
  // The day ran to its end and only some coupons failed: their charges wait
  // for the day's next run, the other coupons and later days go on.
  bool CouponsOnly = false;
};

// A day's events, ordered by block id then coupon id, and its preview summary.
struct ZKBillingDayPlan {
  std::vector<ZKBillingEvent> Events;
  ZKBillingDaySummary Summary;
};

class ZKBillingService {
 public:
  using Clock = std::function<UtcTime()>;
  // Credits a coupon's new top-ups before billing charges it.
  using TopUpSync = std::function<platform::Status(const platform::Context&, std::string_view zkID)>;

  ZKBillingService(std::shared_ptr<ZKBillingRepository> repo, std::string peerID, frame::ZKBillingConfig cfg,
                   Clock now);

  const frame::ZKBillingConfig& config() const { return cfg_; }
  ZKBillingRepository* repository() const { return repo_.get(); }
  frame::ZKBillingConfig& config() { return cfg_; }

  ZKBillingRunResult RunDueBilling(const platform::Context& ctx);
  ZKBillingDayResult BillDay(const platform::Context& ctx, std::string_view day);
  platform::Result<ZKBillingDayPlan> buildDay(const platform::Context& ctx, std::string_view day);
  // The repository's retry with the service's grace days (a zero time is the
  // clock's), then the paid-block refresh; the refresh's error beside a
  // successful retry's summary.
  ZKPendingRetryResult RetryPendingBillingForCoupon(const platform::Context& ctx, std::string_view zkID,
                                                    UtcTime now = UtcTime{});
  // Without one set, BillDay charges the stored balances as they are.
  void setTopUpSync(TopUpSync sync) { topUpSync_ = std::move(sync); }

 private:
  std::shared_ptr<ZKBillingRepository> repo_;
  std::string peerID_;
  frame::ZKBillingConfig cfg_;
  Clock now_;
  TopUpSync topUpSync_;
};

// A service over the repository with the normalized configuration, the trimmed
// peer id and the UTC clock.
ZKBillingService NewZKBillingService(std::shared_ptr<ZKBillingRepository> repo, std::string_view peerID,
                                     const frame::ZKBillingConfig& cfg);

// A service over the background pool (else the main pool) with the configuration
// in force; nothing without a pool or without resolvable settings.
std::optional<ZKBillingService> zkBillingService(frame::App& app, const platform::Context& ctx);

// This node's stable peer id, as billing writes it.
std::string zkBillingPeerID();

// The event of one block-day, GraceDays 0.
ZKBillingEvent newZKBillingEvent(std::string_view day, std::string_view zkID, std::string_view blockID,
                                 std::string_view rateID, std::string_view amountUnits, UtcTime couponExpiresAt,
                                 std::string_view peerID);

// The second argument when its rank is higher (charged 3, expired_unpaid 2,
// pending_insufficient_funds 1, anything else 0), else the first; unchanged.
std::string_view strongerZKBillingStatus(std::string_view first, std::string_view second);

// The list extended by the trimmed text when that is not empty and not yet in it.
std::vector<std::string> appendUniqueString(std::vector<std::string> list, std::string_view text);

}  // namespace meshd::zk
