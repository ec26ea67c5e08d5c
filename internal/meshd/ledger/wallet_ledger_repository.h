// The wallet ledger store: balances, history pages and the direct transfer,
// with its PostgreSQL implementation, the store of a node without a database,
// and the one accessor through which the node obtains a store.
//
// The hold operations (lock, release, capture) belong to the SQL store; the
// interface answers them with "ledger write backend is unavailable" for a
// store that has none.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "meshd/frame/app.h"
#include "meshd/ledger/records.h"
#include "platform/context.h"
#include "platform/db/pool.h"
#include "platform/error.h"

namespace meshd::ledger {

struct BalanceHold;
struct balanceHoldLock;

// Where a history page starts: rows strictly older than the cursor. The plain
// form is a row's created_at; when rows of that same microsecond did not fit
// on the previous page the cursor also names the last row shown
// ("<created_at>:<tx hash hex>[:<direction>]"), so none of them is skipped.
struct transactionCursor {
  bool Given = false;
  int64_t CreatedAt = 0;
  std::string TxHashHex;  // empty for the plain form
  std::string Direction;  // "out" or "in"; empty for the plain form and for ttx rows
};

// Empty: no cursor. Otherwise the plain form (a base-10 integer of 0 or more)
// or the tie form; anything else is the ledger amount error.
platform::Result<transactionCursor> parseTransactionCursor(std::string_view text);

class WalletLedgerRepository {
 public:
  virtual ~WalletLedgerRepository() = default;

  virtual platform::Result<WalletBalance> GetBalance(const platform::Context& ctx,
                                                     std::string_view walletID) = 0;
  // A page of history, newest first: limit clamped to 1..100 (50 when 0 or
  // below), cursor empty or the next_cursor of the previous page.
  virtual platform::Result<WalletTransactionPage> ListTransactions(const platform::Context& ctx,
                                                                   std::string_view walletID, int64_t limit,
                                                                   std::string_view cursor) = 0;
  virtual platform::Result<SettlementResult> Transfer(const platform::Context& ctx, std::string_view from,
                                                      std::string_view to, std::string_view amountUnits,
                                                      std::string_view reason, std::string_view referenceType,
                                                      std::string_view referenceID,
                                                      std::string_view idempotencyKey) = 0;

  // Holds units of a wallet for an obligation (one hold per key).
  virtual platform::Result<BalanceHold> LockUnits(const platform::Context& ctx, std::string_view walletID,
                                                  std::string_view amountUnits, std::string_view reason,
                                                  std::string_view referenceType,
                                                  std::string_view referenceID,
                                                  std::string_view idempotencyKey);
  // Ends an active hold as released; the result reports the hold's status.
  virtual platform::Result<SettlementResult> ReleaseHold(const platform::Context& ctx,
                                                         std::string_view holdID,
                                                         std::string_view idempotencyKey);
  // Captures an active hold into a certified transfer of its units to the
  // receiver, under the key.
  virtual platform::Result<SettlementResult> CaptureHoldToWallet(const platform::Context& ctx,
                                                                 std::string_view holdID,
                                                                 std::string_view toWalletID,
                                                                 std::string_view idempotencyKey);
};

// A store that also takes the transfer's metadata (the SQL store).
class WalletLedgerMetadataTransfer {
 public:
  virtual ~WalletLedgerMetadataTransfer() = default;
  virtual platform::Result<SettlementResult> TransferWithMetadata(
      const platform::Context& ctx, std::string_view from, std::string_view to, std::string_view amountUnits,
      std::string_view reason, std::string_view referenceType, std::string_view referenceID,
      std::string_view idempotencyKey, const WalletLedgerTransferMetadata& metadata) = 0;
};

// Over the node's main pool. Holds nothing but the pool and the writes switch;
// any number of tasks use one at once.
class SQLWalletLedgerRepository final : public WalletLedgerRepository, public WalletLedgerMetadataTransfer {
 public:
  SQLWalletLedgerRepository(platform::db::Pool* pool, bool writesEnabled)
      : pool_(pool), writesEnabled_(writesEnabled) {}
  // With the App whose certified apply engine captures holds.
  SQLWalletLedgerRepository(frame::App& app, platform::db::Pool* pool, bool writesEnabled)
      : pool_(pool), writesEnabled_(writesEnabled), app_(&app) {}

  // Total over ttx and minting, locked = active holds (0 without the holds
  // table), available = total - locked (not clamped). Source "legacy_ttx_minting".
  platform::Result<WalletBalance> GetBalance(const platform::Context& ctx,
                                             std::string_view walletID) override;
  platform::Result<WalletTransactionPage> ListTransactions(const platform::Context& ctx,
                                                           std::string_view walletID, int64_t limit,
                                                           std::string_view cursor) override;
  // TransferWithMetadata with empty metadata.
  platform::Result<SettlementResult> Transfer(const platform::Context& ctx, std::string_view from,
                                              std::string_view to, std::string_view amountUnits,
                                              std::string_view reason, std::string_view referenceType,
                                              std::string_view referenceID,
                                              std::string_view idempotencyKey) override;
  // The direct (uncertified) transfer: one serializable transaction that writes
  // the ttx, transfer and index rows, the projection and the caches (and, for a
  // reward payout, its audit row), applied at most once per idempotency key.
  platform::Result<SettlementResult> TransferWithMetadata(
      const platform::Context& ctx, std::string_view from, std::string_view to, std::string_view amountUnits,
      std::string_view reason, std::string_view referenceType, std::string_view referenceID,
      std::string_view idempotencyKey, const WalletLedgerTransferMetadata& metadata) override;

  // One serializable transaction under the key's hold lock: a repeat with the
  // same facts of an active hold returns it, other facts (or a hold already
  // ended) are an idempotency conflict; otherwise the wallet's available units
  // must cover the amount.
  platform::Result<BalanceHold> LockUnits(const platform::Context& ctx, std::string_view walletID,
                                          std::string_view amountUnits, std::string_view reason,
                                          std::string_view referenceType, std::string_view referenceID,
                                          std::string_view idempotencyKey) override;
  // LockUnits, also telling whether this call placed the hold.
  platform::Result<balanceHoldLock> LockUnitsReportingCreation(
      const platform::Context& ctx, std::string_view walletID, std::string_view amountUnits,
      std::string_view reason, std::string_view referenceType, std::string_view referenceID,
      std::string_view idempotencyKey);
  // Under the hold id's lock: a repeat of an earlier release under the key
  // writes nothing; otherwise an active hold is released, a released one
  // stays, a captured one is a conflict, and a "released" event is added.
  platform::Result<SettlementResult> ReleaseHold(const platform::Context& ctx, std::string_view holdID,
                                                 std::string_view idempotencyKey) override;
  // A certified transfer of the hold's units from its wallet to the receiver,
  // for the hold's reference, that names the hold (which it captures). Needs
  // the App (backend unavailable without it).
  platform::Result<SettlementResult> CaptureHoldToWallet(const platform::Context& ctx,
                                                         std::string_view holdID, std::string_view toWalletID,
                                                         std::string_view idempotencyKey) override;

  platform::db::Pool* pool() const { return pool_; }
  bool writesEnabled() const { return writesEnabled_; }

 private:
  platform::db::Pool* pool_;
  bool writesEnabled_;
  frame::App* app_ = nullptr;
};

// The store of a node without a database: every operation fails with
// "ledger write backend is unavailable".
class unavailableWalletLedgerRepository final : public WalletLedgerRepository {
 public:
  platform::Result<WalletBalance> GetBalance(const platform::Context&, std::string_view) override;
  platform::Result<WalletTransactionPage> ListTransactions(const platform::Context&, std::string_view,
                                                           int64_t, std::string_view) override;
  platform::Result<SettlementResult> Transfer(const platform::Context&, std::string_view, std::string_view,
                                              std::string_view, std::string_view, std::string_view,
                                              std::string_view, std::string_view) override;
};

// The store every caller uses: the ledger state's walletLedger when set (tests
// only), else an SQL store over the hot pool with MESHD_LEDGER_WRITES_ENABLED as
// read at start, else the unavailable store.
std::shared_ptr<WalletLedgerRepository> walletLedgerRepository(frame::App& app);

// The reward payouts' entry: TransferWithMetadata when the store offers it,
// else its Transfer without the metadata; no store is the backend error.
platform::Result<SettlementResult> transferWalletLedger(
    const platform::Context& ctx, WalletLedgerRepository* store, std::string_view from, std::string_view to,
    std::string_view amountUnits, std::string_view reason, std::string_view referenceType,
    std::string_view referenceID, std::string_view idempotencyKey,
    const WalletLedgerTransferMetadata& metadata);

}  // namespace meshd::ledger
