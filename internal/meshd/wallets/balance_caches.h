// The balance caches: per-wallet 9-decimal token balances, the circulating
// total and the reconciler's state row, which every money path writes inside
// its own transaction; the legacy projection sync; the balance reads of the
// public balance route; and the dev-fund wallet lookup.
//
// The write operations never commit or roll back; a missing table makes them
// a no-op, an error of the table check or of the statement is returned and the
// caller rolls back.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "meshd/frame/amounts.h"
#include "meshd/frame/app.h"
#include "platform/context.h"
#include "platform/db/pipeline.h"
#include "platform/db/tx.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::wallets {

using frame::BigInt;

// Wallet id -> new balance in units (absent: 0), written in bytewise id order.
using walletUnitsMap = std::map<std::string, std::optional<BigInt>>;

platform::Status updateWalletBalanceCache(const platform::Context& ctx, platform::db::Tx& tx,
                                          std::string_view walletID, const std::optional<BigInt>& units);
platform::Status updateTotalCirculationCache(const platform::Context& ctx, platform::db::Tx& tx,
                                             const BigInt& totalUnits);
// Refreshes row 1 from the newest certificate height and the circulation row;
// a row in 'rebuild_required' keeps its cache height, canonical total, status
// and error until the reconciler clears it.
platform::Status updateWalletBalanceCacheStateTx(const platform::Context& ctx, platform::db::Tx& tx);
// Upserts the projection rows of the wallets (height 0 and the legacy payload
// for a new row; only balance and time for an existing one).
platform::Status syncLegacyWalletLedgerProjectionTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                    const walletUnitsMap& balances);
// Moves the projection rows by the amounts of the money rows just written:
// an existing row keeps what it holds (credits may reach it before their
// history rows do) and gains the delta; a missing row starts from the
// wallet's history before the move plus the delta. Both maps name the same
// wallets.
struct walletProjectionMove {
  std::string WalletID;
  BigInt HistoryBefore;
  BigInt Delta;
};
platform::Status moveLegacyWalletLedgerProjectionTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                    const std::vector<walletProjectionMove>& moves);

// The statements behind the four writes, for a caller that already knows
// which tables exist and sends them in one pipeline.
platform::db::Statement walletBalanceCacheUpsert(std::string_view walletID,
                                                 const std::optional<BigInt>& units);
platform::db::Statement totalCirculationUpsert(const BigInt& totalUnits);
platform::db::Statement walletBalanceCacheStateUpdate(bool hasCertificates, bool hasCirculation);
platform::db::Statement legacyProjectionUpsert(const walletUnitsMap& balances);
platform::db::Statement legacyProjectionMove(const std::vector<walletProjectionMove>& moves);

// What the balance route reads of a wallet in one statement.
struct walletBalanceRecord {
  bool Registered = false;            // the wallet has a wallet_keys row
  std::optional<std::string> Cached;  // its wallet_balance_cache balance, when it has a row
  std::string HistoryUnits;           // its balance over ttx and minting, in units
  std::string NodeWalletID;           // this node's own wallet id from settings, trimmed
};
platform::Result<walletBalanceRecord> fetchWalletBalanceRecord(frame::App& app, const platform::Context& ctx,
                                                               std::string_view walletID);

// The wallet's units received in ttx and minting minus those sent in ttx, as
// integer text ("0" without movements).
platform::Result<std::string> calculateWalletBalanceUnits(frame::App& app, const platform::Context& ctx,
                                                          std::string_view walletID);

// The dev-fund wallet: the first valid id of the active settings'
// wallets.dev_fund_wallets, else of DEV_FUND_WALLET_ID and
// FAUCET_SENDER_WALLET_ID, else empty. Never fails.
std::string zkDevFundWallet(frame::App& app, const platform::Context& ctx);
std::string devFundWalletFromSettings(const platform::json::Json& settings);
std::string devFundWalletFromEnv();

}  // namespace meshd::wallets
