// The registry store's operations on services, challenges and tombstones, and
// the node writes; the node listing and row reader live in nodes.cpp.
#include <fmt/format.h>

#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/json_text.h"
#include "meshd/registry/nodes.h"

namespace meshd::registry {

namespace db = platform::db;
using platform::ErrorCode;
using platform::Result;
using platform::Status;
using Json = platform::json::Json;

namespace {

// The text passed in becomes the message of the error, and isRegistryError recognises errors by
// that exact text. Callers therefore hand over one of the kErr constants and not free wording.
std::unexpected<platform::Error> notFound(std::string_view which) {
  return platform::fail(ErrorCode::NotFound, std::string(which));
}

// Stores an empty text as NULL. rowText turns NULL back into an empty text, so the value survives
// a write and a read unchanged.
db::Param nullIfEmpty(const std::string& s) {
  return s.empty() ? db::Param(std::nullopt) : db::Param(s);
}

// An optional time is NULL unless above 0.
db::Param optionalTime(const std::optional<int64_t>& t) {
  // The SQL wraps this parameter in to_timestamp, which gives NULL for NULL, so an absent time
  // needs no separate statement. A stored 0 or negative value comes back as absent, not as 1970.
  return (t && *t > 0) ? db::Param(*t) : db::Param(std::nullopt);
}

// Reads one text column of a row, with NULL read as empty; only a failed read is an error. It
// holds a reference to the row and must not outlive it.
struct rowText {
  const db::Row& row;
  Status operator()(int col, std::string& out) const {
    auto v = row.get<std::optional<std::string>>(col);
    if (!v) return platform::fail(std::move(v.error()));
    out = v->value_or("");
    return {};
  }
};

// Fills the fields from consecutive columns beginning at first, so the pointers must stand in the
// order of the SELECT list. Two swapped text fields would raise no error and just land in the
// wrong member. It stops at the first failure with the earlier fields already set; the scan
// functions then return the error and drop the record.
Status readTexts(const db::Row& row, int first, std::initializer_list<std::string*> fields) {
  rowText text{row};
  int col = first;
  for (auto* f : fields) {
    if (auto st = text(col++, *f); !st) return st;
  }
  return {};
}

Result<int64_t> readTime(const db::Row& row, int col) {
  return row.get<int64_t>(col);
}

// Serves the approved, verified and applied times, which the writes below store as NULL through
// optionalTime when they are not set.
Result<std::optional<int64_t>> readOptionalTime(const db::Row& row, int col) {
  return row.get<std::optional<int64_t>>(col);
}

// Keeps a listing bounded: 0 and -5 give 100, 50 stays 50, 9000 becomes 500. A limit of 0 thus
// means the default, neither "no rows" nor "no limit".
int64_t listLimit(int64_t limit) {
  return limit <= 0 ? 100 : std::min<int64_t>(limit, 500);
}

// The common path of the reads: take a connection, run the statement, and let scan turn each row
// into a T. The result is all or nothing, since the first row that scan rejects fails the whole
// list, with what named in the wrapped error.
template <class T, class Scan>
Result<std::vector<T>> listRows(db::Pool& pool, const platform::Context& ctx, const std::string& sql,
                                const std::vector<db::Param>& args, Scan scan, std::string_view what) {
  auto conn = pool.acquire(ctx);
  if (!conn) return platform::fail(std::move(conn.error()));
  auto rows = conn->query(ctx, sql, args);
  if (!rows) return platform::fail(std::move(rows.error()));
  std::vector<T> out;
  out.reserve(rows->size());
  for (auto row : *rows) {
    auto r = scan(row);
    if (!r) return platform::fail(r.error().wrap(fmt::format("read {}", what)));
    out.push_back(std::move(*r));
  }
  return out;
}

// Reads through listRows and keeps the first row, so the SQL itself has to narrow the result: the
// callers select by an id that the upserts use as their conflict key, or end in LIMIT 1. No row
// becomes NotFound with the missing text, while a database or scan error is passed on as it is, so
// callers can tell the two apart.
template <class T, class Scan>
Result<T> getRow(db::Pool& pool, const platform::Context& ctx, const std::string& sql,
                 const std::vector<db::Param>& args, Scan scan, std::string_view missing) {
  auto list = listRows<T>(pool, ctx, sql, args, scan, "registry row");
  if (!list) return platform::fail(list.error());
  if (list->empty()) return notFound(missing);
  return std::move(list->front());
}

// Runs one write on a connection of its own and returns the number of rows it changed. Two calls
// share no transaction, so a change that must hold together has to fit into one statement.
Result<int64_t> execute(db::Pool& pool, const platform::Context& ctx, const std::string& sql,
                        const std::vector<db::Param>& args) {
  auto conn = pool.acquire(ctx);
  if (!conn) return platform::fail(std::move(conn.error()));
  return conn->exec(ctx, sql, args);
}

// Drops the row count and keeps only success or failure. A write that must hit an existing row
// cannot go through here; the approval and status updates look at the count themselves.
Status done(Result<int64_t> r) {
  if (!r) return platform::fail(std::move(r.error()));
  return {};
}

// Encodes the list in its given order as the JSON text that the upserts bind to a jsonb column.
// Encoding can fail, so callers check the result before they write.
Result<std::string> canonicalList(const std::vector<std::string>& list) {
  Json arr = Json::array();
  for (const auto& s : list) arr.push_back(s);
  return frame::canonicalJSON(arr);
}

}  // namespace

// Walks from the outermost error down its causes, so a registry error is still found after other
// layers have wrapped it. Each step compares that error's own message in full; a message that
// merely contains the text does not match.
bool isRegistryError(const platform::Error& err, std::string_view which) {
  for (const platform::Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->own_message() == which) return true;
  }
  return false;
}

// Reads columns by position: texts in 0 to 15, then created, updated and approved times in 16 to
// 18. The order must follow kNetworkServiceColumns, so a column added there shifts the numbers
// here. Metadata and capabilities arrive as JSON text in local strings and are decoded once all
// texts have been read.
Result<NetworkServiceRecord> scanNetworkService(const db::Row& row) {
  NetworkServiceRecord s;
  std::string metadata, capabilities;
  if (auto st = readTexts(
          row, 0,
          {&s.ServiceID, &s.OwnerWalletID, &s.ServiceWalletID, &s.ServiceType, &s.BaseURL, &metadata,
           &s.SignPubkey, &s.TLSCertFingerprint, &capabilities, &s.Status, &s.JoinFeeUnits, &s.JoinFeeStatus,
           &s.JoinFeeTxHash, &s.ChallengeStatus, &s.ApprovedVoteID, &s.SystemEntryHash});
      !st) {
    return platform::fail(std::move(st.error()));
  }
  s.PublicMetadata = frame::decodeStringMap(metadata);
  s.Capabilities = decodeStringSlice(capabilities);
  auto created = readTime(row, 16);
  auto updated = readTime(row, 17);
  auto approved = readOptionalTime(row, 18);
  if (!created) return platform::fail(std::move(created.error()));
  if (!updated) return platform::fail(std::move(updated.error()));
  if (!approved) return platform::fail(std::move(approved.error()));
  s.CreatedAt = *created;
  s.UpdatedAt = *updated;
  s.ApprovedAt = *approved;
  return s;
}

// Texts fill columns 0 to 7 and times 8 to 10, in the order of kRegistryChallengeColumns. The two
// error texts come after the times, hence the second readTexts below.
Result<RegistryChallengeRecord> scanRegistryChallenge(const db::Row& row) {
  RegistryChallengeRecord c;
  if (auto st = readTexts(row, 0,
                          {&c.ChallengeID, &c.TargetType, &c.TargetID, &c.ChallengeToken, &c.HTTPURL,
                           &c.DNSName, &c.ExpectedDNSValue, &c.Status});
      !st) {
    return platform::fail(std::move(st.error()));
  }
  auto created = readTime(row, 8);
  auto expires = readTime(row, 9);
  auto verified = readOptionalTime(row, 10);
  if (!created) return platform::fail(std::move(created.error()));
  if (!expires) return platform::fail(std::move(expires.error()));
  if (!verified) return platform::fail(std::move(verified.error()));
  c.CreatedAt = *created;
  c.ExpiresAt = *expires;
  c.VerifiedAt = *verified;
  // A challenge without an error has NULL in both columns, which reads as empty texts.
  if (auto st = readTexts(row, 11, {&c.ErrorCode, &c.ErrorMessage}); !st)
    return platform::fail(std::move(st.error()));
  return c;
}

// Column order alternates by kind: texts in 0 to 5, the two flags in 6 and 7, the vote id and
// entry hash in 8 and 9, and the created and applied times in 10 and 11. It must stay in step with
// kTombstoneColumns.
Result<NetworkBlocklistTombstone> scanTombstone(const db::Row& row) {
  NetworkBlocklistTombstone t;
  if (auto st = readTexts(row, 0,
                          {&t.TombstoneID, &t.TargetType, &t.TargetID, &t.Action, &t.ReasonCode, &t.Status});
      !st) {
    return platform::fail(std::move(st.error()));
  }
  auto del = row.get<bool>(6);
  auto block = row.get<bool>(7);
  if (!del) return platform::fail(std::move(del.error()));
  if (!block) return platform::fail(std::move(block.error()));
  t.DeletePayload = *del;
  t.BlockFutureInteraction = *block;
  if (auto st = readTexts(row, 8, {&t.VoteID, &t.SystemEntryHash}); !st)
    return platform::fail(std::move(st.error()));
  auto created = readTime(row, 10);
  auto applied = readOptionalTime(row, 11);
  if (!created) return platform::fail(std::move(created.error()));
  if (!applied) return platform::fail(std::move(applied.error()));
  t.CreatedAt = *created;
  t.AppliedAt = *applied;
  return t;
}

Result<NetworkNodeRecord> SQLNetworkRegistryStore::GetNode(const platform::Context& ctx,
                                                           std::string_view nodeID) {
  // Only the fixed column list is formatted into the SQL; the id travels as a bound parameter. The
  // other lookups and the listings handle caller values the same way.
  return getRow<NetworkNodeRecord>(
      *pool_, ctx, fmt::format("SELECT {} FROM network_nodes WHERE node_id = $1", kNetworkNodeColumns),
      {std::string(nodeID)}, scanNetworkNode, kErrNetworkNodeNotFound);
}

Result<NetworkServiceRecord> SQLNetworkRegistryStore::GetService(const platform::Context& ctx,
                                                                 std::string_view serviceID) {
  return getRow<NetworkServiceRecord>(
      *pool_, ctx,
      fmt::format("SELECT {} FROM network_services WHERE service_id = $1", kNetworkServiceColumns),
      {std::string(serviceID)}, scanNetworkService, kErrNetworkServiceNotFound);
}

Result<NetworkBlocklistTombstone> SQLNetworkRegistryStore::GetTombstone(const platform::Context& ctx,
                                                                        std::string_view tombstoneID) {
  return getRow<NetworkBlocklistTombstone>(
      *pool_, ctx,
      fmt::format("SELECT {} FROM network_blocklist_tombstones WHERE tombstone_id = $1", kTombstoneColumns),
      {std::string(tombstoneID)}, scanTombstone, kErrNetworkTombstoneNotFound);
}

// A target can have several challenges, and the one created last wins; challenge_id settles a tie
// so that repeated calls agree. Neither status nor expiry is part of the query, so a failed or
// expired challenge can be returned and the caller has to look at both.
Result<RegistryChallengeRecord> SQLNetworkRegistryStore::GetChallenge(const platform::Context& ctx,
                                                                      std::string_view targetType,
                                                                      std::string_view targetID) {
  return getRow<RegistryChallengeRecord>(
      *pool_, ctx,
      fmt::format("SELECT {} FROM network_registry_challenges WHERE target_type = $1 AND target_id = $2"
                  " ORDER BY created_at DESC, challenge_id DESC LIMIT 1",
                  kRegistryChallengeColumns),
      {std::string(targetType), std::string(targetID)}, scanRegistryChallenge, kErrRegistryChallengeNotFound);
}

// Lists newest first, with service_id settling equal times so the order is stable. Empty filter
// fields put no condition on the query, and the target fields of the filter are not used here.
Result<std::vector<NetworkServiceRecord>> SQLNetworkRegistryStore::ListServices(
    const platform::Context& ctx, const RegistryListFilter& filter) {
  std::vector<db::Param> args;
  // An always true start lets each condition be appended with AND, whether or not another came
  // before it.
  std::string where = "1=1";
  for (auto [column, value] : {std::pair{"service_type", &filter.ServiceType}, {"status", &filter.Status}}) {
    if (value->empty()) continue;
    // The value is added before its clause is written, because args.size() is then its placeholder
    // number. With only Status set to "active" and a Limit of 0, the clause reads status = $1 and
    // the limit becomes $2, bound to 100.
    args.emplace_back(*value);
    where += fmt::format(" AND {} = ${}", column, args.size());
  }
  // The limit goes in last, so the final args.size() is its placeholder whatever number of filters
  // applied.
  args.emplace_back(listLimit(filter.Limit));
  return listRows<NetworkServiceRecord>(
      *pool_, ctx,
      fmt::format(
          "SELECT {} FROM network_services WHERE {} ORDER BY created_at DESC, service_id ASC LIMIT ${}",
          kNetworkServiceColumns, where, args.size()),
      args, scanNetworkService, "network service");
}

// Built like ListServices but filtered by target type and target id; the status and service type
// of the filter have no effect here. A target id on its own matches that id under every target
// type.
Result<std::vector<NetworkBlocklistTombstone>> SQLNetworkRegistryStore::ListTombstones(
    const platform::Context& ctx, const RegistryListFilter& filter) {
  std::vector<db::Param> args;
  std::string where = "1=1";
  for (auto [column, value] :
       {std::pair{"target_type", &filter.TargetType}, {"target_id", &filter.TargetID}}) {
    if (value->empty()) continue;
    // As in ListServices, the value must be added before its number is taken: with both filters
    // set, the type is $1, the id $2 and the limit $3.
    args.emplace_back(*value);
    where += fmt::format(" AND {} = ${}", column, args.size());
  }
  args.emplace_back(listLimit(filter.Limit));
  return listRows<NetworkBlocklistTombstone>(
      *pool_, ctx,
      fmt::format(
          "SELECT {} FROM network_blocklist_tombstones WHERE {} ORDER BY created_at DESC, tombstone_id ASC"
          " LIMIT ${}",
          kTombstoneColumns, where, args.size()),
      args, scanTombstone, "network tombstone");
}

// A repeated challenge_id updates only the status, the verified time and the error fields. Token,
// URL, DNS values, creation and expiry stay as first inserted, so a challenge with a new token or
// a longer life needs a new id.
Status SQLNetworkRegistryStore::CreateChallenge(const platform::Context& ctx,
                                                const RegistryChallengeRecord& c) {
  return done(execute(
      *pool_, ctx,
      "INSERT INTO network_registry_challenges (challenge_id, target_type, target_id, challenge_token, "
      "http_url,"
      " dns_name, expected_dns_value, status, created_at, expires_at, verified_at, error_code, error_message)"
      " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, to_timestamp($9), to_timestamp($10), to_timestamp($11), $12, "
      "$13)"
      " ON CONFLICT (challenge_id) DO UPDATE SET status = EXCLUDED.status, verified_at = "
      "EXCLUDED.verified_at,"
      " error_code = EXCLUDED.error_code, error_message = EXCLUDED.error_message",
      {c.ChallengeID, c.TargetType, c.TargetID, c.ChallengeToken, c.HTTPURL, c.DNSName, c.ExpectedDNSValue,
       c.Status, c.CreatedAt, c.ExpiresAt, optionalTime(c.VerifiedAt), nullIfEmpty(c.ErrorCode),
       nullIfEmpty(c.ErrorMessage)}));
}

// Writes the same columns that a repeated CreateChallenge would. Empty values are written as NULL
// and not skipped, so a record with an empty ErrorCode clears the stored one; pass the complete
// record, not just the changed fields.
Status SQLNetworkRegistryStore::UpdateChallenge(const platform::Context& ctx,
                                                const RegistryChallengeRecord& c) {
  return done(execute(*pool_, ctx,
                      "UPDATE network_registry_challenges SET status = $2, verified_at = to_timestamp($3),"
                      " error_code = $4, error_message = $5 WHERE challenge_id = $1",
                      {c.ChallengeID, c.Status, optionalTime(c.VerifiedAt), nullIfEmpty(c.ErrorCode),
                       nullIfEmpty(c.ErrorMessage)}));
}

// For a known tombstone_id only the status, entry hash and applied time change; target, action,
// reason, flags and vote stay as first inserted. The applied time is replaced even by an absent
// one, so a later call without AppliedAt sets it back to NULL.
Status SQLNetworkRegistryStore::UpsertTombstone(const platform::Context& ctx,
                                                const NetworkBlocklistTombstone& t) {
  return done(
      execute(*pool_, ctx,
              "INSERT INTO network_blocklist_tombstones (tombstone_id, target_type, target_id, action, "
              "reason_code, status,"
              " delete_payload, block_future_interaction, vote_id, system_entry_hash, created_at, applied_at)"
              " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, to_timestamp($11), to_timestamp($12))"
              " ON CONFLICT (tombstone_id) DO UPDATE SET status = EXCLUDED.status,"
              " system_entry_hash = EXCLUDED.system_entry_hash, applied_at = EXCLUDED.applied_at",
              {t.TombstoneID, t.TargetType, t.TargetID, t.Action, t.ReasonCode, t.Status, t.DeletePayload,
               t.BlockFutureInteraction, nullIfEmpty(t.VoteID), nullIfEmpty(t.SystemEntryHash), t.CreatedAt,
               optionalTime(t.AppliedAt)}));
}

// Inserts a node or overwrites the stored one. On a conflict the creation time, approval vote and
// approval time are left alone, so a refreshed record cannot erase what UpdateNodeApproved wrote.
// The status and entry hash are replaced without a look at their old values; a change that depends
// on the current status belongs in UpdateNodeStatus.
Status SQLNetworkRegistryStore::UpsertNode(const platform::Context& ctx, const NetworkNodeRecord& n) {
  // Encoded before a connection is taken, so a list that cannot be encoded fails with nothing
  // written.
  auto caps = canonicalList(n.Capabilities);
  if (!caps) return platform::fail(caps.error());
  return done(execute(
      *pool_, ctx,
      "INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey,"
      " tls_cert_fingerprint, base_url, wss_url, protocol_version, crypto_profile, capabilities_json, status,"
      " join_fee_units, join_fee_status, join_fee_tx_hash, challenge_status, approved_vote_id, "
      "system_entry_hash,"
      " created_at, updated_at, approved_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11::jsonb, "
      "$12, $13,"
      " $14, $15, $16, $17, $18, to_timestamp($19), to_timestamp($20), to_timestamp($21))"
      " ON CONFLICT (node_id) DO UPDATE SET node_type = EXCLUDED.node_type,"
      " owner_wallet_id = EXCLUDED.owner_wallet_id, node_wallet_id = EXCLUDED.node_wallet_id,"
      " sign_pubkey = EXCLUDED.sign_pubkey, tls_cert_fingerprint = EXCLUDED.tls_cert_fingerprint,"
      " base_url = EXCLUDED.base_url, wss_url = EXCLUDED.wss_url, protocol_version = "
      "EXCLUDED.protocol_version,"
      " crypto_profile = EXCLUDED.crypto_profile, capabilities_json = EXCLUDED.capabilities_json,"
      " status = EXCLUDED.status, join_fee_units = EXCLUDED.join_fee_units,"
      " join_fee_status = EXCLUDED.join_fee_status, join_fee_tx_hash = EXCLUDED.join_fee_tx_hash,"
      " challenge_status = EXCLUDED.challenge_status, system_entry_hash = EXCLUDED.system_entry_hash,"
      " updated_at = EXCLUDED.updated_at",
      {n.NodeID,
       n.NodeType,
       n.OwnerWalletID,
       n.NodeWalletID,
       n.SignPubkey,
       n.TLSCertFingerprint,
       n.BaseURL,
       n.WSSURL,
       n.ProtocolVersion,
       n.CryptoProfile,
       *caps,
       n.Status,
       n.JoinFeeUnits,
       n.JoinFeeStatus,
       nullIfEmpty(n.JoinFeeTxHash),
       n.ChallengeStatus,
       nullIfEmpty(n.ApprovedVoteID),
       nullIfEmpty(n.SystemEntryHash),
       n.CreatedAt,
       n.UpdatedAt,
       optionalTime(n.ApprovedAt)}));
}

// Follows UpsertNode: an existing service keeps its creation time, approval vote and approval
// time, and its other columns take the new values, status included.
Status SQLNetworkRegistryStore::UpsertService(const platform::Context& ctx, const NetworkServiceRecord& s) {
  auto caps = canonicalList(s.Capabilities);
  if (!caps) return platform::fail(caps.error());
  // Metadata of any other kind, null included, is stored as an empty object, so this write puts
  // only objects in the column.
  auto metadata = frame::canonicalJSON(s.PublicMetadata.is_object() ? s.PublicMetadata : Json::object());
  if (!metadata) return platform::fail(metadata.error());
  return done(execute(
      *pool_, ctx,
      "INSERT INTO network_services (service_id, owner_wallet_id, service_wallet_id, service_type, base_url,"
      " public_metadata_json, sign_pubkey, tls_cert_fingerprint, capabilities_json, status, join_fee_units,"
      " join_fee_status, join_fee_tx_hash, challenge_status, approved_vote_id, system_entry_hash, created_at,"
      " updated_at, approved_at) VALUES ($1, $2, $3, $4, $5, $6::jsonb, $7, $8, $9::jsonb, $10, $11, $12, "
      "$13, $14,"
      " $15, $16, to_timestamp($17), to_timestamp($18), to_timestamp($19))"
      " ON CONFLICT (service_id) DO UPDATE SET owner_wallet_id = EXCLUDED.owner_wallet_id,"
      " service_wallet_id = EXCLUDED.service_wallet_id, service_type = EXCLUDED.service_type,"
      " base_url = EXCLUDED.base_url, public_metadata_json = EXCLUDED.public_metadata_json,"
      " sign_pubkey = EXCLUDED.sign_pubkey, tls_cert_fingerprint = EXCLUDED.tls_cert_fingerprint,"
      " capabilities_json = EXCLUDED.capabilities_json, status = EXCLUDED.status,"
      " join_fee_units = EXCLUDED.join_fee_units, join_fee_status = EXCLUDED.join_fee_status,"
      " join_fee_tx_hash = EXCLUDED.join_fee_tx_hash, challenge_status = EXCLUDED.challenge_status,"
      " system_entry_hash = EXCLUDED.system_entry_hash, updated_at = EXCLUDED.updated_at",
      {s.ServiceID, s.OwnerWalletID, s.ServiceWalletID, s.ServiceType, s.BaseURL, *metadata, s.SignPubkey,
       s.TLSCertFingerprint, *caps, s.Status, s.JoinFeeUnits, s.JoinFeeStatus, nullIfEmpty(s.JoinFeeTxHash),
       s.ChallengeStatus, nullIfEmpty(s.ApprovedVoteID), nullIfEmpty(s.SystemEntryHash), s.CreatedAt,
       s.UpdatedAt, optionalTime(s.ApprovedAt)}));
}

// Moves the node to 'syncing', not straight to 'active', and records the vote, the entry hash and
// the approval time, which also becomes the update time. The old status is not checked, so
// repeating the call on a node that has since moved on puts it back to 'syncing'.
Status SQLNetworkRegistryStore::UpdateNodeApproved(const platform::Context& ctx, std::string_view nodeID,
                                                   std::string_view voteID, std::string_view systemEntryHash,
                                                   int64_t approvedAt) {
  auto changed =
      execute(*pool_, ctx,
              "UPDATE network_nodes SET status = 'syncing', approved_vote_id = $2, system_entry_hash = $3,"
              " approved_at = to_timestamp($4), updated_at = to_timestamp($4) WHERE node_id = $1",
              {std::string(nodeID), std::string(voteID), std::string(systemEntryHash), approvedAt});
  if (!changed) return platform::fail(std::move(changed.error()));
  // The WHERE clause tests only the id, so zero changed rows can only mean that the node does not
  // exist.
  if (*changed == 0) return notFound(kErrNetworkNodeNotFound);
  return {};
}

// The counterpart for services, which become 'active' at once with no syncing step between. Here
// too the previous status is not checked.
Status SQLNetworkRegistryStore::UpdateServiceApproved(const platform::Context& ctx,
                                                      std::string_view serviceID, std::string_view voteID,
                                                      std::string_view systemEntryHash, int64_t approvedAt) {
  auto changed =
      execute(*pool_, ctx,
              "UPDATE network_services SET status = 'active', approved_vote_id = $2,"
              " system_entry_hash = $3, approved_at = to_timestamp($4), updated_at = to_timestamp($4)"
              " WHERE service_id = $1",
              {std::string(serviceID), std::string(voteID), std::string(systemEntryHash), approvedAt});
  if (!changed) return platform::fail(std::move(changed.error()));
  if (*changed == 0) return notFound(kErrNetworkServiceNotFound);
  return {};
}

// Changes the status only if it still is fromStatus. The test sits in the UPDATE itself, so of two
// callers moving a node from the same status to different new ones, the second no longer matches
// after the first has written. Reading the status first and then updating by id alone would let
// the later write silently replace the earlier.
Status SQLNetworkRegistryStore::UpdateNodeStatus(const platform::Context& ctx, std::string_view nodeID,
                                                 std::string_view fromStatus, std::string_view toStatus,
                                                 std::string_view systemEntryHash, int64_t updatedAt) {
  auto changed =
      execute(*pool_, ctx,
              "UPDATE network_nodes SET status = $3, system_entry_hash = $4, updated_at = to_timestamp($5)"
              " WHERE node_id = $1 AND status = $2",
              {std::string(nodeID), std::string(fromStatus), std::string(toStatus),
               std::string(systemEntryHash), updatedAt});
  if (!changed) return platform::fail(std::move(changed.error()));
  if (*changed > 0) return {};
  // No row matched, either because the node is missing or because its status differs. A second
  // read tells which, and a missing node comes back as GetNode's NotFound.
  auto current = GetNode(ctx, nodeID);
  if (!current) return platform::fail(current.error());
  // A node already at toStatus counts as success, so a repeated call does no harm: the first moves
  // 'syncing' to 'active', the second matches no row, reads 'active' and returns without touching
  // the entry hash or update time. Had the node been 'paused', the result would be Conflict.
  if (current->Status == toStatus) return {};
  return platform::fail(ErrorCode::Conflict, std::string(kErrNetworkNodeStatusConflict));
}

}  // namespace meshd::registry
