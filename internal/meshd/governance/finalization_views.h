// How far a vote's after-life has come: its finalization, the application of
// its proposal and the settlement of its proposer deposit. Each view is built
// from the vote as the chain folds it and then overlaid with the vote's
// finalization job row, the fresher source, when the node keeps one.
#pragma once

#include <cstdint>

#include "meshd/frame/app.h"
#include "meshd/governance/votes.h"
#include "platform/context.h"
#include "platform/json/value.h"

namespace meshd::governance {

// The views as the vote alone gives them (now: Unix seconds).
Json governanceFinalizationViewOfVote(const GovernanceVote& vote, int64_t now);
Json governanceApplicationViewOfVote(const GovernanceVote& vote);
Json governanceDepositViewOfVote(const GovernanceVote& vote);

}  // namespace meshd::governance
