// The finalization job of a proposal (one row of governance_finalization_jobs)
// and its processing: finalize the vote on the system chain, publish the
// finalization event, apply a passed proposal and settle the proposer's
// deposit, each step safe to repeat. Only the governance primary does those
// steps; on any other relay the job waits for the primary's VOTE_FINALIZED and
// then records it, writing nothing else. A job is worked on only under its lease:
// the worker's claim or an inline run's own take; the lease is held until the
// processing of that job has ended, so one application never runs twice at
// the same time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "meshd/frame/app.h"
#include "meshd/governance/records.h"
#include "meshd/governance/votes.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::governance {

inline constexpr std::string_view kErrGovernanceFinalizationConflict =
    "governance finalization result hash conflict";
inline constexpr std::string_view kErrGovernanceOutboxUnavailable =
    "governance transactional outbox is unavailable";
// An inline run found the job under the lease of a worker (of this node or
// another): nothing was done; that worker carries the job on.
inline constexpr std::string_view kErrGovernanceFinalizationJobHeld =
    "governance finalization job is held by another worker";
// A relay that is not the governance primary found no VOTE_FINALIZED yet: the
// job waits (without counting a failure) until the primary's arrives.
inline constexpr std::string_view kErrGovernanceAwaitingPrimary =
    "governance vote awaits the governance primary's finalization";
inline constexpr std::string_view kErrGovernanceFinalizationJobNotFound =
    "governance finalization job not found";
inline constexpr std::string_view kErrGovernanceFinalizationLeaseLost =
    "governance finalization job lease lost";

inline constexpr std::string_view kGovernanceFinalizationJobsTable = "governance_finalization_jobs";
inline constexpr std::string_view kGovernanceFinalizationChannel = "governance_finalization_due";
inline constexpr std::chrono::seconds kGovernanceJobLease{45};
inline constexpr std::chrono::seconds kGovernanceJobDeadline{30};
// Each end-of-job mark (lease renewal, release, retry mark) from when it starts.
inline constexpr std::chrono::seconds kGovernanceMarkDeadline{10};

// The row as loaded.
struct governanceFinalizationJobState {
  std::string ProposalID;
  std::string LifecycleStatus;
  std::string OutboxStatus;
  std::string ApplicationStatus;
  std::string DepositStatus;
  int64_t AttemptCount = 0;
  std::optional<int64_t> NextAttemptAt;  // Unix seconds
  platform::json::Json ApplicationJSON = platform::json::Json::object();
  platform::json::Json DepositJSON = platform::json::Json::object();
};

// The node has a hot pool and the job table exists (cached check); a failed
// lookup is returned.
platform::Result<bool> governanceFinalizationJobsAvailable(frame::App& app, const platform::Context& ctx);

// The row of the proposal; "governance finalization job not found" (NotFound)
// when there is none. NULL documents load as empty objects.
platform::Result<governanceFinalizationJobState> loadGovernanceFinalizationJob(frame::App& app,
                                                                               const platform::Context& ctx,
                                                                               std::string_view proposalID);

// Makes the proposal's job due now (next_attempt_at now, and with dueNow also
// due_at no later than now) and wakes the worker. A lease still running is
// left alone: the holder finishes the job, and its release lets the next look
// take the row at once. An expired lease is cleared, and the look its holder
// owed stays marked. True when a row was touched.
platform::Result<bool> makeGovernanceFinalizationJobDue(frame::App& app, const platform::Context& ctx,
                                                        std::string_view proposalID, bool dueNow);

// Asks the batch loop to look at the table again; never blocks, does nothing
// before the worker has started.
void signalGovernanceFinalizer(frame::App& app);

// Processes the proposal's job inside the caller (the finalize route): takes
// the row's lease first, and when another worker holds it does nothing and
// fails with "governance finalization job is held by another worker". Runs
// under at most 30 s. A failure ends as the worker's would (not ready:
// released; conflict: marked; else the retry mark). Without a row (a vote
// older than the table) the steps run unleased; each is safe to repeat.
platform::Status processGovernanceFinalizationJob(frame::App& app, const platform::Context& ctx,
                                                  std::string_view proposalID);

// The pieces the worker and the tests use.

// The first 500 bytes of the text, cut back to a whole UTF-8 character.
std::string truncateGovernanceError(std::string_view text);
std::string truncateGovernanceError(const platform::Error* err);
// A reason word for the failure counters ("unknown" for none).
std::string governanceFailureReason(const platform::Error* err);
void recordGovernanceFinalizerError(frame::App& app, const platform::Error& err);
void recordGovernanceNextDue(frame::App& app, std::optional<std::chrono::system_clock::time_point> due);
// 2^(min(n,9)-1) seconds; n below 1 counts as 1.
std::chrono::seconds governanceRetryBackoff(int64_t attemptCount);
// The node's owner string: its stable peer id.
std::string governanceFinalizerOwner();

// One job under a lease that the caller took (token; empty: no lease): the
// processing steps, then the end of the lease (release, not-ready release,
// conflict or retry mark), all keyed to the token. The marks run under
// markCtx's stop, each within kGovernanceMarkDeadline from its start.
platform::Status processLeasedGovernanceFinalizationJob(frame::App& app, const platform::Context& jobCtx,
                                                        const platform::Context& markCtx,
                                                        std::string_view proposalID, std::string_view token);

// The retry mark (see the job's status rules): one unfinished status to
// "retrying", next attempt after the backoff (an open row marked for that
// look, whatever its due time), the lease with this token cleared, the error
// recorded and the worker woken. A mark that fails leaves the lease to run out.
void markGovernanceJobRetry(frame::App& app, const platform::Context& ctx, std::string_view proposalID,
                            std::string_view token, const platform::Error& err);

}  // namespace meshd::governance
