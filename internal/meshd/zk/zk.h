// What other areas may call of ZK coupons, subscriptions and daily billing.
//
// The area is two libraries. The low one (meshd_zk) is what other areas call:
// the ids and block-list rules (ids.h), the "zk" sync events (sync_events.h),
// the block-list statements and accepted signatures (block_subscriptions.h),
// the payer and paid-block refresh (active_blocks.h), the storage-lease price,
// escrow wallet and billing configuration in force (storage_lease_settings.h),
// the billing store (billing_repository.h), the coupon ledger with its
// pending-charge retry (coupon_ledger.h) and the matching and recording of
// top-ups (coupon_topups.h). The high one (meshd_zk_routes,
// routes/) calls them: the coupon and block-sign routes, the billing service and the
// daily billing task; node/ wires it (registerHandlers, startZKDailyBillingWorker).
#pragma once

#include "meshd/zk/active_blocks.h"
#include "meshd/zk/billing_records.h"
#include "meshd/zk/billing_repository.h"
#include "meshd/zk/block_subscriptions.h"
#include "meshd/zk/coupon_ledger.h"
#include "meshd/zk/coupon_topups.h"
#include "meshd/zk/ids.h"
#include "meshd/zk/storage_lease_settings.h"
#include "meshd/zk/sync_events.h"
