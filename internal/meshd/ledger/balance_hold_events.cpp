/*
 * Builds the events that announce changes to wallet balance holds and applies such events received
 * from peers to the local hold tables. Outgoing events share one payload builder, whether they are
 * queued on their own or inside a caller's transaction. An incoming event is parsed, checked for
 * form and put to the caller's authorization; then one serializable transaction compares it with
 * the stored hold and earlier events and moves the hold. A hold goes from active to released or
 * captured, and neither of these can turn into the other.
 */
#include "meshd/ledger/balance_hold_events.h"

#include <chrono>

#include "meshd/frame/amounts.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/ledger/certified_entry.h"
#include "meshd/ledger/ledger_errors.h"
#include "meshd/ledger/ledger_rows.h"
#include "meshd/ledger/wallet_projection.h"
#include "meshd/settlement/event_queue.h"
#include "meshd/settlement/settlement.h"
#include "meshd/wallets/wallet_id.h"
#include "platform/db/tx.h"
#include "platform/log/log.h"

namespace meshd::ledger {

namespace {

namespace db = platform::db;
using frame::member;

// Writers and the reader both build the type from this prefix: the kind "locked" gives
// "wallet_balance_hold_locked".
constexpr std::string_view kEventPrefix = "wallet_balance_hold_";

std::string textOf(const Json& event, std::string_view key) {
  return std::string(frame::trimSpace(frame::relayString(member(event, key))));
}

Json trimmedTextOrNull(std::string_view s) {
  std::string_view t = frame::trimSpace(s);
  return t.empty() ? Json() : Json(std::string(t));
}

// nextStatus relies on this check, since it treats any kind other than released and captured as
// locked.
bool knownKind(std::string_view kind) {
  return kind == "locked" || kind == "released" || kind == "captured";
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The hold as it stands after the event, or nothing when the event may not move it.
std::optional<std::string> nextStatus(std::string_view kind, std::string_view status) {
  // A repeated release gives "released" again, so redelivery does no harm; only a captured hold
  // blocks it. The captured branch mirrors this.
  if (kind == "released") {
    if (status == "captured") return std::nullopt;
    return std::string("released");
  }
  if (kind == "captured") {
    if (status == "released") return std::nullopt;
    return std::string("captured");
  }
  // A locked event leaves the status alone, so one that arrives late does not reopen a released
  // hold.
  return std::string(status);
}

// The wallet is locked before its available units are read, so that another hold cannot claim the
// same units between this check and the insert.
platform::Status requireAvailableUnitsTx(const platform::Context& ctx, db::Tx& tx, const BalanceHold& hold) {
  const std::vector<std::string> wallet{hold.WalletID};
  if (auto st = certifiedWalletRequireWalletsTx(ctx, tx, wallet); !st) return st;
  if (auto st = certifiedWalletLockWalletsTx(ctx, tx, wallet); !st) return st;
  auto available = sqlAvailableUnits(ctx, tx, hold.WalletID);
  if (!available) return std::unexpected(std::move(available.error()));
  // Amounts are compared as big integers because they travel as text of any length. Exactly enough
  // passes: 100 available units cover a hold of 100.
  if (*available < frame::BigInt(hold.AmountUnits)) return std::unexpected(ledgerInsufficientBalanceError());
  return {};
}

}  // namespace

// balanceHoldFromEvent reads these same keys, so a renamed key must change in both places. The
// idempotency key is that of the event, not the one stored in the hold.
Json balanceHoldEventPayload(std::string_view kind, std::string_view key, std::string_view toWalletID,
                             const BalanceHold& hold, std::string_view ledgerTxHash) {
  return Json::obj({{"event_type", std::string(kEventPrefix) + std::string(kind)},
                    {"hold_event_type", kind},
                    {"hold_id", hold.HoldID},
                    {"wallet_id", hold.WalletID},
                    {"to_wallet_id", trimmedTextOrNull(toWalletID)},
                    {"amount_units", hold.AmountUnits},
                    {"reason", hold.Reason},
                    {"reference_type", hold.ReferenceType},
                    {"reference_id", hold.ReferenceID},
                    {"idempotency_key", key},
                    {"ledger_tx_hash", trimmedTextOrNull(ledgerTxHash)},
                    {"created_at_unix", hold.CreatedAtUnix}});
}

// The result is dropped, so a caller does not learn of a failure. Where the event must not be
// lost, use the transactional form below.
void persistBalanceHoldEventAsync(frame::App& app, const platform::Context& ctx, std::string_view kind,
                                  std::string_view key, std::string_view toWalletID, const BalanceHold& hold,
                                  std::string_view ledgerTxHash) {
  const Json event = balanceHoldEventPayload(kind, key, toWalletID, hold, ledgerTxHash);
  (void)settlement::persistSettlementEventAsync(app, ctx, std::string(kEventPrefix) + std::string(kind),
                                                hold.HoldID, kind, event);
}

// The event is written through the caller's transaction, so it lasts only if that transaction
// commits, and a failure is returned for the caller to act on.
platform::Status persistBalanceHoldEventTx(const platform::Context& ctx, db::Tx& tx, std::string_view kind,
                                          std::string_view key, std::string_view toWalletID,
                                          const BalanceHold& hold, std::string_view ledgerTxHash) {
  const Json event = balanceHoldEventPayload(kind, key, toWalletID, hold, ledgerTxHash);
  return settlement::persistSettlementEventOutboxTx(ctx, tx, std::string(kEventPrefix) + std::string(kind),
                                                    hold.HoldID, kind, event);
}

// Does not fail: a broken event still yields a record, with WellFormed false. Callers must test
// that flag before they use the other fields.
balanceHoldEvent balanceHoldFromEvent(const Json& event) {
  balanceHoldEvent e;
  e.Kind = textOf(event, "hold_event_type");
  BalanceHold& h = e.Hold;
  h.HoldID = textOf(event, "hold_id");
  h.WalletID = textOf(event, "wallet_id");
  h.ReferenceType = textOf(event, "reference_type");
  h.ReferenceID = textOf(event, "reference_id");
  // Brings the amount to one integer form, since the stored hold is later compared with it as
  // text.
  h.AmountUnits = frame::normalizeIntegerString(textOf(event, "amount_units"));
  h.Reason = textOf(event, "reason");
  // The reason is part of the later comparison, so an event without one can only match a stored
  // hold with this default.
  if (h.Reason.empty()) h.Reason = "governance_deposit";
  // The hold's own key is rebuilt from the reference, because the event's idempotency_key
  // identifies the event. The reference "v1" gives "governance:deposit:lock:v1".
  h.IdempotencyKey = "governance:deposit:lock:" + h.ReferenceID;
  h.Status = std::string(kHoldActive);
  h.CreatedAtUnix = frame::relayInt(member(event, "created_at_unix"));
  if (h.CreatedAtUnix <= 0) h.CreatedAtUnix = unixNow();
  e.IdempotencyKey = textOf(event, "idempotency_key");
  e.ToWalletID = textOf(event, "to_wallet_id");
  e.LedgerTxHash = textOf(event, "ledger_tx_hash");
  const std::string type = textOf(event, "event_type");
  // The event type may be missing, but when present it must agree with the kind: "locked" together
  // with "wallet_balance_hold_released" is malformed. The receiver is optional in the same way,
  // and must be a wallet id when given.
  e.WellFormed = knownKind(e.Kind) && (type.empty() || type == std::string(kEventPrefix) + e.Kind) &&
                 !h.HoldID.empty() && !h.ReferenceType.empty() &&
                 !h.ReferenceID.empty() && !e.IdempotencyKey.empty() && wallets::isWalletID(h.WalletID) &&
                 frame::positiveUnits(h.AmountUnits).has_value() &&
                 (e.ToWalletID.empty() || wallets::isWalletID(e.ToWalletID));
  return e;
}

// True means that the event was committed, even if the hold's status did not change. False covers
// missing storage, a malformed event, a refusal and a database error alike.
bool applyBalanceHoldEvent(frame::App& app, const platform::Context& ctx, const Json& event,
                           const peerEventOrigin& origin, const balanceHoldEventAuthorization& authorize) {
  auto* pool = app.hotPool();
  if (!pool || !frame::explorerTableExists(app, ctx, "wallet_balance_holds") ||
      !frame::explorerTableExists(app, ctx, "wallet_balance_hold_events"))
    return false;
  const balanceHoldEvent e = balanceHoldFromEvent(event);
  if (!e.WellFormed) return false;
  auto failed = [&](const platform::Error& err) {
    platform::log::warn("peer balance hold event refused",
                        {{"peer_id", origin.peerID()}, {"hold_id", e.Hold.HoldID}, {"error", err.message()}});
    return false;
  };
  // An empty callback refuses the event; there is no default permission.
  if (!authorize) return false;
  if (auto allowed = authorize(e); !allowed) return failed(allowed.error());

  // A serialization failure against a concurrent write of the same wallet is
  // tried again, not refused as a conflict; a refusal ends the attempts.
  bool refused = false;
  platform::Status applied = withWalletLedgerApplyRetry(ctx, [&]() -> platform::Status {
    // Each attempt starts afresh, so the final answer reflects the last one alone.
    refused = false;
    auto conn = pool->acquire(ctx);
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto tx = conn->begin(ctx, db::TxOptions{db::IsolationLevel::Serializable, false});
    if (!tx) return std::unexpected(std::move(tx.error()));
    // Makes events for one hold wait for each other even when the hold has no row to lock yet.
    // PostgreSQL frees the lock when the transaction ends. Two ids with the same hash merely wait
    // for one another.
    if (auto locked =
            tx->query(ctx, "SELECT pg_advisory_xact_lock(hashtext($1))", {balanceHoldLockKey(e.Hold.HoldID)});
        !locked)
      return std::unexpected(std::move(locked.error()));
    auto stored = balanceHoldByIDTx(ctx, *tx, e.Hold.HoldID, true);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // An unknown hold counts as active, so a release or capture that arrives before its lock can
    // still be applied.
    std::string status(kHoldActive);
    if (*stored) {
      const BalanceHold& s = **stored;
      if (s.WalletID != e.Hold.WalletID || s.AmountUnits != e.Hold.AmountUnits ||
          s.ReferenceType != e.Hold.ReferenceType || s.ReferenceID != e.Hold.ReferenceID ||
          s.Reason != e.Hold.Reason) {
        // Returning success without a commit ends the retries and leaves the tables unchanged; the
        // flag carries the refusal out of the lambda.
        refused = true;
        return {};
      }
      status = s.Status;
    }
    // The event of this kind and key recorded before must be this one in every
    // field it records: a copy with another receiver or ledger transaction is
    // another event, which a relaying peer made up. (A release recorded where
    // the deposit was given back names its ledger transaction only in the
    // event it publishes, so an empty one recorded here takes any.)
    auto prior = tx->query(ctx,
                           "SELECT wallet_id, COALESCE(to_wallet_id, ''), amount_units::text, reason,"
                           " reference_type, reference_id, COALESCE(ledger_tx_hash, '')"
                           " FROM wallet_balance_hold_events WHERE hold_id = $1 AND event_type = $2"
                           " AND idempotency_key = $3",
                           {e.Hold.HoldID, e.Kind, e.IdempotencyKey});
    if (!prior) return std::unexpected(std::move(prior.error()));
    // With no earlier record the loop has nothing to compare, and the event counts as new.
    for (auto row : *prior) {
      if (row.text(0) != e.Hold.WalletID || row.text(1) != e.ToWalletID ||
          frame::normalizeIntegerString(row.text(2)) != e.Hold.AmountUnits || row.text(3) != e.Hold.Reason ||
          row.text(4) != e.Hold.ReferenceType || row.text(5) != e.Hold.ReferenceID ||
          (!row.text(6).empty() && row.text(6) != e.LedgerTxHash)) {
        refused = true;
        return {};
      }
    }
    auto next = nextStatus(e.Kind, status);
    if (!next) {
      refused = true;
      return {};
    }
    if (!*stored) {
      // A hold that stays active reserves units this wallet must have here.
      if (*next == kHoldActive)
        if (auto st = requireAvailableUnitsTx(ctx, *tx, e.Hold); !st) return st;
      // The row goes in as active even when the event ends the hold. For a first event of kind
      // captured, the balance check is skipped, the active row is inserted, and the update below
      // turns it to captured.
      if (auto st = insertBalanceHoldProjectionTx(ctx, *tx, e.Hold); !st) return st;
    }
    if (*next != status) {
      // The next status can only be released or captured here, since a locked event returns the
      // status unchanged. The condition on 'active' keeps a finished hold from being moved again.
      const std::string sql =
          *next == "released" ? "UPDATE wallet_balance_holds SET status = 'released', released_at = now() "
                                "WHERE hold_id = $1 AND status = 'active'"
                              : "UPDATE wallet_balance_holds SET status = 'captured', captured_at = now() "
                                "WHERE hold_id = $1 AND status = 'active'";
      if (auto done = tx->exec(ctx, sql, {e.Hold.HoldID}); !done)
        return std::unexpected(std::move(done.error()));
    }
    // The event is recorded in the same transaction as the hold, so neither is stored without the
    // other.
    if (auto st = appendBalanceHoldEventTx(ctx, *tx, e.Kind, e.IdempotencyKey, e.Hold, e.ToWalletID,
                                           e.LedgerTxHash);
        !st)
      return st;
    // A serialization conflict may surface only at commit, so its status is handed to the retry
    // wrapper as well.
    return tx->commit(ctx);
  });
  if (!applied) return failed(applied.error());
  return !refused;
}

}  // namespace meshd::ledger
