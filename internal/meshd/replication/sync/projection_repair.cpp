// Sync projection repair: stored events whose projected rows are missing or
// whose projection stands in conflict, fed once more through the batch apply.
#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "meshd/frame/tables.h"
#include "meshd/ledger/certificate_reconciler.h"
#include "meshd/replication/log_horizon.h"
#include "meshd/replication/sync_log.h"
#include "meshd/replication/sync_maintenance.h"

namespace meshd::replication {

namespace db = platform::db;

namespace {

// The payload's inner "payload" and the effective event type of a settlement event.
constexpr std::string_view kInnerSQL = "(e.payload_canonical_json->'payload')";
// The inner document's type wins, then the outer document's, then the row's own column. NULLIF
// turns an empty string into NULL, so an inner event_type of '' falls through to the outer one
// instead of standing as the type.
constexpr std::string_view kEffectiveTypeSQL =
    "COALESCE(NULLIF(e.payload_canonical_json->'payload'->>'event_type', ''),"
    " NULLIF(e.payload_canonical_json->>'event_type', ''), e.event_type)";

// The key is spliced between quotes without escaping, so pass only fixed names from this code, not
// event data. The expression is NULL when the key is absent, which is why the conditions wrap it
// in COALESCE before testing it.
std::string inner(std::string_view key) {
  return std::string(kInnerSQL) + "->>'" + std::string(key) + "'";
}

// Accepts 16 to 64 whole bytes of hex in either case, so 32 to 128 digits and an even count: 64
// digits pass, while 30, 33 and 130 do not. An item with such a hash is not counted as a gap.
std::string hexHashSQL(std::string_view expr) {
  return "lower(" + std::string(expr) + ") ~ '^([0-9a-f]{2}){16,64}$'";
}

// F1 to F3: a settlement event whose ledger transfer rows are missing. The
// effective type and the transfer's hash are the row's kept columns (the same
// readings of its document), so that only a batch or a read-nonce settlement
// has its document read.
std::string financialGapSQL() {
  // The conditions below read columns through the alias e, so a query that embeds them must give
  // its event rows that name.
  const std::string eff = "e.settlement_event_type";
  // The NULL test matters: NOT EXISTS is true for a NULL hash, since equality with NULL matches no
  // row, and an event without a readable hash would then look like a gap in each scan.
  const std::string f1 = "(" + eff +
                         " = 'certified_wallet_transfer_applied' AND e.settlement_tx_hash IS NOT NULL"
                         " AND NOT EXISTS (SELECT 1 FROM ttx WHERE ttx.tx_hash = e.settlement_tx_hash))";
  // One missing item makes the whole batch event a gap: with three hashes of which two are in ttx,
  // the event is still taken. The CASE puts an empty array in place of items that are absent or
  // not an array, because jsonb_array_elements raises an error on a scalar or an object.
  const std::string f2 =
      "(" + eff +
      " = 'certified_wallet_transfer_batch_applied' AND EXISTS (SELECT 1 FROM jsonb_array_elements(CASE WHEN"
      " jsonb_typeof(" +
      std::string(kInnerSQL) + "->'items') = 'array' THEN " + std::string(kInnerSQL) +
      "->'items' ELSE '[]'::jsonb END) it WHERE " + hexHashSQL("it->>'tx_hash'") +
      " AND NOT EXISTS (SELECT 1 FROM ttx WHERE ttx.tx_hash = decode(lower(it->>'tx_hash'), 'hex'))))";
  // A read-nonce settlement has a server leg and a relay leg, each with its own amount, hash and
  // signature keys. Either one missing is enough, hence the OR.
  const std::string legs =
      relaySyncReadNonceMissingLegSQL("server_amount_units", "server_tx_hash", "sign_hash", "sign") + " OR " +
      relaySyncReadNonceMissingLegSQL("relay_amount_units", "relay_tx_hash", "sign_relay_hash", "sign_relay");
  // The one-row subquery offers the inner payload under the name p for the leg tests. An event
  // whose created_micro is absent or not all digits is left out, whatever its legs look like.
  const std::string f3 = "(" + eff + " = 'read_nonce_fast_settlement_materialized' AND COALESCE(" +
                         inner("created_micro") + ", '') ~ '^[0-9]+$' AND EXISTS (SELECT 1 FROM (SELECT " +
                         std::string(kInnerSQL) + " AS p) leg WHERE " + legs + "))";
  // The outer parentheses are needed: callers append this text after an AND, and without them the
  // second and third alternatives would escape the filters in front.
  return "(" + f1 + " OR " + f2 + " OR " + f3 + ")";
}

// A predicate over an event row named e, with the projected table it looks into. The sql is only
// valid where that table exists.
struct windowCondition {
  std::string_view table;
  std::string sql;
};

// Each condition only when its target table exists, in this order.
std::vector<windowCondition> windowConditions() {
  // Each condition below pairs a shape test on the event with a NOT EXISTS on its projected row.
  // Ids are mostly compared as text by casting the table's side, so a malformed id in an event
  // simply matches nothing instead of failing a cast. The delegated spend rule compares as numeric
  // after a digits test, so '007' finds rule 7 and a very long number does not overflow an integer
  // type.
  const std::string eff(kEffectiveTypeSQL);
  const std::string p = "e.payload_canonical_json";
  return {
      {"zk_coupons",
       "(e.event_type = 'ZK_COUPON_UPSERT' AND e.entity_type = 'zk_coupon' AND NOT EXISTS (SELECT 1 FROM"
       " zk_coupons z WHERE z.id::text = e.entity_id))"},
      {"zk_payments",
       "(e.event_type = 'ZK_PAYMENT_UPSERT' AND lower(" + p +
           "->'row'->>'tx_hash') ~ '^([0-9a-f]{2})+$' AND NOT EXISTS (SELECT 1 FROM zk_payments z"
           " WHERE z.tx_hash = decode(lower(" +
           p + "->'row'->>'tx_hash'), 'hex')))"},
      {"zk_blocks",
       "(e.event_type = 'ZK_BLOCK_UPSERT' AND e.entity_type = 'zk_block' AND NOT EXISTS (SELECT 1 FROM"
       " zk_blocks z WHERE z.block_id::text = e.entity_id))"},
      {"zk_block_coverage",
       "(e.event_type = 'ZK_BLOCK_SIGN' AND e.entity_type = 'zk_block_sign' AND COALESCE(" + p +
           "->>'zk_id', '') <> '' AND EXISTS (SELECT 1 FROM jsonb_array_elements_text(CASE WHEN "
           "jsonb_typeof(" +
           p + "->'block_ids') = 'array' THEN " + p +
           "->'block_ids' ELSE '[]'::jsonb END) b WHERE lower(b) ~"
           " '^[0-9a-f]{16}$' AND NOT EXISTS (SELECT 1 FROM zk_block_coverage c WHERE c.zk_id::text = " +
           p + "->>'zk_id' AND c.block_id::text = lower(b))))"},
      {"zk_block_subscriptions",
       "(e.event_type = 'ZK_SUBSCRIPTION_UPSERT' AND NOT EXISTS (SELECT 1 FROM zk_block_subscriptions s WHERE"
       " s.block_id::text = COALESCE(" +
           p + "->'row'->>'block_id', '') AND s.zk_id::text = COALESCE(" + p + "->'row'->>'zk_id', '')))"},
      {"ttx", "(e.entity_type = 'settlement' AND " + financialGapSQL() + ")"},
      {"wallet_balance_hold_events",
       std::string("(e.entity_type = 'settlement' AND e.settlement_event_type") +
           " IN ('wallet_balance_hold_locked', 'wallet_balance_hold_released', "
           "'wallet_balance_hold_captured')"
           " AND COALESCE(" +
           inner("idempotency_key") +
           ", '') <> '' AND NOT EXISTS (SELECT 1 FROM"
           " wallet_balance_hold_events h WHERE h.idempotency_key = " +
           inner("idempotency_key") + "))"},
      {"delegated_spend_rules", "(e.entity_type = 'delegated_spend_rule' AND " + eff +
                                    " = 'WALLET_DSR_CREATE' AND COALESCE(" + inner("id") +
                                    ", '') ~ '^[0-9]+$' AND NOT EXISTS (SELECT 1 FROM delegated_spend_rules r"
                                    " WHERE r.id::numeric = (" +
                                    inner("id") + ")::numeric))"},
      {"system_chain_entries",
       "(e.event_type = 'SYSTEM_CHAIN_ENTRY_APPENDED' AND e.entity_type = 'system_chain_entry' AND " + p +
           "->>'source' = 'system_chain' AND lower(" + p +
           "->'entry'->>'entry_hash') ~ '^[0-9a-f]{64}$' AND NOT"
           " EXISTS (SELECT 1 FROM system_chain_entries s WHERE lower(s.entry_hash) = lower(" +
           p + "->'entry'->>'entry_hash')))"},
  };
}

// The result is dereferenced without a test, so the functions that reach it return early when
// app.hotPool() is null.
db::Pool* repairPool(frame::App& app) {
  return app.syncPoolOrHot();
}

// The statement must select kRelaySyncEventColumnsSQL, since the rows go straight to
// scanRelaySyncEventRows. Callers pass the statement's LIMIT as the hint.
platform::Result<std::vector<relaySyncEvent>> queryEvents(frame::App& app, const platform::Context& ctx,
                                                          const std::string& sql,
                                                          const std::vector<db::Param>& params, size_t hint) {
  auto conn = repairPool(app)->acquire(ctx);
  if (!conn) return platform::fail(std::move(conn.error()));
  auto rows = conn->query(ctx, sql, params);
  if (!rows) return platform::fail(std::move(rows.error()));
  return scanRelaySyncEventRows(*rows, hint);
}

}  // namespace

// On by default: only the value 0 turns the repair off, so a setting such as "false" leaves it
// running.
bool relaySyncProjectionRepairEnabled() {
  return frame::getenvClean("RELAY_SYNC_PROJECTION_REPAIR_ENABLED") != "0";
}
// Bounds the events applied in one pass, shared by gaps, conflicts and window together. A setting
// of 2000 is cut to 500.
int64_t relaySyncProjectionRepairLimit() {
  return std::min<int64_t>(frame::envPositiveInt("RELAY_SYNC_PROJECTION_REPAIR_LIMIT", 5), 500);
}
// Bounds the log rows one window page walks, not the events repaired. The fallback equals the cap,
// so the setting can only make the page smaller.
int64_t relaySyncProjectionRepairScanLimit() {
  return std::min<int64_t>(frame::envPositiveInt("RELAY_SYNC_PROJECTION_REPAIR_SCAN_LIMIT", 500), 500);
}

platform::Result<std::vector<relaySyncEvent>> relaySyncFinancialGapCandidates(frame::App& app,
                                                                              const platform::Context& ctx,
                                                                              int64_t limit) {
  // A missing pool or table gives an empty list rather than an error, so the rest of a repair pass
  // still runs.
  if (limit <= 0 || !app.hotPool() || !frame::explorerTableExists(app, ctx, "relay_sync_events") ||
      !frame::explorerTableExists(app, ctx, "ttx"))
    return std::vector<relaySyncEvent>{};
  // Only the events stored since the last pass that found fewer than limit;
  // an older gap is the window's, which walks the whole log. The next pass
  // starts at this one's horizon: an event committed after this scan's
  // snapshot was stored by a transaction running then, so no earlier than
  // that. The first pass reads them all.
  State* s = app.replication.get();
  std::string from;
  // The lock covers only the copy, not the queries that follow. Without a State the start stays
  // empty and each call reads the log's settlement events from the beginning.
  if (s) {
    std::lock_guard lock(s->events.syncProjectionRepairMu);
    from = s->events.syncFinancialGapScanFrom;
  }
  auto conn = repairPool(app)->acquire(ctx);
  if (!conn) return platform::fail(std::move(conn.error()));
  // Must be read before the scan's own query. Taken afterwards, it could lie past an event that
  // was committed between the two, which this scan would then never see.
  auto next = replicatedLogHorizon(ctx, *conn, kSyncLogHorizonMargin);
  if (!next) return platform::fail(std::move(next.error()).wrap("relay sync financial gap scan"));
  // The window's rows are taken first, by the index of their store time, and
  // only then tested and ordered: on a log without statistics the planner
  // would otherwise walk the whole log in event order or by type. Compiling
  // the tests costs more than running them on a window.
  static const std::string sql =
      "WITH w AS MATERIALIZED (SELECT * FROM relay_sync_events e WHERE e.entity_type = 'settlement'"
      " AND e.logged_at >= $2::timestamptz ORDER BY e.logged_at)"
      " SELECT " +
      std::string(kRelaySyncEventColumnsSQL) +
      " FROM w e WHERE e.event_type IN ('certified_wallet_transfer_applied',"
      " 'certified_wallet_transfer_batch_applied', 'read_nonce_fast_settlement_materialized') AND " +
      financialGapSQL() + " ORDER BY e.occurred_at, e.event_id LIMIT $1";
  // SET LOCAL lasts only until the transaction ends and has no effect outside one. The transaction
  // therefore keeps the jit setting from staying on the pooled connection for its next user.
  auto tx = conn->begin(ctx, db::TxOptions{db::IsolationLevel::ReadCommitted, true});
  if (!tx) return platform::fail(std::move(tx.error()));
  if (auto off = tx->exec(ctx, "SET LOCAL jit = off"); !off) return platform::fail(std::move(off.error()));
  auto rows = tx->query(ctx, sql, {limit, from.empty() ? std::string("-infinity") : from});
  if (!rows) return platform::fail(std::move(rows.error()));
  if (auto st = tx->commit(ctx); !st) return platform::fail(std::move(st.error()));
  auto events = scanRelaySyncEventRows(*rows, static_cast<size_t>(limit));
  if (!events) return events;
  // Fewer rows than the limit means the scan reached the end of its window; a full page may have
  // left gaps behind. With two gaps and a limit of 1, the first comes back on each call and the
  // start stays put; with a limit of 5 both come back and the start moves. It moves before
  // anything is applied, so a gap whose apply fails may be left to the window walk.
  if (s && static_cast<int64_t>(events->size()) < limit) {
    std::lock_guard lock(s->events.syncProjectionRepairMu);
    s->events.syncFinancialGapScanFrom = *next;
  }
  return events;
}

// The conflicts tried longest ago come first: every retry of a conflict that
// stays rewrites its row's updated_at, so conflicts that never resolve take
// their turn with the others instead of coming first for ever.
platform::Result<std::vector<relaySyncEvent>> relaySyncProjectionConflictCandidates(
    frame::App& app, const platform::Context& ctx, int64_t limit) {
  if (limit <= 0 || !app.hotPool() || !frame::explorerTableExists(app, ctx, "relay_sync_conflicts") ||
      !frame::explorerTableExists(app, ctx, "relay_sync_events"))
    return std::vector<relaySyncEvent>{};
  // Grouping gives an event one place however many conflict rows it has, dated by its latest try:
  // tried at 10:00 and 10:05, it comes after one tried at 10:02. The outer ORDER BY repeats the
  // order because a join does not keep that of its subquery.
  const std::string sql =
      "SELECT " + std::string(kRelaySyncEventColumnsSQL) +
      " FROM (SELECT event_id, max(updated_at) AS tried_at FROM relay_sync_conflicts"
      " WHERE status IN ('open', 'acknowledged') AND local_hash = 'projection' GROUP BY event_id"
      " ORDER BY tried_at, event_id LIMIT $1) c JOIN relay_sync_events e ON e.event_id = c.event_id"
      " ORDER BY c.tried_at, c.event_id";
  return queryEvents(app, ctx, sql, {limit}, static_cast<size_t>(limit));
}

// Time and id of the last event the walk has finished with. An empty pair means the walk starts at
// the oldest event. The two are read under one lock so that they belong to the same event.
std::pair<std::string, std::string> relaySyncProjectionRepairCursor(frame::App& app) {
  State* s = app.replication.get();
  if (!s) return {};
  std::lock_guard lock(s->events.syncProjectionRepairMu);
  return {s->events.syncProjectionCursorAt, s->events.syncProjectionCursorID};
}

// Call this only once the page's candidates have been dealt with, since the walk will not see
// those events again until it wraps. An empty page changes nothing, so a default page may be
// passed.
void advanceRelaySyncProjectionRepairPage(frame::App& app, const relaySyncProjectionRepairPage& page) {
  State* s = app.replication.get();
  if (!s || page.Count == 0) return;
  std::lock_guard lock(s->events.syncProjectionRepairMu);
  s->events.syncProjectionCursorAt = page.EndAt;
  s->events.syncProjectionCursorID = page.EndID;
}

void resetRelaySyncProjectionRepairCursor(frame::App& app) {
  State* s = app.replication.get();
  if (!s) return;
  std::lock_guard lock(s->events.syncProjectionRepairMu);
  s->events.syncProjectionCursorAt.clear();
  s->events.syncProjectionCursorID.clear();
}

// Picks the next stretch of the log without moving the cursor past it; the caller does that later.
// The start is exclusive and the end inclusive.
platform::Result<relaySyncProjectionRepairPage> relaySyncProjectionRepairWindow(frame::App& app,
                                                                                const platform::Context& ctx,
                                                                                int64_t size) {
  relaySyncProjectionRepairPage page;
  if (size <= 0 || !app.hotPool() || !frame::explorerTableExists(app, ctx, "relay_sync_events")) return page;
  auto [at, id] = relaySyncProjectionRepairCursor(app);
  page.StartAt = at;
  page.StartID = id;
  auto conn = repairPool(app)->acquire(ctx);
  if (!conn) return platform::fail(std::move(conn.error()));
  // Comparing the pair keeps events of the same occurred_at from being skipped or read twice at a
  // page boundary. NULLIF keeps an empty cursor from being cast to a timestamp. The table name in
  // ORDER BY is needed because a bare occurred_at would mean the selected text column, and the
  // sort would be by text.
  auto rows = conn->query(ctx,
                          "SELECT occurred_at::text, event_id FROM relay_sync_events"
                          " WHERE $1 = '' OR (occurred_at, event_id) > (NULLIF($1, '')::timestamptz, $2)"
                          " ORDER BY relay_sync_events.occurred_at, event_id LIMIT $3",
                          {at, id, size});
  if (!rows) return platform::fail(std::move(rows.error()));
  page.Count = rows->size();
  if (page.Count > 0) {
    auto last = (*rows)[rows->size() - 1];
    page.EndAt = std::string(last.text(0));
    page.EndID = std::string(last.text(1));
  } else if (!at.empty()) {
    // The end of the log: the next pass starts again at its oldest event.
    resetRelaySyncProjectionRepairCursor(app);
  }
  return page;
}

platform::Result<relaySyncWindowCandidates> relaySyncProjectionRepairCandidatesInPage(
    frame::App& app, const platform::Context& ctx, int64_t limit, const relaySyncProjectionRepairPage& page) {
  relaySyncWindowCandidates out;
  if (limit <= 0 || page.Count == 0 || !app.hotPool() ||
      !frame::explorerTableExists(app, ctx, "relay_sync_events"))
    return out;
  std::string any;
  // A statement that names a missing table fails as a whole, so the condition of an absent table
  // is left out and the others still work. With none left there is nothing to look for.
  for (const auto& c : windowConditions()) {
    if (!frame::explorerTableExists(app, ctx, c.table)) continue;
    any += any.empty() ? c.sql : " OR " + c.sql;
  }
  if (any.empty()) return out;
  const std::string sql =
      "SELECT " + std::string(kRelaySyncEventColumnsSQL) +
      " FROM relay_sync_events e WHERE ($1 = '' OR (e.occurred_at, e.event_id) >"
      " (NULLIF($1, '')::timestamptz, $2)) AND (e.occurred_at, e.event_id) <= ($3::timestamptz, $4)"
      " AND (" +
      any + ") ORDER BY e.occurred_at, e.event_id LIMIT $5";
  // One row more than the limit is asked for, only to learn whether the page holds more. With four
  // gaps in the page and a limit of 2, three rows are read, two are returned and overflow is set.
  auto events = queryEvents(app, ctx, sql, {page.StartAt, page.StartID, page.EndAt, page.EndID, limit + 1},
                            static_cast<size_t>(limit + 1));
  if (!events) return platform::fail(std::move(events.error()));
  out.events = std::move(*events);
  if (static_cast<int64_t>(out.events.size()) > limit) {
    out.events.resize(static_cast<size_t>(limit));
    out.overflow = true;
  }
  return out;
}

// Of 5 places left, conflicts may take 4. With exactly one left, each call flips the shared turn,
// so call it once per pass or the alternation breaks.
int64_t relaySyncProjectionConflictRoom(frame::App& app, int64_t remaining) {
  if (remaining <= 0) return 0;
  // Conflicts leave the window at least one place, so that conflicts that
  // never resolve cannot stop the walk over the log; with a single place the
  // two take turns.
  if (remaining >= 2) return remaining - 1;
  State* s = app.replication.get();
  if (!s) return 1;
  std::lock_guard lock(s->events.syncProjectionRepairMu);
  s->events.syncProjectionConflictTurn = !s->events.syncProjectionConflictTurn;
  return s->events.syncProjectionConflictTurn ? 1 : 0;
}

// Fills one batch from three sources in order: financial gaps, conflicts, then the log window. A
// failed scan or apply is logged and ends the pass with the cursor unmoved, so the next pass reads
// the same page again.
void runRelaySyncProjectionRepair(frame::App& app, const platform::Context& ctx) {
  if (!app.hotPool() || !relaySyncProjectionRepairEnabled()) return;
  ledger::runLedgerCertificateProjectionReconciliationUnlessOwned(app, ctx);
  if (ctx.done()) return;
  const int64_t limit = relaySyncProjectionRepairLimit();

  std::vector<relaySyncEvent> candidates;
  std::unordered_set<std::string> taken;
  // Keeps the first occurrence of an event, as one event can be a gap, a conflict and a window
  // candidate at once and should take a single place. Events are moved out of the given list, so
  // it must not be read afterwards.
  auto add = [&](std::vector<relaySyncEvent>& more) {
    for (auto& e : more) {
      if (static_cast<int64_t>(candidates.size()) >= limit) return;
      if (taken.insert(e.EventID).second) candidates.push_back(std::move(e));
    }
  };
  auto gaps = relaySyncFinancialGapCandidates(app, ctx, limit);
  if (!gaps)
    return logRelaySyncProjectionRepairError(ctx, "relay sync financial gap scan failed", gaps.error());
  add(*gaps);
  if (const int64_t room =
          relaySyncProjectionConflictRoom(app, limit - static_cast<int64_t>(candidates.size()));
      room > 0) {
    auto conflicts = relaySyncProjectionConflictCandidates(app, ctx, room);
    if (!conflicts)
      return logRelaySyncProjectionRepairError(ctx, "relay sync projection repair conflict scan failed",
                                               conflicts.error());
    add(*conflicts);
  }
  // Stays empty when the earlier sources have filled the limit, and the advance calls below then
  // leave the cursor where it is.
  relaySyncProjectionRepairPage page;
  bool overflow = false;
  if (static_cast<int64_t>(candidates.size()) < limit) {
    auto window = relaySyncProjectionRepairWindow(app, ctx, relaySyncProjectionRepairScanLimit());
    if (!window)
      return logRelaySyncProjectionRepairError(ctx, "relay sync projection repair page scan failed",
                                               window.error());
    page = *window;
    if (page.Count > 0) {
      // The page query does not know which events were already taken, so they count towards its
      // limit and its overflow. The page may then be read once more than needed, but it is not
      // passed over with candidates left in it.
      auto inPage = relaySyncProjectionRepairCandidatesInPage(
          app, ctx, limit - static_cast<int64_t>(candidates.size()), page);
      if (!inPage)
        return logRelaySyncProjectionRepairError(ctx, "relay sync projection repair candidate scan failed",
                                                 inPage.error());
      overflow = inPage->overflow;
      add(inPage->events);
    }
  }
  // Overflow cannot be set here, as it comes with at least one candidate. The page was searched in
  // full and needs no repair, so the walk goes on.
  if (candidates.empty()) return advanceRelaySyncProjectionRepairPage(app, page);

  relaySyncApplySummary summary;
  if (auto st = applyRelaySyncEvents(app, ctx, candidates, {"projection_repair", ""}, summary); !st) {
    return logRelaySyncProjectionRepairError(ctx, "relay sync projection repair apply failed", st.error(),
                                             static_cast<int64_t>(candidates.size()));
  }
  // After an overflow the cursor stays, so that the next pass finds the page's remaining
  // candidates; events repaired now no longer match the conditions.
  if (!overflow) advanceRelaySyncProjectionRepairPage(app, page);
  if (summary.Projected > 0 || summary.Conflicts > 0) {
    platform::log::info("relay sync projection repair applied",
                        {{"events", static_cast<int64_t>(candidates.size())},
                         {"projected", summary.Projected},
                         {"conflicts", summary.Conflicts}});
  }
}

}  // namespace meshd::replication
