/*
 * Recomputes which coupon pays for each given block, using set-based SQL in chunks. The payer
 * column follows present_today and a minimum balance, while the paid-block table follows
 * present_next and allows a grace window. Both refreshes clear the old result before writing the
 * new one in the caller's transaction, so a block without a qualifying coupon ends up with no
 * payer or no row.
 */
#include "meshd/zk/active_blocks.h"

#include <algorithm>

#include "platform/db/param.h"

namespace meshd::zk {

namespace db = platform::db;

// With $1 = 3, an unexpired coupon with zero balance whose grace began two days ago still counts,
// and one whose grace began four days ago does not. A null grace start leaves a positive balance
// as the only way in.
std::string zkActiveBlocksInsertSQL(bool forGivenBlocks) {
  std::string sql =
      "INSERT INTO zk_active_blocks (block_id, zk_id, signed_at, expires_at, balance, coupon_expires_at,"
      " coupon_created_at, updated_at)"
      " SELECT DISTINCT ON (s.block_id) s.block_id, s.zk_id, s.last_signed_at, s.sign_deadline_at,"
      " z.balance, z.expires_at, z.created_at, now()"
      " FROM zk_block_subscriptions s JOIN zk_coupons z ON z.id = s.zk_id"
      " WHERE s.present_next = 1 AND z.expires_at > now()"
      " AND (z.balance > 0 OR (z.grace_started_at IS NOT NULL"
      " AND z.grace_started_at + make_interval(days => $1::integer) > now()))";
  if (forGivenBlocks) sql += " AND s.block_id = ANY($2::text[])";
  // DISTINCT ON keeps the first row of each block in this order, so block_id must lead the sort.
  // The "C" collation compares bytes, which keeps the tie-break independent of the database
  // locale.
  sql += " ORDER BY s.block_id, z.expires_at DESC, s.zk_id COLLATE \"C\"";
  return sql;
}

platform::Status zkRefreshWinnersForBlocks(const platform::Context& ctx, db::Tx& tx, const BlockIDs& blocks) {
  for (const auto& chunk : zkBlockIDChunks(blocks)) {
    const std::string ids = db::array_literal(chunk);
    // The second statement touches only blocks that have a winner, so without this clearing a
    // block that lost its payer would keep the old one.
    auto cleared = tx.exec(ctx, "UPDATE zk_blocks SET zk_id = NULL WHERE block_id = ANY($1::text[])", {ids});
    if (!cleared) return std::unexpected(std::move(cleared.error()).wrap("zk block payers clear"));
    auto set = tx.exec(ctx,
                       "UPDATE zk_blocks b SET zk_id = w.zk_id FROM ("
                       " SELECT DISTINCT ON (s.block_id) s.block_id, s.zk_id"
                       " FROM zk_block_subscriptions s JOIN zk_coupons z ON z.id = s.zk_id"
                       " WHERE s.block_id = ANY($1::text[]) AND s.present_today = 1 AND z.expires_at > now()"
                       " AND z.balance >= $2::numeric"
                       " ORDER BY s.block_id, z.expires_at DESC, s.zk_id COLLATE \"C\") w"
                       " WHERE b.block_id = w.block_id",
                       {ids, std::string(kPayerMinBalance)});
    if (!set) return std::unexpected(std::move(set.error()).wrap("zk block payers"));
  }
  return {};
}

platform::Status zkRefreshActiveBlocksForBlocks(const platform::Context& ctx, db::Tx& tx, const BlockIDs& blocks,
                                                int64_t graceDays) {
  const BlockIDs ids = mergeZKBlockIDs({&blocks});
  const int64_t grace = std::max<int64_t>(graceDays, 0);
  // Built once, on the first call, and reused by later ones.
  static const std::string insertSQL = zkActiveBlocksInsertSQL(true);
  for (const auto& chunk : zkBlockIDChunks(ids)) {
    const std::string list = db::array_literal(chunk);
    // The insert has no conflict clause and adds nothing for unpaid blocks, so the old rows must
    // go first.
    auto del = tx.exec(ctx, "DELETE FROM zk_active_blocks WHERE block_id = ANY($1::text[])", {list});
    if (!del) return std::unexpected(std::move(del.error()).wrap("zk active blocks clear"));
    // The list is $2 here, after the grace days, but $1 in the delete above.
    auto ins = tx.exec(ctx, insertSQL, {grace, list});
    if (!ins) return std::unexpected(std::move(ins.error()).wrap("zk active blocks"));
  }
  return {};
}

}  // namespace meshd::zk
