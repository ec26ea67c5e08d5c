/*
 * Takes a proposer's deposit through its two steps: a lock places a balance hold inside the
 * caller's transaction, and a later settlement either releases that hold or spends it in a
 * certified transfer to the penalty wallet. The hold ID passes from one step to the other in the
 * deposit's SettlementEntryID, which a successful settlement replaces with the ID of the release
 * or transfer. Idempotency keys built from the vote and its result let a repeated call land on the
 * ledger record of the first. Failures come back inside the outcome, beside an empty deposit when
 * a settlement is refused up front and a settlement_failed record after that.
 */
#include "meshd/governance/deposits.h"

#include <chrono>

#include "meshd/chain/settings.h"
#include "meshd/chain/store.h"
#include "meshd/frame/amounts.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/text.h"
#include "meshd/governance/commitments.h"
#include "meshd/governance/repository.h"
#include "meshd/governance/state.h"
#include "meshd/ledger/balance_hold_events.h"
#include "meshd/ledger/ledger.h"
#include "meshd/wallets/wallet_id.h"

namespace meshd::governance {

using platform::ErrorCode;

namespace {

platform::Error failure(ErrorCode code, std::string_view text) {
  return platform::Error(code, std::string(text));
}

// HoldCreated stays false on failure, even when the hold was placed and only its event could not
// be stored.
GovernanceDepositOutcome failed(platform::Error err, GovernanceDeposit deposit = {}) {
  return GovernanceDepositOutcome{std::move(deposit), false, std::move(err)};
}

int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An amount that does not parse counts as non-zero, so it goes on to the ledger and is refused
// there with a proper code, as "1e3" is.
bool zeroUnits(std::string_view units) {
  auto n = frame::parseNonNegativeUnits(units);
  return n && *n == 0;
}

// The record of a settlement that did not go through: the hold stays as it was.
GovernanceDeposit settlementFailedRecord(const GovernanceVote& vote, const GovernanceDeposit& d,
                                         int64_t settleAtUnix, const platform::Error& ledgerErr) {
  // The record keeps the hold ID, so it still names the hold that could not be settled;
  // LockedAtUnix is left at 0, and the amount is the vote's.
  GovernanceDeposit out;
  out.VoteID = vote.VoteID;
  out.WalletID = d.WalletID;
  out.AmountUnits = vote.DepositUnits;
  out.Status = "settlement_failed";
  out.SettledAtUnix = settleAtUnix;
  out.SettlementEntryID = std::string(frame::trimSpace(d.SettlementEntryID));
  out.ErrorCode = ledger::ledgerErrorCode(ledgerErr);
  return out;
}

// Settlement gets here only after ready has seen a non-null pool.
ledger::SQLWalletLedgerRepository depositLedger(frame::App& app) {
  return ledger::SQLWalletLedgerRepository(app, app.hotPool(), true);
}

}  // namespace

// One key per vote, with neither wallet nor amount in it: a second lock for the same 60 units
// finds the first hold, while one for 61 is a conflict and not a second hold.
std::string governanceDepositLockKey(std::string_view voteID) {
  return "governance:deposit:lock:" + std::string(voteID);
}

// The pool test comes first, so without a database neither ledger check runs.
// LockGovernanceDepositTx does not call this itself; its caller has to.
bool CertifiedGovernanceSettlementService::ready(const platform::Context& ctx) {
  return app_->hotPool() != nullptr && ledger::protocolCertifiedWalletApplyReady(*app_, ctx) &&
         ledger::publicCertifiedMoneyPathEnabled(*app_, ctx);
}

// Commit and rollback are left to the caller. After an error the transaction must not be
// committed, since the hold may already be written in it when only its event failed.
GovernanceDepositOutcome CertifiedGovernanceSettlementService::LockGovernanceDepositTx(
    const platform::Context& ctx, platform::db::Tx& tx, GovernanceVote vote, std::string_view walletIDArg,
    int64_t lockAtUnix) {
  std::string wallet(frame::trimSpace(walletIDArg));
  if (wallet.empty()) wallet = vote.ProposerWalletID;
  GovernanceDeposit d;
  d.VoteID = vote.VoteID;
  d.WalletID = wallet;
  d.LockedAtUnix = lockAtUnix;
  // A zero deposit is "locked" without a hold and so has no SettlementEntryID; settlement has to
  // recognise it by its amount.
  if (zeroUnits(vote.DepositUnits)) {
    d.AmountUnits = "0";
    d.Status = "locked";
    return GovernanceDepositOutcome{std::move(d), false, std::nullopt};
  }
  const std::string key = governanceDepositLockKey(vote.VoteID);
  auto locked = ledger::lockUnitsTx(ctx, tx, wallet, vote.DepositUnits, kGovernanceDepositHoldReason,
                                    kGovernanceDepositReferenceType, vote.VoteID, key);
  // The hold's event commits with it, so no peer learns of a hold whose vote
  // did not commit, and none misses one whose vote did.
  platform::Status published = locked ? ledger::persistBalanceHoldEventTx(ctx, tx, "locked", key, "", locked->Hold, "")
                                      : platform::Status();
  if (!locked || !published) {
    // No hold supplies values here, so the record shows the amount as it was asked for and the
    // lock time that was passed in.
    d.AmountUnits = vote.DepositUnits;
    d.Status = "settlement_failed";
    platform::Error err = locked ? std::move(published.error()) : std::move(locked.error());
    d.ErrorCode = ledger::ledgerErrorCode(err);
    return failed(std::move(err), std::move(d));
  }
  const ledger::BalanceHold& hold = locked->Hold;
  // Amount and time come from the hold and not from the arguments, so a repeated lock reports the
  // first hold's creation time and gives an equal deposit.
  d.AmountUnits = hold.AmountUnits;
  d.Status = "locked";
  d.LockedAtUnix = hold.CreatedAtUnix;
  d.SettlementEntryID = hold.HoldID;
  return GovernanceDepositOutcome{std::move(d), locked->Created, std::nullopt};
}

// The checks run before any ledger write. Settling again with the same result builds the same key
// and returns the first settlement's entry ID, though with the new settle time.
GovernanceDepositOutcome CertifiedGovernanceSettlementService::SettleGovernanceDeposit(
    const platform::Context& ctx, GovernanceVote vote, GovernanceTallyResult result, int64_t settleAtUnix) {
  if (!ready(ctx)) return failed(failure(ErrorCode::Unavailable, kErrGovernanceSettlementNotConfigured));
  if (!vote.Deposit) return failed(failure(ErrorCode::InvalidArgument, kErrGovernanceDepositNotLocked));
  const GovernanceDeposit& d = *vote.Deposit;
  // This has to precede the hold ID check, which a zero deposit would fail, and the disposition,
  // so that "0" comes back as returned even for complaint_won.
  if (zeroUnits(d.AmountUnits)) {
    GovernanceDeposit out;
    out.VoteID = vote.VoteID;
    out.WalletID = d.WalletID;
    out.AmountUnits = "0";
    out.Status = "returned";
    out.LockedAtUnix = d.LockedAtUnix;
    out.SettledAtUnix = settleAtUnix;
    return GovernanceDepositOutcome{std::move(out), false, std::nullopt};
  }
  const std::string holdID(frame::trimSpace(d.SettlementEntryID));
  if (holdID.empty()) return failed(failure(ErrorCode::InvalidArgument, kErrGovernanceDepositNotLocked));

  const std::string disposition = governanceDepositDisposition(result.Status);
  // The same key goes to a release or a capture, whichever the disposition picks.
  const std::string key = governanceDepositSettlementIdempotencyKey(vote, result);
  if (disposition == "transferred_to_penalty") return captureDeposit(ctx, vote, d, key, settleAtUnix);

  auto released = depositLedger(*app_).ReleaseHold(ctx, holdID, key);
  if (!released) {
    return failed(governanceSettlementError(released.error()),
                  settlementFailedRecord(vote, d, settleAtUnix, released.error()));
  }
  // The hold is rebuilt for the event from the deposit and the constants the lock used, without
  // reading it back. Its own key is still the lock's; the settlement key identifies the event.
  ledger::BalanceHold hold;
  hold.HoldID = holdID;
  hold.WalletID = d.WalletID;
  hold.AmountUnits = d.AmountUnits;
  hold.Status = "released";
  hold.Reason = std::string(kGovernanceDepositHoldReason);
  hold.ReferenceType = std::string(kGovernanceDepositReferenceType);
  hold.ReferenceID = vote.VoteID;
  hold.IdempotencyKey = governanceDepositLockKey(vote.VoteID);
  hold.CreatedAtUnix = d.LockedAtUnix;
  hold.ReleasedAtUnix = settleAtUnix;
  // Unlike the lock's event, this one is written apart from the ledger change, once the release
  // has succeeded, and has no influence on the outcome.
  ledger::persistBalanceHoldEventAsync(*app_, ctx, "released", key, "", hold, released->TxID);
  GovernanceDeposit out;
  out.VoteID = vote.VoteID;
  out.WalletID = d.WalletID;
  out.AmountUnits = d.AmountUnits;
  out.Status = disposition;
  out.LockedAtUnix = d.LockedAtUnix;
  out.SettledAtUnix = settleAtUnix;
  out.SettlementEntryID = released->TxID;
  return GovernanceDepositOutcome{std::move(out), false, std::nullopt};
}

// The transfer names the hold in its metadata and consumes it, so there is no separate release
// after which the proposer could spend the units first.
GovernanceDepositOutcome CertifiedGovernanceSettlementService::captureDeposit(const platform::Context& ctx,
                                                                              const GovernanceVote& vote,
                                                                              const GovernanceDeposit& d,
                                                                              std::string_view key,
                                                                              int64_t settleAtUnix) {
  // The penalty wallet is looked up at settlement time, not when the vote opens. A missing or
  // malformed ID stops here, before any ledger work, and the hold stays active.
  const std::string penalty(frame::trimSpace(penaltyWalletID(*app_, ctx)));
  if (!wallets::isWalletID(penalty)) {
    const platform::Error& notFound = ledger::ledgerWalletNotFoundError();
    return failed(notFound, settlementFailedRecord(vote, d, settleAtUnix, notFound));
  }
  const std::string holdID(frame::trimSpace(d.SettlementEntryID));
  // One clock reading serves both request and metadata, so their times agree; it is independent of
  // settleAtUnix.
  const int64_t micros = nowMicros();
  ledger::walletTransferRequest request;
  request.FromWalletID = d.WalletID;
  request.ToWalletID = penalty;
  request.AmountUnits = d.AmountUnits;
  request.AmountDecimal = frame::formatUnitsToDecimal9(d.AmountUnits);
  request.Reason = "governance_deposit_penalty";
  request.ReferenceType = std::string(kGovernanceDepositReferenceType);
  request.ReferenceID = vote.VoteID;
  request.IdempotencyKey = std::string(key);
  request.Memo = "govpenalty";
  request.Microtimestamp = micros;
  ledger::WalletLedgerTransferMetadata metadata;
  // Derived from the key alone and not from the timestamp, which differs on each attempt.
  metadata.TxHash = ledger::ledgerTransferTxHash(key);
  metadata.CreatedAtMicro = micros;
  metadata.Memo = "govpenalty";
  metadata.MemoSet = true;
  metadata.BalanceHoldID = holdID;
  auto applied = ledger::applyCertifiedWalletTransferGrouped(*app_, ctx, request, metadata);
  if (!applied) {
    return failed(governanceSettlementError(applied.error()),
                  settlementFailedRecord(vote, d, settleAtUnix, applied.error()));
  }
  GovernanceDeposit out;
  out.VoteID = vote.VoteID;
  out.WalletID = d.WalletID;
  out.AmountUnits = d.AmountUnits;
  out.Status = "transferred_to_penalty";
  out.LockedAtUnix = d.LockedAtUnix;
  out.SettledAtUnix = settleAtUnix;
  out.Destination = "penalty_wallet";
  out.SettlementEntryID = applied->Result.TxID;
  return GovernanceDepositOutcome{std::move(out), false, std::nullopt};
}

// Without an injected service each call builds a new one, which is cheap as it keeps only a
// pointer to the App; the App must therefore outlive it.
std::shared_ptr<GovernanceSettlementService> governanceSettlementService(frame::App& app) {
  if (app.governance && app.governance->settlement) return app.governance->settlement;
  return std::make_shared<CertifiedGovernanceSettlementService>(app);
}

std::string governanceDepositDisposition(std::string_view status) {
  if (status == "passed" || status == "rejected" || status == "no_quorum" || status == "tie_no_decision")
    return "returned";
  if (status == "complaint_won") return "transferred_to_penalty";
  return "settlement_failed";
}

// Trimming decides only whether the hash is blank: " rh " enters the key with its spaces, whereas
// the result's network ID is used trimmed.
std::string governanceDepositSettlementIdempotencyKey(const GovernanceVote& vote,
                                                      const GovernanceTallyResult& result) {
  if (frame::trimSpace(result.ResultHash).empty())
    return "governance:deposit:settle:" + vote.VoteID + ":" + result.Status;
  std::string_view network = frame::trimSpace(result.NetworkID);
  return governanceDepositIdempotencyKey(network.empty() ? std::string_view(vote.NetworkID) : network,
                                         vote.VoteID, result.ResultHash);
}

// An error while resolving the state is not reported; it leads to the environment value, just as
// absent settings do. That value is returned as it is, so captureDeposit trims it and checks its
// form.
std::string penaltyWalletID(frame::App& app, const platform::Context& ctx) {
  auto resolved = chain::networkSystemState(app, ctx);
  if (!resolved.error && resolved.state) {
    const Json& wallets = frame::member(resolved.state->ActiveSettings, "wallets");
    for (auto key : {"penalty_wallet", "penalty_wallet_id"}) {
      const Json& v = frame::member(wallets, key);
      if (v.is_string() && !v.as_string().empty()) return std::string(frame::trimSpace(v.as_string()));
    }
  }
  return chain::systemSettingsBootstrapFromEnv().PenaltyWallet.value_or("");
}

// The two kept errors tell a caller that the node cannot write at all. For the others the ledger's
// own code is not lost: settlementFailedRecord takes it from the original error.
platform::Error governanceSettlementError(const platform::Error& err) {
  if (ledger::isLedgerError(err, ledger::ledgerWritesDisabledError()) ||
      ledger::isLedgerError(err, ledger::ledgerBackendUnavailableError()))
    return err;
  return failure(ErrorCode::Internal, kErrGovernanceDepositTransferFailed);
}

}  // namespace meshd::governance
