/*
 * Decides whether a hold event from a peer may be accepted, by working out from this relay's own
 * vote what the event should contain and comparing the two. Checks on the hold's own fields come
 * first, then the vote is read, and only then does the path split by event kind: a lock ends at
 * its key, while the other kinds also need the vote's final result. An empty status means
 * authorized.
 */
#include "meshd/governance/peer_deposit_holds.h"

#include "meshd/frame/amounts.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/text.h"
#include "meshd/governance/deposits.h"
#include "meshd/governance/repository.h"
#include "meshd/ledger/ledger_errors.h"

namespace meshd::governance {

namespace {

platform::Error refused(std::string_view why) {
  return platform::Error(platform::ErrorCode::Conflict, "peer deposit hold refused: " + std::string(why));
}

}  // namespace

platform::Status authorizePeerDepositHoldEvent(frame::App& app, const platform::Context& ctx,
                                               const ledger::balanceHoldEvent& e) {
  const ledger::BalanceHold& h = e.Hold;
  if (h.Reason != kGovernanceDepositHoldReason || h.ReferenceType != kGovernanceDepositReferenceType)
    return std::unexpected(refused("not a governance deposit"));
  const std::string lockKey = governanceDepositLockKey(h.ReferenceID);
  // The id is derived from the lock key, so only one hold id is acceptable for a given vote.
  if (h.HoldID != ledger::deterministicLedgerID("hold", lockKey))
    return std::unexpected(refused("hold id is not the vote's deposit hold"));

  auto repo = governanceRepository(app);
  if (!repo) return std::unexpected(refused("no system chain"));
  auto found = repo->GetVote(ctx, h.ReferenceID);
  if (!found) {
    // An unknown vote is a refusal; other read errors keep their own cause, so a store failure
    // does not look like a rejected event.
    if (governanceErrorIs(found.error(), kErrGovernanceVoteNotFound))
      return std::unexpected(refused("the vote is not on this relay's chain"));
    return std::unexpected(std::move(found.error()).wrap("peer deposit hold vote"));
  }
  const GovernanceVote& vote = found->Vote;
  // The open this chain holds names the wallet and the units it locked.
  if (!vote.Deposit || vote.Deposit->WalletID != h.WalletID ||
      frame::normalizeIntegerString(vote.DepositUnits) != h.AmountUnits)
    return std::unexpected(refused("the vote's open locked another wallet or amount"));

  if (e.Kind == "locked") {
    if (e.IdempotencyKey != lockKey) return std::unexpected(refused("not the vote's lock"));
    return {};
  }
  if (!vote.FinalResult) return std::unexpected(refused("the vote is not finalized on this relay"));
  const GovernanceTallyResult& result = *vote.FinalResult;
  // The expected key is built from this relay's vote and result, never from the event.
  if (e.IdempotencyKey != governanceDepositSettlementIdempotencyKey(vote, result))
    return std::unexpected(refused("not the settlement of the vote's result"));
  const std::string disposition = governanceDepositDisposition(result.Status);
  // Kind and disposition must agree, and a capture must also pay the penalty wallet. An unknown
  // kind matches neither branch and is refused.
  if (e.Kind == "released" && disposition == "returned") return {};
  if (e.Kind == "captured" && disposition == "transferred_to_penalty" &&
      e.ToWalletID == frame::trimSpace(penaltyWalletID(app, ctx)))
    return {};
  return std::unexpected(refused("the vote's result does not " +
                                 std::string(e.Kind == "released" ? "return" : "take") + " the deposit"));
}

}  // namespace meshd::governance
