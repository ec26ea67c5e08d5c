// A coupon's money is the sum of its coupon-ledger rows; zk_coupons.balance is a
// cache of that sum that every writer refreshes inside its own transaction.
// Here: the sum, the cache refresh, the checks of ledger amounts, and the
// pending-charge retry that pays (or expires) a coupon's unpaid daily charges
// once money has arrived.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "meshd/frame/amounts.h"
#include "meshd/zk/ids.h"
#include "platform/context.h"
#include "platform/db/tx.h"
#include "platform/error.h"

namespace meshd::zk {

// What one retry did. Balances are decimal unit texts, "" when the pass never
// looked at the balance (wrong id, no coupon).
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

// {"zk_id", "scanned_events", "charged_events", "expired_events",
//  "duplicate_ledger_rows", "stopped_insufficient", "balance_before_units",
//  "balance_after_units", "balance_after", "last_charged_billing_day" (left out when empty)}.
Json zkPendingRetrySummaryJSON(const ZKPendingRetrySummary& s);

// The trimmed text as a base-10 integer with an optional sign; nothing otherwise.
std::optional<frame::BigInt> parseSignedBigInt(std::string_view text);
// parseSignedBigInt accepts it and it lies in the range of a bigint column.
bool unitsStringFitsPostgresBigint(std::string_view text);

// The sum of the coupon's ledger rows in units (0 without rows).
platform::Result<frame::BigInt> zkCouponLedgerBalanceUnitsTx(const platform::Context& ctx,
                                                             platform::db::Tx& tx, std::string_view zkID);
// Stores the units as the coupon's cached balance; a non-empty billing day moves
// last_billing_date forward only; a positive balance ends the grace period.
platform::Status updateZKCouponBalanceCacheTx(const platform::Context& ctx, platform::db::Tx& tx,
                                              std::string_view zkID, const frame::BigInt& units,
                                              std::string_view billingDay);
// The two above in a row.
platform::Status rebuildZKCouponBalanceCacheTx(const platform::Context& ctx, platform::db::Tx& tx,
                                               std::string_view zkID, std::string_view billingDay);

// After a debit insert that added no row for the billing event: true when no
// debit of that event exists, so another debit holds the event's block-day.
platform::Result<bool> zkBlockDayDebitedElsewhereTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                    std::string_view billingEventID);
// The event of a block-day another debit paid: "conflict", never charged here.
platform::Status markZKBlockDayPaidElsewhereTx(const platform::Context& ctx, platform::db::Tx& tx,
                                               std::string_view billingEventID);

// Adds one charged block to the coupon's history row of the day (amounts in units).
platform::Status appendZKBillingHistoryTx(const platform::Context& ctx, platform::db::Tx& tx,
                                          std::string_view billingDay, std::string_view zkID,
                                          const std::string& amountUnits, const std::string& beforeUnits,
                                          const std::string& afterUnits);

// Inside the caller's transaction (never commits): locks the coupon, expires
// its pending charges when the grace period is over (at once for grace 0), then
// pays the rest oldest first while the ledger balance covers them, stopping at
// the first it does not. Every change appends its sync event. A malformed id or
// a missing coupon is no error and changes nothing. The summary holds what was
// counted so far also when an error ends the pass.
platform::Status retryPendingBillingForCouponTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                std::string_view zkID, UtcTime now, int64_t graceDays,
                                                std::string_view peerID, ZKPendingRetrySummary& summary);

}  // namespace meshd::zk
