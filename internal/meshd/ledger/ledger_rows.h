// The small row operations that the direct transfer shares with certified
// apply, balance holds and the other money paths: idempotency lookups in
// wallet_ledger_transfers, the reward reference check, wallet row locks, the
// tx hash and synthetic signature recipes, the ttx hash check, the history
// index sync, the reward payout audit and the balance reads inside a
// transaction.
//
// Operations that can be sent in a pipeline also come as a statement builder
// and a reader of its answer; the operation itself is the two run in turn.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "meshd/frame/amounts.h"
#include "meshd/ledger/records.h"
#include "platform/context.h"
#include "platform/db/pipeline.h"
#include "platform/db/pool.h"
#include "platform/db/tx.h"
#include "platform/error.h"

namespace meshd::ledger {

using frame::BigInt;
using platform::db::Statement;

// The ledger's reads run the same few statement texts on every movement:
// each connection parses them once, and plans them again now and then, so that
// a plan made while the ledger's tables were nearly empty (a whole-table scan)
// does not stay while they grow.
inline constexpr unsigned kLedgerReplanAfter = 256;

// One statement through an open transaction, or on a connection leased from
// the pool just for it; cached, planned afresh every kLedgerReplanAfter runs.
class sqlQueryer {
 public:
  sqlQueryer(platform::db::Pool& pool) : pool_(&pool) {}
  sqlQueryer(platform::db::Tx& tx) : tx_(&tx) {}
  platform::Result<platform::db::Rows> query(const platform::Context& ctx, std::string_view sql,
                                             const std::vector<platform::db::Param>& params = {}) const;

 private:
  platform::db::Pool* pool_ = nullptr;
  platform::db::Tx* tx_ = nullptr;
};

// SHA-256 of "orvek:wallet-ledger-transfer:" + the trimmed key (32 bytes).
Bytes ledgerTransferTxHash(std::string_view idempotencyKey);
std::string ledgerTransferTxHashHex(std::string_view idempotencyKey);
// SHA-256 of "orvek:wallet-ledger-system-signature:" + the trimmed text.
Bytes ledgerSyntheticSignature(std::string_view text);

// At most n bytes, never ending inside a UTF-8 sequence (a cut one would be
// refused by the database).
std::string cutUTF8Bytes(std::string_view s, size_t n);

// The stored transfer of a key: TxID, sender, receiver, amount (canonical),
// status and references; nothing when the key has no row.
using storedTransfer = std::optional<SettlementResult>;
Statement transferByIdempotencyStatement(std::string_view key, bool forUpdate);
platform::Result<storedTransfer> scanSQLTransferByIdempotency(const platform::db::Rows& rows);
// With the row locked.
platform::Result<storedTransfer> sqlTransferByIdempotency(const platform::Context& ctx, platform::db::Tx& tx,
                                                          std::string_view key);
platform::Result<storedTransfer> sqlTransferByIdempotencySnapshot(const platform::Context& ctx,
                                                                  const sqlQueryer& q, std::string_view key);
// The stored transfers of several keys, each row led by its key, in the order
// the rows are read (locked when asked).
Statement transfersByIdempotencyStatement(const std::vector<std::string>& keys, bool forUpdate);
platform::Result<std::vector<std::pair<std::string, SettlementResult>>> scanSQLTransfersByIdempotency(
    const platform::db::Rows& rows);
// Key -> stored transfer for the keys that have one; no keys, no query.
platform::Result<std::map<std::string, SettlementResult>> sqlTransfersByIdempotencySnapshot(
    const platform::Context& ctx, const sqlQueryer& q, const std::vector<std::string>& keys);

// Only for reference type "reward_payout_intent": another key's transfer of the
// same reference is an idempotency conflict.
inline constexpr std::string_view kRewardPayoutReference = "reward_payout_intent";
// A ledger row's memo: its reason cut to this many bytes on a UTF-8 boundary.
inline constexpr size_t kLedgerMemoBytes = 16;
Statement referenceSettledStatement(std::string_view referenceType, std::string_view referenceID,
                                    std::string_view key);
platform::Status referenceNotSettledFromRows(const platform::db::Rows& rows);
platform::Status sqlEnsureReferenceNotSettled(const platform::Context& ctx, platform::db::Tx& tx,
                                              std::string_view referenceType, std::string_view referenceID,
                                              std::string_view key);

// Locks both wallet_keys rows (in ascending id order); a missing one is "ledger wallet not found".
Statement lockTransferWalletsStatement(std::string_view sender, std::string_view receiver);
platform::Status lockedTransferWalletsFromRows(const platform::db::Rows& rows, std::string_view sender,
                                               std::string_view receiver);
platform::Status sqlLockTransferWallets(const platform::Context& ctx, platform::db::Tx& tx,
                                        std::string_view sender, std::string_view receiver);

Statement ttxHashExistsStatement(const Bytes& txHash);
platform::Result<bool> ttxHashExistsFromRows(const platform::db::Rows& rows);
// The hashes (hex) of the list that ttx holds, one row each, looked up hash
// by hash: a plan made while ttx was empty scans it whole when the hashes
// come as one array condition.
Statement ttxHashesStatement(const std::vector<std::string>& txHashesHex);
platform::Result<bool> sqlTTXHashExists(const platform::Context& ctx, platform::db::Tx& tx,
                                        const Bytes& txHash);

// The sender's "out" and the receiver's "in" row of one movement; existing rows stay.
Statement walletTransactionIndexInsert(const Bytes& txHash, std::string_view sender,
                                       std::string_view receiver, int64_t amount, int64_t createdAtMicro,
                                       std::string_view memo);
// A no-op without the wallet_transaction_index table.
platform::Status sqlSyncWalletTransactionIndex(const platform::Context& ctx, platform::db::Tx& tx,
                                               const Bytes& txHash, std::string_view sender,
                                               std::string_view receiver, int64_t amount,
                                               int64_t createdAtMicro, std::string_view memo);
// The same for parallel lists in one statement (an empty memo stored as NULL).
Statement walletTransactionIndexesInsert(const std::vector<std::string>& txHashesHex,
                                         const std::vector<std::string>& senders,
                                         const std::vector<std::string>& receivers,
                                         const std::vector<int64_t>& amounts,
                                         const std::vector<int64_t>& createdAtMicros,
                                         const std::vector<std::string>& memos);
platform::Status sqlSyncWalletTransactionIndexes(const platform::Context& ctx, platform::db::Tx& tx,
                                                 const std::vector<std::string>& txHashesHex,
                                                 const std::vector<std::string>& senders,
                                                 const std::vector<std::string>& receivers,
                                                 const std::vector<int64_t>& amounts,
                                                 const std::vector<int64_t>& createdAtMicros,
                                                 const std::vector<std::string>& memos);

// For a reward payout transfer: its audit row, written once per payout intent;
// a repeat by the same transfer only refreshes updated_at. No run id or epoch
// day, or the intent paid by another transfer, is an idempotency conflict.
// Other reference types: nothing (the statement is absent).
platform::Result<std::optional<Statement>> rewardPayoutAuditStatement(
    std::string_view key, const SettlementResult& result, const WalletLedgerTransferMetadata& metadata);
platform::Status rewardPayoutAuditFromRows(const platform::db::Rows& rows);
platform::Status sqlEnsureRewardPayoutAudit(const platform::Context& ctx, platform::db::Tx& tx,
                                            std::string_view key, const SettlementResult& result,
                                            const WalletLedgerTransferMetadata& metadata);

// The projection balance with the row locked; nothing without the table or the row.
platform::Result<std::optional<BigInt>> walletProjectionUnitsForUpdate(const platform::Context& ctx,
                                                                       platform::db::Tx& tx,
                                                                       std::string_view walletID);
// The wallet's balance over ttx and minting.
platform::Result<BigInt> walletHistoricalUnits(const platform::Context& ctx, platform::db::Tx& tx,
                                               std::string_view walletID);
// Projection balance (else the history balance) minus active holds; may be negative.
platform::Result<BigInt> sqlAvailableUnits(const platform::Context& ctx, platform::db::Tx& tx,
                                           std::string_view walletID);

// The active holds of a wallet, for a pipeline; the sum as a statement answer.
Statement activeHoldsStatement(std::string_view walletID);
platform::Result<BigInt> unitsFromRows(const platform::db::Rows& rows);

}  // namespace meshd::ledger
