// How far a vote's after-life has come: its finalization, the application of
// its proposal and the settlement of its proposer deposit. Each view is built
// from the vote as the chain folds it and then overlaid with the vote's
// finalization job row, the fresher source, when the node keeps one.
#pragma once

#include <cstdint>

#include "meshd/frame/app.h"
#include "meshd/governance/finalization_jobs.h"
#include "meshd/governance/votes.h"
#include "platform/context.h"
#include "platform/json/value.h"

namespace meshd::governance {

// The views as the vote alone gives them (now: Unix seconds).
Json governanceFinalizationViewOfVote(const GovernanceVote& vote, int64_t now);
Json governanceApplicationViewOfVote(const GovernanceVote& vote);
Json governanceDepositViewOfVote(const GovernanceVote& vote);

// The vote's job row as the views read it; nothing without a pool, without
// the table, without a row or when it cannot be read.
std::optional<governanceFinalizationJobState> governanceViewJobRow(frame::App& app,
                                                                   const platform::Context& ctx,
                                                                   std::string_view voteID);

// The views from the vote, overlaid with the job row when there is one: its
// lifecycle, application and deposit statuses win, and the members of its
// application and deposit documents are copied in first. They never fail.
Json governanceFinalizationView(const GovernanceVote& vote, int64_t now,
                                const governanceFinalizationJobState* row);
Json governanceApplicationView(const GovernanceVote& vote, const governanceFinalizationJobState* row);
Json governanceDepositView(const GovernanceVote& vote, const governanceFinalizationJobState* row);

// The three views of a vote with one read of its job row.
struct governanceAfterLifeViews {
  Json Finalization, Application, Deposit;
};
governanceAfterLifeViews governanceViewsOf(frame::App& app, const platform::Context& ctx,
                                           const GovernanceVote& vote);

}  // namespace meshd::governance
