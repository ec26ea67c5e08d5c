// The entry of the "zk" projection, the time values of ZK payloads and the
// balance refresh that a batch collects from its coupon-ledger events.
#include <string>

#include "meshd/frame/coercion.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/replication/sync/zk_projections.h"
#include "meshd/zk/sql_text.h"

namespace meshd::replication {

using frame::member;
using platform::json::Json;

namespace {

// Routes each "zk" event to the projection for its type and gives those projections a common way
// to read payload text and times. Values are trimmed first, so a field of spaces counts as blank
// everywhere. Types without a projection are skipped, not refused. Separately, the collector notes
// which coupons a batch's ledger events touched, with the latest billing day of each, for a later
// balance refresh.
std::string zkPayloadText(const Json& v) {
  return std::string(frame::trimSpace(frame::relayString(v)));
}

}  // namespace

relaySyncProjection zkProjectionConflict(std::string reason) {
  return {std::string(kRelaySyncConflict), std::move(reason)};
}

std::string zkRowText(const Json& row, std::string_view key, std::string_view fallback) {
  std::string v = zkPayloadText(member(row, key));
  return v.empty() ? std::string(fallback) : v;
}

// Upper-case letters are refused, so a caller that accepts them must lower the id first, as the
// ledger projection does.
bool isZKSyncBlockID(std::string_view id) {
  if (id.size() != 16) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<zk::UtcTime> zkSyncTime(const Json& v) {
  // The colon test below also turns away a blank value and a bare number such as 1735787045.
  std::string t = zkPayloadText(v);
  // A date alone is no time of a signing or a write.
  if (t.find(':') == std::string::npos) return std::nullopt;
  // "2025-01-02 03:04:05Z": the database form with a Z zone reads as RFC 3339.
  if (t.size() > 11 && t[10] == ' ' && (t.back() == 'Z' || t.back() == 'z')) t[10] = 'T';
  return frame::explorerParseDBTime(t);
}

std::optional<std::string> zkOptionalSyncTimeParam(const Json& v) {
  // Blank is tested first because zkSyncTime gives nothing for it too, and an absent optional time
  // would then refuse the row.
  if (zkPayloadText(v).empty()) return std::string();
  auto t = zkSyncTime(v);
  if (!t) return std::nullopt;
  return zk::timeParam(*t);
}

platform::Result<relaySyncProjection> projectZKSyncEvent(frame::App& app, const platform::Context& ctx,
                                                         platform::db::Tx& tx, const relaySyncEvent& e) {
  std::string type = zkPayloadText(member(e.Payload, "event_type"));
  if (type.empty()) type = e.EventType;
  // A block sign is handed the whole payload, not its "row" member.
  if (type == "ZK_BLOCK_SIGN") return projectZKBlockSign(ctx, tx, e.Payload);
  if (type == "ZK_BACKFILL_COMPLETE")
    return relaySyncProjection{std::string(kRelaySyncSkipped), "zk_backfill_marker"};
  const Json& raw = member(e.Payload, "row");
  // A missing or non-object row becomes an empty object, so the projection's own checks deal with
  // it: the ledger, for one, refuses the blank ledger id.
  const Json row = raw.is_object() ? raw : Json::object();
  if (type == "ZK_BLOCK_UPSERT") return projectZKBlockUpsert(ctx, tx, row);
  if (type == "ZK_SUBSCRIPTION_UPSERT") return projectZKSubscriptionUpsert(ctx, tx, row);
  if (type == "ZK_COUPON_UPSERT") return projectZKCouponUpsert(ctx, tx, row);
  if (type == "ZK_PAYMENT_UPSERT") return projectZKPaymentUpsert(app, ctx, tx, row);
  if (type == "ZK_COUPON_LEDGER_UPSERT") return projectZKCouponLedgerUpsert(app, ctx, tx, row);
  if (type == "ZK_BILLING_EVENT_UPSERT") return projectZKBillingEventUpsert(ctx, tx, row);
  return relaySyncProjection{std::string(kRelaySyncSkipped), "zk_event_not_projected:" + type};
}

void collectZKCouponBalanceRefresh(std::map<std::string, std::string>& refresh, std::string_view status,
                                   const relaySyncEvent& e) {
  // Skipped and refused events ask for no refresh.
  if (status != kRelaySyncProjected) return;
  std::string type = zkPayloadText(member(e.Payload, "event_type"));
  if (type.empty()) type = e.EventType;
  if (type != "ZK_COUPON_LEDGER_UPSERT") return;
  const Json& row = member(e.Payload, "row");
  const std::string zkID = zkPayloadText(member(row, "zk_id"));
  if (!zk::isZKCouponID(zkID)) return;
  const std::string day = zkPayloadText(member(row, "billing_day"));
  // Text order equals date order for year-month-day text. After "2025-01-09", a "2025-01-10"
  // replaces it, and a later row with a blank day changes nothing because "" sorts first.
  auto [it, fresh] = refresh.try_emplace(zkID, day);
  if (!fresh && day > it->second) it->second = day;
}

}  // namespace meshd::replication
