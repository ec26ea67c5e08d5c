/*
 * Builds, runs and reads the SQL steps that a ledger movement is made of. Most steps are split
 * into a function that makes the statement, one that interprets the rows, and one that runs both
 * in an open transaction, so pipelined and direct callers share the same text and the same
 * verdicts. Row locks taken here last until the caller's transaction ends, and nothing in this
 * code commits. Business refusals come back as ledger errors, while database failures travel up as
 * errors, mostly with a short context added. Optional tables are looked up before use, so a
 * database without them takes a shorter path.
 */
#include "meshd/ledger/ledger_rows.h"

#include <array>

#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/ledger/ledger_errors.h"
#include "platform/crypto/digest.h"
#include "platform/db/cached_pipeline.h"
#include "platform/db/param.h"

namespace meshd::ledger {

namespace {

using platform::db::Param;
using platform::db::Rows;

// The prefix keeps the hash families apart: the same key gives different digests as a transfer
// hash and as a signature. Because the key is trimmed first, " k " and "k" hash alike.
Bytes sha256Bytes(std::string_view prefix, std::string_view key) {
  std::string text(prefix);
  text += frame::trimSpace(key);
  auto d = platform::crypto::sha256(text);
  return Bytes(d.begin(), d.end());
}

using platform::crypto::hexEncode;

// Wrapping adds the step's name to a failure and keeps the original error reachable for
// isLedgerError.
platform::Result<Rows> runStatement(const platform::Context& ctx, platform::db::Tx& tx, const Statement& st,
                                    std::string_view what) {
  auto rows = tx.query(ctx, st.sql, st.params);
  if (!rows) return std::unexpected(std::move(rows.error()).wrap(std::string(what)));
  return rows;
}

// The order here is the order transferFromRow reads by position, and the scan functions count on
// exactly seven columns; change all of them together. The amount travels as text, so no numeric
// precision is lost on the way.
constexpr std::string_view kTransferColumns =
    "encode(tx_hash, 'hex'), sender, receiver, amount_units::text, status, reference_type, reference_id";

// The columns start at first: 0 when the row holds only kTransferColumns, 1 when the idempotency
// key leads it.
SettlementResult transferFromRow(const platform::db::Row& row, int first) {
  SettlementResult r;
  r.TxID = std::string(row.text(first));
  r.FromWalletID = std::string(row.text(first + 1));
  r.ToWalletID = std::string(row.text(first + 2));
  r.AmountUnits = frame::normalizeIntegerString(row.text(first + 3));
  r.Status = std::string(row.text(first + 4));
  r.ReferenceType = std::string(row.text(first + 5));
  r.ReferenceID = std::string(row.text(first + 6));
  return r;
}

}  // namespace

// A transaction takes precedence, so the read sees that transaction's own uncommitted writes.
// Otherwise a connection is leased for this one call, and two calls may therefore run on different
// connections and see different states.
platform::Result<Rows> sqlQueryer::query(const platform::Context& ctx, std::string_view sql,
                                         const std::vector<Param>& params) const {
  if (tx_) return platform::db::query_cached(ctx, tx_->conn(), sql, params, kLedgerReplanAfter);
  if (!pool_) return std::unexpected(ledgerBackendUnavailableError());
  auto conn = pool_->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  return platform::db::query_cached(ctx, *conn, sql, params, kLedgerReplanAfter);
}

std::string cutUTF8Bytes(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  // s[end] is the first byte left out. While it is a continuation byte (10xxxxxx), the cut would
  // split a character, so it moves back to that character's lead byte. With n = 16 and a
  // three-byte character at bytes 15 to 17, end goes from 16 to 15 and the whole character is
  // dropped. The early return above guarantees that s[n] exists.
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

// The hash depends on the key alone, so a retry with the same key arrives at the same transaction
// hash, whatever its other fields.
Bytes ledgerTransferTxHash(std::string_view idempotencyKey) {
  return sha256Bytes("orvek:wallet-ledger-transfer:", idempotencyKey);
}

std::string ledgerTransferTxHashHex(std::string_view idempotencyKey) {
  return hexEncode(ledgerTransferTxHash(idempotencyKey));
}

Bytes ledgerSyntheticSignature(std::string_view text) {
  return sha256Bytes("orvek:wallet-ledger-system-signature:", text);
}

// With forUpdate the row stays locked against other writers until the transaction ends. A key
// without a row locks nothing, so an empty answer does not reserve the key.
Statement transferByIdempotencyStatement(std::string_view key, bool forUpdate) {
  std::string sql =
      "SELECT " + std::string(kTransferColumns) + " FROM wallet_ledger_transfers WHERE idempotency_key = $1";
  if (forUpdate) sql += " FOR UPDATE";
  return {std::move(sql), {std::string(key)}};
}

// An unknown key is a normal answer, an empty optional, and not an error. The column check comes
// before any positional read.
platform::Result<storedTransfer> scanSQLTransferByIdempotency(const Rows& rows) {
  if (rows.empty()) return storedTransfer{};
  if (rows.columns() != 7)
    return platform::fail(platform::ErrorCode::Database, "stored transfer: bad columns");
  return storedTransfer{transferFromRow(rows[0], 0)};
}

platform::Result<storedTransfer> sqlTransferByIdempotency(const platform::Context& ctx, platform::db::Tx& tx,
                                                          std::string_view key) {
  auto rows = runStatement(ctx, tx, transferByIdempotencyStatement(key, true), "stored transfer");
  if (!rows) return std::unexpected(std::move(rows.error()));
  return scanSQLTransferByIdempotency(*rows);
}

// Takes no row lock, so the stored transfer may change after it is read; use the locking form when
// a later write depends on it.
platform::Result<storedTransfer> sqlTransferByIdempotencySnapshot(const platform::Context& ctx,
                                                                  const sqlQueryer& q, std::string_view key) {
  auto st = transferByIdempotencyStatement(key, false);
  auto rows = q.query(ctx, st.sql, st.params);
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("stored transfer"));
  return scanSQLTransferByIdempotency(*rows);
}

Statement transfersByIdempotencyStatement(const std::vector<std::string>& keys, bool forUpdate) {
  std::string sql = "SELECT idempotency_key, " + std::string(kTransferColumns) +
                    " FROM wallet_ledger_transfers WHERE idempotency_key = ANY($1::varchar[])";
  if (forUpdate) sql += " FOR UPDATE";
  // The whole list is one array parameter, so the statement text, and with it any cached plan, is
  // the same for any number of keys.
  return {std::move(sql), {platform::db::array_literal(keys)}};
}

// Keys without a stored transfer simply have no entry, and the statement sets no order, so match
// entries by key and not by position in the request.
platform::Result<std::vector<std::pair<std::string, SettlementResult>>> scanSQLTransfersByIdempotency(
    const Rows& rows) {
  std::vector<std::pair<std::string, SettlementResult>> out;
  if (rows.empty()) return out;
  if (rows.columns() != 8)
    return platform::fail(platform::ErrorCode::Database, "stored transfers: bad columns");
  // Column 0 is the key, so the transfer begins at column 1.
  for (auto row : rows) out.emplace_back(std::string(row.text(0)), transferFromRow(row, 1));
  return out;
}

platform::Result<std::map<std::string, SettlementResult>> sqlTransfersByIdempotencySnapshot(
    const platform::Context& ctx, const sqlQueryer& q, const std::vector<std::string>& keys) {
  std::map<std::string, SettlementResult> out;
  if (keys.empty()) return out;
  auto rows = q.query(ctx,
                      "SELECT idempotency_key, " + std::string(kTransferColumns) +
                          " FROM wallet_ledger_transfers WHERE idempotency_key = ANY($1::varchar[])",
                      {platform::db::array_literal(keys)});
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("stored transfers"));
  for (auto row : *rows) out.emplace(std::string(row.text(0)), transferFromRow(row, 1));
  return out;
}

// The transfer's own key is excluded, so repeating a request does not conflict with the row it
// stored the first time. One other row is enough to decide, hence LIMIT 1.
Statement referenceSettledStatement(std::string_view referenceType, std::string_view referenceID,
                                    std::string_view key) {
  return {
      "SELECT 1 FROM wallet_ledger_transfers WHERE reference_type = $1 AND reference_id = $2"
      " AND idempotency_key <> $3 LIMIT 1",
      {std::string(referenceType), std::string(referenceID), std::string(key)}};
}

platform::Status referenceNotSettledFromRows(const Rows& rows) {
  if (!rows.empty()) return std::unexpected(ledgerIdempotencyConflictError());
  return {};
}

platform::Status sqlEnsureReferenceNotSettled(const platform::Context& ctx, platform::db::Tx& tx,
                                              std::string_view referenceType, std::string_view referenceID,
                                              std::string_view key) {
  // Other reference types may appear on several transfers, so they pass without a query.
  if (referenceType != kRewardPayoutReference) return {};
  auto rows =
      runStatement(ctx, tx, referenceSettledStatement(referenceType, referenceID, key), "reference check");
  if (!rows) return std::unexpected(std::move(rows.error()));
  return referenceNotSettledFromRows(*rows);
}

// A fixed lock order matters when two transfers cross: A to B and B to A both lock the lower id
// first, so one waits for the other instead of each holding the row the other needs.
Statement lockTransferWalletsStatement(std::string_view sender, std::string_view receiver) {
  return {"SELECT wallet_id FROM wallet_keys WHERE wallet_id IN ($1, $2) ORDER BY wallet_id FOR UPDATE",
          {std::string(sender), std::string(receiver)}};
}

// Looks for each id by value instead of counting rows, because a transfer from a wallet to itself
// returns a single row that must satisfy both sides.
platform::Status lockedTransferWalletsFromRows(const Rows& rows, std::string_view sender,
                                               std::string_view receiver) {
  bool haveSender = false, haveReceiver = false;
  for (auto row : rows) {
    haveSender = haveSender || row.text(0) == sender;
    haveReceiver = haveReceiver || row.text(0) == receiver;
  }
  if (!haveSender || !haveReceiver) return std::unexpected(ledgerWalletNotFoundError());
  return {};
}

platform::Status sqlLockTransferWallets(const platform::Context& ctx, platform::db::Tx& tx,
                                        std::string_view sender, std::string_view receiver) {
  auto rows = runStatement(ctx, tx, lockTransferWalletsStatement(sender, receiver), "lock wallets");
  if (!rows) return std::unexpected(std::move(rows.error()));
  return lockedTransferWalletsFromRows(*rows, sender, receiver);
}

// The hash is bound as hex text and decoded by the server. SELECT EXISTS yields one row whether or
// not the hash is present, which is why the reader below treats any other row count as a database
// error.
Statement ttxHashExistsStatement(const Bytes& txHash) {
  return {"SELECT EXISTS (SELECT 1 FROM ttx WHERE tx_hash = decode($1, 'hex'))", {hexEncode(txHash)}};
}

// A hash that ttx lacks drops out of the join, and LIMIT 1 caps each list entry at one row. A hash
// listed twice is reported twice.
Statement ttxHashesStatement(const std::vector<std::string>& txHashesHex) {
  return {
      "SELECT encode(t.tx_hash, 'hex') FROM unnest($1::text[]) AS h CROSS JOIN LATERAL"
      " (SELECT tx_hash FROM ttx WHERE tx_hash = decode(h, 'hex') LIMIT 1) t",
      {platform::db::array_literal(txHashesHex)}};
}

platform::Result<bool> ttxHashExistsFromRows(const Rows& rows) {
  if (rows.size() != 1)
    return platform::fail(platform::ErrorCode::Database, "ttx hash check returned no row");
  return rows[0].get<bool>(0);
}

platform::Result<bool> sqlTTXHashExists(const platform::Context& ctx, platform::db::Tx& tx,
                                        const Bytes& txHash) {
  auto rows = runStatement(ctx, tx, ttxHashExistsStatement(txHash), "ttx hash check");
  if (!rows) return std::unexpected(std::move(rows.error()));
  return ttxHashExistsFromRows(*rows);
}

// Both rows come from the same parameters. For a movement from A to B, wallet A gets an "out" row
// with counterparty B, and wallet B an "in" row with counterparty A. Direction is part of the
// conflict key, so a wallet paying itself still gets both rows, and running the insert again adds
// nothing.
Statement walletTransactionIndexInsert(const Bytes& txHash, std::string_view sender,
                                       std::string_view receiver, int64_t amount, int64_t createdAtMicro,
                                       std::string_view memo) {
  return {
      "INSERT INTO wallet_transaction_index"
      " (wallet_id, tx_hash, direction, sender, receiver, counterparty, amount, created_at, memo)"
      " VALUES ($2, decode($1, 'hex'), 'out', $2, $3, $3, $4, $5, $6),"
      " ($3, decode($1, 'hex'), 'in', $2, $3, $2, $4, $5, $6)"
      " ON CONFLICT (wallet_id, tx_hash, direction) DO NOTHING",
      {hexEncode(txHash), std::string(sender), std::string(receiver), amount, createdAtMicro,
       std::string(memo)}};
}

platform::Status sqlSyncWalletTransactionIndex(const platform::Context& ctx, platform::db::Tx& tx,
                                               const Bytes& txHash, std::string_view sender,
                                               std::string_view receiver, int64_t amount,
                                               int64_t createdAtMicro, std::string_view memo) {
  // The table is looked up first because, in PostgreSQL, an insert into a missing table would fail
  // and abort the caller's whole transaction, money movement included.
  auto exists = frame::tableExistsTx(ctx, tx, "wallet_transaction_index");
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return {};
  auto rows = runStatement(
      ctx, tx, walletTransactionIndexInsert(txHash, sender, receiver, amount, createdAtMicro, memo),
      "transaction index");
  if (!rows) return std::unexpected(std::move(rows.error()));
  return {};
}

// Position i of every list describes movement i, so the lists must have equal length: unnest pads
// a shorter one with NULLs instead of failing. Each movement is then expanded into its two sides
// by the lateral VALUES, so three movements offer six rows.
Statement walletTransactionIndexesInsert(const std::vector<std::string>& txHashesHex,
                                         const std::vector<std::string>& senders,
                                         const std::vector<std::string>& receivers,
                                         const std::vector<int64_t>& amounts,
                                         const std::vector<int64_t>& createdAtMicros,
                                         const std::vector<std::string>& memos) {
  // The integers are turned into decimal text for the array literal, and the bigint[] casts in the
  // statement turn them back.
  auto texts = [](const std::vector<int64_t>& v) {
    std::vector<std::string> out;
    out.reserve(v.size());
    for (int64_t x : v) out.push_back(std::to_string(x));
    return out;
  };
  return {
      "INSERT INTO wallet_transaction_index"
      " (wallet_id, tx_hash, direction, sender, receiver, counterparty, amount, created_at, memo)"
      " SELECT side.wallet_id, decode(m.h, 'hex'), side.direction, m.s, m.r, side.counterparty, m.a, m.c,"
      " NULLIF(m.memo, '')"
      " FROM unnest($1::text[], $2::text[], $3::text[], $4::bigint[], $5::bigint[], $6::text[])"
      " AS m(h, s, r, a, c, memo)"
      " CROSS JOIN LATERAL (VALUES (m.s, 'out'::wallet_direction, m.r), (m.r, 'in'::wallet_direction, m.s))"
      " AS side(wallet_id, direction, counterparty)"
      " ON CONFLICT (wallet_id, tx_hash, direction) DO NOTHING",
      {platform::db::array_literal(txHashesHex), platform::db::array_literal(senders),
       platform::db::array_literal(receivers), platform::db::array_literal(texts(amounts)),
       platform::db::array_literal(texts(createdAtMicros)), platform::db::array_literal(memos)}};
}

platform::Status sqlSyncWalletTransactionIndexes(const platform::Context& ctx, platform::db::Tx& tx,
                                                 const std::vector<std::string>& txHashesHex,
                                                 const std::vector<std::string>& senders,
                                                 const std::vector<std::string>& receivers,
                                                 const std::vector<int64_t>& amounts,
                                                 const std::vector<int64_t>& createdAtMicros,
                                                 const std::vector<std::string>& memos) {
  // An empty batch returns before the table lookup, so it costs no query at all.
  if (txHashesHex.empty()) return {};
  auto exists = frame::tableExistsTx(ctx, tx, "wallet_transaction_index");
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return {};
  auto rows = runStatement(
      ctx, tx,
      walletTransactionIndexesInsert(txHashesHex, senders, receivers, amounts, createdAtMicros, memos),
      "transaction index");
  if (!rows) return std::unexpected(std::move(rows.error()));
  return {};
}

// There are three outcomes: an empty optional when no audit is due, a conflict when the run id or
// epoch day is blank after trimming, and otherwise the insert. The checks run before any SQL is
// built, so a payout without its run data never reaches the database.
platform::Result<std::optional<Statement>> rewardPayoutAuditStatement(
    std::string_view key, const SettlementResult& result, const WalletLedgerTransferMetadata& metadata) {
  if (result.ReferenceType != kRewardPayoutReference) return std::optional<Statement>{};
  std::string runID(frame::trimSpace(metadata.SettlementRunID));
  std::string epochDay(frame::trimSpace(metadata.EpochDay));
  if (runID.empty() || epochDay.empty()) return std::unexpected(ledgerIdempotencyConflictError());
  // The reference id serves as the payout intent id, the conflict target. On a repeat, the WHERE
  // of the update compares both the stored hash and the key: if they match, one row is touched; if
  // either differs, the update is skipped and no row is affected. The reader below relies on that
  // count to tell a replay from a second payment.
  return std::optional<Statement>(Statement{
      "INSERT INTO reward_payout_settlements (settlement_run_id, payout_intent_id, epoch_day,"
      " receiver_wallet_id, source_wallet_id, amount_units, tx_hash, idempotency_key, status, settled_at)"
      " VALUES ($1, $2, $3::date, $4, $5, $6::numeric, decode($7, 'hex'), $8, 'canary_executed', now())"
      " ON CONFLICT (payout_intent_id) DO UPDATE SET updated_at = now()"
      " WHERE reward_payout_settlements.tx_hash = EXCLUDED.tx_hash"
      " AND reward_payout_settlements.idempotency_key = EXCLUDED.idempotency_key",
      {runID, result.ReferenceID, epochDay, result.ToWalletID, result.FromWalletID, result.AmountUnits,
       result.TxID, std::string(key)}});
}

// A first insert and a matching replay both affect one row. Zero means the intent already belongs
// to another transfer, and the caller must not go on to commit this one.
platform::Status rewardPayoutAuditFromRows(const Rows& rows) {
  if (rows.affected() < 1) return std::unexpected(ledgerIdempotencyConflictError());
  return {};
}

platform::Status sqlEnsureRewardPayoutAudit(const platform::Context& ctx, platform::db::Tx& tx,
                                            std::string_view key, const SettlementResult& result,
                                            const WalletLedgerTransferMetadata& metadata) {
  auto st = rewardPayoutAuditStatement(key, result, metadata);
  if (!st) return std::unexpected(std::move(st.error()));
  // No statement means the transfer is not a reward payout, which counts as success.
  if (!*st) return {};
  auto rows = runStatement(ctx, tx, **st, "reward payout audit");
  if (!rows) return std::unexpected(std::move(rows.error()));
  return rewardPayoutAuditFromRows(*rows);
}

// SUM over no rows is NULL, so COALESCE turns a wallet without active holds into "0". Holds in any
// other status do not reduce the balance.
Statement activeHoldsStatement(std::string_view walletID) {
  return {
      "SELECT COALESCE(SUM(amount_units), 0)::text FROM wallet_balance_holds"
      " WHERE wallet_id = $1 AND status = 'active'",
      {std::string(walletID)}};
}

// No row counts as zero, and text that does not parse as units comes back as an error.
platform::Result<BigInt> unitsFromRows(const Rows& rows) {
  if (rows.empty()) return BigInt(0);
  return frame::signedUnits(rows[0].text(0));
}

// An empty optional means there is no projection to read, which differs from a projected balance
// of zero. The lock keeps other transactions from changing the balance between this read and the
// caller's write; without a row there is nothing to lock.
platform::Result<std::optional<BigInt>> walletProjectionUnitsForUpdate(const platform::Context& ctx,
                                                                       platform::db::Tx& tx,
                                                                       std::string_view walletID) {
  auto exists = frame::tableExistsTx(ctx, tx, "wallet_ledger_projection");
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return std::optional<BigInt>{};
  auto rows =
      tx.query(ctx, "SELECT balance::text FROM wallet_ledger_projection WHERE wallet_id = $1 FOR UPDATE",
               {std::string(walletID)});
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("projection balance"));
  if (rows->empty()) return std::optional<BigInt>{};
  auto units = frame::signedUnits((*rows)[0].text(0));
  if (!units) return std::unexpected(std::move(units.error()));
  return std::optional<BigInt>(std::move(*units));
}

// The inner select sits inside COALESCE, so a wallet without history still produces one row
// holding 0. This read takes no lock.
platform::Result<BigInt> walletHistoricalUnits(const platform::Context& ctx, platform::db::Tx& tx,
                                               std::string_view walletID) {
  auto rows = tx.query(
      ctx, "SELECT COALESCE((SELECT units FROM wallet_history_balances WHERE wallet_id = $1), 0)::text",
      {std::string(walletID)});
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("history balance"));
  return unitsFromRows(*rows);
}

// The projection is read, and its row locked, before the holds are summed. Both failures and
// missing tables are told apart: a failure ends the call, while a missing table only changes which
// figures are used.
platform::Result<BigInt> sqlAvailableUnits(const platform::Context& ctx, platform::db::Tx& tx,
                                           std::string_view walletID) {
  auto projected = walletProjectionUnitsForUpdate(ctx, tx, walletID);
  if (!projected) return std::unexpected(std::move(projected.error()));
  BigInt units;
  // Tests whether a projection exists, not whether it is above zero: a projected balance of 0 is
  // used as it stands and does not fall back to history.
  if (*projected) {
    units = std::move(**projected);
  } else {
    auto history = walletHistoricalUnits(ctx, tx, walletID);
    if (!history) return std::unexpected(std::move(history.error()));
    units = std::move(*history);
  }
  auto hasHolds = frame::tableExistsTx(ctx, tx, "wallet_balance_holds");
  if (!hasHolds) return std::unexpected(std::move(hasHolds.error()));
  // Without the holds table nothing can be reserved, so the full balance is available.
  if (!*hasHolds) return units;
  auto rows = runStatement(ctx, tx, activeHoldsStatement(walletID), "active holds");
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto held = unitsFromRows(*rows);
  if (!held) return std::unexpected(std::move(held.error()));
  // The result is not clamped at zero: a balance of 100 with 130 on hold gives -30, so callers
  // should compare it with the amount they need and not assume it is non-negative.
  return units - *held;
}

}  // namespace meshd::ledger
