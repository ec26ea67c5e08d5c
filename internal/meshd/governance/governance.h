// What other areas may call of governance: the mutation mode and readiness
// checks that readiness and health report, the finalizer snapshot, and the
// decision core (records, votes and casts, proposals, the repository on the
// system chain, signed requests, snapshots, the electorate, the tally and early
// finality) in the headers listed below, all of meshd_governance. The
// appliers of passed proposals work on the registry, which sits above this
// library, so they are meshd_governance_apply (apply/proposal_application.h),
// which node/ installs into the finalizer.
//
//   GovernanceVote, GovernanceVoteCast                  votes.h
//   the snapshot, tally, proof and deposit records      records.h
//   normalizeSettingsUpdateProposal, deposits           proposals.h
//   TallyGovernanceVote, governanceEarlyFinality        tally.h
//   enrichGovernanceResult, idempotency keys            commitments.h
//   GovernanceRepository, governanceRepository(app)     repository.h
//   verifyGovernanceSignedRequest and its parts         signed_requests.h
//   buildGovernanceVoteSnapshot, voting-power sources   snapshot.h
//   the electorate and GET /network/electorate          electorate.h
//   the mutation guard and the forward to the primary   mutation_guard.h
//   proposer deposits, GovernanceSettlementService      deposits.h
//   the proposal-finalized and deposit-settled events   events.h
#pragma once

#include <string>

#include "meshd/frame/app.h"
#include "meshd/frame/handler_table.h"
#include "platform/context.h"
#include "platform/json/value.h"

namespace meshd::governance {

struct State;

// The area's App state (the finalizer's runtime record, not started).
frame::AreaState<State> newState(frame::App& app);

// Binds the area's routes to their rows of the route table.
void registerHandlers(frame::HandlerTable& table);

// "disabled", "enabled_dev" or "signature_guarded", from the environment.
std::string governanceMutationMode();

// True with an injected settlement service; else when the hot pool exists,
// the governance repository can be built (the
// App's system chain store, else one over the hot pool) and the tables
// wallet_balance_holds and wallet_balance_hold_events both exist. Errors read
// as false.
bool governanceProductionMutationPrerequisitesReady(frame::App& app, const platform::Context& ctx);
// The prerequisites, then (without an injected settlement service) the
// "wallet_transfer_ready" flag of the wallet-write readiness record.
bool governanceProductionMutationReady(frame::App& app, const platform::Context& ctx);

// A new dictionary: "enabled" (the finalizer task was started), its counters and
// gauges, and "last_error".
platform::json::Json governanceFinalizerSnapshot(const frame::App& app);

}  // namespace meshd::governance
