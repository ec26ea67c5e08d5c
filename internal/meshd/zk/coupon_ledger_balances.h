// A coupon's balance is the sum of its coupon-ledger rows; the balance column
// of zk_coupons caches it, and every writer refreshes the cache inside its own
// transaction. The pending-charge retry pays a coupon's waiting daily charges,
// oldest first, once money has arrived for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "meshd/frame/amounts.h"
#include "meshd/zk/ids.h"
#include "platform/context.h"
#include "platform/db/tx.h"
#include "platform/error.h"

namespace meshd::zk {

// The trimmed text as a base-10 integer with an optional sign; nothing for an
// empty or malformed text.
std::optional<frame::BigInt> parseSignedBigInt(std::string_view text);
// Whether parseSignedBigInt reads it and it fits a PostgreSQL bigint.
bool unitsStringFitsPostgresBigint(std::string_view text);

// The sum of the coupon's ledger rows in units (0 without rows).
platform::Result<frame::BigInt> zkCouponLedgerBalanceUnitsTx(const platform::Context& ctx,
                                                             platform::db::Tx& tx, std::string_view zkID);
// Stores the units as the coupon's balance; a non-empty day moves
// last_billing_date forward only; a positive balance ends the grace period. A
// coupon without a row is no error.
platform::Status updateZKCouponBalanceCacheTx(const platform::Context& ctx, platform::db::Tx& tx,
                                              std::string_view zkID, const frame::BigInt& units,
                                              std::string_view billingDay);
platform::Status rebuildZKCouponBalanceCacheTx(const platform::Context& ctx, platform::db::Tx& tx,
                                               std::string_view zkID, std::string_view billingDay);

struct ZKPendingRetrySummary {
  std::string ZKID;
  int64_t ScannedEvents = 0;
  int64_t ChargedEvents = 0;
  int64_t ExpiredEvents = 0;
  int64_t DuplicateLedgerRows = 0;
  bool StoppedInsufficient = false;
  std::string BalanceBeforeUnits;
  std::string BalanceAfterUnits;
  std::string BalanceAfter;
  std::string LastChargedBillingDay;
};
Json zkPendingRetrySummaryJSON(const ZKPendingRetrySummary& s);

// Inside the caller's transaction, under the coupon's row lock: expires the
// coupon's pending charges whose grace is over, then charges the others in day
// and block order while the ledger balance covers them. Each change appends
// its sync event. Nothing for a malformed id or a coupon this node lacks.
platform::Status retryPendingBillingForCouponTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                std::string_view zkID, UtcTime now, int64_t graceDays,
                                                std::string_view peerID, ZKPendingRetrySummary& summary);

}  // namespace meshd::zk
