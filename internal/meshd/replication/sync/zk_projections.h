// The projection of "zk" sync events into this relay's ZK tables: blocks and
// subscriptions with the paying coupon of each block, coupons, payments, the
// coupon ledger, billing events and block-sign snapshots. Each runs inside the
// apply transaction and is idempotent. A replicated row takes its times only
// from the event, never from this relay's clock: a missing or unreadable time
// refuses the event. Money reaches a coupon only through a transfer this relay
// holds itself.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "meshd/frame/app.h"
#include "meshd/replication/sync_log.h"
#include "meshd/zk/ids.h"
#include "platform/context.h"
#include "platform/db/tx.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::replication {

// A refusal of the event with its reason.
relaySyncProjection zkProjectionConflict(std::string reason);
// A payload value as trimmed text; the fallback when that is blank.
std::string zkRowText(const platform::json::Json& row, std::string_view key, std::string_view fallback = "");

// Exactly 16 of 0-9, a-f.
bool isZKSyncBlockID(std::string_view id);

// The dispatch by the payload's event type (else the event's).
platform::Result<relaySyncProjection> projectZKSyncEvent(frame::App& app, const platform::Context& ctx,
                                                         platform::db::Tx& tx, const relaySyncEvent& e);

// A payload time value: RFC 3339 (with or without a fraction), or date, blank,
// time with an optional fraction and a zone of Z, ±hh or ±hh:mm, or no zone
// (UTC). Nothing for a blank or unreadable value.
std::optional<zk::UtcTime> zkSyncTime(const platform::json::Json& v);
// An optional time as a statement parameter: "" when blank, the RFC 3339 text
// when it reads, nothing when it does not.
std::optional<std::string> zkOptionalSyncTimeParam(const platform::json::Json& v);

platform::Result<relaySyncProjection> projectZKBlockUpsert(const platform::Context& ctx, platform::db::Tx& tx,
                                                           const platform::json::Json& row);
platform::Result<relaySyncProjection> projectZKSubscriptionUpsert(const platform::Context& ctx,
                                                                  platform::db::Tx& tx,
                                                                  const platform::json::Json& row);
// Recomputes the paying coupon of every block the coupon has a subscription for.
platform::Status zkRefreshWinnersForCoupon(const platform::Context& ctx, platform::db::Tx& tx,
                                           std::string_view zkID);

platform::Result<relaySyncProjection> projectZKCouponUpsert(const platform::Context& ctx,
                                                            platform::db::Tx& tx,
                                                            const platform::json::Json& row);
platform::Result<relaySyncProjection> projectZKPaymentUpsert(frame::App& app, const platform::Context& ctx,
                                                             platform::db::Tx& tx,
                                                             const platform::json::Json& row);
platform::Result<relaySyncProjection> projectZKCouponLedgerUpsert(frame::App& app,
                                                                  const platform::Context& ctx,
                                                                  platform::db::Tx& tx,
                                                                  const platform::json::Json& row);
platform::Result<relaySyncProjection> projectZKBillingEventUpsert(const platform::Context& ctx,
                                                                  platform::db::Tx& tx,
                                                                  const platform::json::Json& row);
platform::Result<relaySyncProjection> projectZKBlockSign(const platform::Context& ctx, platform::db::Tx& tx,
                                                         const platform::json::Json& payload);

// Whether this relay holds the top-up transfer a payment names: a ttx row with
// that hash to the dev-fund wallet, memo "zk01" + the coupon id (spaces around
// it ignored) and at least the amount in units. False without the dev-fund
// wallet or the table.
platform::Result<bool> zkPaymentTransferHeld(frame::App& app, const platform::Context& ctx,
                                             platform::db::Tx& tx, std::string_view zkID,
                                             std::string_view txHashHex, std::string_view amountUnits);

// Whether the log already holds a block-sign snapshot of the coupon signed
// strictly later than signedAt.
platform::Result<bool> zkBlockSignSnapshotSuperseded(const platform::Context& ctx, platform::db::Tx& tx,
                                                     std::string_view zkID, zk::UtcTime signedAt);

// After a projected coupon-ledger event: the coupon's entry takes the latest
// billing day of the batch (text order), created empty for a new coupon.
void collectZKCouponBalanceRefresh(std::map<std::string, std::string>& refresh, std::string_view status,
                                   const relaySyncEvent& e);

}  // namespace meshd::replication
