/*
 * Keeps the balance column of a coupon in step with the sum of its ledger rows, and settles the
 * daily charges that wait for money. The sum travels as a BigInt from zk_coupon_ledger into
 * zk_coupons; the retry subtracts from that same number each debit it inserts and stores what is
 * left. The database functions work on the caller's transaction, so a debit, the event's status
 * and the cache are committed or rolled back together. The retry depends on its order: lock,
 * expire, refresh the cache, pay, refresh again.
 */
#include "meshd/zk/coupon_ledger_balances.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "meshd/frame/coercion.h"
#include "meshd/zk/billing_records.h"
#include "meshd/zk/sql_text.h"
#include "meshd/zk/sync_events.h"

namespace meshd::zk {

namespace {

namespace db = platform::db;

struct pendingBillingEventRow {
  std::string BillingEventID;
  std::string BillingDay;
  std::string BlockID;
  std::string AmountUnits;
};

std::unexpected<platform::Error> retryFailed(platform::Error e, std::string_view what) {
  return std::unexpected(std::move(e).wrap(std::string(what)));
}

}  // namespace

std::optional<frame::BigInt> parseSignedBigInt(std::string_view text) {
  text = frame::trimSpace(text);
  if (text.empty()) return std::nullopt;
  return frame::parseBigInt(text);
}

// Compares as BigInt, so 9223372036854775808 is parsed and then refused instead of overflowing;
// both ends of the int64 range are accepted.
bool unitsStringFitsPostgresBigint(std::string_view text) {
  auto v = parseSignedBigInt(text);
  if (!v) return false;
  return *v >= frame::BigInt(std::numeric_limits<int64_t>::min()) &&
         *v <= frame::BigInt(std::numeric_limits<int64_t>::max());
}

platform::Result<frame::BigInt> zkCouponLedgerBalanceUnitsTx(const platform::Context& ctx, db::Tx& tx,
                                                             std::string_view zkID) {
  // PostgreSQL sums bigint values as numeric, so the total may exceed int64; reading it as text
  // into a BigInt keeps it exact.
  auto rows =
      tx.query(ctx, "SELECT COALESCE(sum(amount_min_units), 0)::text FROM zk_coupon_ledger WHERE zk_id = $1",
               {std::string(zkID)});
  if (!rows) return retryFailed(std::move(rows.error()), "zk coupon ledger balance");
  auto sum = parseSignedBigInt(rows->empty() ? "" : (*rows)[0].text(0));
  if (!sum) return std::unexpected(frame::ledgerAmountError());
  return *sum;
}

platform::Status updateZKCouponBalanceCacheTx(const platform::Context& ctx, db::Tx& tx, std::string_view zkID,
                                              const frame::BigInt& units, std::string_view billingDay) {
  const std::string day(frame::trimSpace(billingDay));
  // Units become a decimal with nine places: 2 is stored as 0.000000002. With 2024-05-10 stored,
  // day 2024-05-08 changes nothing, while a NULL date takes the new day. NULLIF is there because
  // an empty text cannot be cast to a date. A balance of zero or less leaves grace_started_at as
  // it is.
  auto n = tx.exec(ctx,
                   "UPDATE zk_coupons SET balance = $2::numeric / 1000000000,"
                   " last_billing_date = CASE WHEN $3::text = '' THEN last_billing_date"
                   " ELSE GREATEST(COALESCE(last_billing_date, NULLIF($3::text, '')::date), NULLIF($3::text, "
                   "'')::date) END,"
                   " grace_started_at = CASE WHEN $2::numeric > 0 THEN NULL ELSE grace_started_at END"
                   " WHERE id = $1",
                   {std::string(zkID), units.str(), day});
  if (!n) return retryFailed(std::move(n.error()), "zk coupon balance cache");
  return {};
}

platform::Status rebuildZKCouponBalanceCacheTx(const platform::Context& ctx, db::Tx& tx,
                                               std::string_view zkID, std::string_view billingDay) {
  auto units = zkCouponLedgerBalanceUnitsTx(ctx, tx, zkID);
  if (!units) return std::unexpected(std::move(units.error()));
  return updateZKCouponBalanceCacheTx(ctx, tx, zkID, *units, billingDay);
}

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

platform::Status retryPendingBillingForCouponTx(const platform::Context& ctx, db::Tx& tx,
                                                std::string_view zkIDIn, UtcTime now, int64_t graceDays,
                                                std::string_view peerID, ZKPendingRetrySummary& summary) {
  const std::string zkID(frame::trimSpace(zkIDIn));
  summary = ZKPendingRetrySummary{};
  summary.ZKID = zkID;
  if (!isZKCouponID(zkID)) return {};
  // The row lock lasts until the caller's transaction ends, so two retries of one coupon run one
  // after the other and cannot spend the same balance.
  auto locked = tx.query(ctx, "SELECT 1 FROM zk_coupons WHERE id = $1 FOR UPDATE", {zkID});
  if (!locked) return retryFailed(std::move(locked.error()), "zk pending retry lock");
  if (locked->empty()) return {};

  // A negative grace counts as 0, and 0 expires every pending charge of the coupon whether or not
  // a grace period was started.
  const int64_t grace = std::max<int64_t>(graceDays, 0);
  const std::string nowText = timeParam(now);
  // Expiry must come before the first cache refresh: a positive balance clears grace_started_at
  // there, and an overdue charge would then look payable.
  auto expired =
      tx.query(ctx,
               "UPDATE zk_billing_events e SET status = 'expired_unpaid', error_code = 'ZK_GRACE_EXPIRED',"
               " error_message = 'coupon grace period expired'"
               " FROM zk_coupons z WHERE z.id = e.zk_id AND e.zk_id = $1"
               " AND e.status = 'pending_insufficient_funds' AND ($2::integer = 0 OR"
               " (z.grace_started_at IS NOT NULL AND"
               " z.grace_started_at + make_interval(days => $2::integer) <= $3::timestamptz))"
               " RETURNING e.billing_event_id",
               {zkID, grace, nowText});
  if (!expired) return retryFailed(std::move(expired.error()), "zk pending retry expiry");
  std::vector<std::string> expiredIDs;
  for (auto r : *expired) expiredIDs.emplace_back(r.text(0));
  // RETURNING promises no order, so sorting makes the order of the sync events repeatable.
  std::sort(expiredIDs.begin(), expiredIDs.end());
  for (const auto& id : expiredIDs) {
    if (auto st = appendZKBillingEventSyncEventTx(ctx, tx, id); !st) return st;
    ++summary.ExpiredEvents;
  }

  auto balance = zkCouponLedgerBalanceUnitsTx(ctx, tx, zkID);
  if (!balance) return std::unexpected(std::move(balance.error()));
  summary.BalanceBeforeUnits = balance->str();
  // Needed besides the refresh at the end: with 1000 units and a charge of 1000 the final balance
  // is 0, which would not end the grace period, but this call still sees 1000 and does.
  if (auto st = updateZKCouponBalanceCacheTx(ctx, tx, zkID, *balance, ""); !st) return st;

  // Oldest day first, then block id in byte order whatever the database locale. Events locked by
  // another transaction are left out of this pass instead of being waited for.
  auto pending = tx.query(ctx,
                          "SELECT billing_event_id, billing_day::text, block_id, amount_min_units::text"
                          " FROM zk_billing_events WHERE zk_id = $1 AND status = 'pending_insufficient_funds'"
                          " ORDER BY billing_day, block_id COLLATE \"C\" FOR UPDATE SKIP LOCKED",
                          {zkID});
  if (!pending) return retryFailed(std::move(pending.error()), "zk pending retry events");
  std::vector<pendingBillingEventRow> rows;
  for (auto r : *pending)
    rows.push_back(
        {std::string(r.text(0)), std::string(r.text(1)), std::string(r.text(2)), std::string(r.text(3))});

  frame::BigInt remaining = *balance;
  const std::optional<std::string> peer =
      frame::trimSpace(peerID).empty() ? std::nullopt : std::optional<std::string>(frame::trimSpace(peerID));
  for (const auto& ev : rows) {
    ++summary.ScannedEvents;
    auto amount = frame::positiveUnits(ev.AmountUnits);
    if (!amount) return std::unexpected(std::move(amount.error()));
    // An exact match is enough to pay. With 5 units and charges 3, 4, 1 the pass pays 3, stops at
    // 4 with 2 left and never tries the 1; the charge it stopped at counts as scanned.
    if (remaining < *amount) {
      summary.StoppedInsufficient = true;
      break;
    }
    const std::string ledgerID = zkBillingLedgerID(ev.BillingEventID);
    auto debit = tx.exec(
        ctx,
        "INSERT INTO zk_coupon_ledger (ledger_id, zk_id, kind, amount_min_units, source_event_id,"
        " billing_day, block_id, created_at, created_by_peer_id)"
        " VALUES ($1, $2, 'storage_daily_debit', -($3::bigint), $4, $5::date, $6, $7::timestamptz, $8)"
        " ON CONFLICT DO NOTHING",
        {ledgerID, zkID, amount->str(), ev.BillingEventID, ev.BillingDay, ev.BlockID, nowText, peer});
    if (!debit) return retryFailed(std::move(debit.error()), "zk pending retry debit");
    // Only a row really inserted lowers the balance. If the debit was already there, the sum read
    // above includes it, and subtracting again would count it twice; the event is still marked
    // charged below.
    if (*debit > 0) {
      remaining -= *amount;
      ++summary.ChargedEvents;
      summary.LastChargedBillingDay = ev.BillingDay;
      if (auto st = appendZKCouponLedgerSyncEventTx(ctx, tx, ledgerID); !st) return st;
    } else {
      ++summary.DuplicateLedgerRows;
    }
    auto charged = tx.exec(ctx,
                           "UPDATE zk_billing_events SET status = 'charged',"
                           " charged_at = COALESCE(charged_at, $2::timestamptz), error_code = NULL,"
                           " error_message = NULL WHERE billing_event_id = $1",
                           {ev.BillingEventID, nowText});
    if (!charged) return retryFailed(std::move(charged.error()), "zk pending retry charge");
    if (auto st = appendZKBillingEventSyncEventTx(ctx, tx, ev.BillingEventID); !st) return st;
  }
  // The starting sum less the new debits is the ledger's new sum, so no second query is needed.
  // Without a new debit the day is empty and the last billing date stays.
  if (auto st = updateZKCouponBalanceCacheTx(ctx, tx, zkID, remaining, summary.LastChargedBillingDay); !st)
    return st;
  summary.BalanceAfterUnits = remaining.str();
  summary.BalanceAfter = frame::formatUnitsToDecimal9(summary.BalanceAfterUnits);
  return {};
}

}  // namespace meshd::zk
