// The certified wallet projection (one balance row per wallet, in units, with
// the ledger height that last moved it) and the wallet-row operations of
// certified apply. Everything runs inside the caller's serializable
// transaction; rows are always locked in ascending wallet id order, so two
// transfers over the same wallets queue instead of deadlocking.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "meshd/frame/amounts.h"
#include "meshd/ledger/records.h"
#include "platform/context.h"
#include "platform/db/pipeline.h"
#include "platform/db/tx.h"
#include "platform/error.h"

namespace meshd::ledger {

using frame::BigInt;

// Creates, for each distinct listed id without one, a projection row holding
// the wallet's history balance at height 0; existing rows stay as they are.
platform::Status certifiedWalletSeedProjectionTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                 const std::vector<std::string>& walletIDs);
// Locks the listed wallets' projection rows; a missing row is "ledger wallet not found".
platform::Status certifiedWalletLockProjectionRowsTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                     const std::vector<std::string>& walletIDs);
// The same locking read, with each row's balance.
platform::Result<std::map<std::string, BigInt>> certifiedWalletProjectionBalancesTx(
    const platform::Context& ctx, platform::db::Tx& tx, const std::vector<std::string>& walletIDs);
// Moves amount from the request's sender to its receiver in the projection at
// the given height, writes both balance cache rows and the circulation after
// the move (from the historical snapshot figures taken before the ttx row).
platform::Status certifiedWalletProjectionTx(const platform::Context& ctx, platform::db::Tx& tx,
                                             const BigInt& amount, const BigInt& senderUnits,
                                             const BigInt& receiverUnits, const BigInt& mintedUnits,
                                             const BigInt& positiveSupply,
                                             const walletTransferRequest& request, int64_t ledgerHeight);

// The statements behind these operations, for a caller that sends them in a
// pipeline, and the readers of their answers.
platform::db::Statement seedProjectionStatement(const std::vector<std::string>& walletIDs);
platform::db::Statement projectionBalancesStatement(const std::vector<std::string>& walletIDs);
// The reads beside it that a group or batch makes of its wallets' rows:
// wallet_keys and wallet_history_balances locked in wallet-id order, the sum
// of each wallet's active holds (wallets with none give no row), and the
// history totals row.
platform::db::Statement walletKeysLockStatement(const std::vector<std::string>& walletIDs);
platform::db::Statement historyBalancesLockStatement(const std::vector<std::string>& walletIDs);
platform::db::Statement activeHoldsByWalletStatement(const std::vector<std::string>& walletIDs);
platform::db::Statement historyTotalsStatement();
platform::Result<std::map<std::string, BigInt>> projectionBalancesFromRows(
    const platform::db::Rows& rows, const std::vector<std::string>& walletIDs);
// Both rows at their new balances and the height, in one statement (a transfer
// to itself names one row twice, which the database refuses).
platform::db::Statement projectionMoveStatement(std::string_view sender, const BigInt& senderAfter,
                                                std::string_view receiver, const BigInt& receiverAfter,
                                                int64_t ledgerHeight);
platform::db::Statement ensureWalletRowsStatement(const std::vector<std::string>& walletIDs);
platform::db::Statement requireWalletsStatement(const std::vector<std::string>& wellFormedIDs);
platform::Status requiredWalletsFromRows(const platform::db::Rows& rows, size_t wanted);
// The distinct well-formed ids of the list, in ascending order.
std::vector<std::string> distinctWellFormedWallets(const std::vector<std::string>& ids);

// A key-less wallet_keys row ("qor-pq-v1") for each well-formed id without one;
// malformed ids are skipped.
platform::Status ensureCertifiedWalletRowsTx(const platform::Context& ctx, platform::db::Tx& tx,
                                             const std::vector<std::string>& walletIDs);
// Every distinct well-formed id must have a wallet_keys row (and there must be one).
platform::Status certifiedWalletRequireWalletsTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                 const std::vector<std::string>& walletIDs);
// Locks the wallet_keys rows of the listed distinct ids; all must exist. An empty list succeeds.
platform::Status certifiedWalletLockWalletsTx(const platform::Context& ctx, platform::db::Tx& tx,
                                              const std::vector<std::string>& walletIDs);

}  // namespace meshd::ledger
