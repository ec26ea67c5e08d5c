/*
 * Reads back what block signings have left in the database, with two independent queries that
 * write nothing. One runs inside the caller's transaction and compares a signed list with the
 * stored subscriptions; the other takes its own pooled connection and picks one sync event per
 * coupon. Both return rows in byte order, and a failed query comes back as a wrapped error.
 */
#include "meshd/zk/block_sign_snapshots.h"

#include <fmt/format.h>

#include "meshd/frame/tables.h"
#include "meshd/replication/sync_maintenance.h"
#include "meshd/zk/sql_text.h"
#include "platform/db/param.h"

namespace meshd::zk {

namespace db = platform::db;

platform::Result<BlockIDs> zkBlocksMissingFromSnapshot(const platform::Context& ctx, db::Tx& tx,
                                                       std::string_view zkID, const BlockIDs& blocks,
                                                       UtcTime signedAt) {
  // The whole list goes in one parameter: split into chunks, each query would report the blocks of
  // the other chunks as missing. An empty list matches every subscription signed by then.
  auto rows = tx.query(ctx,
                       "SELECT block_id FROM zk_block_subscriptions WHERE zk_id = $1"
                       " AND last_signed_at <= $2::timestamptz AND NOT (block_id = ANY($3::text[]))"
                       " ORDER BY block_id COLLATE \"C\"",
                       {std::string(zkID), timeParam(signedAt), db::array_literal(blocks)});
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("zk blocks missing from snapshot"));
  BlockIDs out;
  out.reserve(static_cast<size_t>(rows->size()));
  for (auto r : *rows) out.emplace_back(r.text(0));
  return out;
}

// Postgres sorts nulls first under DESC, so without the IS NOT NULL filter an unreadable signed_at
// would take the LIMIT 1 place. A coupon with no readable event yields no row.
platform::Result<std::vector<replication::relaySyncEvent>> latestZKBlockSignSnapshotEvents(
    frame::App& app, const platform::Context& ctx) {
  if (!frame::explorerTableExists(app, ctx, "relay_sync_events") ||
      !frame::explorerTableExists(app, ctx, "zk_coupons"))
    return std::vector<replication::relaySyncEvent>{};
  db::Pool* pool = app.syncPoolOrHot();
  if (!pool) return std::vector<replication::relaySyncEvent>{};
  auto conn = pool->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()).wrap("zk block snapshots"));
  // An event whose signed_at does not read as a time is never the newest one.
  static const std::string sql = fmt::format(
      "SELECT {} FROM zk_coupons z CROSS JOIN LATERAL ("
      " SELECT * FROM relay_sync_events e0 WHERE e0.event_type = 'ZK_BLOCK_SIGN'"
      " AND e0.entity_type = 'zk_block_sign' AND e0.entity_id = z.id"
      " AND relay_sync_try_timestamptz(e0.payload_canonical_json->>'signed_at') IS NOT NULL"
      " ORDER BY relay_sync_try_timestamptz(e0.payload_canonical_json->>'signed_at') DESC, e0.event_id DESC"
      " LIMIT 1) e"
      " ORDER BY z.id COLLATE \"C\"",
      replication::kRelaySyncEventColumnsSQL);
  auto rows = conn->query(ctx, sql);
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("zk block snapshots"));
  return replication::scanRelaySyncEventRows(*rows, static_cast<size_t>(rows->size()));
}

}  // namespace meshd::zk
