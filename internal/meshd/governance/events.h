// The governance events that the finalization work writes itself, beside the
// two the system-chain append writes (chain/governance_events.h): a finalized
// tally result published again, and a settled proposer deposit. Each goes into
// the network event log inside the caller's transaction, so it commits or
// rolls back with the change it reports; writing the same event twice adds no row.
#pragma once

#include <cstdint>

#include "meshd/governance/records.h"
#include "meshd/governance/votes.h"
#include "platform/context.h"
#include "platform/db/tx.h"
#include "platform/error.h"

namespace meshd::governance {

// The proposal-finalized payload; its certificate id is the result's.
platform::Result<Json> governanceProposalFinalizedEventPayload(const GovernanceTallyResult& result);
platform::Status appendGovernanceProposalFinalizedEventTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                          const GovernanceTallyResult& result);

// The deposit-settled payload of the vote, its finalized result, the settled
// deposit and the settlement time.
Json governanceDepositSettledEventPayload(const GovernanceVote& vote, const GovernanceTallyResult& result,
                                          const GovernanceDeposit& deposit, int64_t settledAtUnix);
platform::Status appendGovernanceDepositSettledEventTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                       const GovernanceVote& vote,
                                                       const GovernanceTallyResult& result,
                                                       const GovernanceDeposit& deposit,
                                                       int64_t settledAtUnix);

}  // namespace meshd::governance
