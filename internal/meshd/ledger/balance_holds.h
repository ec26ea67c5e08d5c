// Balance holds: units of one wallet reserved for a pending obligation. While
// a hold is active its units are not available for spending; it ends once,
// released (the units are free again) or captured (they leave the wallet by
// a certified transfer that names the hold). Every state change appends one
// wallet_balance_hold_events row.
//
// The store operations (LockUnits, ReleaseHold on SQLWalletLedgerRepository)
// open their own transactions; the operations below that take a transaction
// run inside the caller's (certified apply holds its own key lock).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "meshd/frame/amounts.h"
#include "meshd/ledger/records.h"
#include "platform/context.h"
#include "platform/db/pipeline.h"
#include "platform/db/tx.h"
#include "platform/error.h"

namespace meshd::ledger {

struct BalanceHold {
  std::string HoldID;  // "hold-" + 24 hex digits, or the id it came with from a peer
  std::string WalletID;
  std::string AmountUnits;  // positive, no leading zeros
  std::string Status;       // "active", then "released" or "captured"
  std::string Reason;
  std::string ReferenceType;
  std::string ReferenceID;
  std::string IdempotencyKey;
  int64_t CreatedAtUnix = 0;
  int64_t ReleasedAtUnix = 0;  // 0 while not released
  int64_t CapturedAtUnix = 0;  // 0 while not captured

  // {"hold_id", ..., "created_at", "released_at" and "captured_at" when set}.
  Json toJSON() const;
};

inline constexpr std::string_view kHoldActive = "active";

// A lock's hold and whether that lock placed it (false: it found the key's
// active hold from an earlier lock), so that only its placer gives it back.
struct balanceHoldLock {
  BalanceHold Hold;
  bool Created = false;
};

// LockUnits inside the caller's transaction, which must be serializable: under
// the key's hold lock, a repeat with the same facts of an active hold returns
// it, other facts (or a hold already ended) are an idempotency conflict;
// otherwise the wallet's available units must cover the amount. Writes the
// hold and its "locked" hold event; the caller commits (and retries a lost race).
platform::Result<balanceHoldLock> lockUnitsTx(const platform::Context& ctx, platform::db::Tx& tx,
                                              std::string_view walletID, std::string_view amountUnits,
                                              std::string_view reason, std::string_view referenceType,
                                              std::string_view referenceID, std::string_view idempotencyKey);

// "wallet-balance-hold:" + the key or hold id: the lock of every hold change.
std::string balanceHoldLockKey(std::string_view keyOrHoldID);

// The hold of a lock request's key, read FOR UPDATE (release and capture times not read).
platform::Result<std::optional<BalanceHold>> balanceHoldByIdempotencyTx(const platform::Context& ctx,
                                                                        platform::db::Tx& tx,
                                                                        std::string_view key);
// The hold by id with all three times, FOR UPDATE when asked.
platform::db::Statement balanceHoldByIDStatement(std::string_view holdID, bool forUpdate);
platform::Result<std::optional<BalanceHold>> balanceHoldFromRows(const platform::db::Rows& rows);
platform::Result<std::optional<BalanceHold>> balanceHoldByIDTx(const platform::Context& ctx,
                                                               platform::db::Tx& tx, std::string_view holdID,
                                                               bool forUpdate);

// The hold an event of that key belongs to, and whether one of its events
// with that key is a "released" one; nothing when no event has the key.
struct holdEventOfKey {
  std::string HoldID;
  bool Released = false;
  bool OtherHold = false;  // the key is also used by another hold's event
};
platform::Result<std::optional<holdEventOfKey>> balanceHoldEventByIdempotencyTx(const platform::Context& ctx,
                                                                                platform::db::Tx& tx,
                                                                                std::string_view key,
                                                                                std::string_view holdID);

platform::Status insertBalanceHoldProjectionTx(const platform::Context& ctx, platform::db::Tx& tx,
                                               const BalanceHold& hold);
// One event row (the row is skipped when its id exists); blank to-wallet and
// ledger hash are NULL.
platform::db::Statement balanceHoldEventStatement(std::string_view eventType, std::string_view key,
                                                  const BalanceHold& hold, std::string_view toWalletID,
                                                  std::string_view ledgerTxHash);
platform::Status appendBalanceHoldEventTx(const platform::Context& ctx, platform::db::Tx& tx,
                                          std::string_view eventType, std::string_view key,
                                          const BalanceHold& hold, std::string_view toWalletID,
                                          std::string_view ledgerTxHash);

// May a transfer of amount from the wallet spend this hold: active, the
// wallet's, the same amount. Otherwise an idempotency conflict.
platform::Status holdSpendableBy(const BalanceHold& hold, std::string_view walletID,
                                 const frame::BigInt& amount);
// May this transfer capture the hold: spendable by it and for the same reference.
platform::Status holdCapturableBy(const BalanceHold& hold, const walletTransferRequest& request);

// Available units of the wallet (projection, else history, minus active
// holds), plus the named hold's units once it is checked to be spendable by
// this transfer. An unknown hold is "ledger balance hold not found".
platform::Result<frame::BigInt> sqlAvailableUnitsForTransfer(const platform::Context& ctx,
                                                             platform::db::Tx& tx, std::string_view walletID,
                                                             const frame::BigInt& amount,
                                                             std::string_view holdID);

// The capture of a hold already read and checked: the status change and its
// "captured" event (key: the request's, to-wallet its receiver).
std::vector<platform::db::Statement> captureBalanceHoldStatements(const BalanceHold& hold,
                                                                  const walletTransferRequest& request,
                                                                  std::string_view ledgerTxHash);
platform::Status captureBalanceHoldTx(const platform::Context& ctx, platform::db::Tx& tx,
                                      std::string_view holdID, std::string_view ledgerTxHash,
                                      const walletTransferRequest& request);
// A peer's certified transfer that names a hold: the hold must match the
// request; a missing one is created active (a governance deposit) with its
// "locked" event, for the capture that follows.
platform::Status ensureCertifiedBalanceHoldTx(const platform::Context& ctx, platform::db::Tx& tx,
                                              std::string_view holdID, const walletTransferRequest& request);
// A replay must name the hold the stored certificate names (both blank is equal).
platform::Status certifiedWalletEnsureBalanceHoldSame(const Json& storedPayload, std::string_view holdID);

}  // namespace meshd::ledger
