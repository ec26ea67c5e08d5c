// The node's automatic governance finalizer: a notification task listening on
// governance_finalization_due and a batch loop that claims due job rows under
// a lease, processes each and sleeps until the table's next deadline, a
// notification or a signal. Several nodes on one database share the rows
// through the leases.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "meshd/frame/app.h"
#include "platform/context.h"
#include "platform/error.h"

namespace meshd::governance {

inline constexpr int64_t kGovernanceFinalizerBatchSize = 32;

// Starts the two tasks once, when the App has its hot pool and chain store
// and GOVERNANCE_AUTO_FINALIZE_ENABLED is on (the caller checks the switch).
void startGovernanceFinalizer(frame::App& app);

// Waits up to d for a wake; true when the time passed or a wake came, false
// when the context ended. d ≤ 0 does not wait.
bool waitGovernanceWake(frame::App& app, const platform::Context& ctx, std::chrono::nanoseconds d);

struct governanceClaim {
  std::vector<std::string> ProposalIDs;
  std::string Token;
};
platform::Result<governanceClaim> claimGovernanceFinalizationJobs(frame::App& app,
                                                                  const platform::Context& ctx,
                                                                  const std::string& owner);
// The earliest time any row needs work (a row under a running lease no
// earlier than its lease end), or none; none without the table, an error when
// the table lookup failed.
platform::Result<std::optional<std::chrono::system_clock::time_point>> nextGovernanceFinalizerDeadline(
    frame::App& app, const platform::Context& ctx);
// Claims and processes one batch: the rows claimed (0 without the table); an
// error only for a failed table lookup or claim.
platform::Result<int64_t> processGovernanceFinalizerBatch(frame::App& app, const platform::Context& ctx);
void refreshGovernanceFinalizerCounts(frame::App& app, const platform::Context& ctx);
double governanceOutboxLagSeconds(frame::App& app, const platform::Context& ctx);

}  // namespace meshd::governance
