// Proposer deposits: the units a proposer puts up to open a vote, held on the
// proposer's wallet as a balance hold while the vote runs and, once it is
// finalized, released back or (when COMPLAINT won) moved to the network's
// penalty wallet by a certified transfer that consumes the hold.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "meshd/frame/app.h"
#include "meshd/governance/records.h"
#include "meshd/governance/votes.h"
#include "platform/context.h"
#include "platform/error.h"

namespace meshd::governance {

class GovernanceRepository;

inline constexpr std::string_view kErrGovernanceSettlementNotConfigured =
    "production governance settlement backend is not configured";
inline constexpr std::string_view kErrGovernanceDepositNotLocked =
    "governance proposal deposit could not be locked";
inline constexpr std::string_view kErrGovernanceDepositTransferFailed =
    "governance deposit settlement transfer failed";

// The hold fields of a deposit.
inline constexpr std::string_view kGovernanceDepositHoldReason = "governance_deposit";
inline constexpr std::string_view kGovernanceDepositReferenceType = "governance_vote";
std::string governanceDepositLockKey(std::string_view voteID);

// What a deposit operation gives: the deposit (on an error either empty or a
// "settlement_failed" record) and the error.
struct GovernanceDepositOutcome {
  GovernanceDeposit Deposit;
  // A lock only: this lock placed the hold. False when it found the vote's
  // active hold from an earlier lock, or when nothing was held (deposit 0).
  bool HoldCreated = false;
  std::optional<platform::Error> Error;

  bool ok() const { return !Error; }
};

class GovernanceSettlementService {
 public:
  virtual ~GovernanceSettlementService() = default;
  // walletID blank: the vote's proposer.
  virtual GovernanceDepositOutcome LockGovernanceDeposit(const platform::Context& ctx, GovernanceVote vote,
                                                         std::string_view walletID, int64_t lockAtUnix) = 0;
  // The vote carries its Deposit; result is the finalized tally.
  virtual GovernanceDepositOutcome SettleGovernanceDeposit(const platform::Context& ctx, GovernanceVote vote,
                                                           GovernanceTallyResult result,
                                                           int64_t settleAtUnix) = 0;
};

// The service over the node's ledger: holds through the SQL ledger store
// (writes enabled whatever the node's ledger-write setting), the penalty
// through certified apply. Holds nothing but the App.
class CertifiedGovernanceSettlementService final : public GovernanceSettlementService {
 public:
  explicit CertifiedGovernanceSettlementService(frame::App& app) : app_(&app) {}

  // A pool, certified apply usable and the public certified money path on.
  bool ready(const platform::Context& ctx);

  GovernanceDepositOutcome LockGovernanceDeposit(const platform::Context& ctx, GovernanceVote vote,
                                                 std::string_view walletID, int64_t lockAtUnix) override;
  GovernanceDepositOutcome SettleGovernanceDeposit(const platform::Context& ctx, GovernanceVote vote,
                                                   GovernanceTallyResult result,
                                                   int64_t settleAtUnix) override;

 private:
  GovernanceDepositOutcome captureDeposit(const platform::Context& ctx, const GovernanceVote& vote,
                                          const GovernanceDeposit& deposit, std::string_view key,
                                          int64_t settleAtUnix);

  frame::App* app_;
};

// The service an App injected, else the certified one over it.
std::shared_ptr<GovernanceSettlementService> governanceSettlementService(frame::App& app);

// "returned" for passed, rejected, no_quorum and tie_no_decision;
// "transferred_to_penalty" for complaint_won; "settlement_failed" otherwise.
std::string governanceDepositDisposition(std::string_view resultStatus);

// The deposit key of the result when it has a result hash (network id the
// result's, else the vote's); else "governance:deposit:settle:<vote>:<status>".
std::string governanceDepositSettlementIdempotencyKey(const GovernanceVote& vote,
                                                      const GovernanceTallyResult& result);

// The active settings' wallets.penalty_wallet, else wallets.penalty_wallet_id
// (non-empty texts); else PENALTY_WALLET_ID; else "".
std::string penaltyWalletID(frame::App& app, const platform::Context& ctx);

// "ledger writes are disabled" and "ledger write backend is unavailable" as
// they are; any other error "governance deposit settlement transfer failed".
platform::Error governanceSettlementError(const platform::Error& err);

// The open route's give-back, when the vote cannot be recorded after its
// deposit was locked: a settlement with a "rejected" result without result
// hash, made only when that lock placed the hold. A hold an earlier request
// placed belongs to that request's vote and stays; then nothing is settled.
std::optional<GovernanceDepositOutcome> giveBackGovernanceDepositLock(GovernanceSettlementService& service,
                                                                      const platform::Context& ctx,
                                                                      GovernanceVote vote,
                                                                      const GovernanceDepositOutcome& lock,
                                                                      int64_t atUnix);

// The give-back of an open whose OpenVoteWithOptions failed with openError: the
// give-back above, only when the vote is known not to be stored. Nothing when
// the append was refused because the vote exists (that vote holds this same
// hold), when the commit's outcome is unknown, or when the chain, read again,
// has the vote or cannot be read. Runs under its own 10 s.
std::optional<GovernanceDepositOutcome> giveBackGovernanceDepositAfterFailedOpen(
    GovernanceSettlementService& service, const platform::Context& ctx, GovernanceRepository& repo,
    GovernanceVote vote, const GovernanceDepositOutcome& lock, const platform::Error& openError,
    int64_t atUnix);

}  // namespace meshd::governance
