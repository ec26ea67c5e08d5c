// What other areas may call of relay replication. Built so far: the sync event
// record and its append, which every producer runs inside its own transaction
// so that the event commits or rolls back with the change it records.
//
//   appendRelaySyncEventTx(ctx, tx, id, type, payload, entity type, entity id, signature)
//   relaySyncCanonicalObject(payload)           the payload as plain JSON values
//   decodeRelaySyncPayloadObject(bytes)         one JSON object, numbers exact
//   relaySyncTableExistsTx(ctx, tx, name)       an optional table, seen from the transaction
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/db/tx.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::replication {

// One event of the sync log, as a table row and on the wire.
struct relaySyncEvent {
  std::string EventID;
  std::string EventType;
  std::string EntityType;
  std::string EntityID;
  std::string OccurredAt;        // the database's text form; empty when unknown
  platform::json::Json Payload;  // an object; null when absent
  std::string PayloadHash;
  std::string OriginNodeID;
  std::string OriginSignature;
  int64_t SchemaVersion = 0;
  std::string AppliedAt;  // empty while the projection has not succeeded here
};

// Inserts one event row in the caller's transaction: ids and texts trimmed, the
// payload (null = empty object) stored as its canonical JSON with its canonical
// hash, occurred and applied time the transaction's now(), origin node this
// relay's stable peer id, origin signature the given one or else the event id,
// schema version 1. An event id already stored is left as it is and is no error.
platform::Status appendRelaySyncEventTx(const platform::Context& ctx, platform::db::Tx& tx,
                                        std::string_view eventID, std::string_view eventType,
                                        const platform::json::Json& payload, std::string_view entityType,
                                        std::string_view entityID, std::string_view signature);

// The payload (null = empty object) written as JSON and read back, so that it
// holds only JSON values with exact number texts; fails when it cannot be
// written or is not an object.
platform::Result<platform::json::Json> relaySyncCanonicalObject(const platform::json::Json& payload);

// One JSON value that must be an object (null gives an empty object), numbers
// kept as exact text.
platform::Result<platform::json::Json> decodeRelaySyncPayloadObject(std::string_view bytes);

// True when the name is lower-case letters, digits and "_" and the table exists
// in the transaction's current schema; any query error reads as false.
bool relaySyncTableExistsTx(const platform::Context& ctx, platform::db::Tx& tx, std::string_view name);

}  // namespace meshd::replication
