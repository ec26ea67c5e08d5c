// A deterministic daily billing event as received from the relay that billed
// it. With the same payload hash its status only strengthens; another payload
// under the same id marks an uncharged row as a conflict and never touches a
// charged one.
#include <string>

#include "meshd/frame/amounts.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/replication/sync/zk_projections.h"
#include "meshd/zk/billing_records.h"
#include "meshd/zk/coupon_ledger.h"
#include "meshd/zk/sql_text.h"

namespace meshd::replication {

using frame::member;
using platform::json::Json;

namespace {

// The comparison is exact, and a status outside this list is refused before it can be ranked;
// otherwise zkBillingStatusStrength would quietly give it 0.
bool zkBillingStatusKnown(std::string_view s) {
  return s == "charged" || s == "conflict" || s == "expired_unpaid" || s == "skipped_expired" ||
         s == "skipped_block_missing" || s == "pending_insufficient_funds";
}

// Charged outranks expired, expired outranks pending, and the remaining statuses share 0, so none
// of those can replace another. The order decides which status survives when two relays report the
// same event differently.
int zkBillingStatusStrength(std::string_view s) {
  s = frame::trimSpace(s);
  if (s == zk::kStatusCharged) return 3;
  if (s == zk::kStatusExpired) return 2;
  if (s == zk::kStatusPending) return 1;
  return 0;
}

}  // namespace

// A bad event comes back as a conflict result and a failed query as an error, so the caller can
// tell them apart. The checks run before the first query, and the caller's transaction is neither
// committed nor rolled back here.
platform::Result<relaySyncProjection> projectZKBillingEventUpsert(const platform::Context& ctx,
                                                                  platform::db::Tx& tx, const Json& row) {
  const std::string id = zkRowText(row, "billing_event_id");
  const std::string payloadHash = zkRowText(row, "payload_hash");
  // Both are needed: the id finds the stored row, and the hash decides whether the event repeats
  // that row or contradicts it.
  if (id.empty() || payloadHash.empty()) return zkProjectionConflict("zk_billing_event_invalid_id:" + id);
  const std::string zkID = zkRowText(row, "zk_id");
  // Lowered before the check, so one block is stored under one spelling whatever case the sender
  // used.
  const std::string block = frame::asciiLower(zkRowText(row, "block_id"));
  if (!zk::isZKCouponID(zkID) || !isZKSyncBlockID(block))
    return zkProjectionConflict("zk_billing_event_invalid_ref:" + zkID + ":" + block);
  const std::string day = zkRowText(row, "billing_day");
  // The range itself is not used. The call only makes sure the text is a day before the insert
  // casts it to a date.
  if (!frame::epochDayRange(day)) return zkProjectionConflict("zk_billing_event_invalid_day:" + day);
  const std::string amount = zkRowText(row, "amount_min_units");
  auto units = frame::positiveUnits(amount);
  // The column is a bigint, so an amount above 9223372036854775807 is refused here instead of
  // failing the cast and the transaction with it.
  if (!units || !zk::unitsStringFitsPostgresBigint(units->str()))
    return zkProjectionConflict("zk_billing_event_invalid_amount:" + id);
  const std::string status = zkRowText(row, "status");
  if (!zkBillingStatusKnown(status)) return zkProjectionConflict("zk_billing_event_invalid_status:" + status);

  // Times come from the event only; a charged event must say when.
  auto created = zkSyncTime(member(row, "created_at"));
  auto chargedAt = zkOptionalSyncTimeParam(member(row, "charged_at"));
  auto couponExpires = zkOptionalSyncTimeParam(member(row, "coupon_expires_at"));
  // An optional time has two kinds of absence: no result means unreadable and is refused for every
  // status, while an empty text means not given and is refused only for charged_at of a charged
  // event.
  if (!created || !chargedAt || !couponExpires || (status == zk::kStatusCharged && chargedAt->empty()))
    return zkProjectionConflict("zk_billing_event_invalid_time:" + id);
  const std::string errorCode = zkRowText(row, "error_code");
  const std::string errorMessage = zkRowText(row, "error_message");

  // The lock holds the row until the transaction ends, so the status and hash compared below
  // cannot change before the update.
  auto stored = tx.query(
      ctx, "SELECT status, payload_hash FROM zk_billing_events WHERE billing_event_id = $1 FOR UPDATE", {id});
  if (!stored) return std::unexpected(std::move(stored.error()).wrap("zk billing event row"));
  if (stored->empty()) {
    // When no row was found nothing is locked, and another transaction may insert the same id
    // first. ON CONFLICT DO NOTHING then keeps that row instead of raising an error. Optional
    // fields travel as empty texts and become NULL.
    auto n = tx.exec(
        ctx,
        "INSERT INTO zk_billing_events (billing_event_id, billing_day, zk_id, block_id, rate_id, "
        "amount_min_units,"
        " status, selected_by_rule, coupon_expires_at, created_by_peer_id, created_at, charged_at, "
        "error_code,"
        " error_message, payload_hash) VALUES ($1, $2::date, $3, $4, $5, $6::bigint, $7, $8,"
        " NULLIF($9, '')::timestamptz, NULLIF($10, ''), $11::timestamptz, NULLIF($12, '')::timestamptz,"
        " NULLIF($13, ''), NULLIF($14, ''), $15) ON CONFLICT DO NOTHING",
        {id, day, zkID, block, zkRowText(row, "rate_id"), units->str(), status,
         zkRowText(row, "selected_by_rule", zk::kSelectedByRule), *couponExpires,
         zkRowText(row, "created_by_peer_id"), zk::timeParam(*created), *chargedAt, errorCode, errorMessage,
         payloadHash});
    if (!n) return std::unexpected(std::move(n.error()).wrap("zk billing event projection"));
    return relaySyncProjection{std::string(kRelaySyncProjected), ""};
  }
  const std::string storedStatus((*stored)[0].text(0));
  // Both branches report the conflict, but only a row that is not charged is marked.
  if ((*stored)[0].text(1) != payloadHash) {
    if (storedStatus != zk::kStatusCharged) {
      // The stored payload_hash is left alone, so later events are still compared with the payload
      // that came first.
      auto n = tx.exec(
          ctx,
          "UPDATE zk_billing_events SET status = 'conflict', error_code = 'ZK_BILLING_PAYLOAD_CONFLICT',"
          " error_message = 'deterministic billing event payload mismatch' WHERE billing_event_id = $1",
          {id});
      if (!n) return std::unexpected(std::move(n.error()).wrap("zk billing event conflict"));
    }
    return zkProjectionConflict("zk_billing_event_payload_conflict:" + id);
  }
  // Only a strictly stronger status replaces the stored one: pending followed by charged gives
  // charged (3 over 1), and charged followed by pending stays charged.
  const std::string next =
      zkBillingStatusStrength(status) > zkBillingStatusStrength(storedStatus) ? status : storedStatus;
  // $2 is the surviving status, not the received one. A charged row keeps its first charged_at and
  // loses its error texts; otherwise a received error replaces the stored one and an empty one
  // leaves it.
  auto n = tx.exec(
      ctx,
      "UPDATE zk_billing_events SET status = $2,"
      " charged_at = CASE WHEN $2 = 'charged' THEN COALESCE(charged_at, NULLIF($3, '')::timestamptz)"
      " ELSE charged_at END,"
      " error_code = CASE WHEN $2 = 'charged' THEN NULL ELSE COALESCE(NULLIF($4, ''), error_code) END,"
      " error_message = CASE WHEN $2 = 'charged' THEN NULL ELSE COALESCE(NULLIF($5, ''), error_message) END"
      " WHERE billing_event_id = $1",
      {id, next, *chargedAt, errorCode, errorMessage});
  if (!n) return std::unexpected(std::move(n.error()).wrap("zk billing event status"));
  return relaySyncProjection{std::string(kRelaySyncProjected), ""};
}

}  // namespace meshd::replication
