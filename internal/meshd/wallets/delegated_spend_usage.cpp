/*
 * Records spends made under a delegate rule and prepares the events that announce them. The local
 * and the received path share one insert, insertUsage, whose row count tells the caller whether
 * the row is new. A local spend either writes its row and event in one call, or writes the row
 * first and is later published or dropped, matched by rule id and tx hash. Received payloads are
 * validated and inserted without a further event. The database work runs in the caller's
 * transaction, so commit and rollback stay with the caller.
 */
#include "meshd/wallets/delegated_spend_usage.h"

#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/replication/replication.h"
#include "meshd/replication/sync_event_statement.h"
#include "meshd/wallets/wallet_id.h"

namespace meshd::wallets {

namespace {

using platform::json::Json;
namespace db = platform::db;

// An empty string becomes SQL NULL, so a spend without a billing nonce stores NULL. The duplicate
// test in kInsertUsageSQL treats NULL and the empty string alike, so rows holding either one still
// match.
db::Param optionalText(std::string_view s) {
  if (s.empty()) return db::Param(std::nullopt);
  return db::Param(s);
}

// A missing hash binds as NULL, which switches kInsertUsageSQL to its column-by-column duplicate
// test. A present hash goes in as hex text because the SQL decodes $7 back into bytes. An optional
// that holds zero bytes gives an empty string, not NULL, so callers pass nullopt for no hash.
db::Param optionalHex(const std::optional<Bytes>& hash) {
  if (!hash) return db::Param(std::nullopt);
  return db::Param(platform::crypto::hexEncode(platform::crypto::ByteView(*hash)));
}

// One usage row unless it is already there: by tx hash when one is given, else
// by every other column (NULL amount as 0, NULL nonce id as empty).
constexpr std::string_view kInsertUsageSQL =
    "INSERT INTO delegated_spend_usage"
    " (dsr_id, wallet_id, delegate_pubkey, operation_type, amount, billing_nonce_id, tx_hash, created_at)"
    " SELECT $1::bigint, $2::wallet_id_32, $3::text, $4::varchar(32), $5::bigint, $6::varchar(128),"
    " decode($7::text, 'hex'), $8::bigint"
    " WHERE NOT EXISTS (SELECT 1 FROM delegated_spend_usage u WHERE"
    " ($7::text IS NOT NULL AND u.tx_hash = decode($7, 'hex'))"
    " OR ($7::text IS NULL AND u.tx_hash IS NULL AND u.dsr_id = $1 AND u.wallet_id = $2::wallet_id_32"
    " AND u.delegate_pubkey = $3 AND u.operation_type = $4::varchar(32)"
    " AND COALESCE(u.amount, 0) = COALESCE($5::bigint, 0)"
    " AND COALESCE(u.billing_nonce_id, '') = COALESCE($6::varchar(128), '') AND u.created_at = $8))";

// Returns the affected row count: 1 when the row was added, 0 when the NOT EXISTS test found a
// match. A duplicate is therefore a success, and only the count tells the two apart.
platform::Result<int64_t> insertUsage(const platform::Context& ctx, db::Tx& tx, int64_t ruleID,
                                      std::string_view walletID, std::string_view delegatePubkey,
                                      std::string_view operationType, std::optional<int64_t> amount,
                                      std::string_view billingNonceID, const std::optional<Bytes>& txHash,
                                      int64_t createdAt) {
  // The order of this list must follow $1 to $8 in the statement.
  auto done = tx.exec(ctx, kInsertUsageSQL,
                      {ruleID, std::string(walletID), std::string(delegatePubkey), std::string(operationType),
                       amount, optionalText(billingNonceID), optionalHex(txHash), createdAt});
  if (!done) return std::unexpected(std::move(done.error()).wrap("delegated spend usage"));
  return *done;
}

// The ranges are spelled out in ASCII, so the result does not depend on the locale, and every byte
// of a multi-byte UTF-8 character fails.
bool operationTypeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == ':';
}

}  // namespace

// The event builder, the append and the projection all ask this gate, so sender and receiver apply
// the same test. It judges trimmed copies and hands nothing back, which is why
// walletDSRUsageSyncEventStatement trims the values again.
bool relaySyncSafeDSRUsage(int64_t ruleID, std::string_view walletID, std::string_view delegatePubkey,
                           std::string_view operationType, int64_t createdAt) {
  std::string_view op = frame::trimSpace(operationType);
  if (ruleID <= 0 || createdAt <= 0) return false;
  if (!isWalletID(frame::trimSpace(walletID)) || frame::trimSpace(delegatePubkey).empty()) return false;
  // The limit matches the varchar(32) cast in kInsertUsageSQL. Counting bytes equals counting
  // characters for accepted values, since the loop below admits only ASCII.
  if (op.empty() || op.size() > 32) return false;
  for (char c : op) {
    if (!operationTypeChar(c)) return false;
  }
  return true;
}

// Blank text is a success holding no value, while bad hex is an error, so callers must test the
// outer result before the inner optional. For example, "abcd" gives the two bytes 0xAB 0xCD and
// "abc" gives an error.
platform::Result<std::optional<Bytes>> relaySyncDecodeOptionalHex(std::string_view text) {
  std::string_view t = frame::trimSpace(text);
  if (t.empty()) return std::optional<Bytes>{};
  auto bytes = platform::crypto::hexDecode(t);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::optional<Bytes>(std::move(*bytes));
}

// Builds the statement without touching the database. An empty optional means the usage was
// refused by the gate; an error means that the id or the statement could not be built.
platform::Result<std::optional<db::Statement>> walletDSRUsageSyncEventStatement(
    int64_t ruleID, std::string_view walletID, std::string_view delegatePubkey, std::string_view operationType,
    int64_t amount, std::string_view billingNonceID, const Bytes& txHash, int64_t createdAtMicro) {
  if (!relaySyncSafeDSRUsage(ruleID, walletID, delegatePubkey, operationType, createdAtMicro))
    return std::optional<db::Statement>{};
  const std::string hashHex = platform::crypto::hexEncode(platform::crypto::ByteView(txHash));
  const std::string wallet(frame::trimSpace(walletID));
  const std::string op(frame::trimSpace(operationType));
  // These are the keys projectWalletDSRUsage reads on the receiving side, so renaming one here
  // means changing the reader too. An empty hash travels as an empty tx_hash_hex, which the
  // receiver decodes to no hash.
  Json payload = Json::obj({{"dsr_id", ruleID},
                            {"wallet_id", wallet},
                            {"delegate_pubkey", std::string(frame::trimSpace(delegatePubkey))},
                            {"operation_type", op},
                            {"amount", amount},
                            {"billing_nonce_id", std::string(billingNonceID)},
                            {"tx_hash_hex", hashHex},
                            {"created_at", createdAtMicro},
                            {"idempotency_basis", "tx_hash"}});
  // The id is computed from these five values only. Amount, delegate key and billing nonce stay
  // out of it, so usages that differ only in those share an id. Without a hash, rule, wallet,
  // operation and time are what keep usages apart.
  auto eventID = frame::stablePayloadID("wallet_dsr_usage", Json::obj({{"tx_hash_hex", hashHex},
                                                                       {"dsr_id", ruleID},
                                                                       {"wallet_id", wallet},
                                                                       {"operation_type", op},
                                                                       {"created_at", createdAtMicro}}));
  if (!eventID) return std::unexpected(std::move(eventID.error()));
  Json event =
      Json::obj({{"source", "wallet_dsr"}, {"event_type", "WALLET_DSR_USAGE"}, {"payload", payload}});
  // A usage without a hash is named by its time instead, for example "1700000000000000", so the
  // entity id is not empty.
  const std::string entityID = hashHex.empty() ? std::to_string(createdAtMicro) : hashHex;
  auto st = replication::relaySyncEventStatement(*eventID, "WALLET_DSR_USAGE", event, "delegated_spend_usage",
                                                 entityID, *eventID);
  if (!st) return std::unexpected(std::move(st.error()));
  return std::optional<db::Statement>(std::move(*st));
}

platform::Status appendWalletDSRUsageSyncEventTx(const platform::Context& ctx, db::Tx& tx, int64_t ruleID,
                                                 std::string_view walletID, std::string_view delegatePubkey,
                                                 std::string_view operationType, int64_t amount,
                                                 std::string_view billingNonceID, const Bytes& txHash,
                                                 int64_t createdAtMicro) {
  // Tested before the table lookup, so a malformed usage costs no query.
  if (!relaySyncSafeDSRUsage(ruleID, walletID, delegatePubkey, operationType, createdAtMicro)) return {};
  // PostgreSQL aborts the whole transaction when a statement fails, so inserting into a missing
  // relay_sync_events would take the usage row down with it. Looking for the table first avoids
  // that.
  if (!replication::relaySyncTableExistsTx(ctx, tx, "relay_sync_events")) return {};
  auto st = walletDSRUsageSyncEventStatement(ruleID, walletID, delegatePubkey, operationType, amount,
                                             billingNonceID, txHash, createdAtMicro);
  if (!st) return std::unexpected(std::move(st.error()));
  if (!*st) return {};
  auto done = tx.exec(ctx, (*st)->sql, (*st)->params);
  if (!done) return platform::fail(std::move(done.error()));
  return {};
}

platform::Status insertDelegatedSpendUsageTx(const platform::Context& ctx, db::Tx& tx, int64_t amount,
                                             const Bytes& txHash, int64_t createdAtMicro,
                                             const delegatedSpendUse& use) {
  if (use.RuleID <= 0 || frame::trimSpace(use.DelegatePubkey).empty()) return {};
  // An empty hash must become nullopt here. Otherwise the row would hold a zero-length hash and be
  // compared by that instead of by its other columns.
  auto added = insertUsage(ctx, tx, use.RuleID, use.WalletID, use.DelegatePubkey, use.OperationType, amount,
                           "", txHash.empty() ? std::nullopt : std::optional<Bytes>(txHash), createdAtMicro);
  if (!added) return std::unexpected(std::move(added.error()));
  // Zero means a matching row was already there, so no second event is appended for it.
  if (*added == 0) return {};
  return appendWalletDSRUsageSyncEventTx(ctx, tx, use.RuleID, use.WalletID, use.DelegatePubkey,
                                         use.OperationType, amount, "", txHash, createdAtMicro);
}

platform::Status insertDelegatedSpendUsageRowTx(const platform::Context& ctx, db::Tx& tx, int64_t amount,
                                                const Bytes& txHash, int64_t createdAtMicro,
                                                const delegatedSpendUse& use) {
  // Unlike insertDelegatedSpendUsageTx, this requires a hash, because publish and drop find the
  // row by rule id and tx hash and could not reach a row without one.
  if (use.RuleID <= 0 || frame::trimSpace(use.DelegatePubkey).empty() || txHash.empty()) return {};
  auto added = insertUsage(ctx, tx, use.RuleID, use.WalletID, use.DelegatePubkey, use.OperationType, amount,
                           "", std::optional<Bytes>(txHash), createdAtMicro);
  if (!added) return std::unexpected(std::move(added.error()));
  return {};
}

// Reads the row back, so the event carries the values stored when the spend was recorded, and the
// caller needs to keep only the rule id and the hash.
platform::Status publishDelegatedSpendUsageTx(const platform::Context& ctx, db::Tx& tx, int64_t ruleID,
                                              const Bytes& txHash) {
  if (ruleID <= 0 || txHash.empty()) return {};
  auto rows = tx.query(ctx,
                       "SELECT wallet_id, delegate_pubkey, operation_type, COALESCE(amount, 0),"
                       " COALESCE(billing_nonce_id, ''), created_at FROM delegated_spend_usage"
                       " WHERE dsr_id = $1 AND tx_hash = decode($2, 'hex')",
                       {ruleID, platform::crypto::hexEncode(platform::crypto::ByteView(txHash))});
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("delegated spend usage"));
  // No row for this rule and hash leaves nothing to announce, and that counts as success.
  if (rows->empty()) return {};
  auto r = (*rows)[0];
  // A NULL created_at becomes 0, which relaySyncSafeDSRUsage refuses, so the append then writes
  // nothing.
  return appendWalletDSRUsageSyncEventTx(ctx, tx, ruleID, r.text(0), r.text(1), r.text(2),
                                         r.get<int64_t>(3).value_or(0), r.text(4), txHash,
                                         r.get<int64_t>(5).value_or(0));
}

// Matching no row is still a success, so the call can be repeated. Only the usage row is deleted:
// an event already appended stays, so a spend has to be dropped instead of published, not after
// it.
platform::Status dropDelegatedSpendUsageTx(const platform::Context& ctx, db::Tx& tx, int64_t ruleID,
                                           const Bytes& txHash) {
  if (ruleID <= 0 || txHash.empty()) return {};
  auto done =
      tx.exec(ctx, "DELETE FROM delegated_spend_usage WHERE dsr_id = $1 AND tx_hash = decode($2, 'hex')",
              {ruleID, platform::crypto::hexEncode(platform::crypto::ByteView(txHash))});
  if (!done) return std::unexpected(std::move(done.error()).wrap("delegated spend usage"));
  return {};
}

// The field checks come before the hash decode, so a record wrong in both reports
// wallet_dsr_usage_invalid. Both conflicts return before a statement runs, which leaves the
// transaction usable for the caller.
platform::Result<walletDSRUsageProjection> projectWalletDSRUsage(const platform::Context& ctx, db::Tx& tx,
                                                                 const Json& usage) {
  using frame::member;
  const int64_t ruleID = frame::relayInt(member(usage, "dsr_id"));
  const int64_t amount = frame::relayInt(member(usage, "amount"));
  const int64_t createdAt = frame::relayInt(member(usage, "created_at"));
  const std::string walletID = frame::relayString(member(usage, "wallet_id"));
  const std::string delegate = frame::relayString(member(usage, "delegate_pubkey"));
  const std::string op = frame::relayString(member(usage, "operation_type"));
  const std::string nonceID = frame::relayString(member(usage, "billing_nonce_id"));
  const std::string hashHex = frame::relayString(member(usage, "tx_hash_hex"));
  if (!relaySyncSafeDSRUsage(ruleID, walletID, delegate, op, createdAt))
    return walletDSRUsageProjection{"conflict", "wallet_dsr_usage_invalid"};
  auto hash = relaySyncDecodeOptionalHex(hashHex);
  if (!hash) return walletDSRUsageProjection{"conflict", "wallet_dsr_usage_tx_hash_invalid"};
  // The row count is not examined: a record that was already stored also ends as "projected", so a
  // repeated delivery gives the same answer.
  auto added = insertUsage(ctx, tx, ruleID, walletID, delegate, op, amount, nonceID, *hash, createdAt);
  if (!added) return std::unexpected(std::move(added.error()));
  return walletDSRUsageProjection{"projected", ""};
}

}  // namespace meshd::wallets
