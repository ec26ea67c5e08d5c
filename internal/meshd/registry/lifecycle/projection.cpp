/*
 * Applies one system chain entry to the network_nodes table inside a transaction that the caller
 * opens and commits. The dispatcher chooses a projector by entry type: a join upserts the row,
 * while an approval or status change is a single UPDATE whose WHERE clause names the states it may
 * leave. When such an UPDATE matches nothing, settleUnmatched reads the row back to tell a
 * harmless replay from a missing node or an unknown status. The stored row is what links the
 * entries, so a node's join has to be projected before its approval and status changes.
 */
#include "meshd/registry/lifecycle/projection.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "meshd/chain/state.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/json_text.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/registry/records.h"

namespace meshd::registry {

namespace db = platform::db;
using platform::ErrorCode;
using platform::Status;

namespace {

// Pairs of from and to that a NODE_STATUS_CHANGED entry may name, compared exactly. An active node
// cannot go straight to offline but has to pass through draining, and removed has no outgoing
// pair, so no status entry leads out of it.
constexpr std::pair<std::string_view, std::string_view> kStatusTransitions[] = {
    {"syncing", "active"},  {"active", "draining"}, {"draining", "offline"},
    {"offline", "syncing"}, {"offline", "removed"},
};

// A text or number payload value, trimmed; anything else is empty.
std::string payloadText(const Json& payload, std::string_view key) {
  // A node_id of 7 gives "7", while true, null or an object gives "", which callers treat like a
  // missing key.
  const Json* v = payload.find(key);
  if (!v) return "";
  if (v->is_string()) return std::string(frame::trimSpace(v->as_string()));
  if (v->is_number_text()) return std::string(frame::trimSpace(v->as_number_text()));
  if (v->is_int()) return std::to_string(v->as_int());
  if (v->is_uint()) return std::to_string(v->as_uint());
  return "";
}

// Binds SQL NULL for an empty string, so an absent vote id or fee transaction hash is stored as
// NULL and not as ''.
db::Param nullIfEmpty(const std::string& s) {
  return s.empty() ? db::Param(std::nullopt) : db::Param(s);
}

Status fail(std::string text) {
  return platform::fail(ErrorCode::InvalidArgument, std::move(text));
}

// The update matched no row: fine when the node has moved past the state the
// entry expects; missing is the not-found error; an unknown status word means
// someone else is changing it.
Status settleUnmatched(const platform::Context& ctx, db::Tx& tx, const std::string& nodeID) {
  auto rows = tx.query(ctx, "SELECT status FROM network_nodes WHERE node_id = $1", {nodeID});
  if (!rows) return platform::fail(std::move(rows.error()));
  if (rows->empty()) return platform::fail(ErrorCode::NotFound, std::string(kErrNetworkNodeNotFound));
  auto status = (*rows)[0].get<std::string>(0);
  if (!status) return platform::fail(std::move(status.error()));
  // Any known status word counts as settled, so replaying an approval on a node that is already
  // active succeeds without a write.
  if (isNetworkNodeStatus(*status)) return {};
  return platform::fail(ErrorCode::Conflict, std::string(kErrNetworkNodeStatusConflict));
}

// The identity columns of a stored node, read in the transaction.
platform::Result<std::optional<NetworkNodeRecord>> storedNodeTx(const platform::Context& ctx, db::Tx& tx,
                                                                const std::string& nodeID) {
  // FOR UPDATE keeps the row locked until the caller's transaction ends, so the identity compared
  // by the join cannot change before its upsert. An absent row gives an empty optional and leaves
  // nothing locked.
  auto rows = tx.query(
      ctx, fmt::format("SELECT {} FROM network_nodes WHERE node_id = $1 FOR UPDATE", kNetworkNodeColumns),
      {nodeID});
  if (!rows) return platform::fail(std::move(rows.error()));
  if (rows->empty()) return std::optional<NetworkNodeRecord>();
  auto n = scanNetworkNode((*rows)[0]);
  if (!n) return platform::fail(std::move(n.error()));
  return std::optional<NetworkNodeRecord>(std::move(*n));
}

}  // namespace

Status projectNetworkRegistrySystemEntryTx(const platform::Context& ctx, db::Tx& tx,
                                           const chain::SystemChainEntry& entry) {
  auto exists = frame::tableExistsTx(ctx, tx, "network_nodes");
  // A database without the network_nodes table has nothing to project into, so the entry is
  // accepted as done.
  if (!exists || !*exists) return {};
  if (entry.EntryType == "NODE_JOIN_REQUEST") return projectNodeJoinSystemEntryTx(ctx, tx, entry);
  if (entry.EntryType == "NODE_APPROVED") return projectNodeApprovedSystemEntryTx(ctx, tx, entry);
  if (entry.EntryType == "NODE_STATUS_CHANGED") return projectNodeStatusSystemEntryTx(ctx, tx, entry);
  return {};
}

Status projectNodeJoinSystemEntryTx(const platform::Context& ctx, db::Tx& tx,
                                    const chain::SystemChainEntry& entry) {
  // Encoded and read back, so that a record built here and one received read
  // alike (numbers as their exact text).
  const Json* value = entry.Payload.find("node");
  auto plain = frame::jsonRoundTrip(value ? *value : Json());
  if (!plain) return platform::fail(plain.error().wrap("decode NODE_JOIN_REQUEST node"));
  auto decoded = nodeRecordFromJSON(*plain);
  if (!decoded) return platform::fail(decoded.error().wrap("decode NODE_JOIN_REQUEST node"));
  const NetworkNodeRecord& n = *decoded;
  // Node type and status are compared exactly, so "service" or "Active" is refused. An unknown
  // status must not get in here, because settleUnmatched would later report it as a conflict.
  if (frame::trimSpace(n.NodeID).empty() || (n.NodeType != "relay" && n.NodeType != "storage") ||
      !isNetworkNodeStatus(n.Status)) {
    return fail("NODE_JOIN_REQUEST node is incomplete");
  }
  // This check has to come before the upsert, whose conflict branch overwrites owner, wallet and
  // signing key without comparing them.
  auto stored = storedNodeTx(ctx, tx, n.NodeID);
  if (!stored) return platform::fail(std::move(stored.error()));
  if (*stored && !sameRegistryNodeJoinIdentity(**stored, n)) {
    // Another owner's join under a known id must not take over its keys.
    return platform::fail(
        platform::Error(ErrorCode::AlreadyExists, "network_registry_join_identity_conflict:" + n.NodeID)
            .wrap(std::string(chain::kRegistryProjectionConflict)));
  }
  // Starting from an array makes a node without capabilities store [] and not null.
  Json caps = Json::array();
  for (const auto& c : n.Capabilities) caps.push_back(c);
  auto capsJSON = frame::canonicalJSON(caps);
  if (!capsJSON) return platform::fail(std::move(capsJSON.error()));
  // The later time wins: an entry at 2000 with a record at 5000 stores 5000, an entry at 3000 with
  // a record at 1000 stores 3000. The value reaches only a fresh insert, since the conflict branch
  // leaves updated_at alone.
  const int64_t updatedAt = std::max(entry.CreatedAt, n.UpdatedAt);
  // The conflict branch leaves out node_type, status, challenge_status, approved_vote_id,
  // approved_at, system_entry_hash and both row times. Adding status or an approval column there
  // would let a repeated join undo an approval.
  auto done = tx.exec(
      ctx,
      "INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey,"
      " tls_cert_fingerprint, base_url, wss_url, protocol_version, crypto_profile, capabilities_json, status,"
      " join_fee_units, join_fee_status, join_fee_tx_hash, challenge_status, approved_vote_id,"
      " system_entry_hash, created_at, updated_at, approved_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9,"
      " $10, $11::jsonb, $12, $13, $14, $15, $16, $17, $18, to_timestamp($19), to_timestamp($20), NULL)"
      " ON CONFLICT (node_id) DO UPDATE SET owner_wallet_id = EXCLUDED.owner_wallet_id,"
      " node_wallet_id = EXCLUDED.node_wallet_id, sign_pubkey = EXCLUDED.sign_pubkey,"
      " tls_cert_fingerprint = EXCLUDED.tls_cert_fingerprint, base_url = EXCLUDED.base_url,"
      " wss_url = EXCLUDED.wss_url, protocol_version = EXCLUDED.protocol_version,"
      " crypto_profile = EXCLUDED.crypto_profile, capabilities_json = EXCLUDED.capabilities_json,"
      " join_fee_units = EXCLUDED.join_fee_units, join_fee_status = EXCLUDED.join_fee_status,"
      " join_fee_tx_hash = EXCLUDED.join_fee_tx_hash",
      {n.NodeID,
       n.NodeType,
       n.OwnerWalletID,
       n.NodeWalletID,
       n.SignPubkey,
       // Stored as the joining relay stores them (empty, not NULL), so that
       // every relay's registry rows and checksum agree.
       n.TLSCertFingerprint,
       n.BaseURL,
       n.WSSURL,
       n.ProtocolVersion,
       n.CryptoProfile,
       *capsJSON,
       n.Status,
       n.JoinFeeUnits,
       n.JoinFeeStatus,
       nullIfEmpty(n.JoinFeeTxHash),
       n.ChallengeStatus,
       nullIfEmpty(n.ApprovedVoteID),
       entry.EntryHash,
       n.CreatedAt,
       updatedAt});
  if (!done) return platform::fail(std::move(done.error()));
  return {};
}

Status projectNodeApprovedSystemEntryTx(const platform::Context& ctx, db::Tx& tx,
                                        const chain::SystemChainEntry& entry) {
  const std::string nodeID = payloadText(entry.Payload, "node_id");
  if (nodeID.empty()) return fail("NODE_APPROVED node_id is required");
  // An operator bootstrap makes the node active at once. Any other source, or none, leaves it at
  // syncing, and a later NODE_STATUS_CHANGED entry takes it to active.
  const std::string target =
      payloadText(entry.Payload, "source") == "operator_bootstrap" ? "active" : "syncing";
  const std::string voteID = payloadText(entry.Payload, "vote_id");
  // The four waiting states in the guard make a replay harmless: after the first run the node is
  // syncing or active, so a second run matches no row and approved_at, the vote id and the entry
  // hash keep their first values.
  auto changed = tx.exec(ctx,
                         "UPDATE network_nodes SET status = $2, challenge_status = 'verified',"
                         " approved_vote_id = $3, system_entry_hash = $4, approved_at = to_timestamp($5),"
                         " updated_at = to_timestamp($5) WHERE node_id = $1 AND status IN ('pending',"
                         " 'challenge_failed', 'challenge_verified', 'approval_pending')",
                         {nodeID, target, nullIfEmpty(voteID), entry.EntryHash, entry.CreatedAt});
  if (!changed) return platform::fail(std::move(changed.error()));
  if (*changed > 0) return {};
  return settleUnmatched(ctx, tx, nodeID);
}

Status projectNodeStatusSystemEntryTx(const platform::Context& ctx, db::Tx& tx,
                                      const chain::SystemChainEntry& entry) {
  const std::string nodeID = payloadText(entry.Payload, "node_id");
  const std::string from = payloadText(entry.Payload, "from_status");
  const std::string to = payloadText(entry.Payload, "to_status");
  const bool allowed = std::ranges::any_of(kStatusTransitions,
                                           [&](const auto& t) { return t.first == from && t.second == to; });
  // The pair must be checked before the UPDATE, which tests only the from side and would write
  // whatever to_status it is given.
  if (nodeID.empty() || !allowed) return fail("NODE_STATUS_CHANGED transition is invalid");
  // The guard on the current status works as a compare and set: an entry from syncing to active
  // leaves an already active node, and its entry hash, untouched.
  auto changed = tx.exec(ctx,
                         "UPDATE network_nodes SET status = $3, system_entry_hash = $4,"
                         " updated_at = to_timestamp($5) WHERE node_id = $1 AND status = $2",
                         {nodeID, from, to, entry.EntryHash, entry.CreatedAt});
  if (!changed) return platform::fail(std::move(changed.error()));
  if (*changed > 0) return {};
  return settleUnmatched(ctx, tx, nodeID);
}

}  // namespace meshd::registry
