// Settlement events: the outbox row a producer writes, and the direct write of
// the network event, this node's head and the sync event in one statement.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "meshd/chain/network_config.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/hot_config_read.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/tables.h"
#include "meshd/replication/replication.h"
#include "meshd/settlement/settlement.h"
#include "platform/json/html_special.h"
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

// Read in place while cached: a copy of the whole record per event cost more
// than the two numbers taken from it.
epochs activeEpochs(frame::App& app, const platform::Context& ctx) {
  epochs e;
  auto read = [&e](const Json& record) {
    e.config = frame::intFromAny(member(record, "config_epoch"), 0);
    const Json& membership = member(record, "membership");
    if (membership.is_object()) e.membership = frame::intFromAny(member(membership, "membership_epoch"), 0);
  };
  if (!app.chain || !frame::readCachedActiveNetworkConfig(app, std::chrono::system_clock::now(), read))
    read(chain::activeNetworkConfig(app, ctx));
  return e;
}

// The payload as stored (no HTML escapes) and as hashed (the JSON writer's
// default escapes). Without "<", ">" and "&" in it the two texts are one.
struct payloadTexts {
  std::string stored;
  std::optional<std::string> hashed;
  const std::string& forHash() const { return hashed ? *hashed : stored; }
};

std::optional<payloadTexts> payloadTextsOf(const Json& payload) {
  auto stored = encode(payload);
  if (!stored) return std::nullopt;
  payloadTexts t{std::move(*stored), std::nullopt};
  if (platform::json::has_html_special(t.stored)) {
    auto hashed = platform::json::dump(payload);
    if (!hashed) return std::nullopt;
    t.hashed = std::move(*hashed);
  }
  return t;
}

// Whether canonical JSON of this tree is what the JSON writer writes: plain
// values only, no float number (a number the writer accepted and that holds no
// point or exponent is an integer), and shallow enough that the wrapped sync
// payload reads back whole.
bool canonicalAsWritten(const Json& v, int depth) {
  if (depth > 510) return false;
  switch (v.kind()) {
    case platform::json::Kind::Null:
    case platform::json::Kind::Bool:
    case platform::json::Kind::String:
      return true;
    case platform::json::Kind::NumberText: {
      const std::string& t = v.as_number_text();
      return !t.empty() && t.find_first_of(".eE") == std::string::npos;
    }
    case platform::json::Kind::Array:
      for (const auto& e : v.as_array())
        if (!canonicalAsWritten(e, depth + 1)) return false;
      return true;
    case platform::json::Kind::Object:
      for (const auto& [k, e] : v.as_object())
        if (!canonicalAsWritten(e, depth + 1)) return false;
      return true;
    default:
      return false;  // kinds the JSON reader never gives
  }
}

bool asciiOnly(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// The sync event of an event whose hash is known. readerText, when given, is
// the compact sorted JSON (default escapes) of a payload exactly as the JSON
// reader gave it: such a payload reads back from its own text unchanged, so
// its canonical form is put together from that text instead of being written,
// read and written again. withPayload: also fill event.Payload.
settlementRelaySyncEvent syncEventOf(std::string_view eventType, std::string_view batchID,
                                     const std::string& eventHash, const std::string& origin,
                                     const Json& payload, const std::string* readerText, bool withPayload) {
  std::string canonical;
  std::optional<Json> object;
  if (readerText && !withPayload && asciiOnly(eventType) && canonicalAsWritten(payload, 0)) {
    // {"event_type":…,"payload":…,"source":"settlement"}: keys in byte order.
    canonical.reserve(readerText->size() + eventType.size() + 64);
    canonical.append("{\"event_type\":");
    platform::json::append_quoted(canonical, eventType, {.html = true, .slash = false});
    canonical.append(",\"payload\":");
    canonical.append(*readerText);
    canonical.append(",\"source\":");
    platform::json::append_quoted(canonical, kDomain, {.html = true, .slash = false});
    canonical.push_back('}');
  } else {
    auto built = replication::relaySyncCanonicalObject(
        Json::obj({{"source", kDomain}, {"event_type", eventType}, {"payload", payload}}));
    if (!built) return {};
    auto text = frame::canonicalJSON(*built);
    if (!text) return {};
    canonical = std::move(*text);
    if (withPayload) object = std::move(*built);
  }

  settlementRelaySyncEvent out;
  out.event.EventID = eventHash;
  out.event.EventType = std::string(eventType);
  out.event.EntityType = std::string(kDomain);
  out.event.EntityID = batchID.empty() ? eventHash : std::string(batchID);
  if (object) out.event.Payload = std::move(*object);
  out.event.PayloadHash = frame::sha3Hex(canonical);  // canonicalHash of the object
  out.event.OriginNodeID = origin;
  out.event.OriginSignature = eventHash;
  out.event.SchemaVersion = 1;
  out.canonicalJSON = std::move(canonical);
  out.ok = true;
  return out;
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

// The outbox row that carried the event, marked in the statement that writes it.
constexpr std::string_view kMarkOutboxRowSQL =
    ", marked AS ("
    " UPDATE relay_outbox SET processed_at = now(), locked_until = NULL, last_error = NULL WHERE id = $";

constexpr std::string_view kFinalSelect = " SELECT (SELECT count(*) FROM head)";

// The direct write's statement, without its final select; nothing when the
// payload has no JSON form. fromReader: the payload is exactly as the JSON
// reader gave it.
std::optional<db::Statement> directWriteStatement(frame::App& app, const platform::Context& ctx,
                                                  std::string_view eventType, std::string_view batchID,
                                                  const Json& payload, std::string_view state, bool fromReader) {
  auto texts = payloadTextsOf(payload);
  if (!texts) return std::nullopt;
  std::string payloadHash = frame::stablePayloadIDOfText("settlement_payload", texts->forHash());
  auto eventHash = settlementEventHash(eventType, batchID, payloadHash);
  if (!eventHash) return std::nullopt;

  const std::string baseURL = frame::configuredRelayBaseURL();
  const std::string origin = frame::stableRelayPeerID(baseURL);
  const std::string sourcePeerID = baseURL.empty() ? std::string("local") : origin;
  const epochs ep = activeEpochs(app, ctx);

  settlementRelaySyncEvent sync;
  if (frame::explorerTableExists(app, ctx, "relay_sync_events"))
    sync = syncEventOf(eventType, batchID, *eventHash, origin, payload, fromReader ? &texts->forHash() : nullptr,
                       false);

  db::Statement st{std::string(kNetworkEventSQL),
                   {*eventHash, sourcePeerID, textOrNull(baseURL), textOrNull(batchID), std::string(state),
                    ep.config, ep.membership, std::move(texts->stored), std::move(payloadHash)}};
  if (sync.ok) {
    st.sql += kSyncEventSQL;
    st.params.emplace_back(std::move(sync.event.EventType));
    st.params.emplace_back(std::move(sync.event.EntityID));
    st.params.emplace_back(std::move(sync.canonicalJSON));
    st.params.emplace_back(std::move(sync.event.PayloadHash));
    st.params.emplace_back(std::move(sync.event.OriginNodeID));
  }
  return st;
}

bool runDirectWrite(frame::App& app, const platform::Context& ctx, db::Pool* pool, db::Statement st) {
  st.sql += kFinalSelect;
  bool written = false;
  if (auto conn = pool->acquire(ctx)) written = conn->query(ctx, st.sql, st.params).has_value();
  replication::scheduleRelaySyncWakeup(app);
  return written;
}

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
  return syncEventOf(eventType, batchID, *eventHash, frame::stableRelayPeerID(frame::configuredRelayBaseURL()),
                     payload, nullptr, true);
}

bool persistSettlementEventFullOnPool(frame::App& app, const platform::Context& ctx, db::Pool* pool,
                                      std::string_view eventType, std::string_view batchID,
                                      const Json& payload, std::string_view state) {
  if (!pool || !frame::explorerTableExists(app, ctx, "relay_event_log")) return false;
  auto st = directWriteStatement(app, ctx, eventType, batchID, payload, state, false);
  if (!st) return false;
  return runDirectWrite(app, ctx, pool, std::move(*st));
}

bool persistOutboxSettlementEventOnPool(frame::App& app, const platform::Context& ctx, db::Pool* pool,
                                        int64_t outboxID, std::string_view eventType, std::string_view batchID,
                                        const Json& payload, std::string_view state) {
  if (!pool || !frame::explorerTableExists(app, ctx, "relay_event_log")) return false;
  auto st = directWriteStatement(app, ctx, eventType, batchID, payload, state, true);
  if (!st) return false;
  st->params.emplace_back(outboxID);
  st->sql += kMarkOutboxRowSQL;
  st->sql += std::to_string(st->params.size());
  st->sql += ")";
  return runDirectWrite(app, ctx, pool, std::move(*st));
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
  if (!platform::json::has_html_special(body)) {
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
