// Who pays for a block: the payer column of zk_blocks and the paid-block table
// zk_active_blocks that storage nodes read. Both pick, among a block's
// subscriptions, the coupon with the latest expiry, ties to the smallest id.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "meshd/zk/ids.h"
#include "platform/context.h"
#include "platform/db/tx.h"
#include "platform/error.h"

namespace meshd::zk {

// In chunks of 300: clears zk_id of the blocks, then sets it to the coupon that
// has the block with present_today 1, has not expired and holds at least
// 0.000001000; a block without one keeps null. Block signing runs it in its own
// transaction; so does the projection of received block signings.
platform::Status zkRefreshWinnersForBlocks(const platform::Context& ctx, platform::db::Tx& tx,
                                           const BlockIDs& blocks);

// Rebuilds the zk_active_blocks rows of the given blocks (normalised, in chunks
// of 300): a block keeps a row only while a subscription with present_next 1
// belongs to an unexpired coupon that has a positive balance or is inside its
// grace window (grace days below 0 count as 0).
platform::Status zkRefreshActiveBlocksForBlocks(const platform::Context& ctx, platform::db::Tx& tx,
                                                const BlockIDs& blocks, int64_t graceDays);

// The INSERT ... SELECT of paid-block rows: $1 the grace days; with
// forGivenBlocks, $2 the array of block ids it is limited to.
std::string zkActiveBlocksInsertSQL(bool forGivenBlocks);

}  // namespace meshd::zk
