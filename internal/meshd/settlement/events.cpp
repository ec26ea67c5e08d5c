// Settlement events: the outbox row a producer writes, and the direct write of
// the network event, this node's head and the sync event in one statement.
#include <optional>
#include <string>
#include <vector>

#include "meshd/chain/network_config.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/tables.h"
#include "meshd/replication/replication.h"
#include "meshd/settlement/settlement.h"
#include "platform/json/writer.h"

namespace meshd::settlement {

using platform::json::Json;
namespace db = platform::db;

namespace {

constexpr std::string_view kDomain = "settlement";

std::optional<std::string> encode(const Json& v) {
  auto text = platform::json::dump(v, {.escape = {.html = false}});
  if (!text) return std::nullopt;
  return std::move(*text);
}

db::Param textOrNull(std::string_view s) {
  if (s.empty()) return db::Param(std::nullopt);
  return db::Param(s);
}

using frame::member;

struct epochs {
  int64_t config = 0;
  int64_t membership = 0;
};

epochs activeEpochs(frame::App& app, const platform::Context& ctx) {
  Json record = chain::activeNetworkConfig(app, ctx);
  epochs e;
  e.config = frame::intFromAny(member(record, "config_epoch"), 0);
  const Json& membership = member(record, "membership");
  if (membership.is_object()) e.membership = frame::intFromAny(member(membership, "membership_epoch"), 0);
  return e;
}

// The network event, the head and (from $10 on) the sync event. The head takes
// the new event id, else the highest of this source and domain, else 0, and
// never moves back.
constexpr std::string_view kNetworkEventSQL =
    "WITH ins AS ("
    " INSERT INTO relay_event_log (event_hash, event_domain, source_peer_id, source_relay_url, operation_id,"
    " lifecycle_state, config_epoch, membership_epoch, payload, payload_hash)"
    " VALUES ($1, 'settlement', $2, $3, $4, $5, $6::bigint, $7::bigint, $8::jsonb, $9)"
    " ON CONFLICT (event_hash) DO NOTHING RETURNING event_id"
    "), head_value AS ("
    " SELECT COALESCE((SELECT event_id FROM ins),"
    " (SELECT max(event_id) FROM relay_event_log WHERE source_peer_id = $2 AND event_domain = 'settlement'),"
    " 0) AS last_event_id"
    "), head AS ("
    " INSERT INTO relay_event_heads (peer_id, event_domain, last_event_id, last_event_hash, updated_at)"
    " SELECT $2, 'settlement', last_event_id, $1, now() FROM head_value"
    " ON CONFLICT (peer_id, event_domain) DO UPDATE SET"
    " last_event_id = GREATEST(relay_event_heads.last_event_id, EXCLUDED.last_event_id),"
    " last_event_hash = EXCLUDED.last_event_hash, updated_at = now()"
    " RETURNING last_event_id"
    ")";

constexpr std::string_view kSyncEventSQL =
    ", sync AS ("
    " INSERT INTO relay_sync_events (event_id, event_type, entity_type, entity_id, occurred_at,"
    " payload_canonical_json, payload_hash, origin_node_id, origin_signature, schema_version, applied_at)"
    " VALUES ($1, $10, 'settlement', $11, now(), $12::jsonb, $13, $14, $1, 1, now())"
    " ON CONFLICT (event_id) DO NOTHING RETURNING 1"
    ")";

constexpr std::string_view kFinalSelect = " SELECT (SELECT count(*) FROM head)";

}  // namespace

platform::Result<std::string> settlementPayloadHash(const Json& payload) {
  return frame::stablePayloadID("settlement_payload", payload);
}

platform::Result<std::string> settlementEventHash(std::string_view eventType, std::string_view batchID,
                                                  std::string_view payloadHash) {
  return frame::stablePayloadID(
      "settlement_event",
      Json::obj({{"type", eventType}, {"batch_id", batchID}, {"payload_hash", payloadHash}}));
}

platform::Result<std::string> settlementOutboxHash(std::string_view eventType, std::string_view batchID,
                                                   std::string_view state, const Json& payload) {
  return frame::stablePayloadID(
      "settlement_outbox",
      Json::obj({{"event_type", eventType}, {"batch_id", batchID}, {"state", state}, {"payload", payload}}));
}

settlementRelaySyncEvent buildSettlementRelaySyncEvent(std::string_view eventType, std::string_view batchID,
                                                       const Json& payload) {
  auto payloadHash = settlementPayloadHash(payload);
  if (!payloadHash) return {};
  auto eventHash = settlementEventHash(eventType, batchID, *payloadHash);
  if (!eventHash) return {};
  auto object = replication::relaySyncCanonicalObject(
      Json::obj({{"source", kDomain}, {"event_type", eventType}, {"payload", payload}}));
  if (!object) return {};
  auto canonical = frame::canonicalJSON(*object);
  if (!canonical) return {};
  auto hash = frame::canonicalHash(*object);
  if (!hash) return {};

  settlementRelaySyncEvent out;
  out.event.EventID = *eventHash;
  out.event.EventType = std::string(eventType);
  out.event.EntityType = std::string(kDomain);
  out.event.EntityID = batchID.empty() ? *eventHash : std::string(batchID);
  out.event.Payload = std::move(*object);
  out.event.PayloadHash = std::move(*hash);
  out.event.OriginNodeID = frame::stableRelayPeerID(frame::configuredRelayBaseURL());
  out.event.OriginSignature = *eventHash;
  out.event.SchemaVersion = 1;
  out.canonicalJSON = std::move(*canonical);
  out.ok = true;
  return out;
}

bool persistSettlementEventFullOnPool(frame::App& app, const platform::Context& ctx, db::Pool* pool,
                                      std::string_view eventType, std::string_view batchID,
                                      const Json& payload, std::string_view state) {
  if (!pool || !frame::explorerTableExists(app, ctx, "relay_event_log")) return false;
  auto payloadText = encode(payload);
  auto payloadHash = settlementPayloadHash(payload);
  if (!payloadText || !payloadHash) return false;
  auto eventHash = settlementEventHash(eventType, batchID, *payloadHash);
  if (!eventHash) return false;

  const std::string baseURL = frame::configuredRelayBaseURL();
  const std::string sourcePeerID = baseURL.empty() ? std::string("local") : frame::stableRelayPeerID(baseURL);
  const epochs ep = activeEpochs(app, ctx);

  std::vector<db::Param> params{*eventHash,          sourcePeerID,       textOrNull(baseURL),
                                textOrNull(batchID), std::string(state), ep.config,
                                ep.membership,       *payloadText,       *payloadHash};
  std::string sql(kNetworkEventSQL);
  if (frame::explorerTableExists(app, ctx, "relay_sync_events")) {
    auto sync = buildSettlementRelaySyncEvent(eventType, batchID, payload);
    if (sync.ok && sync.event.EventID == *eventHash) {
      sql += kSyncEventSQL;
      params.emplace_back(sync.event.EventType);
      params.emplace_back(sync.event.EntityID);
      params.emplace_back(std::move(sync.canonicalJSON));
      params.emplace_back(sync.event.PayloadHash);
      params.emplace_back(sync.event.OriginNodeID);
    }
  }
  sql += kFinalSelect;

  bool written = false;
  if (auto conn = pool->acquire(ctx)) {
    auto rows = conn->query(ctx, sql, params);
    written = rows.has_value();
  }
  replication::scheduleRelaySyncWakeup(app);
  return written;
}

platform::Result<db::Statement> settlementEventOutboxStatement(std::string_view eventType,
                                                               std::string_view batchID,
                                                               std::string_view state, const Json& payload) {
  // The body is written once, in place, as encode writes the object
  // {batch_id, event_type, payload, state} (keys in byte order). Without "<",
  // ">" or "&" in it, it is also the text the outbox hash is taken over (the
  // hash's writer escapes only those otherwise): one text serves both.
  constexpr platform::json::WriteOptions plain{.escape = {.html = false}};
  std::string body = "{\"batch_id\":";
  platform::json::append_quoted(body, batchID, plain.escape);
  body += ",\"event_type\":";
  platform::json::append_quoted(body, eventType, plain.escape);
  body += ",\"payload\":";
  if (!platform::json::write(body, payload, plain))
    return platform::fail(platform::ErrorCode::InvalidArgument, "settlement event has no JSON form");
  body += ",\"state\":";
  platform::json::append_quoted(body, state, plain.escape);
  body.push_back('}');
  std::string outboxHash;
  if (body.find_first_of("<>&") == std::string::npos) {
    outboxHash = frame::stablePayloadIDOfText("settlement_outbox", body);
  } else {
    auto hash = settlementOutboxHash(eventType, batchID, state, payload);
    if (!hash) return std::unexpected(std::move(hash.error()));
    outboxHash = std::move(*hash);
  }
  std::string aggregate(batchID);
  if (aggregate.empty()) {
    auto payloadHash = settlementPayloadHash(payload);
    if (!payloadHash) return std::unexpected(std::move(payloadHash.error()));
    aggregate = std::move(*payloadHash);
  }
  return db::Statement{
      "INSERT INTO relay_outbox (stream, aggregate_id, event_type, payload_hash, payload_json)"
      " VALUES ('settlement', $1, $2, $3, $4::jsonb)"
      " ON CONFLICT (stream, payload_hash) DO NOTHING",
      {std::move(aggregate), std::string(eventType), std::move(outboxHash), std::move(body)}};
}

platform::Status persistSettlementEventOutboxTx(const platform::Context& ctx, db::Tx& tx,
                                                std::string_view eventType, std::string_view batchID,
                                                std::string_view state, const Json& payload) {
  auto st = settlementEventOutboxStatement(eventType, batchID, state, payload);
  if (!st) return std::unexpected(std::move(st.error()));
  auto done = tx.exec(ctx, st->sql, st->params);
  if (!done) return std::unexpected(std::move(done.error()).wrap("settlement outbox"));
  return {};
}

bool persistSettlementEventOutbox(frame::App& app, const platform::Context& ctx, std::string_view eventType,
                                  std::string_view batchID, std::string_view state, const Json& payload) {
  auto* pool = app.hotPool();
  if (!pool || !frame::explorerTableExists(app, ctx, "relay_outbox")) return false;
  auto st = settlementEventOutboxStatement(eventType, batchID, state, payload);
  if (!st) return false;
  auto conn = pool->acquire(ctx);
  if (!conn) return false;
  return conn->exec(ctx, st->sql, st->params).has_value();
}

bool persistSettlementEvent(frame::App& app, const platform::Context& ctx, std::string_view eventType,
                            std::string_view batchID, std::string_view state, const Json& payload) {
  if (persistSettlementEventOutbox(app, ctx, eventType, batchID, state, payload)) return true;
  return persistSettlementEventFullOnPool(app, ctx, app.hotPool(), eventType, batchID, payload, state);
}

}  // namespace meshd::settlement
