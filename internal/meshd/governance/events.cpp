/*
 * Records the outcome of a governance vote in the governance event log, once for the certified
 * result and once for the settled deposit. The append functions write through the caller's
 * transaction and do not commit, so an entry stands or falls with the caller's other changes. Both
 * are filed under the vote's ID.
 */
#include "meshd/governance/events.h"

#include "meshd/chain/governance_events.h"
#include "meshd/frame/timefmt.h"
#include "meshd/governance/commitments.h"

namespace meshd::governance {

platform::Result<Json> governanceProposalFinalizedEventPayload(const GovernanceTallyResult& result) {
  return chain::governanceProposalFinalizedEventPayload(result.toJSON(), result.CertificateID);
}

platform::Status appendGovernanceProposalFinalizedEventTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                          const GovernanceTallyResult& result) {
  auto payload = governanceProposalFinalizedEventPayload(result);
  // A payload that cannot be built stops here, before anything is appended.
  if (!payload) return platform::fail(std::move(payload.error()));
  return chain::appendGovernanceEventLogTx(ctx, tx, "governance", result.VoteID, *payload, "certified",
                                           result.ResultHash);
}

// Reads the deposit's status and settlement entry, so call it with the deposit as it stands after
// settlement. The time comes from the caller, not a clock, so equal inputs give an equal payload.
Json governanceDepositSettledEventPayload(const GovernanceVote& vote, const GovernanceTallyResult& result,
                                          const GovernanceDeposit& deposit, int64_t settledAtUnix) {
  return Json::obj({
      {"schema", "orvek.governance.deposit-settled.v1"},
      {"protocol", "v3"},
      {"network_id", result.NetworkID},
      {"proposal_id", vote.VoteID},
      {"result_hash", result.ResultHash},
      {"status", "settled"},
      {"disposition", deposit.Status},
      {"settlement_id", deposit.SettlementEntryID},
      {"certificate_id", deposit.SettlementEntryID},
      {"settled_at", frame::unixRFC3339(settledAtUnix)},
      {"idempotency_key", governanceDepositIdempotencyKey(result.NetworkID, vote.VoteID, result.ResultHash)},
  });
}

platform::Status appendGovernanceDepositSettledEventTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                       const GovernanceVote& vote,
                                                       const GovernanceTallyResult& result,
                                                       const GovernanceDeposit& deposit,
                                                       int64_t settledAtUnix) {
  // The key is derived from the same three values as the idempotency_key in the payload; change
  // both together, or the entry and its content will disagree.
  return chain::appendGovernanceEventLogTx(
      ctx, tx, "governance", vote.VoteID,
      governanceDepositSettledEventPayload(vote, result, deposit, settledAtUnix), "settled",
      governanceDepositIdempotencyKey(result.NetworkID, vote.VoteID, result.ResultHash));
}

}  // namespace meshd::governance
