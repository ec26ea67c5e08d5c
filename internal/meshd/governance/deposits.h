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
#include "platform/db/tx.h"
#include "platform/error.h"

namespace meshd::governance {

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
  // Checked before a lock's transaction begins (the check may need a
  // connection of its own).
  virtual bool ready(const platform::Context&) { return true; }
  // Inside the vote open's serializable transaction, which appends the vote
  // (walletID blank: the vote's proposer), once ready: the hold commits with
  // its vote or not at all, so none is ever left standing without one.
  virtual GovernanceDepositOutcome LockGovernanceDepositTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                           GovernanceVote vote, std::string_view walletID,
                                                           int64_t lockAtUnix) = 0;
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
  bool ready(const platform::Context& ctx) override;

  GovernanceDepositOutcome LockGovernanceDepositTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                   GovernanceVote vote, std::string_view walletID,
                                                   int64_t lockAtUnix) override;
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

}  // namespace meshd::governance
