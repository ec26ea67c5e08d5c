// The way in to the certified apply engine: the public route's entry, the
// two switches every money path consults, the bounded retry around one
// transfer and the mapping of a final failure to the ledger error answer.
#pragma once

#include "meshd/ledger/ledger_errors.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>

#include "meshd/frame/app.h"
#include "meshd/ledger/certified_apply.h"
#include "meshd/ledger/records.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::ledger {

// An error answer of the ledger paths (written by writeWalletLedgerError).
inline constexpr int kWalletLedgerApplyAttempts = 3;

// The public route's entry: the transfer answer, or the error answer. Without
// a pool: 503 "ledger backend is unavailable"; with a required table missing:
// 503 "certified ledger tables are not ready" naming them. A success is stored
// in the transfer replay cache. proceed is applyCertifiedWalletTransferGrouped's:
// when it says no, nothing is applied, stored or cached.
std::expected<Json, walletLedgerErrorPayload> executeCertifiedWalletTransfer(
    frame::App& app, const platform::Context& ctx, const walletTransferRequest& request,
    const WalletLedgerTransferMetadata& metadata, const std::function<bool()>& proceed = {});

// May public money be written through certified apply now: an active network
// configuration (ok, epoch above 0), the engine switch on, the ledger status
// "production_ok" and financial writes "enabled". The switch is read at each
// call; the rest is decided at most once a second per App (its ledger state).
// A "no" decided while the database could not be reached is not kept.
bool publicCertifiedMoneyPathEnabled(frame::App& app, const platform::Context& ctx);
// The answer when the money path is closed: 503 "LEDGER_BACKEND_UNAVAILABLE"
// with a retryable reason when the database (or the request's time) is what
// failed, else 409 "blocked_by_policy".
walletLedgerErrorPayload publicMoneyPathClosedAnswer(frame::App& app, const platform::Context& ctx);
// Nothing while the money path is open, else its refusal: the closed answer,
// or 503 "LEDGER_BACKEND_UNAVAILABLE" when the ledger status behind the
// decision could not be read (a failed lookup is no closed path).
std::optional<walletLedgerErrorPayload> publicMoneyPathRefusal(frame::App& app, const platform::Context& ctx);
// How this node writes wallet money: "certified_ledger" when public money
// goes through certified apply, else "direct" when the direct ledger writes
// switch is on, else "blocked". What status answers report as writes enabled.
std::string_view walletLedgerWriteMode(frame::App& app, const platform::Context& ctx);
// Is the engine usable here: a pool, RELAY_LEDGER_CERTIFIED_APPLY_ENGINE on,
// no required table missing, a threshold of 1 or more met by the validators.
bool protocolCertifiedWalletApplyReady(frame::App& app, const platform::Context& ctx);
// The same with a failed table lookup returned, for paths that move money or
// rights: there it is a retryable failure, not "the engine is off".
platform::Result<bool> protocolCertifiedWalletApplyReadyChecked(frame::App& app, const platform::Context& ctx);
// RELAY_LEDGER_CERTIFIED_APPLY_ENGINE, read at each use.
bool certifiedApplyEngineEnabled();

// applyCertifiedWalletTransfer under the retry rule: up to three attempts while
// the error is retryable and the caller's context lasts, waiting 25 ms times
// the attempt before the next. The error is the last attempt's.
platform::Result<certifiedTransferOutcome> applyCertifiedWalletTransferWithRetry(
    frame::App& app, const platform::Context& ctx, const walletTransferRequest& request,
    const WalletLedgerTransferMetadata& metadata);

// Whether certified attempts lost races to one another in the last second:
// a first attempt then queues as a retry does. certifiedApplyLostRace notes a loss.
bool certifiedApplyContended(frame::App& app);
void certifiedApplyLostRace(frame::App& app);

// Waits attempt x 25 ms unless the context ends first (then false).
bool walletLedgerBackoff(const platform::Context& ctx, int attempt);
// A context deadline or cancellation, or a transient SQLSTATE (frame::transientSqlState).
bool walletLedgerApplyRetryable(const platform::Error& err);

// An apply that runs in a transaction of its own, under the same retry rule:
// a peer's certificate that lost a serialization race is applied on the next
// attempt instead of being refused as a conflict.
template <class Attempt>
platform::Status withWalletLedgerApplyRetry(const platform::Context& ctx, Attempt&& attempt) {
  for (int n = 1;; ++n) {
    platform::Status st = attempt();
    if (st || n >= kWalletLedgerApplyAttempts || !walletLedgerApplyRetryable(st.error()) ||
        !walletLedgerBackoff(ctx, n))
      return st;
  }
}
walletLedgerErrorPayload walletLedgerApplyErrorPayload(const platform::Error& err);
// {"backend": "certified_ledger", "stage": "certified_apply", "reason", and for
// a database error "pg_code", "backend_error", "table", "constraint" when set}.
Json walletLedgerApplyErrorDetails(const platform::Error& err);

// The ledger finality status the switches read: its verdict only, without
// the row counts (observability::relayLedgerStatusVerdict).
Json certifiedLedgerStatus(frame::App& app, const platform::Context& ctx);

}  // namespace meshd::ledger
