// The block-sign snapshots a coupon's signings leave in the sync log: the
// subscriptions a snapshot no longer lists, and the newest snapshot of every
// coupon, which the reconciliation replays while block checksums disagree.
#pragma once

#include <string_view>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/replication/replication.h"
#include "meshd/zk/ids.h"
#include "platform/context.h"
#include "platform/db/tx.h"
#include "platform/error.h"

namespace meshd::zk {

// The coupon's subscriptions signed at or before signedAt whose block is not in
// the snapshot's list (dropped ones included), ascending.
platform::Result<BlockIDs> zkBlocksMissingFromSnapshot(const platform::Context& ctx, platform::db::Tx& tx,
                                                       std::string_view zkID, const BlockIDs& blocks,
                                                       UtcTime signedAt);

// Per coupon of zk_coupons, its ZK_BLOCK_SIGN event with the latest signed_at
// (then the greatest event id), ordered by coupon id; none without the tables.
platform::Result<std::vector<replication::relaySyncEvent>> latestZKBlockSignSnapshotEvents(
    frame::App& app, const platform::Context& ctx);

}  // namespace meshd::zk
