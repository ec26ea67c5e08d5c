// What other areas may call of relay replication. The low library
// (meshd_replication, this folder) holds the sync event record and its
// append, which every producer runs inside its own transaction so that the
// event commits or rolls back with the change it records; the mark of a
// projection result; the sync peer list; the wake-up request. The apply with
// its projections, the calls to peers and the sync routes reach into the areas
// that write sync events, so they sit above them in meshd_replication_sync
// (sync/), which node/ wires.
//
//   appendRelaySyncEventTx(ctx, tx, id, type, payload, entity type, entity id, signature)
//   relaySyncCanonicalObject(payload)           the payload as plain JSON values
//   decodeRelaySyncPayloadObject(bytes)         one JSON object, numbers exact
//   relaySyncTableExistsTx(ctx, tx, name)       an optional table, seen from the transaction
//   markRelaySyncProjectionStateTx(ctx, tx, id, status)   applied_at after a projection
//   relaySyncPeers(app, ctx, request)           this node, registry relays or peers rows, KNOWN_PEERS
//   peerDiscoveryList(url, list text)           distinct normal URLs of a KNOWN_PEERS-style text
//   peerDiscoveryURLs(texts, peers)             distinct normal URLs of texts and peer records
//   scheduleRelaySyncWakeup(app)                a coalesced push of this node's heads to its peers
//   relaySyncCounts(app, ctx)                   the log's active, compacted and comparable event counts
//   persistRelayOperationTx(ctx, tx, ...)       an operation, its network event and head, in the caller's
//   transaction
//
// relay_sync_events has one writer, the statement behind appendRelaySyncEventTx
// and the apply of received events (sync_log.h: export, checkpoints, apply,
// pull and push, the sync routes). Settlement events alone are written by the
// settlement area's own statement, together with their network event.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/replication/sync_compaction.h"
#include "platform/context.h"
#include "platform/db/tx.h"
#include "platform/error.h"
#include "platform/http/request.h"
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
  // The payload as a page writes it, when the export read it so; Payload is
  // then null until relaySyncEventJSON asks for it.
  std::string PayloadText;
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

// What a projection made of a received event. "pending": the event waits for
// another one that has not arrived yet; the projection of that one applies and
// marks it when it lands.
inline constexpr std::string_view kRelaySyncProjected = "projected";
inline constexpr std::string_view kRelaySyncSkipped = "skipped";
inline constexpr std::string_view kRelaySyncConflict = "conflict";
inline constexpr std::string_view kRelaySyncPending = "pending";

// Records a projection result on the stored event in the caller's transaction:
// applied_at keeps its time or becomes now(), except after a conflict or while
// pending, when it becomes NULL, so that the event stays a candidate for repair
// and is never compacted as applied. An unknown event id changes nothing.
platform::Status markRelaySyncProjectionStateTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                std::string_view eventID, std::string_view status);
// The same as a statement, for a caller that pipelines it.
platform::db::Statement markRelaySyncProjectionStateStatement(std::string_view eventID, std::string_view status);
// The mark of an applied status (neither a conflict nor pending) on each of the events.
platform::db::Statement markRelaySyncEventsAppliedStatement(const std::vector<std::string>& eventIDs);

// True when the name is lower-case letters, digits and "_" and the table exists
// in the transaction's current schema; any query error reads as false.
bool relaySyncTableExistsTx(const platform::Context& ctx, platform::db::Tx& tx, std::string_view name);

// One relay this node replicates with.
struct relaySyncPeer {
  std::string PeerID;
  std::string BaseURL;  // always a normal relay base URL
  std::string Version;
  std::string WalletID;
  std::string LastSeen;  // as the database prints a timestamp
  bool IsSelf = false;
};

// {"peer_id", "base_url", and "version", "wallet_id", "last_seen", "is_self"
// only when set}.
platform::json::Json relaySyncPeerJSON(const relaySyncPeer& peer);

// This node's own wallet id for its self entry ("" when it has none).
using relaySyncSelfWalletID = std::function<std::string(frame::App&, const platform::Context&)>;

// This node (configured base URL, else the request's), then the active relays of
// the network registry; without a usable registry the peers rows (newest
// last_seen first, at most 100) and the KNOWN_PEERS entries. One entry per
// normal base URL (the first keeps its id and URL, a later one only fills empty
// fields and the self mark); a missing peer id is the URL's stable peer id.
// Never fails: a failing source adds nothing. The self wallet id comes from
// selfWalletID when given.
std::vector<relaySyncPeer> relaySyncPeers(frame::App& app, const platform::Context& ctx,
                                          const platform::http::Request* req,
                                          const relaySyncSelfWalletID& selfWalletID = {});

// The active relays of the network registry (newest first, at most 500 relay
// nodes listed), and whether the registry listed any relay at all; (empty,
// false) without a database or when the listing fails.
std::pair<std::vector<relaySyncPeer>, bool> registryRelaySyncPeers(frame::App& app,
                                                                   const platform::Context& ctx);

// The distinct normal base URLs of url and then of the list text's items (split
// at ",", ";" and white space); unusable and empty ones dropped.
std::vector<std::string> peerDiscoveryList(std::string_view url, std::string_view list);

// The distinct normal base URLs of the texts, then of the peers' base URLs, in
// order; unusable ones dropped.
std::vector<std::string> peerDiscoveryURLs(const std::vector<std::string>& texts,
                                           const std::vector<relaySyncPeer>& peers);

// Asks for one coalesced push of this node's event heads to its peers
// (events_channel.h); nothing before the area's state is installed.
void scheduleRelaySyncWakeup(frame::App& app);

// Records an operation that this node accepted, inside the caller's
// transaction, so that it commits or rolls back with the change it carries:
// its relay_operations row (lifecycle "accepted_pending"; a known operation id
// of the same origin gets the new payload and state, its other columns keep
// their first values; another origin's record is never rewritten), and, only
// for an operation peers carry out, its network event of domain "operation" (event hash stablePayloadID "event"
// of {operation_id, payload_hash, peer_id}; a known event hash adds nothing)
// and, for a new event, this node's own "operation" head (network_events.h). The epochs come from the active
// network configuration record given. False, and nothing written, without the relay_operations table; false
// with only the row written without the event tables; true when all three were written. A failing statement
// is an error, which aborts the caller's transaction.
// The one operation type a peer carries out itself (a wallet identity, whose
// key derives its wallet id); every other type stays in this node's own
// records and is never served as a network event.
inline constexpr std::string_view kPeerCarriedOperationType = "wallet_identity_registered";
bool peersCarryOutOperation(const platform::json::Json& payload);

platform::Result<bool> persistRelayOperationTx(const platform::Context& ctx, platform::db::Tx& tx,
                                               std::string_view operationID, std::string_view originPeerID,
                                               const platform::json::Json& payload,
                                               const platform::json::Json& networkConfig);

// The operation row of a peer's operation event, "accepted_pending", written
// only when no row of that id exists: a peer never rewrites an operation
// record. False without a pool or the table and when the statement fails.
bool insertPeerRelayOperation(frame::App& app, const platform::Context& ctx, std::string_view operationID,
                              std::string_view originPeerID, const platform::json::Json& payload,
                              const platform::json::Json& networkConfig);

// The operation row alone, as received with a peer's operation event, in the
// lifecycle state given ("accepted_pending" when blank); false without a pool
// or the table and when the statement fails.
bool upsertRelayOperationOnly(frame::App& app, const platform::Context& ctx, std::string_view operationID,
                              std::string_view originPeerID, const platform::json::Json& payload,
                              const platform::json::Json& networkConfig, std::string_view lifecycleState);

// The network events of domain "operation" for the id, in event order:
// {"event_id", "event_hash", "source_peer_id", "lifecycle_state" (null when
// blank), "config_epoch", "payload_hash", "received_at"}; empty for a blank id,
// without a pool or the table, and on an error.
platform::json::Json relayOperationEvents(frame::App& app, const platform::Context& ctx,
                                          std::string_view operationID);

}  // namespace meshd::replication
