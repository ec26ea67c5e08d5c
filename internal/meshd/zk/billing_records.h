// The records that daily billing exchanges with its store, and their JSON forms.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "meshd/zk/ids.h"

namespace platform::db {
class Conn;
}

namespace meshd::zk {

inline constexpr std::string_view kStatusCharged = "charged";
inline constexpr std::string_view kStatusPending = "pending_insufficient_funds";
inline constexpr std::string_view kStatusExpired = "expired_unpaid";
inline constexpr std::string_view kStatusConflict = "conflict";

// One charge of one block for one day.
struct ZKBillingEvent {
  std::string BillingEventID;
  std::string BillingDay;
  std::string ZKID;
  std::string BlockID;
  std::string RateID;
  std::string AmountUnits;
  UtcTime CouponExpiresAt{};
  std::string PayloadHash;
  std::string CreatedByPeer;
  int64_t GraceDays = 0;
};

// The paying coupon of one block on one day.
struct ZKBillingCandidate {
  std::string ZKID;
  std::string BlockID;
  std::string BalanceUnits;
  UtcTime CouponExpiresAt{};
};

// What one application did; exactly one of the five outcomes is set.
struct ZKBillingApplyResult {
  std::string Status;
  bool NewEvent = false;
  bool Charged = false;
  bool Pending = false;
  bool Expired = false;
  bool Duplicate = false;
  bool Conflict = false;
  std::string BalanceAfter;  // units; "" when the step did not look at the balance
};

// A held day lock keeps the session that took it until it is released.
struct ZKBillingLock {
  std::string Day;
  std::string Key;
  bool Acquired = false;
  std::shared_ptr<platform::db::Conn> session;
};

// One coupon's share of a day.
struct ZKBillingCouponDryRun {
  std::string ZKID;
  int64_t Blocks = 0;
  std::string AmountUnits;
  std::string Amount;
};

struct ZKBillingDaySummary {
  std::string BillingDay;
  int64_t Coupons = 0;
  int64_t CoveredBlocks = 0;
  int64_t BillableEvents = 0;
  int64_t ChargedEvents = 0;
  int64_t PendingEvents = 0;
  int64_t SkippedEvents = 0;
  std::string AmountTotalUnits = "0";
  std::string AmountTotal = "0.000000000";
  std::vector<std::string> InsufficientCoupons;
  std::vector<ZKBillingCouponDryRun> WouldCharge;
  bool Applied = false;
  bool DryRun = false;
};

struct ZKBillingRebuildResult {
  int64_t UpdatedCoupons = 0;
  std::map<std::string, std::string> Balances;  // coupon id -> 9-decimal QOR
};

// {"billing_day", "coupons", "covered_blocks", "billable_events", "charged_events",
//  "pending_events", "skipped_events", "amount_total_units", "amount_total",
//  "insufficient_coupons" (null when none), "would_charge" (left out when empty),
//  "applied", "dry_run"}.
Json zkBillingDaySummaryJSON(const ZKBillingDaySummary& s);
Json zkBillingRebuildResultJSON(const ZKBillingRebuildResult& r);

}  // namespace meshd::zk
