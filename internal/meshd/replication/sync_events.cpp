/*
 * Moves sync events between their JSON form, the relaySyncEvent struct and rows of
 * relay_sync_events. An incoming event is decoded, then normalized, which trims it and checks its
 * tokens and payload hash, and then stored; decoding and storing do not make those checks, so the
 * order matters. A local event takes a shorter path: its payload is made canonical and hashed
 * here, and the row is inserted as already applied. Inserts skip an event id that is already
 * stored, so a repeated delivery changes nothing. The marking statements later set or clear
 * applied_at, the column that tells applied events from waiting ones.
 */
#include <fmt/format.h>

#include "meshd/frame/canonical.h"
#include "meshd/frame/canonical_decimal.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/json_text.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/text.h"
#include "meshd/replication/replication.h"
#include "meshd/replication/sync_event_statement.h"
#include "meshd/replication/sync_log.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshd::replication {

using platform::json::Json;
using platform::json::Kind;

namespace {

std::string trimmed(std::string_view s) {
  return std::string(frame::trimSpace(s));
}

// Both object representations read as "object", and whatever is not listed falls through to
// "number".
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

// JSON null counts as an empty object. Any other non-object is a parse error that names what was
// found, so [1] ends in "got array".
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

// Writing the value out and parsing it again brings payloads built in memory, records among them,
// to the same plain object form as parsed ones before they are hashed. A payload that is not an
// object or null fails in the decoder.
platform::Result<Json> relaySyncCanonicalObject(const Json& payload) {
  if (payload.is_null()) return Json::object();
  auto text = platform::json::dump(payload, {.escape = {.html = false}});
  if (!text) return platform::fail(std::move(text.error()));
  return decodeRelaySyncPayloadObject(*text);
}

namespace {

// The one statement that writes relay_sync_events rows: a local append ($11
// true: occurred and applied now) and a received event ($11 false: its own
// occurred time, not applied yet). An event id already stored is kept.
constexpr std::string_view kInsertSyncEventSQL =
    "INSERT INTO relay_sync_events (event_id, event_type, entity_type, entity_id, occurred_at,"
    " payload_canonical_json, payload_hash, origin_node_id, origin_signature, schema_version, applied_at)"
    " VALUES ($1, $2, $3, $4, CASE WHEN $11 THEN now() ELSE $5::timestamptz END, $6::jsonb, $7, $8, $9, $10,"
    " CASE WHEN $11 THEN now() END)"
    " ON CONFLICT (event_id) DO NOTHING";

}  // namespace

// Takes the text and e.PayloadHash as given, so both must already describe the same payload. The
// final false is $11: it selects the event's own time and leaves applied_at null.
platform::db::Statement storeReceivedRelaySyncEventStatement(const relaySyncEvent& e,
                                                             std::string_view canonicalText,
                                                             std::string_view occurredAt) {
  return {std::string(kInsertSyncEventSQL),
          {e.EventID, e.EventType, e.EntityType, e.EntityID, occurredAt, canonicalText, e.PayloadHash,
           e.OriginNodeID, e.OriginSignature, e.SchemaVersion, false}};
}

// Needs at least one row, since VALUES cannot be empty, and each row's Event must point to an
// event. With ten parameters per row, PostgreSQL's limit of 65535 per statement allows at most
// 6553 rows.
platform::db::Statement storeReceivedRelaySyncEventsStatement(const std::vector<relaySyncReceivedRow>& rows) {
  // kInsertSyncEventSQL with $11 false, a row per event.
  std::string sql =
      "INSERT INTO relay_sync_events (event_id, event_type, entity_type, entity_id, occurred_at,"
      " payload_canonical_json, payload_hash, origin_node_id, origin_signature, schema_version, applied_at)"
      " VALUES ";
  platform::db::Statement st;
  st.params.reserve(rows.size() * 10);
  for (size_t i = 0; i < rows.size(); ++i) {
    const relaySyncReceivedRow& r = rows[i];
    const relaySyncEvent& e = *r.Event;
    // Row i owns parameters 10i+1 to 10i+10, so the second row runs from $11 to $20. Applied is
    // written into the SQL as now() or a typed NULL and uses no parameter, which is why the step
    // is ten and not eleven.
    const size_t at = i * 10;
    sql += fmt::format("{}(${}, ${}, ${}, ${}, ${}::timestamptz, ${}::jsonb, ${}, ${}, ${}, ${}, {})",
                       i == 0 ? "" : ", ", at + 1, at + 2, at + 3, at + 4, at + 5, at + 6, at + 7, at + 8,
                       at + 9, at + 10, r.Applied ? "now()" : "NULL::timestamptz");
    // Placeholders are matched by position, so this order has to follow the column list above; a
    // new column means changing the list, the format string and the factor ten together.
    for (platform::db::Param p :
         {platform::db::Param(e.EventID), platform::db::Param(e.EventType), platform::db::Param(e.EntityType),
          platform::db::Param(e.EntityID), platform::db::Param(r.OccurredAt), platform::db::Param(r.Canonical),
          platform::db::Param(e.PayloadHash), platform::db::Param(e.OriginNodeID),
          platform::db::Param(e.OriginSignature), platform::db::Param(e.SchemaVersion)})
      st.params.push_back(std::move(p));
  }
  sql += " ON CONFLICT (event_id) DO NOTHING";
  st.sql = std::move(sql);
  return st;
}

// The affected-row count is dropped, so an id that is already stored reports success just like a
// new row.
platform::Status storeReceivedRelaySyncEventTx(const platform::Context& ctx, platform::db::Tx& tx,
                                               const relaySyncEvent& e, std::string_view canonicalText,
                                               std::string_view occurredAt) {
  auto st = storeReceivedRelaySyncEventStatement(e, canonicalText, occurredAt);
  auto done = tx.exec(ctx, st.sql, st.params);
  if (!done) return platform::fail(done.error().wrap("store sync event " + e.EventID));
  return {};
}

// Hash and stored text are both derived from the same canonical object, so that a peer recomputing
// the hash from the payload gets the same value. The origin comes from this relay's configured
// base URL, not from the caller.
platform::Result<platform::db::Statement> relaySyncEventStatement(std::string_view eventID,
                                                                  std::string_view eventType, const Json& payload,
                                                                  std::string_view entityType,
                                                                  std::string_view entityID,
                                                                  std::string_view signature) {
  std::string id = trimmed(eventID);
  std::string sig = trimmed(signature);
  auto object = relaySyncCanonicalObject(payload);
  if (!object) return platform::fail(std::move(object.error()));
  auto hash = frame::canonicalDecimalHash(*object);
  if (!hash) return platform::fail(std::move(hash.error()));
  auto text = frame::canonicalDecimalJSON(*object);
  if (!text) return platform::fail(std::move(text.error()));
  std::string origin = frame::stableRelayPeerID(frame::configuredRelayBaseURL());
  // $5 is null because $11 is true and the CASE takes now() instead. A blank signature is replaced
  // by the event id, since normalizing rejects an event whose origin_signature is empty.
  return platform::db::Statement{
      std::string(kInsertSyncEventSQL),
      {id, trimmed(eventType), trimmed(entityType), trimmed(entityID), platform::db::Param(std::nullopt), *text,
       *hash, origin, sig.empty() ? id : sig, int64_t{1}, true}};
}

// Runs inside the caller's transaction, so the event is committed or rolled back together with the
// change it records.
platform::Status appendRelaySyncEventTx(const platform::Context& ctx, platform::db::Tx& tx,
                                        std::string_view eventID, std::string_view eventType,
                                        const Json& payload, std::string_view entityType,
                                        std::string_view entityID, std::string_view signature) {
  auto st = relaySyncEventStatement(eventID, eventType, payload, entityType, entityID, signature);
  if (!st) return std::unexpected(std::move(st.error()));
  auto done = tx.exec(ctx, st->sql, st->params);
  if (!done) return platform::fail(std::move(done.error()));
  return {};
}

// Limits are in bytes and only ASCII letters, digits and "_-.:" pass: "a:b-1" is accepted, "a b"
// and the empty string are not. Nothing is trimmed here, so callers trim first.
bool relaySyncSafeToken(std::string_view s, size_t maxBytes) {
  if (s.empty() || s.size() > maxBytes) return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-' || c == '.' || c == ':';
    if (!ok) return false;
  }
  return true;
}

namespace {

// Empty times are left out rather than written as "", so a reader sees a missing field and not an
// unparsable time. The payload is a separate argument so that a caller can put a placeholder in
// its position.
Json relaySyncEventRecord(const relaySyncEvent& e, Json payload) {
  Json out = Json::rec({{"event_id", e.EventID},
                        {"event_type", e.EventType},
                        {"entity_type", e.EntityType},
                        {"entity_id", e.EntityID}});
  if (!e.OccurredAt.empty()) out.set("occurred_at", e.OccurredAt);
  out.set("payload", std::move(payload));
  out.set("payload_hash", e.PayloadHash);
  out.set("origin_node_id", e.OriginNodeID);
  out.set("origin_signature", e.OriginSignature);
  out.set("schema_version", e.SchemaVersion);
  if (!e.AppliedAt.empty()) out.set("applied_at", e.AppliedAt);
  return out;
}

}  // namespace

// e.Payload wins whenever it is set; PayloadText is parsed only when that is null.
Json relaySyncEventJSON(const relaySyncEvent& e) {
  if (e.Payload.is_null() && !e.PayloadText.empty()) {
    // The text is the writer's own, so it reads back.
    auto payload = decodeRelaySyncPayloadObject(e.PayloadText);
    return relaySyncEventRecord(e, payload ? std::move(*payload) : Json());
  }
  return relaySyncEventRecord(e, e.Payload);
}

// Writes the record with text copied in raw as the value of key: {"a":1,"payload":null} with key
// "payload" and text {"x":2} becomes {"a":1,"payload":{"x":2}}. The text must already be valid
// JSON, because it is neither parsed nor escaped, and it appears nowhere if the record lacks the
// key.
platform::Status appendRelaySyncRecordText(std::string& out, const Json& record, std::string_view key,
                                           std::string_view text) {
  // Remembered so that a failed member write can cut the output back to its length on entry,
  // leaving what the caller had before intact.
  const size_t mark = out.size();
  const platform::json::WriteOptions opts;
  auto members = [&](const auto& fields) -> platform::Status {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, v] : fields) {
      if (!first) out.push_back(',');
      first = false;
      platform::json::append_quoted(out, k, opts.escape);
      out.push_back(':');
      if (k == key) {
        out.append(text);
      } else if (auto st = platform::json::write(out, v, opts); !st) {
        out.resize(mark);
        return st;
      }
    }
    out.push_back('}');
    return {};
  };
  // Records and objects keep their members in different containers, hence the generic lambda that
  // serves both.
  if (record.is_record()) return members(record.as_record().fields);
  if (record.is_object()) return members(record.as_object());
  return platform::fail(platform::ErrorCode::InvalidArgument, "not an object");
}

// When only PayloadText is present, it is spliced in over a null placeholder, which saves parsing
// and rewriting it and keeps its bytes unchanged.
platform::Status appendRelaySyncEventText(std::string& out, const relaySyncEvent& e) {
  if (e.PayloadText.empty() || !e.Payload.is_null()) return platform::json::write(out, relaySyncEventJSON(e));
  return appendRelaySyncRecordText(out, relaySyncEventRecord(e, Json()), "payload", e.PayloadText);
}

// The second value is the reason for rejection, and an empty one means the event is accepted. The
// event comes back either way, trimmed even when rejected.
std::pair<relaySyncEvent, std::string> normalizeRelaySyncEvent(relaySyncEvent e) {
  for (std::string* f : {&e.EventID, &e.EventType, &e.EntityType, &e.EntityID, &e.OriginNodeID,
                         &e.OriginSignature, &e.PayloadHash}) {
    *f = trimmed(*f);
  }
  // Moves e into the result, so each call has to be returned at once. Success uses it too, with an
  // empty reason.
  auto fail = [&](std::string why) {
    return std::pair<relaySyncEvent, std::string>(std::move(e), std::move(why));
  };
  if (!relaySyncSafeToken(e.EventID, 128)) return fail("event_id is required and must be a safe token");
  if (!relaySyncSafeToken(e.EventType, 64)) return fail("event_type is required and must be a safe token");
  if (!relaySyncSafeToken(e.EntityType, 64)) return fail("entity_type is required and must be a safe token");
  // Unlike the three tokens above, entity_id may hold any characters and is bounded only in
  // length, as is origin_node_id.
  if (e.EntityID.empty() || e.EntityID.size() > 128) return fail("entity_id is required");
  if (e.OriginNodeID.empty() || e.OriginNodeID.size() > 128) return fail("origin_node_id is required");
  if (e.OriginSignature.empty()) return fail("origin_signature is required");
  if (e.OriginSignature.size() > 32768) return fail("origin_signature is too large");
  // Has to come before the hash, so that a missing payload and an explicit {} give the same value.
  if (e.Payload.is_null()) e.Payload = Json::object();
  auto hash = frame::canonicalDecimalHash(e.Payload);
  if (!hash) return fail(hash.error().message());
  // A missing hash is filled in, while a supplied one must equal the computed one byte for byte.
  // Past this point PayloadHash therefore always belongs to Payload.
  if (e.PayloadHash.empty()) {
    e.PayloadHash = *hash;
  } else if (e.PayloadHash != *hash) {
    return fail("payload_hash mismatch");
  }
  if (e.SchemaVersion <= 0) e.SchemaVersion = 1;
  return fail("");
}

namespace {

platform::Error decodeFailure(std::string_view key, std::string_view wanted) {
  return platform::Error(platform::ErrorCode::Parse,
                         fmt::format("decode sync event: \"{}\" must be {}", key, wanted));
}

}  // namespace

// The round trip yields a separate plain value, which the decoder below may empty by moving from
// it while the caller's value stays as it was.
platform::Result<relaySyncEvent> decodeRelaySyncEvent(const Json& value) {
  auto plain = frame::jsonRoundTrip(value);
  if (!plain) return platform::fail(plain.error().wrap("decode sync event"));
  return decodeParsedRelaySyncEvent(std::move(*plain));
}

// Consumes its argument: strings and payload are moved out, not copied. Absent or null fields keep
// the struct's defaults, and required fields are not enforced here but in normalizeRelaySyncEvent.
platform::Result<relaySyncEvent> decodeParsedRelaySyncEvent(Json&& value) {
  if (!value.is_object()) return platform::fail(decodeFailure("event", "an object"));
  const Json& v = value;
  auto take = [&value](std::string_view key) -> Json* {
    auto& o = value.as_object();
    auto it = o.find(key);
    return it == o.end() ? nullptr : &it->second;
  };
  relaySyncEvent e;
  for (auto [key, out] : {std::pair<std::string_view, std::string*>{"event_id", &e.EventID},
                          {"event_type", &e.EventType},
                          {"entity_type", &e.EntityType},
                          {"entity_id", &e.EntityID},
                          {"occurred_at", &e.OccurredAt},
                          {"payload_hash", &e.PayloadHash},
                          {"origin_node_id", &e.OriginNodeID},
                          {"origin_signature", &e.OriginSignature},
                          {"applied_at", &e.AppliedAt}}) {
    Json* f = take(key);
    if (!f || f->is_null()) continue;
    if (!f->is_string()) return platform::fail(decodeFailure(key, "a string"));
    *out = std::move(f->as_string());
  }
  // The number must be held as its source text, so a large integer is parsed exactly and not by
  // way of a double. A quoted "1" is a string and is refused.
  if (const Json* f = v.find("schema_version"); f && !f->is_null()) {
    std::optional<int64_t> n;
    if (f->is_number_text()) n = frame::parseDecimalInt64(f->as_number_text());
    if (!n) return platform::fail(decodeFailure("schema_version", "a 64-bit integer"));
    e.SchemaVersion = *n;
  }
  // payload takes precedence; payload_canonical_json is looked at only when it is absent or null,
  // and may be JSON text or an object. If neither yields a value, Payload keeps its default.
  if (Json* f = take("payload"); f && !f->is_null()) {
    if (!f->is_object()) return platform::fail(decodeFailure("payload", "an object"));
    e.Payload = std::move(*f);
  } else if (Json* c = take("payload_canonical_json"); c) {
    if (c->is_string()) {
      auto parsed = decodeRelaySyncPayloadObject(c->as_string());
      if (!parsed) return platform::fail(parsed.error().wrap("decode sync event payload_canonical_json"));
      e.Payload = std::move(*parsed);
    } else if (c->is_object()) {
      e.Payload = std::move(*c);
    }
  }
  return e;
}

// Accepts a list under "events" or a single event under "event"; if both are there, "events" wins.
// One event that fails to decode fails the whole call, so the caller never gets part of a list,
// while an empty list gives an empty result.
platform::Result<std::vector<relaySyncEvent>> relaySyncEventsFromPayload(const Json& payload) {
  std::vector<const Json*> items;
  Json one;
  if (const Json* list = payload.find("events")) {
    if (!list->is_array())
      return platform::fail(platform::ErrorCode::InvalidArgument, "events must be an array");
    // Checked before any item is decoded, so an oversized list is turned down without that work.
    if (static_cast<int64_t>(list->size()) > kRelaySyncMaxEventsPerRequest) {
      return platform::fail(platform::ErrorCode::InvalidArgument,
                            fmt::format("events limit exceeded: max {}", kRelaySyncMaxEventsPerRequest));
    }
    // The pointers refer into payload, which stays unchanged until the decoding loop is done with
    // them.
    for (const Json& item : list->as_array()) items.push_back(&item);
  } else if (const Json* event = payload.find("event")) {
    items.push_back(event);
  } else {
    return platform::fail(platform::ErrorCode::InvalidArgument, "events array is required");
  }
  std::vector<relaySyncEvent> out;
  out.reserve(items.size());
  for (const Json* item : items) {
    auto e = decodeRelaySyncEvent(*item);
    if (!e) return platform::fail(std::move(e.error()));
    out.push_back(std::move(*e));
  }
  return out;
}

// Conflict and pending clear applied_at, and every other status marks the event applied. COALESCE
// keeps the first applied time, so marking an event twice does not move it.
platform::db::Statement markRelaySyncProjectionStateStatement(std::string_view eventID, std::string_view status) {
  bool unapplied = status == kRelaySyncConflict || status == kRelaySyncPending;
  return {"UPDATE relay_sync_events SET applied_at = CASE WHEN $2 THEN NULL"
          " ELSE COALESCE(applied_at, now()) END WHERE event_id = $1",
          {trimmed(eventID), unapplied}};
}

// The batch form for applied events. Ids are trimmed to match the stored ones, and an id without a
// row is passed over silently.
platform::db::Statement markRelaySyncEventsAppliedStatement(const std::vector<std::string>& eventIDs) {
  std::vector<std::string> ids;
  ids.reserve(eventIDs.size());
  for (const auto& id : eventIDs) ids.push_back(trimmed(id));
  return {"UPDATE relay_sync_events SET applied_at = COALESCE(applied_at, now()) WHERE event_id = ANY($1::text[])",
          {platform::db::array_literal(ids)}};
}

// Succeeds even when no row has this id, as the update count is not looked at.
platform::Status markRelaySyncProjectionStateTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                std::string_view eventID, std::string_view status) {
  auto st = markRelaySyncProjectionStateStatement(eventID, status);
  auto done = tx.exec(ctx, st.sql, st.params);
  if (!done) return platform::fail(done.error().wrap("mark sync event projection"));
  return {};
}

// Names with anything but lower-case letters, digits and underscores return false without a query.
// A failed query returns false too, so false does not prove that the table is missing.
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
