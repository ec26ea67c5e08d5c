// Two read-only views of the ledger working state: the mempool of intents that
// peers handed in, and the recovery view (status, checkpoints, runtime state).
#include <string>

#include "meshd/frame/answers.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/payload_fields.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/observability/observability.h"
#include "meshd/rounds/peer_records.h"
#include "meshd/rounds/rounds.h"
#include "platform/json/reader.h"

namespace meshd::rounds {

namespace {

namespace http = platform::http;

// Used when the caller gives no limit, and also when the limit given is out of range.
constexpr int64_t kDefaultMempoolLimit = 50;
constexpr int64_t kLargestMempoolLimit = 200;

// Text that does not parse becomes a default Json value, so one bad document does not cost the
// caller the rest of the answer.
Json storedJSON(std::string_view text) {
  auto v = platform::json::parse(text);
  return v ? *v : Json();
}

void writeNoDatabase(http::ResponseWriter& w, Instant start) {
  frame::writeJSON(w, 503, Json::obj({{"ok", false}, {"error", "database is not configured"}}), start);
}

}  // namespace

// The 20 checkpoints with the greatest heights, with the greater checkpoint id first at equal
// heights. When the rows cannot be had, the result is an empty array and not an error, so the
// recovery view can still answer.
Json ledgerRecoveryCheckpoints(frame::App& app, const platform::Context& ctx) {
  Json items = Json::array();
  auto rows = optionalTableRows(
      app, ctx, "ledger_recovery_checkpoints",
      "SELECT checkpoint_id, ledger_height, ledger_hash, financial_state_hash, payload::text,"
      " created_at::text FROM ledger_recovery_checkpoints"
      " ORDER BY ledger_height DESC, checkpoint_id DESC LIMIT 20");
  if (!rows) return items;
  for (auto row : *rows) {
    // A row counts only when all six columns are set and both numbers parse. Otherwise it is left
    // out whole, so no item carries a made-up id, height or hash.
    bool complete = true;
    for (int col = 0; col < 6; ++col) complete = complete && !row.is_null(col);
    auto id = frame::parseDecimalInt64(row.text(0));
    auto height = frame::parseDecimalInt64(row.text(1));
    if (!complete || !id || !height) continue;
    items.push_back(Json::obj({{"checkpoint_id", *id},
                               {"ledger_height", *height},
                               {"ledger_hash", std::string(row.text(2))},
                               {"ledger_hash_short", shortHashOrNull(row.text(2))},
                               {"financial_state_hash", std::string(row.text(3))},
                               {"state_hash_short", shortHashOrNull(row.text(3))},
                               {"payload", storedJSON(row.text(4))},
                               {"created_at", timestampOrNull(row.text(5))}}));
  }
  return items;
}

// Builds one object with a member for each state_key. As in the checkpoints, a failed read gives
// an empty result, here an empty object.
Json ledgerRuntimeState(frame::App& app, const platform::Context& ctx) {
  Json state = Json::object();
  auto rows =
      optionalTableRows(app, ctx, "ledger_runtime_state",
                        "SELECT state_key, state_value::text, updated_at::text FROM ledger_runtime_state");
  if (!rows) return state;
  for (auto row : *rows) {
    // The key becomes the member's name, so a row without one has no place in the object.
    if (row.is_null(0)) continue;
    state[row.text(0)] =
        Json::obj({{"value", storedJSON(row.text(1))}, {"updated_at", timestampOrNull(row.text(2))}});
  }
  return state;
}

void handleRelayLedgerMempool(frame::App& app, http::ResponseWriter& w, const http::Request& req,
                              Instant start) {
  platform::db::Pool* pool = app.hotPool();
  if (!pool) return writeNoDatabase(w, start);
  const auto ctx = recordDeadline();
  // This answer has ok true and status 200 as well, so a caller tells a missing table from an
  // empty mempool by "blocked" in place of "ok".
  if (!frame::explorerTableExists(app, ctx, "ledger_mempool"))
    return frame::writeJSON(
        w, 200, Json::obj({{"ok", true}, {"status", "blocked"}, {"pending", 0}, {"items", Json::array()}}),
        start);
  int64_t limit = frame::parseQueryInt(req.query, "limit", kDefaultMempoolLimit);
  // An out-of-range limit falls back to the default and is not clamped: 200 stays 200, but 201 and
  // 0 both give 50.
  if (limit < 1 || limit > kLargestMempoolLimit) limit = kDefaultMempoolLimit;
  auto conn = pool->acquire(ctx);
  if (!conn) return writeRecordError(w, conn.error(), start);
  // The left join keeps a mempool entry whose intent row is absent; COALESCE turns the intent's
  // columns into empty text. Higher priority comes first, and within one priority the entry seen
  // first.
  auto rows = conn->query(ctx,
                          "SELECT m.intent_id, COALESCE(i.operation, ''), COALESCE(i.status, ''), m.priority,"
                          " m.payload_hash, COALESCE(i.accepted_by_peer, ''), m.first_seen_at::text,"
                          " m.last_seen_at::text FROM ledger_mempool m"
                          " LEFT JOIN ledger_intents i ON i.intent_id = m.intent_id"
                          " ORDER BY m.priority DESC, m.first_seen_at ASC LIMIT $1",
                          {limit});
  if (!rows) return writeRecordError(w, rows.error(), start);
  Json items = Json::array();
  for (auto row : *rows) {
    auto priority = frame::parseDecimalInt64(row.text(3));
    // Rows are skipped after the LIMIT has been applied, so the answer can hold fewer items than
    // were asked for even when more are stored.
    if (row.is_null(0) || !priority) continue;
    // Blank covers both an intent without a status and a mempool entry without an intent; either
    // is shown as "pending" below.
    std::string status(frame::trimSpace(row.text(2)));
    items.push_back(Json::obj({{"intent_id", std::string(row.text(0))},
                               {"operation", std::string(row.text(1))},
                               {"status", status.empty() ? std::string("pending") : status},
                               {"priority", *priority},
                               {"payload_hash", std::string(row.text(4))},
                               {"hash_short", shortHashOrNull(row.text(4))},
                               {"accepted_by", textOrNull(row.text(5))},
                               {"first_seen_at", timestampOrNull(row.text(6))},
                               {"last_seen_at", timestampOrNull(row.text(7))}}));
  }
  // Counts the items in this answer, not the whole mempool: with 120 usable rows and a limit of 50
  // it is 50. The size has to be read before items is moved into the answer.
  const int64_t pending = static_cast<int64_t>(items.size());
  frame::writeJSON(w, 200,
                   Json::obj({{"ok", true},
                              {"schema", "orvek.relay.ledger.mempool.v1"},
                              {"status", "ok"},
                              {"pending", pending},
                              {"items", std::move(items)}}),
                   start);
}

// Only the missing pool is answered with an error here. The three reads run one after another
// under a single deadline, so a slow one leaves less time for those after it. An empty checkpoints
// or runtime member can mean a failed read as well as an empty table.
void handleRelayLedgerRecovery(frame::App& app, http::ResponseWriter& w, Instant start) {
  if (!app.hotPool()) return writeNoDatabase(w, start);
  const auto ctx = recordDeadline();
  Json status = observability::relayLedgerStatusSnapshot(app, ctx);
  Json checkpoints = ledgerRecoveryCheckpoints(app, ctx);
  Json runtime = ledgerRuntimeState(app, ctx);
  frame::writeJSON(w, 200,
                   Json::obj({{"ok", true},
                              {"schema", "orvek.relay.ledger.recovery.v1"},
                              {"status", std::move(status)},
                              {"checkpoints", std::move(checkpoints)},
                              {"runtime", std::move(runtime)}}),
                   start);
}

}  // namespace meshd::rounds
