/*
 * Thins out the sync event log batch by batch and keeps a receipt row for each deleted batch, so
 * the number of removed events can still be summed. The readiness check only reads: it runs gates
 * over checkpoints, cursors, conflicts and checksums in turn and stops at the first that does not
 * hold. The batch deletion does not call that check, so the caller has to ask first. The counts
 * combine live rows with receipts, which means the functions here share state through the database
 * tables alone.
 */
#include "meshd/replication/sync_compaction.h"

#include <string_view>

#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/replication/checksums.h"
#include "platform/crypto/digest.h"
#include "platform/db/tx.h"

namespace meshd::replication {

namespace {

// Events never compacted, and counted as comparable whatever their age.
constexpr std::string_view kCompactionMarkerTypes =
    "('ZK_BACKFILL_COMPLETE', 'SYSTEM_CHAIN_ENTRY_APPENDED', 'WALLET_DSR_USAGE')";
// Never compacted either: the markers of the one-time backfills, which run
// again (and append their events again) once their marker is gone. Not in
// the comparable count: relays that compacted them before hold none, and
// peers compare that count.
constexpr std::string_view kCompactionKeptTypes =
    "('ZK_BACKFILL_COMPLETE', 'SYSTEM_CHAIN_ENTRY_APPENDED', 'WALLET_DSR_USAGE',"
    " 'ZK_SUBSCRIPTION_BACKFILL_COMPLETE', 'READ_NONCE_PROJECTION_BACKFILL_COMPLETE')";

// Times go to the database as text and are cast there with ::timestamptz; the UTC offset in the
// text keeps the session's time zone from shifting them.
std::string compactionTimeText(frame::UtcTime t) {
  return frame::rfc3339NanoUTC(t);
}

// A failed query gives 0, the same as an empty table, so callers cannot tell the two apart.
int64_t exactEventCount(platform::db::Conn& conn, const platform::Context& ctx) {
  auto rows = conn.query(ctx, "SELECT count(*)::bigint FROM relay_sync_events");
  if (!rows || rows->empty()) return 0;
  return (*rows)[0].get<int64_t>(0).value_or(0);
}

}  // namespace

relaySyncEventCounts relaySyncCounts(frame::App& app, const platform::Context& ctx) {
  relaySyncEventCounts c;
  auto* pool = app.syncPoolOrHot();
  if (!pool || !frame::explorerTableExists(app, ctx, "relay_sync_events")) return c;
  auto conn = pool->acquire(ctx);
  if (!conn) return c;
  // With no receipts table there is nothing to sum, so Compacted stays 0 and the whole live count
  // serves as Comparable.
  if (!frame::explorerTableExists(app, ctx, "relay_sync_compaction_receipts")) {
    c.Active = c.Comparable = exactEventCount(*conn, ctx);
    return c;
  }
  // One statement gives all three numbers the same snapshot. With separate queries, a batch
  // committed in between could show up both as live and as compacted. For Comparable, an event 23
  // hours old counts, while one that is 1 minute or 30 hours old counts only if it has a marker
  // type.
  auto rows = conn->query(
      ctx, std::string("SELECT (SELECT count(*)::bigint FROM relay_sync_events),"
                       " (SELECT COALESCE(sum(event_count), 0)::bigint FROM relay_sync_compaction_receipts),"
                       " (SELECT count(*)::bigint FROM relay_sync_events WHERE (occurred_at >= now() -"
                       " interval '24 hours' AND occurred_at < now() - interval '2 minutes') OR event_type IN ") +
               std::string(kCompactionMarkerTypes) + ")");
  if (!rows || rows->empty()) {
    c.Active = c.Comparable = exactEventCount(*conn, ctx);
    return c;
  }
  c.Active = (*rows)[0].get<int64_t>(0).value_or(0);
  c.Compacted = (*rows)[0].get<int64_t>(1).value_or(0);
  c.Comparable = (*rows)[0].get<int64_t>(2).value_or(0);
  return c;
}

// Rows last written before freshSince count against readiness, so a relay that stopped reporting
// cannot pass on its old good values. A failed query fills error as well as the reason; an unmet
// gate fills the reason alone.
relaySyncCompactionReadyResult relaySyncCompactionReady(frame::App& app, const platform::Context& ctx,
                                                        frame::UtcTime freshSince) {
  auto notReady = [](std::string reason) {
    return relaySyncCompactionReadyResult{{false, std::move(reason)}, std::nullopt};
  };
  auto failed = [](std::string reason, platform::Error e) {
    return relaySyncCompactionReadyResult{{false, std::move(reason)}, std::move(e)};
  };
  auto* pool = app.bgPoolOrHot();
  if (!pool) return notReady("database_unavailable");
  // Checking the tables first gives a missing one its own reason, such as
  // "relay_sync_cursors_unavailable", instead of a query error further down.
  for (std::string_view table : {"relay_sync_events", "relay_sync_checkpoints", "relay_sync_conflicts",
                                 "relay_sync_cursors", "relay_sync_checksums", "relay_sync_compaction_receipts"}) {
    if (!frame::explorerTableExists(app, ctx, table)) return notReady(std::string(table) + "_unavailable");
  }
  auto conn = pool->acquire(ctx);
  if (!conn) return failed("checkpoint_query_failed", std::move(conn.error()));
  const std::string fresh = compactionTimeText(freshSince);

  // (all rows, rows not converged) of one table.
  auto gate = [&](std::string_view sql, std::string_view queryFailed,
                  std::string_view notConverged) -> std::optional<relaySyncCompactionReadyResult> {
    auto rows = conn->query(ctx, sql, {fresh});
    if (!rows) return failed(std::string(queryFailed), std::move(rows.error()));
    if (rows->empty()) return notReady(std::string(notConverged));
    const int64_t all = (*rows)[0].get<int64_t>(0).value_or(0);
    const int64_t off = (*rows)[0].get<int64_t>(1).value_or(0);
    // An empty table must not pass just because it has no bad rows. Counts of (3, 0) let the check
    // go on, while (3, 1) and (0, 0) both end it as not converged.
    if (all == 0 || off > 0) return notReady(std::string(notConverged));
    return std::nullopt;
  };
  // A checkpoint blocks compaction if it shows any lag or error, a status other than 'ok', or an
  // update time before freshSince. COALESCE makes a null error code equal to an empty one.
  if (auto r = gate("SELECT count(*)::bigint, count(*) FILTER (WHERE status <> 'ok' OR lag_events <> 0 OR"
                    " lag_seconds <> 0 OR COALESCE(error_code, '') <> '' OR updated_at < $1::timestamptz)::bigint"
                    " FROM relay_sync_checkpoints",
                    "checkpoint_query_failed", "checkpoints_not_converged"))
    return *r;
  if (auto r = gate("SELECT count(*)::bigint, count(*) FILTER (WHERE pending_events <> 0 OR failed_events <> 0"
                    " OR lag_events <> 0 OR COALESCE(last_error, '') <> '' OR updated_at < $1::timestamptz)::bigint"
                    " FROM relay_sync_cursors",
                    "cursor_query_failed", "cursors_not_converged"))
    return *r;
  auto open = conn->query(ctx,
                          "SELECT EXISTS (SELECT 1 FROM relay_sync_conflicts WHERE status IN ('open',"
                          " 'acknowledged'))");
  if (!open) return failed("conflict_query_failed", std::move(open.error()));
  if (!open->empty() && (*open)[0].get<bool>(0).value_or(false)) return notReady("unresolved_conflicts");

  // The same list is the filter of the query and the number of domains that have to agree, so a
  // newly added domain blocks compaction until peers report checksums for it.
  std::vector<std::string> names = relayChecksumDomainNames(relayChecksumDomains(), {});
  // A domain agrees when at least two peers have fresh checksums and all of those rows carry one
  // (row_count, data_hash) pair. Peers reporting (10, h) and (10, h) agree; (10, h) and (11, h)
  // make two pairs and drop the domain, as does a single peer on its own.
  auto agreed = conn->query(ctx,
                            "SELECT count(*)::bigint FROM (SELECT domain FROM relay_sync_checksums"
                            " WHERE calculated_at >= $1::timestamptz AND domain = ANY($2::text[])"
                            " GROUP BY domain HAVING count(DISTINCT peer_id) >= 2 AND"
                            " count(DISTINCT (row_count, data_hash)) = 1) d",
                            {fresh, platform::db::array_literal(names)});
  if (!agreed) return failed("checksum_query_failed", std::move(agreed.error()));
  const int64_t n = agreed->empty() ? 0 : (*agreed)[0].get<int64_t>(0).value_or(0);
  if (n == static_cast<int64_t>(names.size())) return {{true, "ready"}, std::nullopt};
  return notReady("checksums_not_converged");
}

// The separators keep neighbouring fields apart: without them, id "ab" with hash "c" would give
// the same bytes as "a" with "bc". Order changes the result, so candidates must come in the order
// the batch query returned them.
std::string relaySyncCompactionBatchHash(const std::vector<relaySyncCompactionCandidate>& candidates) {
  std::string data;
  for (const auto& c : candidates) {
    data += frame::trimSpace(c.EventID);
    data += '\0';
    data += frame::trimSpace(c.PayloadHash);
    data += '\n';
  }
  return platform::crypto::sha256Hex(data);
}

// Returns the number of events deleted. Zero means nothing was eligible and unlocked, but also
// that there was no pool or that limit was not positive. Every error path returns before the
// commit.
platform::Result<int64_t> compactRelaySyncEventsBatch(frame::App& app, const platform::Context& ctx,
                                                      frame::UtcTime before, int64_t limit) {
  auto* pool = app.bgPoolOrHot();
  if (!pool || limit <= 0) return int64_t{0};
  auto conn = pool->acquire(ctx);
  if (!conn) return platform::fail(std::move(conn.error()));
  auto tx = platform::db::Tx::begin(ctx, *conn);
  if (!tx) return platform::fail(std::move(tx.error()));
  const std::string cutoff = compactionTimeText(before);
  // The row locks last until the transaction ends, and SKIP LOCKED lets parallel runs take
  // different rows instead of waiting for each other. Sorting by event_id after the time fixes the
  // order of events with equal times, on which the receipt's first and last ids and the batch hash
  // depend.
  auto rows = tx->query(ctx,
                        std::string("SELECT e.event_id, e.occurred_at::text, COALESCE(e.payload_hash, '')"
                                    " FROM relay_sync_events e WHERE e.applied_at IS NOT NULL AND"
                                    " e.occurred_at < $1::timestamptz AND e.event_type NOT IN ") +
                            std::string(kCompactionKeptTypes) +
                            " AND NOT EXISTS (SELECT 1 FROM relay_sync_conflicts c WHERE c.event_id = e.event_id"
                            " AND c.status IN ('open', 'acknowledged'))"
                            " ORDER BY e.occurred_at, e.event_id LIMIT $2 FOR UPDATE OF e SKIP LOCKED",
                        {cutoff, limit});
  if (!rows) return platform::fail(std::move(rows.error()));
  std::vector<relaySyncCompactionCandidate> batch;
  batch.reserve(rows->size());
  for (auto r : *rows) {
    if (r.is_null(0) || r.is_null(1)) return platform::fail(platform::ErrorCode::Internal, "unreadable sync event row");
    batch.push_back({std::string(r.text(0)), std::string(r.text(1)), std::string(r.text(2))});
  }
  // Leaving here avoids a receipt for zero events and keeps front() and back() below from being
  // called on an empty vector.
  if (batch.empty()) {
    if (auto st = tx->commit(ctx); !st) return platform::fail(std::move(st.error()));
    return int64_t{0};
  }
  std::vector<std::string> idList;
  for (const auto& c : batch) idList.push_back(c.EventID);
  const std::string hash = relaySyncCompactionBatchHash(batch);
  // Receipt and deletion share the transaction, so events never vanish without being added to the
  // compacted total, which is the sum of event_count.
  auto receipt = tx->exec(ctx,
                          "INSERT INTO relay_sync_compaction_receipts (compacted_before, first_occurred_at,"
                          " last_occurred_at, first_event_id, last_event_id, event_count, batch_hash)"
                          " VALUES ($1::timestamptz, $2::timestamptz, $3::timestamptz, $4, $5, $6, $7)",
                          {cutoff, batch.front().OccurredAt, batch.back().OccurredAt, batch.front().EventID,
                           batch.back().EventID, static_cast<int64_t>(batch.size()), hash});
  if (!receipt) return platform::fail(std::move(receipt.error()));
  auto deleted = tx->exec(ctx, "DELETE FROM relay_sync_events WHERE event_id = ANY($1::text[])",
                          {platform::db::array_literal(idList)});
  if (!deleted) return platform::fail(std::move(deleted.error()));
  // The receipt already states batch.size() events. If it says 500 and only 499 rows went,
  // returning before the commit keeps the wrong count from being stored.
  if (*deleted != static_cast<int64_t>(batch.size()))
    return platform::fail(platform::ErrorCode::Conflict, "relay sync compaction candidate set changed");
  if (auto st = tx->commit(ctx); !st) return platform::fail(std::move(st.error()));
  return *deleted;
}

}  // namespace meshd::replication
