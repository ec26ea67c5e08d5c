// The read-nonce projection backfill: once per node (until its marker event
// exists) it republishes this node's materialized fast settlements whose fee
// transactions are missing, then walks every fast settlement event of the
// sync log and projects again those whose fee transactions are missing.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "meshd/frame/background_wait.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/tables.h"
#include "meshd/replication/replication.h"
#include "meshd/replication/sync_maintenance.h"
#include "meshd/settlement/flow/backfill.h"
#include "meshd/settlement/flow/flow.h"
#include "meshd/settlement/flow/flow_internal.h"
#include "meshd/settlement/settlement.h"
#include "meshd/settlement/state.h"
#include "platform/db/tx.h"
#include "platform/log/log.h"

namespace meshd::settlement {

using namespace std::chrono_literals;
namespace db = platform::db;
using frame::member;

// Zero and negative settings fall back to the default, while large ones are capped: 0 gives 100,
// 250 stays 250 and 2000 gives 500. The callers therefore see a limit from 1 to 500, which also
// keeps the limit + 1 of the key query small.
int64_t readNonceProjectionBackfillPageLimit() {
  int64_t n = frame::envInt("RELAY_READ_NONCE_PROJECTION_BACKFILL_LIMIT", 100);
  if (n <= 0) return 100;
  return std::min<int64_t>(n, 500);
}

// A value that is too short is replaced by the default and not raised to the minimum: 500 ms gives
// 30 s, while 1 s is kept.
frame::Duration readNonceProjectionBackfillRetryInterval() {
  auto d = frame::envDuration("RELAY_READ_NONCE_PROJECTION_BACKFILL_RETRY_INTERVAL", 30s);
  return d < 1s ? frame::Duration(30s) : d;
}

// Bounds one whole attempt, that is the marker check, the repair rounds, the walk and the marker
// write together, since the worker passes it as the timeout of a single ensure call. A setting of
// 4 s gives 45 s, not 5 s.
frame::Duration relaySyncEventBackfillTimeout() {
  auto d = frame::envDuration("RELAY_SYNC_EVENT_BACKFILL_TIMEOUT", 45s);
  return d < 5s ? frame::Duration(45s) : d;
}

// The marker's event id is derived from this payload, so the fields decide when a node counts as
// done. Changing one of them, such as raising projection_version from 4 to 5, gives an id that no
// stored marker has, and the node runs the backfill again.
Json readNonceProjectionBackfillMarkerPayload() {
  return Json::obj({{"source", "settlement_backfill"},
                    {"event_type", "READ_NONCE_PROJECTION_BACKFILL_COMPLETE"},
                    {"peer_id", frame::stableRelayPeerID(frame::configuredRelayBaseURL())},
                    {"projection_version", 4},
                    {"signless_created_cutoff", std::to_string(kReadSettlementSignlessCutoffMicro)}});
}

namespace {

void logRepairError(const platform::Context& ctx, std::string_view msg, const platform::Error& err,
                    std::optional<int64_t> events = std::nullopt) {
  replication::logRelaySyncProjectionRepairError(ctx, msg, err, events);
}

// Selects, inside the key range that starts after the cursor ($1, $2) and ends with the page's
// last key ($3, $4), the events that still lack a fee transaction on the server or the relay leg.
// An empty $1 means no lower bound. The event type inside the payload wins over the outer ones
// when it is set, so a row can match the column and still be dropped here. Sorting by
// x.occurred_at uses the timestamp; a bare occurred_at would name the text output column in
// PostgreSQL.
const std::string& pageEventsSQL() {
  static const std::string sql =
      "SELECT event_id, event_type, entity_type, entity_id, occurred_at::text, payload_canonical_json::text,"
      " payload_hash, origin_node_id, origin_signature, schema_version, COALESCE(applied_at::text, '')"
      " FROM (SELECT e.*, e.payload_canonical_json->'payload' AS p FROM relay_sync_events e"
      " WHERE e.event_type = 'read_nonce_fast_settlement_materialized'"
      " AND ($1 = '' OR (e.occurred_at, e.event_id) > (NULLIF($1, '')::timestamptz, $2))"
      " AND (e.occurred_at, e.event_id) <= ($3::timestamptz, $4)) x"
      " WHERE entity_type = 'settlement'"
      " AND COALESCE(NULLIF(p->>'event_type', ''), NULLIF(payload_canonical_json->>'event_type', ''), "
      "event_type)"
      " = 'read_nonce_fast_settlement_materialized'"
      " AND COALESCE(p->>'created_micro', '') ~ '^[0-9]+$' AND (" +
      replication::relaySyncReadNonceMissingLegSQL("server_amount_units", "server_tx_hash", "sign_hash",
                                                   "sign") +
      " OR " +
      replication::relaySyncReadNonceMissingLegSQL("relay_amount_units", "relay_tx_hash", "sign_relay_hash",
                                                   "sign_relay") +
      ") ORDER BY x.occurred_at, event_id";
  return sql;
}

}  // namespace

// Works in two phases: each event is first checked and either counted as rejected or collected,
// then the collected ones are projected in one transaction. A rejected event does not stop the
// others. With 10 events of which one is skipped, 9 are committed and projected is 9, but
// complete() is false because received is 10, and both callers treat that as a failed page.
syncProjectionSummary projectSettlementSyncEvents(frame::App& app, const platform::Context& ctx,
                                                  const std::vector<replication::relaySyncEvent>& events) {
  syncProjectionSummary s;
  s.received = static_cast<int64_t>(events.size());
  struct ready {
    // Points into the caller's events vector, which outlives this list because both are used only
    // during the call.
    const replication::relaySyncEvent* event;
    readSettlementMaterializerRow row;
  };
  std::vector<ready> toProject;
  for (const auto& e : events) {
    Json inner = member(e.Payload, "payload");
    if (!inner.is_object()) {
      ++s.invalid;
      continue;
    }
    // The checks below read the type from the inner payload, so an event that carries it only on
    // the outside gets it copied in. This changes the local copy, not the caller's event.
    if (settlementText(inner, "event_type").empty()) inner["event_type"] = e.EventType;
    if (!readNonceFastSettlementEventCanProject(inner)) {
      ++s.skipped;
      continue;
    }
    auto row = readNonceFastSettlementRowFromPayload(inner);
    if (!row) {
      ++s.invalid;
      continue;
    }
    // The proof is checked before a connection is taken for the transaction, so the transaction is
    // not held open during these checks. A failure shows up twice in the summary, as a conflict
    // and as an error text, and either one makes it incomplete.
    if (!readNonceFastSettlementProven(app, ctx, *row)) {
      ++s.conflicts;
      s.errors.push_back("settlement_projection_failed:" + std::string(kReadNonceFastEvent));
      continue;
    }
    toProject.push_back({&e, std::move(*row)});
  }
  // An empty input ends here with received and projected both 0, which counts as complete. If
  // every event was rejected, the counters already say so and no connection is needed.
  if (toProject.empty()) return s;
  // One transaction for the whole list, so that a page is projected whole or not at all.
  auto* pool = app.syncPoolOrHot();
  auto conn = pool->acquire(ctx);
  if (!conn) {
    s.error = conn.error();
    return s;
  }
  auto tx = db::Tx::begin(ctx, *conn);
  if (!tx) {
    s.error = tx.error();
    return s;
  }
  // Looked up once per transaction and handed to each projection, which spares a catalog query per
  // event.
  auto transfers = frame::tableExistsTx(ctx, *tx, "wallet_ledger_transfers");
  if (!transfers) {
    s.error = transfers.error();
    return s;
  }
  for (const auto& p : toProject) {
    if (auto st = projectReadNonceFastSettlementTx(ctx, *tx, p.row, *transfers); !st) {
      s.error = st.error();
      return s;
    }
    // The projected mark shares the transaction with the projection itself, so an event cannot be
    // stored as projected while its rows are rolled back.
    if (auto st = replication::markRelaySyncProjectionStateTx(ctx, *tx, p.event->EventID,
                                                              replication::kRelaySyncProjected);
        !st) {
      s.error = st.error();
      return s;
    }
  }
  if (auto st = tx->commit(ctx); !st) {
    s.error = st.error();
    return s;
  }
  // Set only after the commit, so each error return above leaves projected at 0.
  s.projected = static_cast<int64_t>(toProject.size());
  return s;
}

platform::Result<std::vector<readSettlementMaterializerRow>> readNonceProjectionRepairRows(
    frame::App& app, const platform::Context& ctx, int64_t limit, const std::vector<int64_t>& setAside) {
  std::vector<readSettlementMaterializerRow> out;
  // The empty result makes the repair round report 0 rows, which its caller takes as the end of
  // the repair.
  if (limit <= 0) return out;
  auto conn = app.syncPoolOrHot()->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // The ids travel as a text array that the query casts to bigint[]. With an empty array the test
  // <> ALL holds for each row, so the first round leaves nothing out.
  std::vector<std::string> ids;
  for (int64_t id : setAside) ids.push_back(std::to_string(id));
  // A leg counts only when its amount is positive: a row with server amount 5, a stored server
  // transaction and relay amount 0 is not selected. A missing hash and a hash without a ttx row
  // are treated alike. The left join keeps settlements that have no wallet_nonce row.
  auto rows =
      conn->query(ctx,
                  std::string("SELECT ") + std::string(kReadSettlementEventColumns) +
                      " FROM relay_read_settlements s LEFT JOIN wallet_nonce n ON n.nonce_id = s.nonce_id"
                      " WHERE s.materialized_at IS NOT NULL AND s.id <> ALL($2::bigint[]) AND ("
                      " (s.server_amount_units > 0 AND (s.server_tx_hash IS NULL OR NOT EXISTS"
                      " (SELECT 1 FROM ttx WHERE ttx.tx_hash = s.server_tx_hash)))"
                      " OR (s.relay_amount_units > 0 AND (s.relay_tx_hash IS NULL OR NOT EXISTS"
                      " (SELECT 1 FROM ttx WHERE ttx.tx_hash = s.relay_tx_hash))))"
                      " ORDER BY s.id LIMIT $1",
                  {limit, db::textArray(ids)});
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("read nonce repair rows"));
  for (auto r : *rows)
    if (auto row = readSettlementEventRow(r)) out.push_back(std::move(*row));
  return out;
}

// Runs in three steps: select the rows, store a rebuilt sync event for each one that has a proof,
// then project those events together. An error ends the round, and the caller gives up the
// attempt; ids handled so far matter only within that attempt.
platform::Result<readNonceRepairRound> repairReadNonceProjectionFromSettlements(
    frame::App& app, const platform::Context& ctx, int64_t limit, std::vector<int64_t>& handled) {
  auto rows = readNonceProjectionRepairRows(app, ctx, limit, handled);
  if (!rows) return std::unexpected(std::move(rows.error()));
  readNonceRepairRound round{static_cast<int64_t>(rows->size()), 0};
  if (rows->empty()) return round;
  std::vector<replication::relaySyncEvent> events;
  for (const auto& row : *rows) {
    // Each row is looked at once per attempt: one that cannot be repaired
    // (no proof, or a leg without a tx hash) must not hold up the walk.
    handled.push_back(row.ID);
    if (!readSettlementEventHasPortableProof(row)) {
      platform::log::warn(fmt::format("settlement {} has no bounded portable proof", row.ID),
                          {{"nonce_id", row.NonceID}});
      continue;
    }
    const Json payload = readSettlementEventPayload(row);
    auto sync = buildSettlementRelaySyncEvent(kReadNonceFastEvent, row.NonceID, payload);
    if (!sync.ok)
      return platform::fail(platform::ErrorCode::Internal,
                            fmt::format("settlement {} sync event is not canonical", row.ID));
    // The event is stored before the projection below, which marks its state by event id. Storing
    // happens row by row, so a failure on a later row returns before the projection of the whole
    // round.
    if (!persistSettlementEventFullOnPool(app, ctx, app.syncPoolOrHot(), kReadNonceFastEvent, row.NonceID,
                                          payload, "repair"))
      return platform::fail(platform::ErrorCode::Database,
                            fmt::format("settlement {} repair event persistence failed", row.ID));
    events.push_back(std::move(sync.event));
  }
  // When no row of the round had a proof, this returns rows above 0 with repaired 0, and the
  // caller goes on to the next round instead of stopping.
  if (events.empty()) return round;
  auto s = projectSettlementSyncEvents(app, ctx, events);
  if (s.error) return std::unexpected(std::move(*s.error));
  // Unlike a skipped row without a proof, an event that was republished here but not projected
  // fails the round.
  if (!s.complete())
    return platform::fail(
        platform::ErrorCode::Conflict,
        fmt::format("repair page incomplete: events={} projected={} skipped={} conflicts={} "
                    "invalid={} errors={}",
                    s.received, s.projected, s.skipped, s.conflicts, s.invalid, s.errors.size()));
  round.repaired = static_cast<int64_t>(events.size());
  return round;
}

// Reads a page in two queries. The first takes the next keys whether or not they need work, and
// the second loads only the events in that range that do. The cursor can thus pass long stretches
// that are already projected, and a page may have keys but no events.
platform::Result<readNonceBackfillPage> readNonceProjectionBackfillPage(frame::App& app,
                                                                        const platform::Context& ctx,
                                                                        const std::string& cursorAt,
                                                                        const std::string& cursorID,
                                                                        int64_t limit) {
  readNonceBackfillPage page;
  if (limit <= 0) return page;
  auto conn = app.syncPoolOrHot()->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // One key more than the limit is requested to learn whether another page follows. With limit 100
  // and 101 keys returned, n is 100, more is true and the end key is at index 99; the extra key
  // opens the next page. The table name in ORDER BY matters: the bare name would mean the text
  // column of the output, and text order need not agree with the timestamp comparison of the
  // cursor.
  auto keys = conn->query(ctx,
                          "SELECT occurred_at::text, event_id FROM relay_sync_events"
                          " WHERE event_type = 'read_nonce_fast_settlement_materialized'"
                          " AND ($1 = '' OR (occurred_at, event_id) > (NULLIF($1, '')::timestamptz, $2))"
                          " ORDER BY relay_sync_events.occurred_at, event_id LIMIT $3",
                          {cursorAt, cursorID, limit + 1});
  if (!keys) return std::unexpected(std::move(keys.error()).wrap("read nonce backfill keys"));
  const int64_t n = std::min<int64_t>(limit, static_cast<int64_t>(keys->size()));
  page.keys = n;
  page.more = static_cast<int64_t>(keys->size()) > limit;
  if (n == 0) return page;
  page.endAt = std::string((*keys)[n - 1].text(0));
  page.endID = std::string((*keys)[n - 1].text(1));
  auto rows = conn->query(ctx, pageEventsSQL(), {cursorAt, cursorID, page.endAt, page.endID});
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("read nonce backfill events"));
  auto events = replication::scanRelaySyncEventRows(*rows, static_cast<size_t>(n));
  if (!events) return std::unexpected(std::move(events.error()).wrap("read nonce backfill events"));
  page.events = std::move(*events);
  return page;
}

namespace {

// Both halves are copied under one lock, so the time and the id belong to the same key. Two empty
// strings mean a start from the beginning.
std::pair<std::string, std::string> cursorOf(frame::App& app) {
  std::lock_guard lock(app.settlement->readNonceBackfillMu);
  return {app.settlement->readNonceBackfillAt, app.settlement->readNonceBackfillID};
}

void setCursor(frame::App& app, std::string at, std::string id) {
  std::lock_guard lock(app.settlement->readNonceBackfillMu);
  app.settlement->readNonceBackfillAt = std::move(at);
  app.settlement->readNonceBackfillID = std::move(id);
}

}  // namespace

// Returns true only when the marker already exists or has just been committed; false asks the
// worker to try again. The order is fixed: marker check, repair from settlements, walk of the log,
// marker. The walk's position is kept in app.settlement, so a later attempt in the same process
// resumes after the last finished page.
bool ensureReadNonceProjectionBackfill(frame::App& app, const platform::Context& ctx) {
  if (!app.hotPool() || !app.settlement) return false;
  for (auto table : {"relay_sync_events", "relay_read_settlements", "ttx"})
    if (!frame::explorerTableExists(app, ctx, table)) return false;

  const Json marker = readNonceProjectionBackfillMarkerPayload();
  auto markerID = frame::stablePayloadID("read_nonce_projection_backfill", marker);
  if (!markerID) return false;
  {
    // The enclosing braces end this connection's life before the repair and the walk acquire their
    // own.
    auto conn = app.hotPool()->acquire(ctx);
    if (!conn) {
      logRepairError(ctx, "read nonce projection backfill marker scan failed", conn.error());
      return false;
    }
    auto rows = conn->query(ctx, "SELECT 1 FROM relay_sync_events WHERE event_id = $1", {*markerID});
    if (!rows) {
      logRepairError(ctx, "read nonce projection backfill marker scan failed", rows.error());
      return false;
    }
    if (!rows->empty()) {
      setCursor(app, "", "");
      return true;
    }
  }

  const int64_t limit = readNonceProjectionBackfillPageLimit();
  // Grows over the rounds of this attempt and keeps rows without a proof from being selected
  // again. A new attempt starts with an empty list and looks at them once more.
  std::vector<int64_t> handled;
  // If the context ends here, the loop is left without an error, and the first check of the walk
  // below returns false, so the marker is not written.
  while (!ctx.done()) {
    auto repaired = repairReadNonceProjectionFromSettlements(app, ctx, limit, handled);
    if (!repaired) {
      logRepairError(ctx, "read nonce durable settlement repair failed", repaired.error());
      return false;
    }
    if (repaired->rows == 0) break;
    if (repaired->repaired > 0)
      platform::log::info("read nonce durable settlement repair applied",
                          {{"settlements", repaired->repaired}});
  }

  while (true) {
    if (ctx.done()) return false;
    auto [at, id] = cursorOf(app);
    auto page = readNonceProjectionBackfillPage(app, ctx, at, id, limit);
    if (!page) {
      logRepairError(ctx, "read nonce projection backfill scan failed", page.error());
      return false;
    }
    if (page->keys == 0) break;
    if (!page->events.empty()) {
      auto s = projectSettlementSyncEvents(app, ctx, page->events);
      const int64_t events = static_cast<int64_t>(page->events.size());
      if (s.error) {
        logRepairError(ctx, "read nonce projection backfill apply failed", *s.error, events);
        return false;
      }
      // The cursor has not moved yet, so the next attempt reads this page again. Events projected
      // meanwhile are filtered out by the query for missing legs.
      if (!s.complete()) {
        platform::log::warn("read nonce projection backfill did not project the complete page",
                            {{"events", events},
                             {"projected", s.projected},
                             {"skipped", s.skipped},
                             {"conflicts", s.conflicts},
                             {"invalid", s.invalid},
                             {"errors", static_cast<int64_t>(s.errors.size())}});
        return false;
      }
      platform::log::info("read nonce projection backfill applied",
                          {{"events", events}, {"projected", s.projected}});
    }
    // Advances only once the page is projected or needed nothing, which also covers pages without
    // events.
    setCursor(app, page->endAt, page->endID);
    if (!page->more) break;
  }

  // Written last, because its presence makes later attempts return at once. A failure to acquire,
  // begin, append or commit ends up in written, so the single check below handles them all.
  auto conn = app.hotPool()->acquire(ctx);
  platform::Status written = conn ? platform::Status() : platform::Status(std::unexpected(conn.error()));
  if (conn) {
    auto tx = db::Tx::begin(ctx, *conn);
    if (!tx) {
      written = std::unexpected(tx.error());
    } else {
      const std::string peer = settlementText(marker, "peer_id");
      written =
          replication::appendRelaySyncEventTx(ctx, *tx, *markerID, "READ_NONCE_PROJECTION_BACKFILL_COMPLETE",
                                              marker, "read_nonce_projection_backfill", peer, "");
      if (written) written = tx->commit(ctx);
    }
  }
  if (!written) {
    logRepairError(ctx, "read nonce projection backfill marker failed", written.error());
    return false;
  }
  setCursor(app, "", "");
  return true;
}

// The worker holds app by reference, so app must outlive it. Each attempt gets a fresh timeout on
// a context tied to the stop token. The thread ends after the first success or when a stop cuts
// the wait short.
void startReadNonceProjectionBackfillWorker(frame::App& app) {
  if (!app.hotPool() || !app.settlement) return;
  app.startWorker("read nonce projection backfill", [&app](std::stop_token stop) {
    const platform::Context bg(stop);
    while (!stop.stop_requested()) {
      if (ensureReadNonceProjectionBackfill(app, bg.with_timeout(relaySyncEventBackfillTimeout()))) return;
      if (!frame::sleepUnlessStopped(stop, readNonceProjectionBackfillRetryInterval())) return;
    }
  });
}

}  // namespace meshd::settlement
