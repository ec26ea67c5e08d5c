// The heartbeat rows of the SQL store: the guarded upsert and the listing.
#include <fmt/format.h>

#include "meshd/availability/reward_store.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/json_text.h"
#include "meshd/frame/timefmt.h"

namespace meshd::availability {

namespace {

namespace db = platform::db;
using platform::Result;

// A reused id refreshes its row only for the same node and a newer signed
// report with another payload: a replay of any stored report changes nothing.
constexpr std::string_view kUpsertHeartbeat =
    "INSERT INTO network_node_heartbeats (heartbeat_id, node_id, node_type, owner_wallet_id, node_wallet_id,"
    " reported_at, observed_at, status, source, signature_status, signature_algorithm, signature,"
    " protocol_version, crypto_profile, base_url, latency_ms, raw_payload_hash, error_code, error_message,"
    " metadata_json, last_reported_at)"
    " VALUES ($1, $2, $3, $4, $5, to_timestamp($6::bigint), to_timestamp($7::bigint), $8, $9, $10, $11, $12,"
    " $13, $14, $15, $16, $17, $18, $19, $20::jsonb, to_timestamp($6::bigint))"
    " ON CONFLICT (heartbeat_id) DO UPDATE SET owner_wallet_id = EXCLUDED.owner_wallet_id,"
    " node_wallet_id = EXCLUDED.node_wallet_id, observed_at = EXCLUDED.observed_at, status = EXCLUDED.status,"
    " source = EXCLUDED.source, signature_status = EXCLUDED.signature_status,"
    " protocol_version = EXCLUDED.protocol_version, crypto_profile = EXCLUDED.crypto_profile,"
    " base_url = EXCLUDED.base_url, latency_ms = EXCLUDED.latency_ms, error_code = EXCLUDED.error_code,"
    " error_message = EXCLUDED.error_message, metadata_json = EXCLUDED.metadata_json,"
    " last_reported_at = EXCLUDED.reported_at"
    " WHERE network_node_heartbeats.node_id = EXCLUDED.node_id"
    " AND network_node_heartbeats.raw_payload_hash <> EXCLUDED.raw_payload_hash"
    " AND EXCLUDED.reported_at > COALESCE(network_node_heartbeats.last_reported_at,"
    " network_node_heartbeats.reported_at)"
    " RETURNING 1";

// scanHeartbeat reads these columns by position, so a change of order here needs the same change
// there. COALESCE turns the NULLs that the upsert stores for empty texts back into empty strings.
// The floor matters because a cast to bigint rounds: 10.7 would become 11 and not 10.
constexpr std::string_view kHeartbeatColumns =
    "heartbeat_id, node_id, node_type, COALESCE(owner_wallet_id, ''), node_wallet_id,"
    " floor(extract(epoch FROM reported_at))::bigint, floor(extract(epoch FROM observed_at))::bigint, status,"
    " source, signature_status, COALESCE(signature_algorithm, ''), COALESCE(signature, ''),"
    " COALESCE(protocol_version, ''), COALESCE(crypto_profile, ''), COALESCE(base_url, ''),"
    " COALESCE(latency_ms, 0), raw_payload_hash, COALESCE(error_code, ''), COALESCE(error_message, ''),"
    " metadata_json::text";

// Turns one row of kHeartbeatColumns into a heartbeat: texts at 0 to 4, the two times at 5 and 6,
// texts at 7 to 14, the latency at 15, texts at 16 to 18 and the metadata at 19.
Result<NodeHeartbeat> scanHeartbeat(const db::Row& row) {
  NodeHeartbeat h;
  std::string* texts[] = {&h.HeartbeatID, &h.NodeID, &h.NodeType, &h.OwnerWalletID, &h.NodeWalletID};
  for (int i = 0; i < 5; ++i) *texts[i] = std::string(row.text(i));
  auto reported = row.get<int64_t>(5), observed = row.get<int64_t>(6), latency = row.get<int64_t>(15);
  // All three numbers are checked before one is dereferenced, and the first that failed to convert
  // is returned as the error of the whole row.
  for (auto* v : {&reported, &observed, &latency}) {
    if (!*v) return std::unexpected(std::move(v->error()).wrap("heartbeat row"));
  }
  h.ReportedAt = *reported;
  h.ObservedAt = *observed;
  h.LatencyMS = *latency;
  std::string* more[] = {&h.Status,   &h.Source,          &h.SignatureStatus, &h.SignatureAlgorithm,
                         &h.Signature, &h.ProtocolVersion, &h.CryptoProfile,   &h.BaseURL};
  // The offset skips the five texts and two times already read: i = 0 is column 7, the status, and
  // i = 7 is column 14, the base URL.
  for (int i = 0; i < 8; ++i) *more[i] = std::string(row.text(7 + i));
  h.RawPayloadHash = std::string(row.text(16));
  h.ErrorCode = std::string(row.text(17));
  h.ErrorMessage = std::string(row.text(18));
  h.Metadata = frame::decodeStringMap(row.text(19));
  return h;
}

}  // namespace

// Inserts the heartbeat or refreshes the row of its id. Written means a row was inserted or
// changed, and Unchanged means the guard held the write back for the same node. An id held by
// another node is an error, so a caller can tell a harmless replay from a conflict.
Result<HeartbeatWrite> SQLAvailabilityRewardStore::UpsertHeartbeat(const platform::Context& ctx,
                                                                   const NodeHeartbeat& h) {
  // Metadata that is not an object is stored as an empty object. This runs before a connection is
  // taken, so metadata without a canonical form costs no pool slot.
  auto metadata = frame::canonicalJSON(h.Metadata.is_object() ? h.Metadata : Json::object());
  if (!metadata) return std::unexpected(std::move(metadata.error()).wrap("heartbeat metadata"));
  auto conn = pool_->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // The values stand in the order $1 to $20. $6 is used twice, for reported_at and
  // last_reported_at. On a refresh only last_reported_at moves, while reported_at, the signature
  // and the payload hash stay those of the first report.
  auto rows = conn->query(ctx, kUpsertHeartbeat,
                          {h.HeartbeatID, h.NodeID, h.NodeType, nullIfEmpty(h.OwnerWalletID), h.NodeWalletID,
                           h.ReportedAt, h.ObservedAt, h.Status, h.Source, h.SignatureStatus,
                           nullIfEmpty(h.SignatureAlgorithm), nullIfEmpty(h.Signature),
                           nullIfEmpty(h.ProtocolVersion), nullIfEmpty(h.CryptoProfile), nullIfEmpty(h.BaseURL),
                           h.LatencyMS, h.RawPayloadHash, nullIfEmpty(h.ErrorCode), nullIfEmpty(h.ErrorMessage),
                           *metadata});
  if (!rows) return std::unexpected(std::move(rows.error()));
  // RETURNING gives a row only when the insert or the update took place. When the WHERE of the
  // conflict clause is false, PostgreSQL changes nothing and returns no row.
  if (!rows->empty()) return HeartbeatWrite::Written;
  // An empty result does not say which guard failed, so the owner is read to tell another node's
  // id from a replay or an older report.
  auto owner = conn->query(ctx, "SELECT node_id FROM network_node_heartbeats WHERE heartbeat_id = $1",
                           {h.HeartbeatID});
  if (!owner) return std::unexpected(std::move(owner.error()));
  if (!owner->empty() && (*owner)[0].text(0) != h.NodeID) return std::unexpected(heartbeatIDConflictError());
  return HeartbeatWrite::Unchanged;
}

// Has three outcomes: an error when the database could not be asked, an empty optional when no row
// has the id, and otherwise the node that holds it. It sees stored rows only, not heartbeats still
// waiting for a flush.
Result<std::optional<std::string>> SQLAvailabilityRewardStore::HeartbeatOwner(const platform::Context& ctx,
                                                                            std::string_view heartbeatID) {
  auto conn = pool_->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto rows = conn->query(ctx, "SELECT node_id FROM network_node_heartbeats WHERE heartbeat_id = $1",
                          {std::string(heartbeatID)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string((*rows)[0].text(0)));
}

// Builds the query from the filters that are set; an empty one adds no condition. Values are bound
// as parameters, and only fixed text and placeholder numbers enter the SQL.
Result<std::vector<NodeHeartbeat>> SQLAvailabilityRewardStore::ListHeartbeats(
    const platform::Context& ctx, const AvailabilityListFilter& filter) {
  std::vector<std::string> conditions;
  std::vector<db::Param> params;
  if (!filter.NodeID.empty()) {
    params.emplace_back(filter.NodeID);
    // The number is taken after the value is added, so it matches the position whichever filters
    // came before. With only a node type set, that becomes $1.
    conditions.push_back(fmt::format("node_id = ${}", params.size()));
  }
  if (!filter.NodeType.empty()) {
    params.emplace_back(filter.NodeType);
    conditions.push_back(fmt::format("node_type = ${}", params.size()));
  }
  if (!filter.Day.empty()) {
    // A day is the half-open range from its start to its end, so a heartbeat observed exactly at
    // midnight belongs to the new day only. A day that cannot be read ends the call before a
    // connection is taken.
    auto range = frame::epochDayRange(filter.Day);
    if (!range) return std::unexpected(std::move(range.error()));
    params.emplace_back(static_cast<int64_t>(range->start.time_since_epoch().count()));
    conditions.push_back(fmt::format("observed_at >= to_timestamp(${}::bigint)", params.size()));
    params.emplace_back(static_cast<int64_t>(range->end.time_since_epoch().count()));
    conditions.push_back(fmt::format("observed_at < to_timestamp(${}::bigint)", params.size()));
  }
  // The limit has to be added last, because the LIMIT clause below takes its number from the final
  // size. A node type and a day give $1 to $3, and the limit is $4.
  params.emplace_back(boundedLimit(filter.Limit));
  std::string sql = fmt::format("SELECT {} FROM network_node_heartbeats", kHeartbeatColumns);
  for (std::size_t i = 0; i < conditions.size(); ++i) sql += (i ? " AND " : " WHERE ") + conditions[i];
  // Times are stored in whole seconds, so several heartbeats can share one. The id settles such
  // ties and keeps the order, and the cut at the limit, the same between calls.
  sql += fmt::format(" ORDER BY observed_at DESC, heartbeat_id ASC LIMIT ${}", params.size());

  auto conn = pool_->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto rows = conn->query(ctx, sql, params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<NodeHeartbeat> out;
  out.reserve(rows->size());
  for (auto row : *rows) {
    auto h = scanHeartbeat(row);
    // One unreadable row fails the whole listing, so a caller never takes a shortened list for a
    // full one.
    if (!h) return std::unexpected(std::move(h.error()));
    out.push_back(std::move(*h));
  }
  return out;
}

}  // namespace meshd::availability
