#include "meshd/frame/canonical.h"
#include "meshd/frame/env.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/replication/replication.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshd::replication {

using platform::json::Json;
using platform::json::Kind;

namespace {

std::string trimmed(std::string_view s) {
  return std::string(frame::trimSpace(s));
}

const char* kindName(Kind k) {
  switch (k) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "boolean";
    case Kind::Array:
      return "array";
    case Kind::String:
      return "string";
    case Kind::Object:
    case Kind::Record:
      return "object";
    default:
      return "number";
  }
}

}  // namespace

platform::Result<Json> decodeRelaySyncPayloadObject(std::string_view bytes) {
  auto v = platform::json::parse(bytes);
  if (!v) return platform::fail(std::move(v.error()));
  if (v->is_null()) return Json::object();
  if (!v->is_object()) {
    return platform::fail(platform::ErrorCode::Parse,
                          std::string("sync payload must be a JSON object, got ") + kindName(v->kind()));
  }
  return std::move(*v);
}

platform::Result<Json> relaySyncCanonicalObject(const Json& payload) {
  if (payload.is_null()) return Json::object();
  auto text = platform::json::dump(payload, {.escape = {.html = false}});
  if (!text) return platform::fail(std::move(text.error()));
  return decodeRelaySyncPayloadObject(*text);
}

platform::Status appendRelaySyncEventTx(const platform::Context& ctx, platform::db::Tx& tx,
                                        std::string_view eventID, std::string_view eventType,
                                        const Json& payload, std::string_view entityType,
                                        std::string_view entityID, std::string_view signature) {
  std::string id = trimmed(eventID);
  std::string sig = trimmed(signature);
  auto object = relaySyncCanonicalObject(payload);
  if (!object) return platform::fail(std::move(object.error()));
  auto hash = frame::canonicalHash(*object);
  if (!hash) return platform::fail(std::move(hash.error()));
  auto text = frame::canonicalJSON(*object);
  if (!text) return platform::fail(std::move(text.error()));
  std::string origin = frame::stableRelayPeerID(frame::configuredRelayBaseURL());

  auto done =
      tx.exec(ctx,
              "INSERT INTO relay_sync_events (event_id, event_type, entity_type, entity_id, occurred_at,"
              " payload_canonical_json, payload_hash, origin_node_id, origin_signature, schema_version,"
              " applied_at)"
              " VALUES ($1, $2, $3, $4, now(), $5::jsonb, $6, $7, $8, 1, now())"
              " ON CONFLICT (event_id) DO NOTHING",
              {id, trimmed(eventType), trimmed(entityType), trimmed(entityID), *text, *hash, origin,
               sig.empty() ? id : sig});
  if (!done) return platform::fail(std::move(done.error()));
  return {};
}

platform::Status markRelaySyncProjectionStateTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                std::string_view eventID, std::string_view status) {
  bool unapplied = status == kRelaySyncConflict || status == kRelaySyncPending;
  auto done = tx.exec(ctx,
                      "UPDATE relay_sync_events SET applied_at = CASE WHEN $2 THEN NULL"
                      " ELSE COALESCE(applied_at, now()) END WHERE event_id = $1",
                      {trimmed(eventID), unapplied});
  if (!done) return platform::fail(done.error().wrap("mark sync event projection"));
  return {};
}

bool relaySyncTableExistsTx(const platform::Context& ctx, platform::db::Tx& tx, std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  auto rows = tx.query(ctx,
                       "SELECT EXISTS (SELECT 1 FROM information_schema.tables"
                       " WHERE table_schema = current_schema() AND table_name = $1)",
                       {name});
  if (!rows || rows->size() != 1) return false;
  auto found = (*rows)[0].get<bool>(0);
  return found && *found;
}

}  // namespace meshd::replication
