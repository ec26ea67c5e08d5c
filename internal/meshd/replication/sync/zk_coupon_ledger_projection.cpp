// A coupon-ledger row as received from the relay that wrote it. A row is
// written once and never changed: the same ledger id or the same source
// billing event with other content is a conflict. A top-up row is taken only
// for a payment this relay has itself matched to a transfer it holds; refund
// and adjustment rows, which nothing here can authorize, never; and a storage
// debit only for a block-day no other debit holds on this relay, and only when
// this relay's own rows authorize it: the billing event it names, the price of
// a block-day, the coupon's coverage of the block on that day and a balance
// that pays it.
#include <string>

#include "meshd/frame/amounts.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/replication/sync/zk_projections.h"
#include "meshd/zk/coupon_ledger.h"
#include "meshd/zk/sql_text.h"
#include "meshd/zk/storage_lease_settings.h"

namespace meshd::replication {

using frame::member;
using platform::json::Json;

namespace {

// Whether one of the coupon's payments on this relay is the top-up under this
// ledger id (either id form) with this amount, backed by a transfer held here.
platform::Result<bool> zkTopUpBackedHere(frame::App& app, const platform::Context& ctx, platform::db::Tx& tx,
                                         std::string_view zkID, std::string_view ledgerID,
                                         std::string_view units) {
  auto rows = tx.query(ctx, "SELECT encode(tx_hash, 'hex'), amount::text FROM zk_payments WHERE zk_id = $1",
                       {std::string(zkID)});
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("zk coupon payments"));
  for (auto r : *rows) {
    const std::string hash(r.text(0));
    if (zk::zkTopUpLedgerID(zkID, hash) != ledgerID && "zk-topup:" + hash != ledgerID) continue;
    auto paid = frame::decimal9ToUnitsString(r.text(1));
    if (!paid || frame::normalizeIntegerString(*paid) != frame::normalizeIntegerString(units)) return false;
    return zkPaymentTransferHeld(app, ctx, tx, zkID, hash, units);
  }
  return false;
}

// Why this relay's own rows do not authorize a peer's debit of the coupon for
// the block-day (the amount is the debit's, negative); empty when they do.
platform::Result<std::string> zkDebitRefusal(frame::App& app, const platform::Context& ctx, platform::db::Tx& tx,
                                             std::string_view zkID, std::string_view source, std::string_view day,
                                             std::string_view block, const frame::BigInt& units) {
  const frame::BigInt charge = -units;
  // The billing event the debit pays, for this coupon, block, day and amount,
  // and whose id is the one those fields give.
  auto event = tx.query(ctx,
                        "SELECT zk_id, billing_day::text, lower(block_id), amount_min_units::text, rate_id"
                        " FROM zk_billing_events WHERE billing_event_id = $1",
                        {std::string(source)});
  if (!event) return std::unexpected(std::move(event.error()).wrap("zk debit billing event"));
  if (event->empty()) return std::string("no_billing_event");
  auto ev = (*event)[0];
  if (ev.text(0) != zkID || ev.text(1) != day || ev.text(2) != block || ev.text(3) != charge.str() ||
      zk::zkBillingEventID(day, zkID, block, ev.text(4), ev.text(3)) != source)
    return std::string("billing_event_mismatch");

  // The price of a block-day: the one in force, or the one the day's billing
  // epoch was frozen with.
  std::string price;
  if (auto cfg = zk::zkBillingConfigFromSystemSettings(app, ctx)) price = frame::normalizeIntegerString(cfg->RatePerBlockDay);
  if (price != charge.str()) {
    auto frozen = tx.query(ctx,
                           "SELECT storage_lease_block_day_units::text FROM storage_lease_billing_epochs"
                           " WHERE epoch_day = $1::date",
                           {std::string(day)});
    if (!frozen) return std::unexpected(std::move(frozen.error()).wrap("zk debit epoch price"));
    if (frozen->empty() || frame::normalizeIntegerString((*frozen)[0].text(0)) != charge.str())
      return std::string("rate_mismatch");
  }

  // The coupon kept the block that day and was alive then.
  auto range = frame::epochDayRange(day);
  if (!range) return std::string("invalid_day");
  auto covered = tx.query(ctx,
                          "SELECT 1 FROM zk_block_coverage c JOIN zk_coupons z ON z.id = c.zk_id"
                          " WHERE c.zk_id = $1 AND lower(c.block_id) = $2 AND c.first_seen_at < $4::timestamptz"
                          " AND (c.removed_at IS NULL OR c.removed_at > $3::timestamptz)"
                          " AND z.created_at < $4::timestamptz AND z.expires_at > $3::timestamptz LIMIT 1",
                          {std::string(zkID), std::string(block),
                           frame::unixRFC3339(range->start.time_since_epoch().count()),
                           frame::unixRFC3339(range->end.time_since_epoch().count())});
  if (!covered) return std::unexpected(std::move(covered.error()).wrap("zk debit coverage"));
  if (covered->empty()) return std::string("not_covered");

  // The coupon's ledger here pays it: a debit never takes it below zero.
  auto lock = tx.query(ctx, "SELECT 1 FROM zk_coupons WHERE id = $1 FOR UPDATE", {std::string(zkID)});
  if (!lock) return std::unexpected(std::move(lock.error()).wrap("zk debit coupon"));
  auto balance = zk::zkCouponLedgerBalanceUnitsTx(ctx, tx, zkID);
  if (!balance) return std::unexpected(std::move(balance.error()));
  if (*balance < charge) return std::string("over_balance");
  return std::string();
}

}  // namespace

platform::Result<relaySyncProjection> projectZKCouponLedgerUpsert(frame::App& app,
                                                                  const platform::Context& ctx,
                                                                  platform::db::Tx& tx, const Json& row) {
  const std::string ledgerID = zkRowText(row, "ledger_id");
  const std::string zkID = zkRowText(row, "zk_id");
  const std::string kind = zkRowText(row, "kind");
  const std::string amount = zkRowText(row, "amount_min_units");
  const std::string source = zkRowText(row, "source_event_id");
  const std::string day = zkRowText(row, "billing_day");
  const std::string block = frame::asciiLower(zkRowText(row, "block_id"));
  const std::string peer = zkRowText(row, "created_by_peer_id");
  if (ledgerID.empty() || !zk::isZKCouponID(zkID) ||
      (kind != "topup" && kind != "refund" && kind != "adjustment" && kind != "storage_daily_debit"))
    return zkProjectionConflict("zk_coupon_ledger_invalid:" + ledgerID);
  auto units = zk::parseSignedBigInt(amount);
  if (!units || !zk::unitsStringFitsPostgresBigint(amount))
    return zkProjectionConflict("zk_coupon_ledger_invalid_amount:" + ledgerID);
  if (kind == "topup" && *units <= 0)
    return zkProjectionConflict("zk_coupon_ledger_invalid_topup_amount:" + ledgerID);
  if (kind == "storage_daily_debit") {
    if (*units >= 0) return zkProjectionConflict("zk_coupon_ledger_invalid_debit_amount:" + ledgerID);
    if (source.empty() || !isZKSyncBlockID(block))
      return zkProjectionConflict("zk_coupon_ledger_invalid_debit:" + ledgerID);
    if (!frame::epochDayRange(day)) return zkProjectionConflict("zk_coupon_ledger_invalid_day:" + ledgerID);
  } else if (!day.empty() && !frame::epochDayRange(day)) {
    return zkProjectionConflict("zk_coupon_ledger_invalid_day:" + ledgerID);
  }
  auto created = zkSyncTime(member(row, "created_at"));
  if (!created) return zkProjectionConflict("zk_coupon_ledger_invalid_time:" + ledgerID);

  auto stored =
      tx.query(ctx,
               "SELECT ledger_id, zk_id, kind, amount_min_units::text, COALESCE(source_event_id, ''),"
               " COALESCE(billing_day::text, ''), lower(COALESCE(block_id, '')) FROM zk_coupon_ledger"
               " WHERE ledger_id = $1 OR ($2 <> '' AND source_event_id = $2) LIMIT 1 FOR UPDATE",
               {ledgerID, source});
  if (!stored) return std::unexpected(std::move(stored.error()).wrap("zk coupon ledger row"));
  if (!stored->empty()) {
    auto r = (*stored)[0];
    const bool same = r.text(0) == ledgerID && r.text(1) == zkID && r.text(2) == kind &&
                      r.text(3) == amount && r.text(4) == source && r.text(5) == day && r.text(6) == block;
    if (!same) return zkProjectionConflict("zk_coupon_ledger_conflict:" + ledgerID);
    return relaySyncProjection{std::string(kRelaySyncProjected), ""};
  }
  if (kind == "topup") {
    auto backed = zkTopUpBackedHere(app, ctx, tx, zkID, ledgerID, units->str());
    if (!backed) return std::unexpected(std::move(backed.error()));
    if (!*backed) return zkProjectionConflict("zk_coupon_ledger_topup_unbacked:" + ledgerID);
  }
  if (kind == "refund" || kind == "adjustment") {
    // No record this relay holds can authorize such a row: a peer's word alone
    // never moves a coupon's money.
    return zkProjectionConflict("zk_coupon_ledger_" + kind + "_unverified:" + ledgerID);
  }
  if (kind == "storage_daily_debit") {
    auto holder = tx.query(
        ctx, "SELECT ledger_id FROM zk_block_day_debits WHERE billing_day = $1::date AND block_id = $2",
        {day, block});
    if (!holder) return std::unexpected(std::move(holder.error()).wrap("zk block-day debit"));
    if (!holder->empty() && (*holder)[0].text(0) != ledgerID)
      return zkProjectionConflict("zk_coupon_ledger_block_day_debited:" + ledgerID);
    auto refusal = zkDebitRefusal(app, ctx, tx, zkID, source, day, block, *units);
    if (!refusal) return std::unexpected(std::move(refusal.error()));
    if (!refusal->empty()) return zkProjectionConflict("zk_coupon_ledger_debit_" + *refusal + ":" + ledgerID);
  }
  auto n = tx.exec(ctx,
                   "INSERT INTO zk_coupon_ledger (ledger_id, zk_id, kind, amount_min_units, source_event_id,"
                   " billing_day, block_id, created_at, created_by_peer_id)"
                   " VALUES ($1, $2, $3, $4::bigint, NULLIF($5, ''), NULLIF($6, '')::date, NULLIF($7, ''),"
                   " $8::timestamptz, NULLIF($9, '')) ON CONFLICT DO NOTHING",
                   {ledgerID, zkID, kind, units->str(), source, day, block, zk::timeParam(*created), peer});
  if (!n) return std::unexpected(std::move(n.error()).wrap("zk coupon ledger projection"));
  // Nothing written: another debit took the block-day meanwhile.
  if (*n == 0 && kind == "storage_daily_debit")
    return zkProjectionConflict("zk_coupon_ledger_block_day_debited:" + ledgerID);
  return relaySyncProjection{std::string(kRelaySyncProjected), ""};
}

}  // namespace meshd::replication
