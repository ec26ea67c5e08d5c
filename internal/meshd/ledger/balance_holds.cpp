/*
 * Keeps the holds on wallet balances in two tables: wallet_balance_holds has a hold's present
 * state, wallet_balance_hold_events has what was done to it and under which key. lockUnitsTx
 * creates a hold after looking for an earlier one of the same key and checking the wallet's
 * available units. An active hold then ends as "released" through ReleaseHold or as "captured"
 * through captureBalanceHoldTx, and both updates are guarded by status = 'active', so an ended
 * hold is not ended again. A state change and its event belong in one transaction. The functions
 * ending in Tx leave the commit to their caller, while the repository methods open and commit
 * their own.
 */
#include "meshd/ledger/balance_holds.h"

#include <chrono>

#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/ledger/ledger_errors.h"
#include "meshd/ledger/ledger_rows.h"
#include "meshd/ledger/wallet_ledger_repository.h"
#include "meshd/ledger/wallet_projection.h"
#include "meshd/wallets/wallet_id.h"
#include "platform/json/writer.h"

namespace meshd::ledger {

namespace {

namespace db = platform::db;
using platform::db::Statement;

// Stands in for a blank reason and a blank reference type. lockUnitsTx fills it in before it
// compares a replay with the stored hold, so with another value here a retried lock with a blank
// reason would conflict with the row stored under the old one.
constexpr std::string_view kDefaultHoldLabel = "balance_hold";
// balanceHoldFromRows reads these by position: 0 to 7 as text, 8 to 10 as integers, so a change of
// order has to be made in both places. The amount is cast to text so that a numeric of any size
// arrives whole, and an end time of NULL becomes 0, which stands for "not ended".
constexpr std::string_view kHoldColumns =
    "hold_id, wallet_id, amount_units::text, status, reason, reference_type, reference_id, idempotency_key,"
    " extract(epoch FROM created_at)::bigint, COALESCE(extract(epoch FROM released_at)::bigint, 0),"
    " COALESCE(extract(epoch FROM captured_at)::bigint, 0)";

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string trimmed(std::string_view s) {
  return std::string(frame::trimSpace(s));
}

// Empty text is stored as NULL, so an event without a destination wallet or ledger transaction has
// no value in that column instead of an empty one.
db::Param textParamOrNull(std::string_view s) {
  if (s.empty()) return db::Param(std::nullopt);
  return db::Param(s);
}

Json textOrNullJSON(std::string_view s) {
  return s.empty() ? Json() : Json(s);
}

// Also carries the INSERT and UPDATE statements that are built as a Statement. Their callers drop
// the rows and so do not learn how many were changed; where the count matters, as in ReleaseHold,
// tx.exec is used.
platform::Result<db::Rows> run(const platform::Context& ctx, db::Tx& tx, const Statement& st,
                               std::string_view what) {
  auto rows = tx.query(ctx, st.sql, st.params);
  if (!rows) return std::unexpected(std::move(rows.error()).wrap(std::string(what)));
  return rows;
}

platform::Error holdError(platform::Error e) {
  return std::move(e).wrap("balance hold");
}

platform::Result<db::Tx> beginSerializable(const platform::Context& ctx, db::Conn& conn) {
  return conn.begin(ctx, db::TxOptions{db::IsolationLevel::Serializable, false});
}

// The advisory lock lasts until the transaction commits or rolls back, so there is no unlock.
// lockUnitsTx passes the idempotency key and ReleaseHold the hold id, so this orders locks among
// themselves and releases among themselves; a release and a capture of one hold meet on the row
// lock instead. Two texts with the same hash share a lock, which costs waiting but mixes up no
// data.
platform::Status lockHoldKey(const platform::Context& ctx, db::Tx& tx, std::string_view keyOrHoldID) {
  auto done = tx.query(ctx, "SELECT pg_advisory_xact_lock(hashtext($1))", {balanceHoldLockKey(keyOrHoldID)});
  if (!done) return std::unexpected(holdError(std::move(done.error())));
  return {};
}

}  // namespace

Json BalanceHold::toJSON() const {
  Json o = Json::obj({{"hold_id", HoldID},
                      {"wallet_id", WalletID},
                      {"amount_units", AmountUnits},
                      {"status", Status},
                      {"reason", Reason},
                      {"reference_type", ReferenceType},
                      {"reference_id", ReferenceID},
                      {"idempotency_key", IdempotencyKey},
                      {"created_at", CreatedAtUnix}});
  // 0 means the hold has not ended that way, so the member is left out instead of showing the year
  // 1970. A hold read through its idempotency key has both times cleared and shows neither.
  if (ReleasedAtUnix != 0) o["released_at"] = ReleasedAtUnix;
  if (CapturedAtUnix != 0) o["captured_at"] = CapturedAtUnix;
  return o;
}

// The prefix sets these locks apart from other advisory locks in the same database: key "k1" gives
// "wallet-balance-hold:k1". Processes that share the database exclude each other only while they
// build the same text.
std::string balanceHoldLockKey(std::string_view keyOrHoldID) {
  return "wallet-balance-hold:" + std::string(keyOrHoldID);
}

// forUpdate keeps the row locked until the transaction ends. It is needed wherever the status is
// checked first and written afterwards, since the hold could otherwise be released or captured in
// between.
Statement balanceHoldByIDStatement(std::string_view holdID, bool forUpdate) {
  std::string sql = "SELECT " + std::string(kHoldColumns) + " FROM wallet_balance_holds WHERE hold_id = $1";
  if (forUpdate) sql += " FOR UPDATE";
  return {std::move(sql), {std::string(holdID)}};
}

// No row is an empty optional and not an error, so callers test twice: first whether the read
// worked, then whether there is a hold.
platform::Result<std::optional<BalanceHold>> balanceHoldFromRows(const db::Rows& rows) {
  if (rows.empty()) return std::optional<BalanceHold>{};
  auto row = rows[0];
  BalanceHold h;
  h.HoldID = std::string(row.text(0));
  h.WalletID = std::string(row.text(1));
  // Amounts are later compared as text, in holdSpendableBy, holdCapturableBy and the replay check
  // of lockUnitsTx, so they have to be in one spelling from here on.
  h.AmountUnits = frame::normalizeIntegerString(row.text(2));
  h.Status = std::string(row.text(3));
  h.Reason = std::string(row.text(4));
  h.ReferenceType = std::string(row.text(5));
  h.ReferenceID = std::string(row.text(6));
  h.IdempotencyKey = std::string(row.text(7));
  // A time that cannot be read fails the whole hold. Left at 0, an end time would pass for "not
  // ended".
  for (auto [col, out] : {std::pair{8, &h.CreatedAtUnix}, {9, &h.ReleasedAtUnix}, {10, &h.CapturedAtUnix}}) {
    auto v = row.get<int64_t>(col);
    if (!v) return std::unexpected(std::move(v.error()));
    *out = *v;
  }
  return std::optional<BalanceHold>(std::move(h));
}

platform::Result<std::optional<BalanceHold>> balanceHoldByIDTx(const platform::Context& ctx, db::Tx& tx,
                                                               std::string_view holdID, bool forUpdate) {
  auto rows = run(ctx, tx, balanceHoldByIDStatement(holdID, forUpdate), "balance hold");
  if (!rows) return std::unexpected(std::move(rows.error()));
  return balanceHoldFromRows(*rows);
}

// The row is locked as well, so the status that lockUnitsTx checks for a replay still holds when
// its transaction ends.
platform::Result<std::optional<BalanceHold>> balanceHoldByIdempotencyTx(const platform::Context& ctx,
                                                                        db::Tx& tx, std::string_view key) {
  auto rows = run(ctx, tx,
                  {"SELECT " + std::string(kHoldColumns) +
                       " FROM wallet_balance_holds WHERE idempotency_key = $1 FOR UPDATE",
                   {std::string(key)}},
                  "balance hold of key");
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto hold = balanceHoldFromRows(*rows);
  // The key's read leaves the end times out.
  if (hold && *hold) (*hold)->ReleasedAtUnix = (*hold)->CapturedAtUnix = 0;
  return hold;
}

// Tells what a key has already been used for, seen from holdID. The rows are grouped by hold, and
// holdID's own group sorts first because false comes before true. If the key released H1 and also
// has an event on H2, asking for H1 gives HoldID H1 with both Released and OtherHold set. If only
// H2 has events, HoldID is H2, OtherHold is set and H2's release is not copied into Released.
platform::Result<std::optional<holdEventOfKey>> balanceHoldEventByIdempotencyTx(const platform::Context& ctx,
                                                                                db::Tx& tx,
                                                                                std::string_view key,
                                                                                std::string_view holdID) {
  auto rows = run(ctx, tx,
                  {"SELECT hold_id, bool_or(event_type = 'released') FROM wallet_balance_hold_events"
                   " WHERE idempotency_key = $1 GROUP BY hold_id ORDER BY hold_id <> $2, hold_id",
                   {std::string(key), std::string(holdID)}},
                  "balance hold events of key");
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::optional<holdEventOfKey>{};
  holdEventOfKey out;
  for (auto row : *rows) {
    if (row.text(0) == holdID) {
      out.HoldID = std::string(row.text(0));
      // "t" is PostgreSQL's text form of true.
      out.Released = row.text(1) == "t";
    } else {
      out.OtherHold = true;
      if (out.HoldID.empty()) out.HoldID = std::string(row.text(0));
    }
  }
  return std::optional<holdEventOfKey>(std::move(out));
}

// There is deliberately no ON CONFLICT clause to hide a duplicate: LockUnitsReportingCreation
// needs the unique violation to notice a concurrent lock of the same key. The end times are not
// written, so this suits a hold that is still active.
platform::Status insertBalanceHoldProjectionTx(const platform::Context& ctx, db::Tx& tx,
                                               const BalanceHold& h) {
  auto done = tx.exec(ctx,
                      "INSERT INTO wallet_balance_holds (hold_id, wallet_id, amount_units, status, reason,"
                      " reference_type, reference_id, idempotency_key, created_at)"
                      " VALUES ($1, $2, $3::numeric, $4, $5, $6, $7, $8, to_timestamp($9))",
                      {h.HoldID, h.WalletID, h.AmountUnits, h.Status, h.Reason, h.ReferenceType,
                       h.ReferenceID, h.IdempotencyKey, h.CreatedAtUnix});
  if (!done) return std::unexpected(holdError(std::move(done.error())));
  return {};
}

// The event id is derived from event type, hold and key, and a conflict on it does nothing, so
// writing the same change twice leaves one row. Releasing H under K1 twice gives one event;
// releasing it under K2 adds another. Amount, destination and transaction hash are not part of the
// id, so a repeat that differs only in those keeps the first row.
Statement balanceHoldEventStatement(std::string_view eventType, std::string_view key, const BalanceHold& hold,
                                    std::string_view toWalletIDText, std::string_view ledgerTxHashText) {
  const std::string toWallet = trimmed(toWalletIDText), txHash = trimmed(ledgerTxHashText);
  auto eventID = frame::stablePayloadID(
      "wallet_balance_hold_event",
      Json::obj({{"event_type", eventType}, {"hold_id", hold.HoldID}, {"idempotency_key", key}}));
  Json payload = Json::obj({{"hold_id", hold.HoldID},
                            {"event_type", eventType},
                            {"wallet_id", hold.WalletID},
                            {"to_wallet_id", textOrNullJSON(toWallet)},
                            {"amount_units", hold.AmountUnits},
                            {"reference_type", hold.ReferenceType},
                            {"reference_id", hold.ReferenceID},
                            {"idempotency_key", key},
                            {"ledger_tx_hash", textOrNullJSON(txHash)}});
  auto text = platform::json::dump(payload, {.escape = {.html = false}});
  // Texts and integers only: both always have their JSON form.
  return {
      "INSERT INTO wallet_balance_hold_events (event_id, hold_id, event_type, wallet_id, to_wallet_id,"
      " amount_units, reason, reference_type, reference_id, idempotency_key, ledger_tx_hash, payload)"
      " VALUES ($1, $2, $3, $4, $5, $6::numeric, $7, $8, $9, $10, $11, $12::jsonb)"
      " ON CONFLICT (event_id) DO NOTHING",
      {eventID.value_or(""), hold.HoldID, std::string(eventType), hold.WalletID, textParamOrNull(toWallet),
       hold.AmountUnits, hold.Reason, hold.ReferenceType, hold.ReferenceID, std::string(key),
       textParamOrNull(txHash), text.value_or("{}")}};
}

// Succeeds as well when the event was already there, and the caller cannot tell the two cases
// apart. Call it in the transaction that changes the hold, or one could commit without the other.
platform::Status appendBalanceHoldEventTx(const platform::Context& ctx, db::Tx& tx,
                                          std::string_view eventType, std::string_view key,
                                          const BalanceHold& hold, std::string_view toWalletID,
                                          std::string_view ledgerTxHash) {
  auto rows = run(ctx, tx, balanceHoldEventStatement(eventType, key, hold, toWalletID, ledgerTxHash),
                  "balance hold event");
  if (!rows) return std::unexpected(std::move(rows.error()));
  return {};
}

// A hold is spent whole or not at all: one of 500 units does not cover a transfer of 300. A
// released or captured hold gives the same conflict as a wrong wallet.
platform::Status holdSpendableBy(const BalanceHold& hold, std::string_view walletID,
                                 const frame::BigInt& amount) {
  if (hold.Status != kHoldActive || hold.WalletID != walletID || hold.AmountUnits != amount.str())
    return std::unexpected(ledgerIdempotencyConflictError());
  return {};
}

// Stricter than holdSpendableBy, since the reference must match too, which ties the hold to the
// purpose it was made for. The destination is not compared because a hold does not record one. A
// second capture ends here as a conflict, as the status is no longer active.
platform::Status holdCapturableBy(const BalanceHold& hold, const walletTransferRequest& request) {
  if (hold.Status != kHoldActive || hold.WalletID != request.FromWalletID ||
      hold.AmountUnits != frame::normalizeIntegerString(request.AmountUnits) ||
      hold.ReferenceType != request.ReferenceType || hold.ReferenceID != request.ReferenceID)
    return std::unexpected(ledgerIdempotencyConflictError());
  return {};
}

// Units under a hold are not counted as available, so a transfer paid from its own hold gets them
// added back: with 600 available beside a hold of 400, a transfer of 400 through that hold sees
// 1000. Without a hold id the plain figure is returned. The hold is only checked and locked here;
// captureBalanceHoldTx ends it.
platform::Result<frame::BigInt> sqlAvailableUnitsForTransfer(const platform::Context& ctx, db::Tx& tx,
                                                             std::string_view walletID,
                                                             const frame::BigInt& amount,
                                                             std::string_view holdID) {
  auto available = sqlAvailableUnits(ctx, tx, walletID);
  if (!available || holdID.empty()) return available;
  auto hold = balanceHoldByIDTx(ctx, tx, holdID, true);
  if (!hold) return std::unexpected(std::move(hold.error()));
  if (!*hold) return std::unexpected(ledgerHoldNotFoundError());
  if (auto ok = holdSpendableBy(**hold, walletID, amount); !ok) return std::unexpected(std::move(ok.error()));
  return *available + frame::BigInt((*hold)->AmountUnits);
}

// Only builds the statements, to be run in this order in one transaction. The guard on 'active'
// turns the UPDATE into a no-op for an ended hold, but the event would still be inserted, so the
// hold must be checked under its row lock beforehand. The event carries the transfer's key, not
// the one the hold was locked with.
std::vector<Statement> captureBalanceHoldStatements(const BalanceHold& hold,
                                                    const walletTransferRequest& request,
                                                    std::string_view ledgerTxHash) {
  return {
      {"UPDATE wallet_balance_holds SET status = 'captured', captured_at = to_timestamp($2)"
       " WHERE hold_id = $1 AND status = 'active'",
       {hold.HoldID, nowUnix()}},
      balanceHoldEventStatement("captured", request.IdempotencyKey, hold, request.ToWalletID, ledgerTxHash)};
}

platform::Status captureBalanceHoldTx(const platform::Context& ctx, db::Tx& tx, std::string_view holdID,
                                      std::string_view ledgerTxHash, const walletTransferRequest& request) {
  // The row lock comes before the check, so the hold cannot be released between holdCapturableBy
  // and the UPDATE.
  auto hold = balanceHoldByIDTx(ctx, tx, holdID, true);
  if (!hold) return std::unexpected(std::move(hold.error()));
  if (!*hold) return std::unexpected(ledgerHoldNotFoundError());
  if (auto ok = holdCapturableBy(**hold, request); !ok) return ok;
  for (const auto& st : captureBalanceHoldStatements(**hold, request, ledgerTxHash)) {
    if (auto rows = run(ctx, tx, st, "capture balance hold"); !rows)
      return std::unexpected(std::move(rows.error()));
  }
  return {};
}

// Makes sure the hold named by a certified request exists here. One that is already present must
// be active and match the request, otherwise it is a conflict; a missing one is created from the
// request's own figures, together with its "locked" event.
platform::Status ensureCertifiedBalanceHoldTx(const platform::Context& ctx, db::Tx& tx,
                                              std::string_view holdID, const walletTransferRequest& request) {
  auto hold = balanceHoldByIDTx(ctx, tx, holdID, true);
  if (!hold) return std::unexpected(std::move(hold.error()));
  if (*hold) return holdCapturableBy(**hold, request);
  BalanceHold h;
  h.HoldID = std::string(holdID);
  h.WalletID = request.FromWalletID;
  h.AmountUnits = frame::normalizeIntegerString(request.AmountUnits);
  h.Status = std::string(kHoldActive);
  h.Reason = "governance_deposit";
  h.ReferenceType = request.ReferenceType;
  h.ReferenceID = request.ReferenceID;
  // Built from the reference alone, so the same deposit gets the same key wherever it is created:
  // reference "p7" gives "governance:deposit:lock:p7".
  h.IdempotencyKey = "governance:deposit:lock:" + request.ReferenceID;
  h.CreatedAtUnix = nowUnix();
  if (auto st = insertBalanceHoldProjectionTx(ctx, tx, h); !st) return st;
  return appendBalanceHoldEventTx(ctx, tx, "locked", h.IdempotencyKey, h, "", "");
}

// For a request that is already stored: repeating it with another hold id is a conflict, not a
// replay. Only the caller's id is trimmed here.
platform::Status certifiedWalletEnsureBalanceHoldSame(const Json& storedPayload, std::string_view holdID) {
  if (frame::relayString(frame::member(storedPayload, "balance_hold_id")) != frame::trimSpace(holdID))
    return std::unexpected(ledgerIdempotencyConflictError());
  return {};
}

platform::Result<BalanceHold> SQLWalletLedgerRepository::LockUnits(
    const platform::Context& ctx, std::string_view walletIDText, std::string_view amountText,
    std::string_view reasonText, std::string_view referenceTypeText, std::string_view referenceIDText,
    std::string_view keyText) {
  auto locked = LockUnitsReportingCreation(ctx, walletIDText, amountText, reasonText, referenceTypeText,
                                           referenceIDText, keyText);
  if (!locked) return std::unexpected(std::move(locked.error()));
  return std::move(locked->Hold);
}

// Each attempt takes its own connection and a new transaction, because a failed one cannot go on
// and its snapshot would stay old. The commit is part of the attempt, since a serializable
// transaction may be turned down only at that point.
platform::Result<balanceHoldLock> SQLWalletLedgerRepository::LockUnitsReportingCreation(
    const platform::Context& ctx, std::string_view walletIDText, std::string_view amountText,
    std::string_view reasonText, std::string_view referenceTypeText, std::string_view referenceIDText,
    std::string_view keyText) {
  if (!writesEnabled_) return std::unexpected(ledgerWritesDisabledError());
  if (!pool_) return std::unexpected(ledgerBackendUnavailableError());
  auto attempt = [&]() -> platform::Result<balanceHoldLock> {
    auto conn = pool_->acquire(ctx);
    if (!conn) return std::unexpected(holdError(std::move(conn.error())));
    auto tx = beginSerializable(ctx, *conn);
    if (!tx) return std::unexpected(holdError(std::move(tx.error())));
    auto locked =
        lockUnitsTx(ctx, *tx, walletIDText, amountText, reasonText, referenceTypeText, referenceIDText, keyText);
    if (!locked) return locked;
    if (auto done = tx->commit(ctx); !done) return std::unexpected(holdError(std::move(done.error())));
    return locked;
  };
  // The key's lock is taken inside the transaction, after its snapshot: a lock
  // of the same key that committed while this one waited is not visible to it,
  // and its insert collides. The next attempt sees that hold and returns it.
  constexpr int kAttempts = 3;
  for (int n = 1;; ++n) {
    auto locked = attempt();
    if (locked || n == kAttempts) return locked;
    const platform::Error& err = locked.error();
    // 23505 is PostgreSQL's unique violation, here the collision described above. Refusals such as
    // too few units or a conflicting key are returned at once, as another attempt would not change
    // them; after the third attempt the last error goes out as it is.
    if (err.sqlstate() != "23505" && !db::is_retryable(err)) return locked;
  }
}

// The texts are checked and trimmed before the first lock is taken. The flag in the result is true
// for a new hold and false for a replay. Nothing is kept until the caller commits.
platform::Result<balanceHoldLock> lockUnitsTx(const platform::Context& ctx, db::Tx& tx,
                                              std::string_view walletIDText, std::string_view amountText,
                                              std::string_view reasonText, std::string_view referenceTypeText,
                                              std::string_view referenceIDText, std::string_view keyText) {
  auto amount = frame::positiveUnits(amountText);
  if (!amount) return std::unexpected(std::move(amount.error()));
  const std::string walletID = trimmed(walletIDText), referenceID = trimmed(referenceIDText);
  const std::string key = trimmed(keyText);
  std::string reason = trimmed(reasonText), referenceType = trimmed(referenceTypeText);
  if (reason.empty()) reason = std::string(kDefaultHoldLabel);
  if (referenceType.empty()) referenceType = std::string(kDefaultHoldLabel);
  if (!wallets::isWalletID(walletID)) return std::unexpected(ledgerWalletNotFoundError());
  if (referenceID.empty() || key.empty()) return std::unexpected(ledgerIdempotencyConflictError());
  // Taken before the lookup, so that two calls with the same key do not both find nothing and go
  // on to insert at the same time.
  if (auto st = lockHoldKey(ctx, tx, key); !st) return std::unexpected(std::move(st.error()));

  auto existing = balanceHoldByIdempotencyTx(ctx, tx, key);
  if (!existing) return std::unexpected(std::move(existing.error()));
  // Answered before the balance is looked at, because the first lock has already used up the
  // units: with 500 available, locking 500 leaves 0, and a retry must return that hold instead of
  // "insufficient balance". The same key with 600 units is a conflict.
  if (*existing) {
    const BalanceHold& h = **existing;
    // A replay after release or capture is a conflict too.
    if (h.WalletID != walletID || h.AmountUnits != amount->str() || h.Reason != reason ||
        h.ReferenceType != referenceType || h.ReferenceID != referenceID || h.Status != kHoldActive)
      return std::unexpected(ledgerIdempotencyConflictError());
    return balanceHoldLock{h, false};
  }

  if (auto st = certifiedWalletRequireWalletsTx(ctx, tx, {walletID}); !st) return std::unexpected(st.error());
  // Locks with different keys do not wait for each other on the key, so the wallet is locked
  // before its units are read: with 100 available, two holds of 80 must not both pass the check
  // below.
  if (auto st = certifiedWalletLockWalletsTx(ctx, tx, {walletID}); !st) return std::unexpected(st.error());
  auto available = sqlAvailableUnits(ctx, tx, walletID);
  if (!available) return std::unexpected(holdError(std::move(available.error())));
  // Equal is enough, so a wallet's whole available amount can be held.
  if (*available < *amount) return std::unexpected(ledgerInsufficientBalanceError());

  BalanceHold h;
  // Derived from the key, so every attempt with this key arrives at the same hold id.
  h.HoldID = deterministicLedgerID("hold", key);
  h.WalletID = walletID;
  h.AmountUnits = amount->str();
  h.Status = std::string(kHoldActive);
  h.Reason = reason;
  h.ReferenceType = referenceType;
  h.ReferenceID = referenceID;
  h.IdempotencyKey = key;
  h.CreatedAtUnix = nowUnix();
  if (auto st = insertBalanceHoldProjectionTx(ctx, tx, h); !st) return std::unexpected(st.error());
  if (auto st = appendBalanceHoldEventTx(ctx, tx, "locked", key, h, "", ""); !st)
    return std::unexpected(st.error());
  return balanceHoldLock{std::move(h), true};
}

// Ends an active hold, or reports the state of one that an earlier call under this key released. A
// captured hold is a conflict, since its units are spent. There is one attempt only, unlike for a
// lock: a serialization failure goes back to the caller, who can repeat the call with the same
// key.
platform::Result<SettlementResult> SQLWalletLedgerRepository::ReleaseHold(const platform::Context& ctx,
                                                                          std::string_view holdIDText,
                                                                          std::string_view keyText) {
  if (!writesEnabled_) return std::unexpected(ledgerWritesDisabledError());
  const std::string holdID = trimmed(holdIDText), key = trimmed(keyText);
  if (!pool_) return std::unexpected(ledgerBackendUnavailableError());
  if (holdID.empty() || key.empty()) return std::unexpected(ledgerIdempotencyConflictError());

  auto conn = pool_->acquire(ctx);
  if (!conn) return std::unexpected(holdError(std::move(conn.error())));
  auto tx = beginSerializable(ctx, *conn);
  if (!tx) return std::unexpected(holdError(std::move(tx.error())));
  if (auto st = lockHoldKey(ctx, *tx, holdID); !st) return std::unexpected(std::move(st.error()));

  auto event = balanceHoldEventByIdempotencyTx(ctx, *tx, key, holdID);
  if (!event) return std::unexpected(std::move(event.error()));
  // A key belongs to one hold. If it already has an event on another, the call is refused even
  // when it also has one on this hold.
  if (*event && (*event)->OtherHold) return std::unexpected(ledgerIdempotencyConflictError());
  // Only an earlier release under this key makes this one a replay: the hold's
  // own lock key (or a capture's) names a "locked" or "captured" event, and
  // answering those as replays would report a release that never happened.
  const bool replay = *event && (*event)->Released;

  // A replay writes nothing and so needs no row lock; otherwise the status has to stay put until
  // the UPDATE below.
  auto hold = balanceHoldByIDTx(ctx, *tx, holdID, !replay);
  if (!hold) return std::unexpected(std::move(hold.error()));
  if (!*hold) return std::unexpected(ledgerHoldNotFoundError());
  BalanceHold h = **hold;
  if (!replay) {
    if (h.Status == "captured") return std::unexpected(ledgerIdempotencyConflictError());
    if (h.Status == kHoldActive) {
      const int64_t now = nowUnix();
      auto done =
          tx->exec(ctx,
                   "UPDATE wallet_balance_holds SET status = 'released', released_at = to_timestamp($2)"
                   " WHERE hold_id = $1 AND status = 'active'",
                   {holdID, now});
      if (!done) return std::unexpected(holdError(std::move(done.error())));
      // The copy follows the row only if the row really changed, so the returned status is never
      // ahead of the table.
      if (*done == 1) {
        h.Status = "released";
        h.ReleasedAtUnix = now;
      }
    }
    // Also written when the hold was already released under another key. After a release with K1,
    // a call with K2 leaves released_at as it was and adds an event for K2, so the next call with
    // K2 counts as a replay.
    if (auto st = appendBalanceHoldEventTx(ctx, *tx, "released", key, h, "", ""); !st)
      return std::unexpected(st.error());
  }
  // The result is built only after the commit succeeded. Its id is derived from the key, so a
  // replay returns the same id as the first release.
  if (auto done = tx->commit(ctx); !done) return std::unexpected(holdError(std::move(done.error())));
  // The hold's status as it now is, not a fixed "released".
  return SettlementResult{h.Status,
                          deterministicLedgerID("release", key),
                          "",
                          h.AmountUnits,
                          h.WalletID,
                          "",
                          h.ReferenceType,
                          h.ReferenceID,
                          ""};
}

}  // namespace meshd::ledger
