/*
 * Settles a coupon's pending daily storage charges against its ledger. The ledger rows are the
 * source of the balance: their sum is computed in integer units, and the coupon row only caches
 * it, divided by 1000000000. The retry locks the coupon, expires charges past the grace period,
 * sums the ledger, then debits what the balance covers, oldest day first, writing history and sync
 * events along the way. All of it runs in the caller's transaction, so an error partway has to be
 * rolled back there.
 */
#include "meshd/zk/coupon_ledger.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "meshd/frame/text.h"
#include "meshd/zk/sql_text.h"
#include "meshd/zk/sync_events.h"

namespace meshd::zk {

namespace {

namespace db = platform::db;

std::unexpected<platform::Error> ledgerFailed(platform::Error e, std::string_view what) {
  return std::unexpected(std::move(e).wrap(std::string(what)));
}

// Holds copies of the columns as text, so the loop that charges them can run further statements
// without depending on the result set.
struct pendingBillingEventRow {
  std::string BillingEventID;
  std::string BillingDay;
  std::string BlockID;
  std::string AmountUnits;
};

}  // namespace

// The last charged day is left out, not sent empty, when the run charged nothing.
Json zkPendingRetrySummaryJSON(const ZKPendingRetrySummary& s) {
  Json out = Json::rec({{"zk_id", s.ZKID},
                        {"scanned_events", s.ScannedEvents},
                        {"charged_events", s.ChargedEvents},
                        {"expired_events", s.ExpiredEvents},
                        {"duplicate_ledger_rows", s.DuplicateLedgerRows},
                        {"stopped_insufficient", s.StoppedInsufficient},
                        {"balance_before_units", s.BalanceBeforeUnits},
                        {"balance_after_units", s.BalanceAfterUnits},
                        {"balance_after", s.BalanceAfter}});
  if (!s.LastChargedBillingDay.empty()) out.set("last_charged_billing_day", s.LastChargedBillingDay);
  return out;
}

// Blank text gives no value, not zero, so callers can tell a missing amount from an amount of 0.
std::optional<frame::BigInt> parseSignedBigInt(std::string_view text) {
  text = frame::trimSpace(text);
  if (text.empty()) return std::nullopt;
  return frame::parseBigInt(text);
}

// Parsing to a big integer first lets text beyond 64 bits be compared instead of overflowing. Both
// ends are included: 9223372036854775807 fits and 9223372036854775808 does not.
bool unitsStringFitsPostgresBigint(std::string_view text) {
  auto v = parseSignedBigInt(text);
  if (!v) return false;
  static const frame::BigInt lo(std::numeric_limits<int64_t>::min());
  static const frame::BigInt hi(std::numeric_limits<int64_t>::max());
  return *v >= lo && *v <= hi;
}

// A coupon without ledger rows has balance 0 through COALESCE. The sum travels as text into a big
// integer, so a total outside 64 bits is still read exactly. Debits are stored negative, so a
// plain sum is the balance.
platform::Result<frame::BigInt> zkCouponLedgerBalanceUnitsTx(const platform::Context& ctx, db::Tx& tx,
                                                             std::string_view zkID) {
  auto rows =
      tx.query(ctx, "SELECT COALESCE(sum(amount_min_units), 0)::text FROM zk_coupon_ledger WHERE zk_id = $1",
               {std::string(zkID)});
  if (!rows) return ledgerFailed(std::move(rows.error()), "zk coupon ledger balance");
  auto units = parseSignedBigInt(rows->empty() ? std::string_view() : (*rows)[0].text(0));
  if (!units) return std::unexpected(frame::ledgerAmountError());
  return *units;
}

// Stores 1500000000 units as 1.5. A blank billingDay becomes SQL null and leaves last_billing_date
// alone; otherwise the date only moves forward, so charging the 8th when the 10th is stored keeps
// the 10th. A balance above zero ends the grace period, while zero or less leaves its start as it
// was.
platform::Status updateZKCouponBalanceCacheTx(const platform::Context& ctx, db::Tx& tx, std::string_view zkID,
                                              const frame::BigInt& units, std::string_view billingDay) {
  const std::string day(frame::trimSpace(billingDay));
  auto n = tx.exec(ctx,
                   "UPDATE zk_coupons SET balance = $2::numeric / 1000000000,"
                   " last_billing_date = CASE WHEN $3::date IS NULL THEN last_billing_date"
                   " ELSE GREATEST(COALESCE(last_billing_date, $3::date), $3::date) END,"
                   " grace_started_at = CASE WHEN $2::numeric > 0 THEN NULL ELSE grace_started_at END"
                   " WHERE id = $1",
                   {std::string(zkID), units.str(), day.empty() ? std::optional<std::string>() : day});
  if (!n) return ledgerFailed(std::move(n.error()), "zk coupon balance cache");
  return {};
}

// Use this after ledger rows were added without tracking a running balance; it sums them again,
// where the retry passes on the remainder it has already computed.
platform::Status rebuildZKCouponBalanceCacheTx(const platform::Context& ctx, db::Tx& tx,
                                               std::string_view zkID, std::string_view billingDay) {
  auto units = zkCouponLedgerBalanceUnitsTx(ctx, tx, zkID);
  if (!units) return std::unexpected(std::move(units.error()));
  return updateZKCouponBalanceCacheTx(ctx, tx, zkID, *units, billingDay);
}

// Returns true when no ledger row carries this event's id. That means "elsewhere" only after the
// debit insert has hit a conflict: the clash must then come from a different event's row. Asked
// before any insert, it would be true for every unpaid event.
platform::Result<bool> zkBlockDayDebitedElsewhereTx(const platform::Context& ctx, db::Tx& tx,
                                                    std::string_view billingEventID) {
  auto rows = tx.query(ctx, "SELECT 1 FROM zk_coupon_ledger WHERE source_event_id = $1",
                       {std::string(billingEventID)});
  if (!rows) return ledgerFailed(std::move(rows.error()), "zk coupon debit lookup");
  return rows->empty();
}

// An event already charged keeps its status, and the call still succeeds when it changes no row.
platform::Status markZKBlockDayPaidElsewhereTx(const platform::Context& ctx, db::Tx& tx,
                                               std::string_view billingEventID) {
  auto n = tx.exec(ctx,
                   "UPDATE zk_billing_events SET status = 'conflict', error_code = 'ZK_BLOCK_DAY_DEBITED',"
                   " error_message = 'block-day is already debited to another coupon'"
                   " WHERE billing_event_id = $1 AND status <> 'charged'",
                   {std::string(billingEventID)});
  if (!n) return ledgerFailed(std::move(n.error()), "zk billing event paid elsewhere");
  return {};
}

// One row per coupon and day gathers all its charges. The first inserts a count of 1 and its
// balance_before; later ones add to count and amount and replace balance_after. Charges of 6 and 3
// from a balance of 10 leave count 2, amount 9, before 10 and after 1. Each call adds again, so it
// must run once per new debit.
platform::Status appendZKBillingHistoryTx(const platform::Context& ctx, db::Tx& tx, std::string_view billingDay,
                                          std::string_view zkID, const std::string& amountUnits,
                                          const std::string& beforeUnits, const std::string& afterUnits) {
  auto n = tx.exec(ctx,
                   "INSERT INTO zk_billing_history AS h (id, zk_id, billing_date, blocks_count, amount,"
                   " balance_before, balance_after)"
                   " VALUES ($1, $2, $3::date, 1, $4::numeric / 1000000000, $5::numeric / 1000000000,"
                   " $6::numeric / 1000000000)"
                   " ON CONFLICT (id) DO UPDATE SET blocks_count = h.blocks_count + 1,"
                   " amount = h.amount + EXCLUDED.amount, balance_after = EXCLUDED.balance_after",
                   {zkBillingHistoryID(billingDay, zkID), std::string(zkID), std::string(billingDay), amountUnits,
                    beforeUnits, afterUnits});
  if (!n) return ledgerFailed(std::move(n.error()), "zk billing history");
  return {};
}

// The summary is reset first, so nothing from an earlier run remains. An invalid id or an unknown
// coupon returns success with only ZKID filled in.
platform::Status retryPendingBillingForCouponTx(const platform::Context& ctx, db::Tx& tx,
                                                std::string_view rawID, UtcTime now, int64_t graceDays,
                                                std::string_view peerID, ZKPendingRetrySummary& s) {
  s = ZKPendingRetrySummary{};
  s.ZKID = std::string(frame::trimSpace(rawID));
  if (!isZKCouponID(s.ZKID)) return {};
  const std::string zkID = s.ZKID;
  // The row lock is held until the transaction ends, so two retries of one coupon cannot both
  // spend the same balance.
  auto locked = tx.query(ctx, "SELECT 1 FROM zk_coupons WHERE id = $1 FOR UPDATE", {zkID});
  if (!locked) return ledgerFailed(std::move(locked.error()), "lock zk coupon");
  if (locked->empty()) return {};

  // The grace period runs from the coupon's first failed charge, so it ends
  // for all of its pending charges at once.
  const int64_t grace = std::max<int64_t>(graceDays, 0);
  // Expiry has to come before the cache update below, which clears grace_started_at when the
  // balance is positive and would hide that the period had run out. A grace of 0, to which
  // negative values are raised, expires every pending charge at once, whatever the balance.
  auto expired =
      tx.query(ctx,
               "UPDATE zk_billing_events e SET status = 'expired_unpaid', error_code = 'ZK_GRACE_EXPIRED',"
               " error_message = 'coupon grace period expired'"
               " FROM zk_coupons z WHERE z.id = e.zk_id AND e.zk_id = $1"
               " AND e.status = 'pending_insufficient_funds'"
               " AND ($2::integer = 0 OR (z.grace_started_at IS NOT NULL"
               " AND z.grace_started_at + make_interval(days => $2::integer) <= $3::timestamptz))"
               " RETURNING e.billing_event_id",
               {zkID, grace, timeParam(now)});
  if (!expired) return ledgerFailed(std::move(expired.error()), "expire zk billing events");
  std::vector<std::string> expiredIDs;
  for (auto r : *expired) expiredIDs.emplace_back(r.text(0));
  // RETURNING promises no order; sorting makes the sync events come out in a repeatable one.
  std::sort(expiredIDs.begin(), expiredIDs.end());
  for (const auto& id : expiredIDs) {
    if (auto st = appendZKBillingEventSyncEventTx(ctx, tx, id); !st) return st;
    s.ExpiredEvents += 1;
  }

  auto balance = zkCouponLedgerBalanceUnitsTx(ctx, tx, zkID);
  if (!balance) return std::unexpected(std::move(balance.error()));
  s.BalanceBeforeUnits = balance->str();
  if (auto st = updateZKCouponBalanceCacheTx(ctx, tx, zkID, *balance, ""); !st) return st;

  // The qualified billing_day sorts by the date column and not by the text output of the same
  // name. SKIP LOCKED leaves out events held by another transaction instead of waiting; they stay
  // pending for a later run.
  auto pending = tx.query(ctx,
                          "SELECT billing_event_id, billing_day::text, block_id, amount_min_units::text"
                          " FROM zk_billing_events WHERE zk_id = $1 AND status = 'pending_insufficient_funds'"
                          ""
                          " ORDER BY zk_billing_events.billing_day, block_id COLLATE \"C\""
                          " FOR UPDATE SKIP LOCKED",
                          {zkID});
  if (!pending) return ledgerFailed(std::move(pending.error()), "zk pending billing events");
  std::vector<pendingBillingEventRow> events;
  events.reserve(pending->size());
  for (auto r : *pending)
    events.push_back(
        {std::string(r.text(0)), std::string(r.text(1)), std::string(r.text(2)), std::string(r.text(3))});

  frame::BigInt remaining = *balance;
  // A blank peer id is stored as null.
  const std::optional<std::string> peer =
      frame::trimSpace(peerID).empty() ? std::nullopt : std::optional<std::string>(frame::trimSpace(peerID));
  for (const auto& e : events) {
    s.ScannedEvents += 1;
    auto amount = frame::positiveUnits(e.AmountUnits);
    if (!amount) return std::unexpected(std::move(amount.error()));
    // The first charge that does not fit ends the run, even if a later one would. With 10 units
    // and charges of 6, 5 and 3, the 6 is paid, the 5 stops at 4 left, and the 3 is not tried.
    if (remaining < *amount) {
      s.StoppedInsufficient = true;
      break;
    }
    // The ledger id is derived from the event id, so another attempt at the same event conflicts
    // instead of debiting twice.
    const std::string ledgerID = zkBillingLedgerID(e.BillingEventID);
    auto debit =
        tx.query(ctx,
                 "INSERT INTO zk_coupon_ledger (ledger_id, zk_id, kind, amount_min_units, source_event_id,"
                 " billing_day, block_id, created_by_peer_id)"
                 " VALUES ($1, $2, 'storage_daily_debit', -($3::bigint), $4, $5::date, $6, $7)"
                 " ON CONFLICT DO NOTHING RETURNING ledger_id",
                 {ledgerID, zkID, amount->str(), e.BillingEventID, e.BillingDay, e.BlockID, peer});
    if (!debit) return ledgerFailed(std::move(debit.error()), "insert zk coupon debit");
    // No returned row means the insert hit a conflict: either this event is already debited, or
    // its block-day belongs to another event. Only the first goes on to be marked charged, and
    // neither reduces the remainder.
    if (debit->empty()) {
      auto paidElsewhere = zkBlockDayDebitedElsewhereTx(ctx, tx, e.BillingEventID);
      if (!paidElsewhere) return std::unexpected(std::move(paidElsewhere.error()));
      if (*paidElsewhere) {
        // The block-day is paid by another debit: not this coupon's charge.
        if (auto st = markZKBlockDayPaidElsewhereTx(ctx, tx, e.BillingEventID); !st) return st;
        continue;
      }
    }
    if (!debit->empty()) {
      // A charge paid late belongs to its own day's history like one paid on
      // time: the day's billing epoch, and so its pools, are built from it.
      const frame::BigInt before = remaining;
      remaining -= *amount;
      if (auto st = appendZKBillingHistoryTx(ctx, tx, e.BillingDay, zkID, amount->str(), before.str(),
                                             remaining.str());
          !st)
        return st;
      s.ChargedEvents += 1;
      s.LastChargedBillingDay = e.BillingDay;
      if (auto st = appendZKCouponLedgerSyncEventTx(ctx, tx, ledgerID); !st) return st;
    } else {
      // Paid already by another writer: the row is in the sum.
      s.DuplicateLedgerRows += 1;
    }
    // Reached for a new debit and for an existing one, so an event whose debit was already there
    // still leaves the pending state. COALESCE keeps an earlier charged_at.
    auto charged = tx.exec(ctx,
                           "UPDATE zk_billing_events SET status = 'charged',"
                           " charged_at = COALESCE(charged_at, $2::timestamptz), error_code = NULL,"
                           " error_message = NULL WHERE billing_event_id = $1",
                           {e.BillingEventID, timeParam(now)});
    if (!charged) return ledgerFailed(std::move(charged.error()), "charge zk billing event");
    if (auto st = appendZKBillingEventSyncEventTx(ctx, tx, e.BillingEventID); !st) return st;
  }

  // Replaces the balance cached before the loop with the remainder. If nothing was charged the day
  // is empty and last_billing_date stays; otherwise it is the latest day paid, since events were
  // taken in day order.
  if (auto st = updateZKCouponBalanceCacheTx(ctx, tx, zkID, remaining, s.LastChargedBillingDay); !st)
    return st;
  s.BalanceAfterUnits = remaining.str();
  s.BalanceAfter = frame::formatUnitsToDecimal9(s.BalanceAfterUnits);
  return {};
}

}  // namespace meshd::zk
