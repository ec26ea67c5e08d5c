// Block rows, block subscriptions and the paying coupon of a coupon's blocks,
// as received from the relay that wrote them.
#include <string>

#include <fmt/format.h>

#include "meshd/frame/coercion.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/replication/sync/zk_projections.h"
#include "meshd/zk/active_blocks.h"
#include "meshd/zk/sql_text.h"

namespace meshd::replication {

using frame::member;
using platform::json::Json;

// The row is merged with the stored one, not written over it, so the same events give the same
// block in whichever order they arrive.
platform::Result<relaySyncProjection> projectZKBlockUpsert(const platform::Context& ctx, platform::db::Tx& tx,
                                                           const Json& row) {
  const std::string blockID = frame::asciiLower(zkRowText(row, "block_id"));
  const std::string zkID = zkRowText(row, "zk_id");
  if (!isZKSyncBlockID(blockID)) return zkProjectionConflict("zk_block_invalid_id:" + blockID);
  // A block may come without a coupon, which is stored as NULL; one that is given must be well
  // formed.
  if (!zkID.empty() && !zk::isZKCouponID(zkID))
    return zkProjectionConflict("zk_block_invalid_coupon:" + zkID);
  auto signedAt = zkSyncTime(member(row, "signed_at"));
  auto expiresAt = zkSyncTime(member(row, "expires_at"));
  auto deletion = zkOptionalSyncTimeParam(member(row, "deletion_scheduled_at"));
  if (!signedAt || !expiresAt || !deletion) return zkProjectionConflict("zk_block_invalid_time:" + blockID);
  // The later signed_at decides the coupon. On a tie the greater id wins, with NULL counting as
  // empty, so coupons A and B signed at the same moment give B in either order. COLLATE "C"
  // compares bytes, which keeps that choice the same under different database locales. GREATEST
  // skips NULL in PostgreSQL, so an event without a deletion time does not clear a stored one.
  auto n =
      tx.exec(ctx,
              "INSERT INTO zk_blocks AS k (block_id, zk_id, signed_at, expires_at, deletion_scheduled_at)"
              " VALUES ($1, NULLIF($2, ''), $3::timestamptz, $4::timestamptz, NULLIF($5, '')::timestamptz)"
              " ON CONFLICT (block_id) DO UPDATE SET"
              " zk_id = CASE WHEN EXCLUDED.signed_at > k.signed_at THEN EXCLUDED.zk_id"
              " WHEN EXCLUDED.signed_at = k.signed_at AND COALESCE(EXCLUDED.zk_id, '') COLLATE \"C\" >"
              " COALESCE(k.zk_id, '') COLLATE \"C\" THEN EXCLUDED.zk_id ELSE k.zk_id END,"
              " signed_at = GREATEST(k.signed_at, EXCLUDED.signed_at),"
              " expires_at = GREATEST(k.expires_at, EXCLUDED.expires_at),"
              " deletion_scheduled_at = GREATEST(k.deletion_scheduled_at, EXCLUDED.deletion_scheduled_at)",
              {blockID, zkID, zk::timeParam(*signedAt), zk::timeParam(*expiresAt), *deletion});
  if (!n) return std::unexpected(std::move(n.error()).wrap("zk block projection"));
  return relaySyncProjection{std::string(kRelaySyncProjected), ""};
}

// The subscription is merged first and the block's paying coupon is refreshed afterwards in the
// same transaction. Unlike a block row, a subscription must name a coupon, since block and coupon
// together are its key.
platform::Result<relaySyncProjection> projectZKSubscriptionUpsert(const platform::Context& ctx,
                                                                  platform::db::Tx& tx, const Json& row) {
  const std::string blockID = frame::asciiLower(zkRowText(row, "block_id"));
  const std::string zkID = zkRowText(row, "zk_id");
  if (!isZKSyncBlockID(blockID)) return zkProjectionConflict("zk_subscription_invalid_block:" + blockID);
  if (!zk::isZKCouponID(zkID)) return zkProjectionConflict("zk_subscription_invalid_coupon:" + zkID);
  // Any number other than zero becomes 1, so taking the greater of two flags in the update works
  // as a logical or.
  const int64_t today = frame::relayInt(member(row, "present_today")) != 0 ? 1 : 0;
  const int64_t next = frame::relayInt(member(row, "present_next")) != 0 ? 1 : 0;
  auto lastSigned = zkSyncTime(member(row, "last_signed_at"));
  auto deadline = zkSyncTime(member(row, "sign_deadline_at"));
  auto created = zkSyncTime(member(row, "created_at"));
  if (!lastSigned || !deadline || !created)
    return zkProjectionConflict("zk_subscription_invalid_time:" + blockID + ":" + zkID);
  // A later signing replaces both flags, even a 1 with a 0; at an equal time a 1 from either side
  // stays. The deadline also follows the event at an equal time, because its test is >=. Every
  // expression in SET reads the row as it was before the update, so raising last_signed_at in the
  // same statement does not disturb the comparisons. created_at keeps the earliest time seen.
  auto n = tx.exec(
      ctx,
      "INSERT INTO zk_block_subscriptions AS s (block_id, zk_id, present_today, present_next, last_signed_at,"
      " sign_deadline_at, created_at) VALUES ($1, $2, $3::integer, $4::integer, $5::timestamptz, "
      "$6::timestamptz,"
      " $7::timestamptz)"
      " ON CONFLICT (block_id, zk_id) DO UPDATE SET"
      " present_today = CASE WHEN EXCLUDED.last_signed_at > s.last_signed_at THEN EXCLUDED.present_today"
      " ELSE GREATEST(s.present_today, EXCLUDED.present_today) END,"
      " present_next = CASE WHEN EXCLUDED.last_signed_at > s.last_signed_at THEN EXCLUDED.present_next"
      " ELSE GREATEST(s.present_next, EXCLUDED.present_next) END,"
      " sign_deadline_at = CASE WHEN EXCLUDED.last_signed_at >= s.last_signed_at THEN "
      "EXCLUDED.sign_deadline_at"
      " ELSE s.sign_deadline_at END,"
      " last_signed_at = GREATEST(s.last_signed_at, EXCLUDED.last_signed_at),"
      " created_at = LEAST(s.created_at, EXCLUDED.created_at)",
      {blockID, zkID, today, next, zk::timeParam(*lastSigned), zk::timeParam(*deadline),
       zk::timeParam(*created)});
  if (!n) return std::unexpected(std::move(n.error()).wrap("zk subscription projection"));
  // Has to follow the upsert, so that the refresh finds the merged subscription. If it fails, the
  // error goes to the caller and not a conflict result.
  if (auto st = zk::zkRefreshWinnersForBlocks(ctx, tx, {blockID}); !st)
    return std::unexpected(std::move(st.error()));
  return relaySyncProjection{std::string(kRelaySyncProjected), ""};
}

// Serves callers that hold a coupon and not its blocks: it looks the blocks up and passes them on
// in one call. A coupon without subscriptions passes an empty list.
platform::Status zkRefreshWinnersForCoupon(const platform::Context& ctx, platform::db::Tx& tx,
                                           std::string_view zkID) {
  // The present flags are not part of the condition, so blocks whose subscription has both flags
  // at 0 are refreshed too.
  auto rows =
      tx.query(ctx, "SELECT block_id FROM zk_block_subscriptions WHERE zk_id = $1", {std::string(zkID)});
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("zk coupon blocks"));
  zk::BlockIDs blocks;
  for (auto r : *rows) blocks.emplace_back(r.text(0));
  return zk::zkRefreshWinnersForBlocks(ctx, tx, blocks);
}

}  // namespace meshd::replication
