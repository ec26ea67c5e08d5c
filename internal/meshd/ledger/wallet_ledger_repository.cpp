/*
 * Answers wallet balances, turns a balance hold into a certified transfer, and chooses which store
 * the node uses. A balance is read as decimal text in one query, then computed with big integers
 * as total minus active holds. A capture loads the hold, builds a transfer request from the hold's
 * own facts and hands it to the certified applier, which needs the App as well as the pool. Stores
 * lacking an operation answer with the backend-unavailable error, so callers can treat every store
 * alike.
 */
#include "meshd/ledger/wallet_ledger_repository.h"

#include <chrono>

#include "meshd/frame/amounts.h"
#include "meshd/frame/text.h"
#include "meshd/ledger/balance_holds.h"
#include "meshd/ledger/certified_applier.h"
#include "meshd/ledger/certified_entry.h"
#include "meshd/ledger/ledger_errors.h"
#include "meshd/ledger/ledger_rows.h"
#include "meshd/ledger/state.h"
#include "meshd/wallets/wallet_id.h"

namespace meshd::ledger {

namespace {

constexpr std::string_view kBalanceSource = "legacy_ttx_minting";

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Amounts stay as decimal text from the database until GetBalance parses them, so a large sum is
// not squeezed into a 64-bit integer on the way.
struct balanceFigures {
  bool registered = false;
  std::string total;
  std::string locked;
};

// Registration, total and active holds in one statement.
platform::Result<balanceFigures> readBalanceFigures(const platform::Context& ctx, platform::db::Conn& conn,
                                                    const std::string& walletID) {
  // PostgreSQL runs one statement against one snapshot, so the total and the holds belong to the
  // same moment. Split in two, a capture committed in between could be counted twice or not at
  // all. A wallet with no balance row or no active holds reads as 0, not NULL.
  auto rows =
      conn.query(ctx,
                 "SELECT EXISTS (SELECT 1 FROM wallet_keys WHERE wallet_id = $1),"
                 " COALESCE((SELECT units FROM wallet_history_balances WHERE wallet_id = $1), 0)::text,"
                 " (SELECT COALESCE(SUM(amount_units), 0)::text FROM wallet_balance_holds"
                 "   WHERE wallet_id = $1 AND status = 'active')",
                 {walletID});
  if (rows) {
    // A SELECT without FROM yields exactly one row, so row 0 exists whenever the query succeeds.
    auto registered = (*rows)[0].get<bool>(0);
    if (!registered) return std::unexpected(std::move(registered.error()));
    return balanceFigures{*registered, std::string((*rows)[0].text(1)), std::string((*rows)[0].text(2))};
  }
  // 42P01 is PostgreSQL's undefined-table error. It does not say here which table is missing: if
  // it is one of the other two, the shorter query below fails as well and that error is returned.
  if (rows.error().sqlstate() != "42P01")
    return std::unexpected(std::move(rows.error()).wrap("wallet balance"));
  // Without the holds table nothing is locked.
  rows = conn.query(ctx,
                    "SELECT EXISTS (SELECT 1 FROM wallet_keys WHERE wallet_id = $1),"
                    " COALESCE((SELECT units FROM wallet_history_balances WHERE wallet_id = $1), 0)::text",
                    {walletID});
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("wallet balance"));
  auto registered = (*rows)[0].get<bool>(0);
  if (!registered) return std::unexpected(std::move(registered.error()));
  return balanceFigures{*registered, std::string((*rows)[0].text(1)), "0"};
}

}  // namespace

// A malformed id and an unregistered wallet give the same not-found error. The id is checked
// first, so a malformed one gets that answer even when there is no pool.
platform::Result<WalletBalance> SQLWalletLedgerRepository::GetBalance(const platform::Context& ctx,
                                                                      std::string_view walletIDText) {
  std::string walletID(frame::trimSpace(walletIDText));
  if (!wallets::isWalletID(walletID)) return std::unexpected(ledgerWalletNotFoundError());
  if (!pool_) return std::unexpected(ledgerBackendUnavailableError());
  auto conn = pool_->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto figures = readBalanceFigures(ctx, *conn, walletID);
  if (!figures) return std::unexpected(std::move(figures.error()));
  if (!figures->registered) return std::unexpected(ledgerWalletNotFoundError());
  auto total = frame::signedUnits(figures->total);
  if (!total) return std::unexpected(std::move(total.error()));
  auto locked = frame::signedUnits(figures->locked);
  if (!locked) return std::unexpected(std::move(locked.error()));
  // A negative hold sum would otherwise push available above the total: total 100 with locked -20
  // would show 120.
  if (*locked < 0) *locked = 0;
  WalletBalance b;
  b.WalletID = walletID;
  // This can go below zero: total 100 with 130 locked gives -30. Readers of the field must accept
  // a sign.
  b.AvailableUnits = BigInt(*total - *locked).str();
  b.LockedUnits = locked->str();
  b.TotalUnits = total->str();
  b.Source = std::string(kBalanceSource);
  // The time of this read, not of the wallet's last change.
  b.UpdatedAtUnix = nowUnix();
  return b;
}

platform::Result<SettlementResult> SQLWalletLedgerRepository::Transfer(
    const platform::Context& ctx, std::string_view from, std::string_view to, std::string_view amountUnits,
    std::string_view reason, std::string_view referenceType, std::string_view referenceID,
    std::string_view idempotencyKey) {
  return TransferWithMetadata(ctx, from, to, amountUnits, reason, referenceType, referenceID, idempotencyKey,
                              WalletLedgerTransferMetadata{});
}

// The hold operations have bodies in the base class instead of being pure, so a store without
// holds, such as the unavailable one, need not override them.
platform::Result<BalanceHold> WalletLedgerRepository::LockUnits(const platform::Context&, std::string_view,
                                                                std::string_view, std::string_view,
                                                                std::string_view, std::string_view,
                                                                std::string_view) {
  return std::unexpected(ledgerBackendUnavailableError());
}

platform::Result<SettlementResult> WalletLedgerRepository::ReleaseHold(const platform::Context&,
                                                                       std::string_view, std::string_view) {
  return std::unexpected(ledgerBackendUnavailableError());
}

platform::Result<SettlementResult> WalletLedgerRepository::CaptureHoldToWallet(const platform::Context&,
                                                                               std::string_view,
                                                                               std::string_view,
                                                                               std::string_view) {
  return std::unexpected(ledgerBackendUnavailableError());
}

platform::Result<SettlementResult> SQLWalletLedgerRepository::CaptureHoldToWallet(
    const platform::Context& ctx, std::string_view holdIDText, std::string_view toWalletID,
    std::string_view keyText) {
  // The writes switch is tested before anything else, so a node with writes off reports that even
  // when its pool or App is absent.
  if (!writesEnabled_) return std::unexpected(ledgerWritesDisabledError());
  // app_ is null when the store was built from a pool alone; such a store still reads balances but
  // cannot capture.
  if (!pool_ || !app_) return std::unexpected(ledgerBackendUnavailableError());
  const std::string holdID(frame::trimSpace(holdIDText)), key(frame::trimSpace(keyText));
  // A blank hold id or key is reported as an idempotency conflict, not as a missing hold.
  if (holdID.empty() || key.empty()) return std::unexpected(ledgerIdempotencyConflictError());
  auto conn = pool_->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto st = balanceHoldByIDStatement(holdID, false);
  auto rows = conn->query(ctx, st.sql, st.params);
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("balance hold"));
  // Given back before the transfer is applied, so this call does not occupy a connection while the
  // applier works. The rows are still read afterwards and must not depend on the connection.
  conn->release();
  auto hold = balanceHoldFromRows(*rows);
  if (!hold) return std::unexpected(std::move(hold.error()));
  // Two layers: the outer result carries a failure to read the row, while an empty inner value
  // means no such hold.
  if (!*hold) return std::unexpected(ledgerHoldNotFoundError());
  // Payer, amount, reason and reference come from the stored hold; the caller chooses only the
  // receiver and the key, so a capture cannot ask for a different sum.
  walletTransferRequest request;
  request.FromWalletID = (*hold)->WalletID;
  request.ToWalletID = std::string(frame::trimSpace(toWalletID));
  request.AmountUnits = (*hold)->AmountUnits;
  // The same amount in its nine-decimal form, for example 1500000000 units as 1.500000000. Both
  // fields derive from the hold, so they agree.
  request.AmountDecimal = frame::formatUnitsToDecimal9((*hold)->AmountUnits);
  request.Reason = (*hold)->Reason;
  request.ReferenceType = (*hold)->ReferenceType;
  request.ReferenceID = (*hold)->ReferenceID;
  request.IdempotencyKey = key;
  WalletLedgerTransferMetadata metadata;
  // Ties the transfer to the hold. Without it the request would look like an ordinary transfer
  // from the wallet.
  metadata.BalanceHoldID = holdID;
  auto applied = applyCertifiedWalletTransferGrouped(*app_, ctx, request, metadata);
  if (!applied) return std::unexpected(std::move(applied.error()));
  return applied->Result;
}

platform::Result<WalletBalance> unavailableWalletLedgerRepository::GetBalance(const platform::Context&,
                                                                              std::string_view) {
  return std::unexpected(ledgerBackendUnavailableError());
}

platform::Result<WalletTransactionPage> unavailableWalletLedgerRepository::ListTransactions(
    const platform::Context&, std::string_view, int64_t, std::string_view) {
  return std::unexpected(ledgerBackendUnavailableError());
}

platform::Result<SettlementResult> unavailableWalletLedgerRepository::Transfer(
    const platform::Context&, std::string_view, std::string_view, std::string_view, std::string_view,
    std::string_view, std::string_view, std::string_view) {
  return std::unexpected(ledgerBackendUnavailableError());
}

// Never returns null. An SQL store is built anew on each call and keeps plain pointers to the App
// and its pool, so the App must outlive the returned store.
std::shared_ptr<WalletLedgerRepository> walletLedgerRepository(frame::App& app) {
  if (app.ledger && app.ledger->walletLedger) return app.ledger->walletLedger;
  if (auto* pool = app.hotPool())
    return std::make_shared<SQLWalletLedgerRepository>(app, pool, app.cfg.Ledger.WritesEnabled);
  return std::make_shared<unavailableWalletLedgerRepository>();
}

platform::Result<SettlementResult> transferWalletLedger(
    const platform::Context& ctx, WalletLedgerRepository* store, std::string_view from, std::string_view to,
    std::string_view amountUnits, std::string_view reason, std::string_view referenceType,
    std::string_view referenceID, std::string_view idempotencyKey,
    const WalletLedgerTransferMetadata& metadata) {
  // A null store is accepted and becomes an error result, so callers need not test for it.
  if (!store) return std::unexpected(ledgerBackendUnavailableError());
  // A sideways cast: the two interfaces are unrelated, and the cast succeeds only when the
  // object's actual class implements both. For SQLWalletLedgerRepository it does; for the
  // unavailable store it gives null.
  if (auto* withMetadata = dynamic_cast<WalletLedgerMetadataTransfer*>(store)) {
    return withMetadata->TransferWithMetadata(ctx, from, to, amountUnits, reason, referenceType, referenceID,
                                              idempotencyKey, metadata);
  }
  // The metadata is dropped here without an error, so a store that must record it has to implement
  // WalletLedgerMetadataTransfer.
  return store->Transfer(ctx, from, to, amountUnits, reason, referenceType, referenceID, idempotencyKey);
}

}  // namespace meshd::ledger
