/*
 * Turns single ZK rows and block signings into events of the relay sync log. For a row event, a
 * reader selects the row by key as JSON, a small table supplies the event type, id prefix and
 * entity type, and the generic append builds the payload, derives the id from it and hands both to
 * the replication writer. Block signings take a separate path, with a payload built from the
 * caller's arguments and not from a table. Everything runs in the caller's transaction, and errors
 * are returned for the caller to act on.
 */
#include "meshd/zk/sync_events.h"

#include <fmt/format.h>

#include "meshd/frame/canonical.h"
#include "meshd/frame/text.h"
#include "meshd/replication/replication.h"
#include "meshd/zk/sql_text.h"
#include "platform/crypto/digest.h"

namespace meshd::zk {

namespace {

namespace db = platform::db;

// The three fixed names of a row event. They are kept together so that an append function cannot
// mix the type of one table with the prefix of another.
struct rowEventKind {
  std::string_view eventType;
  std::string_view idPrefix;
  std::string_view entityType;
};

constexpr rowEventKind kCouponEvent{"ZK_COUPON_UPSERT", "zk_coupon", "zk_coupon"};
constexpr rowEventKind kPaymentEvent{"ZK_PAYMENT_UPSERT", "zk_payment", "zk_payment"};
constexpr rowEventKind kBillingEvent{"ZK_BILLING_EVENT_UPSERT", "zk_billing_event", "zk_billing_event"};
constexpr rowEventKind kLedgerEvent{"ZK_COUPON_LEDGER_UPSERT", "zk_coupon_ledger", "zk_coupon_ledger"};

// Runs a one-row query whose columns are all texts, named as the row's keys.
platform::Result<Json> textRow(const platform::Context& ctx, db::Tx& tx, std::string_view what,
                               std::string_view sql, std::vector<db::Param> params) {
  auto rows = tx.query(ctx, sql, params);
  if (!rows) return std::unexpected(std::move(rows.error()).wrap(fmt::format("read {} sync row", what)));
  // A missing row is an error and not an empty event, so an append for an unknown key fails with
  // NotFound and writes nothing.
  if (rows->empty()) return platform::fail(platform::ErrorCode::NotFound, fmt::format("{} sync row not found", what));
  Json row = Json::object();
  auto r = (*rows)[0];
  // Column names become the JSON keys, so the AS aliases in the queries below are part of the
  // event format: renaming one changes the payload and with it the event id of every such row.
  for (int c = 0; c < r.columns(); ++c) row[r.column_name(c)] = std::string(r.text(c));
  return row;
}

platform::Status appendRowEvent(const platform::Context& ctx, db::Tx& tx, const rowEventKind& kind,
                                std::string_view entityID, Json row) {
  return appendZKRowSyncEventTx(ctx, tx, kind.eventType, kind.idPrefix, kind.entityType, entityID, std::move(row));
}

}  // namespace

platform::Status appendZKRowSyncEventTx(const platform::Context& ctx, db::Tx& tx, std::string_view eventType,
                                        std::string_view idPrefix, std::string_view entityType,
                                        std::string_view entityID, Json row) {
  // The id covers the prefix and this payload, but not entityType or entityID. Two rows therefore
  // get different ids only through their content, which is why each row carries its own key
  // columns.
  Json payload = Json::obj({{"source", "zk"}, {"event_type", std::string(eventType)}, {"row", std::move(row)}});
  auto id = frame::stablePayloadID(idPrefix, payload);
  if (!id) return std::unexpected(std::move(id.error()));
  return replication::appendRelaySyncEventTx(ctx, tx, *id, eventType, payload, entityType, entityID, "");
}

// NULL and an empty text look the same in the event, and a NULL balance is written as "0". The
// balance is sent as text, so it does not pass through a JSON number.
platform::Result<Json> zkCouponSyncRow(const platform::Context& ctx, db::Tx& tx, std::string_view zkID) {
  // Built once, on the first call. The placeholders are filled in order with the UTC expressions
  // for created_at, expires_at and payment_verified_at, while $1 is left for the query parameter.
  static const std::string sql = fmt::format(
      "SELECT id, public_key, COALESCE(public_key_algorithm, '') AS public_key_algorithm,"
      " COALESCE(crypto_profile, '') AS crypto_profile, COALESCE(balance::text, '0') AS balance,"
      " {} AS created_at, {} AS expires_at, COALESCE(last_billing_date::text, '') AS last_billing_date,"
      " {} AS payment_verified_at FROM zk_coupons WHERE id = $1",
      sqlUTCText("created_at"), sqlUTCText("expires_at"), sqlUTCText("payment_verified_at"));
  return textRow(ctx, tx, "zk coupon", sql, {std::string(zkID)});
}

platform::Result<Json> zkPaymentSyncRow(const platform::Context& ctx, db::Tx& tx, std::string_view txHashHex) {
  // The hash is trimmed and decoded here, so malformed hex returns an error before any query is
  // sent; inside PostgreSQL, a failing decode would abort the caller's whole transaction.
  auto bytes = platform::crypto::hexDecode(frame::trimSpace(txHashHex));
  if (!bytes) return std::unexpected(std::move(bytes.error()).wrap("zk payment hash"));
  static const std::string sql = fmt::format(
      "SELECT zk_id, encode(tx_hash, 'hex') AS tx_hash, amount::text AS amount, {} AS created_at"
      " FROM zk_payments WHERE tx_hash = decode($1, 'hex')",
      sqlUTCText("created_at"));
  // Encodes the decoded bytes again, so the query gets clean hex without the surrounding spaces
  // the caller may have passed.
  return textRow(ctx, tx, "zk payment", sql, {platform::crypto::hexEncode(platform::crypto::ByteView(*bytes))});
}

platform::Result<Json> zkBillingEventSyncRow(const platform::Context& ctx, db::Tx& tx,
                                             std::string_view billingEventID) {
  // The casts to text keep the day and the amount in PostgreSQL's own notation. The columns
  // selected without COALESCE or a cast go into the event as they are read.
  static const std::string sql = fmt::format(
      "SELECT billing_event_id, billing_day::text AS billing_day, zk_id, block_id, rate_id,"
      " amount_min_units::text AS amount_min_units, status, selected_by_rule, {} AS coupon_expires_at,"
      " COALESCE(created_by_peer_id, '') AS created_by_peer_id, {} AS created_at, {} AS charged_at,"
      " COALESCE(error_code, '') AS error_code, COALESCE(error_message, '') AS error_message, payload_hash"
      " FROM zk_billing_events WHERE billing_event_id = $1",
      sqlUTCText("coupon_expires_at"), sqlUTCText("created_at"), sqlUTCText("charged_at"));
  return textRow(ctx, tx, "zk billing event", sql, {std::string(billingEventID)});
}

// The source event, billing day, block and creating peer may be NULL in a ledger row and are then
// sent as empty texts, so every ledger event has the same set of keys.
platform::Result<Json> zkCouponLedgerSyncRow(const platform::Context& ctx, db::Tx& tx, std::string_view ledgerID) {
  static const std::string sql = fmt::format(
      "SELECT ledger_id, zk_id, kind, amount_min_units::text AS amount_min_units,"
      " COALESCE(source_event_id, '') AS source_event_id, COALESCE(billing_day::text, '') AS billing_day,"
      " COALESCE(block_id, '') AS block_id, {} AS created_at, COALESCE(created_by_peer_id, '') AS created_by_peer_id"
      " FROM zk_coupon_ledger WHERE ledger_id = $1",
      sqlUTCText("created_at"));
  return textRow(ctx, tx, "zk coupon ledger", sql, {std::string(ledgerID)});
}

// A block without a coupon is sent with an empty zk_id. The replay calls this reader directly and
// passes the row to the generic append.
platform::Result<Json> zkBlockSyncRow(const platform::Context& ctx, db::Tx& tx, std::string_view blockID) {
  static const std::string sql = fmt::format(
      "SELECT block_id, COALESCE(zk_id, '') AS zk_id, {} AS signed_at, {} AS expires_at,"
      " {} AS deletion_scheduled_at FROM zk_blocks WHERE block_id = $1",
      sqlUTCText("signed_at"), sqlUTCText("expires_at"), sqlUTCText("deletion_scheduled_at"));
  return textRow(ctx, tx, "zk block", sql, {std::string(blockID)});
}

platform::Status appendZKCouponSyncEvent(const platform::Context& ctx, db::Tx& tx, std::string_view zkID) {
  auto row = zkCouponSyncRow(ctx, tx, zkID);
  if (!row) return std::unexpected(std::move(row.error()));
  return appendRowEvent(ctx, tx, kCouponEvent, zkID, std::move(*row));
}

// The entity id is the hash text as passed in, while the row holds the text printed by
// PostgreSQL's encode. The replay passes encode's own output, so there the two agree.
platform::Status appendZKPaymentSyncEvent(const platform::Context& ctx, db::Tx& tx, std::string_view txHashHex) {
  auto row = zkPaymentSyncRow(ctx, tx, txHashHex);
  if (!row) return std::unexpected(std::move(row.error()));
  return appendRowEvent(ctx, tx, kPaymentEvent, txHashHex, std::move(*row));
}

// The row is read at the time of the call, so a later change to its status or charge time needs
// another call, which then yields a new event id.
platform::Status appendZKBillingEventSyncEventTx(const platform::Context& ctx, db::Tx& tx,
                                                 std::string_view billingEventID) {
  auto row = zkBillingEventSyncRow(ctx, tx, billingEventID);
  if (!row) return std::unexpected(std::move(row.error()));
  return appendRowEvent(ctx, tx, kBillingEvent, billingEventID, std::move(*row));
}

platform::Status appendZKCouponLedgerSyncEventTx(const platform::Context& ctx, db::Tx& tx,
                                                 std::string_view ledgerID) {
  auto row = zkCouponLedgerSyncRow(ctx, tx, ledgerID);
  if (!row) return std::unexpected(std::move(row.error()));
  return appendRowEvent(ctx, tx, kLedgerEvent, ledgerID, std::move(*row));
}

// Builds the payload without touching the database. All fields count towards the event id,
// including the order of the block ids: the lists ["a","b"] and ["b","a"] give different events.
Json zkBlockSignSyncPayload(std::string_view zkID, std::string_view signature, const BlockIDs& blocks,
                            const BlockIDs& removed, UtcTime signedAt, UtcTime deadline) {
  auto list = [](const BlockIDs& ids) {
    // Starts as an array, so an empty list is sent as [] and the key is still present.
    Json out = Json::array();
    for (const auto& id : ids) out.push_back(id);
    return out;
  };
  return Json::obj({{"source", "zk"},
                    {"event_type", "ZK_BLOCK_SIGN"},
                    {"zk_id", std::string(zkID)},
                    {"block_ids", list(blocks)},
                    {"removed_blocks", list(removed)},
                    {"signature", std::string(frame::trimSpace(signature))},
                    {"signed_at", frame::rfc3339NanoUTC(signedAt)},
                    {"expires_at", frame::rfc3339NanoUTC(deadline)}});
}

// Repeating a call with the same arguments gives the same id, while signing the same blocks at
// another time gives a new one, because signed_at is in the payload. The entity is the coupon, so
// all its signings share one entity id.
platform::Status appendZKBlockSignSyncEvent(const platform::Context& ctx, db::Tx& tx, std::string_view zkID,
                                            std::string_view signature, const BlockIDs& blocks,
                                            const BlockIDs& removed, UtcTime signedAt, UtcTime deadline) {
  Json payload = zkBlockSignSyncPayload(zkID, signature, blocks, removed, signedAt, deadline);
  auto id = frame::stablePayloadID("zk_sign", payload);
  if (!id) return std::unexpected(std::move(id.error()));
  return replication::appendRelaySyncEventTx(ctx, tx, *id, "ZK_BLOCK_SIGN", payload, "zk_block_sign", zkID, "");
}

}  // namespace meshd::zk
