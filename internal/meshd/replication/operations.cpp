// Relay operations: the operation row, its network event and this node's head.
#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/payload_fields.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/replication/network_events.h"
#include "meshd/replication/replication.h"
#include "platform/json/writer.h"

namespace meshd::replication {

using platform::json::Json;
namespace db = platform::db;

namespace {

// Empty text becomes SQL NULL, so a payload that names no wallet or relay URL leaves the column
// unset instead of holding an empty string that a query would have to tell apart.
db::Param textParamOrNull(const std::string& s) {
  if (s.empty()) return db::Param(std::nullopt);
  return db::Param(s);
}

// Fills in for empty text only; any other value passes through unchanged. An operation without a
// type is stored as "unknown", for example.
std::string orDefault(std::string s, std::string_view def) {
  return s.empty() ? std::string(def) : s;
}

// Which of the three tables exist in the connected database. Each is checked on its own because
// persistRelayOperationTx still records the operation row when the log or the heads are missing.
struct operationTables {
  bool operations = false;
  bool eventLog = false;
  bool heads = false;
};

// Asked inside the transaction: a second connection from the pool could wait
// behind the very transactions that hold the others.
platform::Result<operationTables> existingOperationTables(const platform::Context& ctx, db::Tx& tx) {
  // to_regclass answers NULL for a name it can't find, so a missing table comes back as false.
  // Selecting from a missing table would raise an error instead, and in PostgreSQL that aborts the
  // whole transaction the caller is in.
  auto rows = tx.query(ctx,
                       "SELECT to_regclass('relay_operations') IS NOT NULL,"
                       " to_regclass('relay_event_log') IS NOT NULL,"
                       " to_regclass('relay_event_heads') IS NOT NULL");
  if (!rows) return platform::fail(std::move(rows.error()).wrap("relay operation tables"));
  operationTables t;
  // A SELECT without FROM yields exactly one row, so row 0 is there once the query has succeeded.
  auto row = (*rows)[0];
  auto a = row.get<bool>(0);
  auto b = row.get<bool>(1);
  auto c = row.get<bool>(2);
  if (!a || !b || !c)
    return platform::fail(platform::ErrorCode::Database, "relay operation tables: unreadable answer");
  t.operations = *a;
  t.eventLog = *b;
  t.heads = *c;
  return t;
}

// Only the payload and the lifecycle change once an operation is known.
constexpr std::string_view kUpsertOperationSQL =
    "INSERT INTO relay_operations (operation_id, origin_peer_id, origin_relay_url, wallet_id, operation_type,"
    " idempotency_key, payload, payload_hash, config_epoch, membership_epoch, lifecycle_state, commit_level,"
    " updated_at)"
    " VALUES ($1, $2, $3, $4, $5, $6, $7::jsonb, $8, $9::bigint, $10::bigint, $12, $11, now())"
    " ON CONFLICT (operation_id) DO UPDATE SET lifecycle_state = EXCLUDED.lifecycle_state,"
    " payload = EXCLUDED.payload, payload_hash = EXCLUDED.payload_hash, updated_at = now()"
    " WHERE relay_operations.origin_peer_id IS NOT DISTINCT FROM EXCLUDED.origin_peer_id";

// A peer's operation: recorded once, never rewritten.
constexpr std::string_view kInsertOperationOnlySQL =
    "INSERT INTO relay_operations (operation_id, origin_peer_id, origin_relay_url, wallet_id, operation_type,"
    " idempotency_key, payload, payload_hash, config_epoch, membership_epoch, lifecycle_state, commit_level,"
    " updated_at)"
    " VALUES ($1, $2, $3, $4, $5, $6, $7::jsonb, $8, $9::bigint, $10::bigint, $12, $11, now())"
    " ON CONFLICT (operation_id) DO NOTHING";

// Everything derived from one payload and config. The named fields repeat values that are also in
// params because the event statement binds them again, which keeps the operation row and its event
// on the same text, hash and epochs.
struct operationRow {
  std::string payloadText;
  std::string payloadHash;
  std::string relayURL;
  int64_t configEpoch = 0;
  int64_t membershipEpoch = 0;
  std::vector<db::Param> params;  // of kUpsertOperationSQL
};

// Used by the transactional write and by both single-statement writes, so a given payload gives
// the same row whichever path records it. It touches no database and fails only when the payload
// can't be dumped or hashed.
platform::Result<operationRow> buildOperationRow(std::string_view operationID, std::string_view originPeerID,
                                                 const Json& payload, const Json& networkConfig,
                                                 std::string_view lifecycleState) {
  operationRow r;
  auto payloadText = platform::json::dump(payload, {.escape = {.html = false}});
  if (!payloadText) return platform::fail(std::move(payloadText.error()).wrap("relay operation payload"));
  // The hash is computed from the JSON value, not from the dumped text above, so the dump options
  // have no part in it.
  auto payloadHash = frame::stablePayloadID("payload", payload);
  if (!payloadHash) return platform::fail(std::move(payloadHash.error()).wrap("relay operation payload"));
  r.payloadText = std::move(*payloadText);
  r.payloadHash = std::move(*payloadHash);
  r.relayURL = frame::firstPayloadString(payload, {"origin_relay_url", "relay_url"});
  // A config without these members ends up as epoch 0: an empty config object stores 0 in both
  // columns.
  r.configEpoch = frame::relayInt(frame::member(networkConfig, "config_epoch"));
  r.membershipEpoch =
      frame::relayInt(frame::member(frame::member(networkConfig, "membership"), "membership_epoch"));
  // Order is the contract here: entry n binds to $n in both operation statements. The last two are
  // easy to swap by mistake, since commit_level is $11 and lifecycle_state is $12 while the column
  // list names lifecycle_state first.
  r.params = {std::string(operationID),
              std::string(originPeerID),
              textParamOrNull(r.relayURL),
              textParamOrNull(frame::firstPayloadString(payload, {"wallet_id", "from_wallet_id"})),
              orDefault(frame::firstPayloadString(payload, {"operation_type", "operation"}), "unknown"),
              textParamOrNull(frame::firstPayloadString(payload, {"idempotency_key"})),
              r.payloadText,
              r.payloadHash,
              r.configEpoch,
              r.membershipEpoch,
              orDefault(frame::firstPayloadString(payload, {"commit_level"}), "instant"),
              orDefault(std::string(frame::trimSpace(lifecycleState)), "accepted_pending")};
  return r;
}

// The head written is this node's own ($9): the event lives in this log,
// whichever relay accepted the operation first, and a head row only ever holds
// ids of its peer's own log. It moves to a newly inserted event and never back.
constexpr std::string_view kEventAndHeadSQL =
    "WITH ins AS ("
    " INSERT INTO relay_event_log (event_hash, event_domain, source_peer_id, source_relay_url, operation_id,"
    " lifecycle_state, config_epoch, membership_epoch, payload, payload_hash)"
    " VALUES ($1, 'operation', $2, $3, $4, 'accepted_pending', $5::bigint, $6::bigint, $7::jsonb, $8)"
    " ON CONFLICT (event_hash) DO NOTHING RETURNING event_id"
    ")"
    " INSERT INTO relay_event_heads (peer_id, event_domain, last_event_id, last_event_hash, updated_at)"
    " SELECT $9, 'operation', event_id, $1, now() FROM ins"
    " ON CONFLICT (peer_id, event_domain) DO UPDATE SET"
    " last_event_id = GREATEST(relay_event_heads.last_event_id, EXCLUDED.last_event_id),"
    " last_event_hash = EXCLUDED.last_event_hash, updated_at = now()";

}  // namespace

// Decides whether an operation gets a network event. The first key holding text settles the
// answer, and later keys are not consulted: an operation_type of "spend_ticket_use" gives false
// even if event_type names the carried type. A payload with none of the three keys gives false
// too.
bool peersCarryOutOperation(const Json& payload) {
  for (auto key : {"operation_type", "operation", "event_type"}) {
    std::string type = frame::firstPayloadString(payload, {key});
    if (!type.empty()) return type == kPeerCarriedOperationType;
  }
  return false;
}

// Writes the row, then the event and head, all in the caller's transaction. True means the row
// statement ran and any event the operation calls for was handled; false means a table is missing,
// though the row may already be written; an error means a step failed and the caller must roll
// back.
platform::Result<bool> persistRelayOperationTx(const platform::Context& ctx, db::Tx& tx,
                                               std::string_view operationID, std::string_view originPeerID,
                                               const Json& payload, const Json& networkConfig) {
  auto tables = existingOperationTables(ctx, tx);
  if (!tables) return platform::fail(std::move(tables.error()));
  if (!tables->operations) return false;

  const std::string opID(operationID);
  const std::string origin(originPeerID);
  auto r = buildOperationRow(opID, origin, payload, networkConfig, "accepted_pending");
  if (!r) return platform::fail(std::move(r.error()));
  // Running this before the event means a failing row write leaves no event behind. When the id
  // belongs to another origin, the WHERE clause matches nothing and PostgreSQL reports success
  // with zero rows, so that case does not arrive as an error.
  auto row = tx.exec(ctx, kUpsertOperationSQL, r->params);
  if (!row) return platform::fail(std::move(row.error()).wrap("relay operation " + opID));
  // The event and its head are written by one statement that needs both tables, so either one
  // missing skips both. The operation row written above stays in the transaction.
  if (!tables->eventLog || !tables->heads) return false;
  // Only an operation a peer carries out itself is served: any other would be
  // refused by every peer, as an open conflict, and mark honest relays broken.
  if (!peersCarryOutOperation(payload)) return true;

  // The hash is the event's identity: operation id, payload hash and origin. The same payload
  // again gives the same hash and hits ON CONFLICT DO NOTHING, while a changed payload gives a new
  // hash and a second event. Epochs are left out, so a new config epoch alone adds no event.
  auto eventHash = frame::stablePayloadID(
      "event", Json::obj({{"operation_id", opID}, {"payload_hash", r->payloadHash}, {"peer_id", origin}}));
  if (!eventHash) return platform::fail(std::move(eventHash.error()).wrap("relay operation event"));
  // Two different peers are bound: $2 is the origin, $9 this node's own log id. If the event
  // already exists, the ins part returns no row, the outer SELECT is empty and the head stays
  // where it was.
  auto event = tx.exec(ctx, kEventAndHeadSQL,
                       {*eventHash, origin, textParamOrNull(r->relayURL), opID, r->configEpoch,
                        r->membershipEpoch, r->payloadText, r->payloadHash, localRelayEventSourceID()});
  if (!event) return platform::fail(std::move(event.error()).wrap("relay operation event " + opID));
  return true;
}

// Records a peer's operation on a pooled connection of its own, writing neither event nor head.
// False covers a missing pool, a missing table, a payload that can't be built, no connection and a
// failed statement alike.
bool insertPeerRelayOperation(frame::App& app, const platform::Context& ctx, std::string_view operationID,
                              std::string_view originPeerID, const Json& payload, const Json& networkConfig) {
  auto* pool = app.hotPool();
  if (!pool || !frame::explorerTableExists(app, ctx, "relay_operations")) return false;
  auto r = buildOperationRow(operationID, originPeerID, payload, networkConfig, "accepted_pending");
  if (!r) return false;
  auto conn = pool->acquire(ctx);
  if (!conn) return false;
  // True says the statement ran, not that a row was added: an operation id already recorded also
  // ends here with true.
  return conn->exec(ctx, kInsertOperationOnlySQL, r->params).has_value();
}

// Unlike insertPeerRelayOperation, this rewrites the payload, hash and state of a known operation
// and lets the caller choose the state. Blank lifecycleState falls back to "accepted_pending". No
// event is logged, so the head does not move.
bool upsertRelayOperationOnly(frame::App& app, const platform::Context& ctx, std::string_view operationID,
                              std::string_view originPeerID, const Json& payload, const Json& networkConfig,
                              std::string_view lifecycleState) {
  auto* pool = app.hotPool();
  if (!pool || !frame::explorerTableExists(app, ctx, "relay_operations")) return false;
  auto r = buildOperationRow(operationID, originPeerID, payload, networkConfig, lifecycleState);
  if (!r) return false;
  auto conn = pool->acquire(ctx);
  if (!conn) return false;
  // Also true when another origin holds the id and the update therefore changed nothing.
  return conn->exec(ctx, kUpsertOperationSQL, r->params).has_value();
}

}  // namespace meshd::replication

namespace meshd::replication {

// Lists the logged events of one operation, oldest event id first. Failures before the rows are
// read give an empty array, so a caller can't tell them from an operation without events.
platform::json::Json relayOperationEvents(frame::App& app, const platform::Context& ctx,
                                          std::string_view operationID) {
  Json out = Json::array();
  auto* pool = app.hotPool();
  if (frame::trimSpace(operationID).empty() || !pool ||
      !frame::explorerTableExists(app, ctx, "relay_event_log"))
    return out;
  auto conn = pool->acquire(ctx);
  if (!conn) return out;
  // The nullable columns are coalesced so that each row reads as plain values; the text ones are
  // turned back into JSON null below.
  auto rows =
      conn->query(ctx,
                  "SELECT event_id, event_hash, COALESCE(source_peer_id, ''), COALESCE(lifecycle_state, ''),"
                  " COALESCE(config_epoch, 0), payload_hash, received_at::text FROM relay_event_log"
                  " WHERE event_domain = 'operation' AND operation_id = $1 ORDER BY event_id",
                  {std::string(operationID)});
  if (!rows) return out;
  auto textOrNull = [](std::string_view s) { return s.empty() ? Json() : Json(std::string(s)); };
  for (auto row : *rows) {
    auto id = row.get<int64_t>(0);
    auto epoch = row.get<int64_t>(4);
    // A row whose id or epoch can't be read is left out, and the rest of the list is still
    // returned.
    if (!id || !epoch) continue;
    auto received = frame::explorerFormatDBTimestamp(row.text(6));
    out.push_back(Json::obj({{"event_id", *id},
                             {"event_hash", std::string(row.text(1))},
                             {"source_peer_id", textOrNull(row.text(2))},
                             {"lifecycle_state", textOrNull(row.text(3))},
                             {"config_epoch", *epoch},
                             {"payload_hash", std::string(row.text(5))},
                             {"received_at", received ? Json(*received) : Json()}}));
  }
  return out;
}

}  // namespace meshd::replication
