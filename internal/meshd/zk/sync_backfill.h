// The one-time replays that give every ZK row of this relay its sync event,
// also rows written before events were appended, each closed by a marker
// event whose id depends only on this relay's identity.
#pragma once

#include "meshd/frame/app.h"
#include "platform/context.h"
#include "platform/db/tx.h"
#include "platform/error.h"

namespace meshd::zk {

// Coupons, payments, billing events, coupon ledger, blocks and subscriptions,
// then ZK_BACKFILL_COMPLETE; once per relay identity, failures logged.
void ensureZKRelaySyncBackfill(frame::App& app, const platform::Context& ctx);
// The subscriptions alone, then ZK_SUBSCRIPTION_BACKFILL_COMPLETE.
void ensureZKSubscriptionRelaySyncBackfill(frame::App& app, const platform::Context& ctx);

platform::Status appendZKCouponBackfillEvents(const platform::Context& ctx, platform::db::Tx& tx);
platform::Status appendZKPaymentBackfillEvents(const platform::Context& ctx, platform::db::Tx& tx);
platform::Status appendZKBillingEventBackfillEvents(const platform::Context& ctx, platform::db::Tx& tx);
platform::Status appendZKCouponLedgerBackfillEvents(const platform::Context& ctx, platform::db::Tx& tx);
platform::Status appendZKBlockBackfillEvents(const platform::Context& ctx, platform::db::Tx& tx);
platform::Status appendZKSubscriptionBackfillEvents(const platform::Context& ctx, platform::db::Tx& tx);

}  // namespace meshd::zk
