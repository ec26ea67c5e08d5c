// A coupon-ledger row as received from the relay that wrote it. A row is
// written once and never changed: the same ledger id or the same source
// billing event with other content is a conflict. A top-up row is taken only
// for a payment this relay has itself matched to a transfer it holds; refund
// and adjustment rows, which nothing here can authorize, never; and a storage
// debit only for a block-day no other debit holds on this relay.
#include <string>

#include "meshd/frame/amounts.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/replication/sync/zk_projections.h"
#include "meshd/zk/coupon_ledger.h"
#include "meshd/zk/sql_text.h"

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
