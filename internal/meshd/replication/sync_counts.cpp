/*
 * Counts live, compacted and comparable sync events over one hot-pool connection, keeping the
 * numbers gathered so far when a later step fails.
 */
#include "meshd/frame/tables.h"
#include "meshd/replication/replication.h"

namespace meshd::replication {

relaySyncEventCounts relaySyncCounts(frame::App& app, const platform::Context& ctx) {
  relaySyncEventCounts c;
  if (!app.hotPool() || !frame::explorerTableExists(app, ctx, "relay_sync_events")) return c;
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return c;
  auto all = conn->query(ctx, "SELECT count(*)::bigint FROM relay_sync_events");
  if (!all || all->empty()) return c;
  // Both are set before the receipts are looked at, so a missing receipts table or a failed second
  // query still leaves Comparable at the full live count.
  c.Active = c.Comparable = (*all)[0].get<int64_t>(0).value_or(0);
  if (!frame::explorerTableExists(app, ctx, "relay_sync_compaction_receipts")) return c;
  // An event 23 hours old is comparable; one a minute old is so only with a marker type.
  auto more = conn->query(
      ctx,
      "SELECT (SELECT COALESCE(sum(event_count), 0)::bigint FROM relay_sync_compaction_receipts),"
      " (SELECT count(*)::bigint FROM relay_sync_events WHERE (occurred_at >= now() - interval '24 hours'"
      " AND occurred_at <= now() - interval '2 minutes') OR event_type IN ('ZK_BACKFILL_COMPLETE',"
      " 'SYSTEM_CHAIN_ENTRY_APPENDED', 'WALLET_DSR_USAGE'))");
  if (!more || more->empty()) return c;
  c.Compacted = (*more)[0].get<int64_t>(0).value_or(0);
  c.Comparable = (*more)[0].get<int64_t>(1).value_or(0);
  return c;
}

}  // namespace meshd::replication
