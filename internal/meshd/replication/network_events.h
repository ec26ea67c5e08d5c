// The network event log of this node (relay_event_log) with its per-peer,
// per-domain heads (relay_event_heads): the item and head forms peers see, the
// page and head reads that the routes and tasks share, each domain's identity
// rule, and the move of a pulled peer's head.
//
// A head row (X, domain) only ever holds an id of X's own log: this node's row
// is written by its local writers with ids of its own log (an operation handed
// over by a peer included, since the event lives in this log), and a peer's
// row only by the anti-entropy run that pulled that peer. An item's event_id is
// the position in the log of the relay that served it, which for a relayed
// event is neither its source's log nor ours; so the apply of items writes no
// head at all, and ids of different logs never meet in one row.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "meshd/frame/app.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::replication {

inline constexpr std::string_view kRelayEventDomainOperation = "operation";
inline constexpr std::string_view kRelayEventDomainSettlement = "settlement";

// The next page of a domain after the cursor, ascending: at most limit rows,
// their stored payload sizes plus 256 each adding up to at most maxBytes (no
// byte bound when maxBytes <= 0). A first row that alone exceeds the budget is
// served on a page of its own, so that a cursor never stands before it for
// good. Empty without a pool or the table and on a failed read.
std::vector<platform::json::Json> relayEventRows(frame::App& app, const platform::Context& ctx,
                                                 std::string_view domain, int64_t after, int64_t limit,
                                                 int64_t maxBytes);

// Every head row {"peer_id", "event_domain", "last_event_id", "last_event_hash"
// (null when blank), "updated_at"}, by domain then peer.
std::vector<platform::json::Json> relayEventHeads(frame::App& app, const platform::Context& ctx);
platform::json::Json relayEventHeadsJSON(frame::App& app, const platform::Context& ctx);

// The head of one peer and domain, 0 when none can be read.
int64_t relayPeerEventHead(frame::App& app, const platform::Context& ctx, std::string_view peerID,
                           std::string_view domain);
// The greatest of the heads recorded under any of the ids (a peer's stable id
// and its base URL).
int64_t relayPeerEventHeadAny(frame::App& app, const platform::Context& ctx, std::string_view domain,
                              const std::vector<std::string>& peerIDs);
// Domain to the greatest head among rows of the ids (all rows when no id is
// left once blank ones are dropped); domains of 0 or less are absent.
std::map<std::string, int64_t> relayEventHeadsByDomain(frame::App& app, const platform::Context& ctx,
                                                       const std::vector<std::string>& peerIDs);
// The greatest "last_event_id" of the heads of that domain (trimmed, lower case).
int64_t relayDomainEventHead(const std::vector<platform::json::Json>& heads, std::string_view domain);

// stablePayloadID("relay_events_head", {"domains", "heads" of exactly those
// domains, in their order}).
std::string relayEventHeadHashFromRows(const std::vector<platform::json::Json>& heads,
                                       const std::vector<std::string>& domains);
std::string relayEventHeadHash(frame::App& app, const platform::Context& ctx,
                               const std::vector<std::string>& domains);

// The event and payload hash that the writer of the domain gives an event:
// "operation" and "settlement" by their writers' stablePayloadID rules (a
// settlement's batch id taken from its payload, operationID ignored),
// "governance" and "config" by the governance writer's canonical hashes (its
// logical hash is the payload's "result_hash", resp. "certificate_id"), any
// other domain by stablePayloadID "event" and "payload" of the payload.
// The batch id a settlement event's writer gives it, read from the payload
// its origin wrote: the certificate's round of a certified transfer, the hold
// of a balance hold, the nonce of a read settlement, else the batch. Never a
// field beside the payload, which a relaying peer could change.
std::string relaySettlementEventBatchID(const platform::json::Json& payload);

struct relayNetworkEventIdentity {
  std::string eventHash;
  std::string payloadHash;
};
platform::Result<relayNetworkEventIdentity> relayNetworkEventIdentityOf(std::string_view domain,
                                                                        std::string_view operationID,
                                                                        std::string_view sourcePeerID,
                                                                        const platform::json::Json& payload);

// This node's id as the source of the events it writes: its stable peer id, or
// "local" without a configured base URL.
std::string localRelayEventSourceID();

// Moves a pulled peer's head forward on the sync pool: never below the stored
// id; the hash (kept when empty) and updated_at change only when the new id is
// not below the stored one. Nothing for a blank id or domain, an id of 0 or
// less, without a pool or the table; errors are dropped.
void advanceRelayPeerEventHead(frame::App& app, const platform::Context& ctx, std::string_view peerID,
                               std::string_view domain, int64_t lastEventID, std::string_view lastEventHash);

}  // namespace meshd::replication
