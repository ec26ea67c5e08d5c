// The two effects of a finalized vote that the job processing carries out
// after the result is stored: a passed proposal is applied (a settings update
// by its SETTINGS_UPDATE entry, now or at its effective time; any other type
// by the appliers behind applyGovernanceProposal) and the proposer's deposit
// is settled. Each writes its outcome into the job row's application or
// deposit columns; a status that carries an event changes with it in one
// transaction. Every step is safe to repeat.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "meshd/frame/app.h"
#include "meshd/governance/application_outcome.h"
#include "meshd/governance/records.h"
#include "meshd/governance/votes.h"
#include "platform/context.h"
#include "platform/error.h"

namespace meshd::governance {

inline constexpr std::string_view kErrGovernanceScheduledApplicationMissing =
    "scheduled governance settings application is missing";
inline constexpr std::string_view kGovernanceApplicationFailedPrefix = "governance application failed: ";

// The appliers the node installed (State::proposalApplier); without them a
// "failed" outcome with "GOVERNANCE_APPLICATION_UNAVAILABLE".
GovernanceApplicationOutcome applyGovernanceProposal(frame::App& app, const platform::Context& ctx,
                                                     int64_t appliedAtUnix, std::string_view signerWalletID,
                                                     const GovernanceVote& vote,
                                                     const GovernanceTallyResult& result);

platform::Status applyAutomaticGovernanceResult(frame::App& app, const platform::Context& ctx,
                                                int64_t nowUnix, const GovernanceVote& vote,
                                                const GovernanceTallyResult& result);
platform::Status markGovernanceApplication(frame::App& app, const platform::Context& ctx,
                                           std::string_view proposalID, std::string_view status,
                                           const Json& document, std::optional<int64_t> nextAttemptUnix,
                                           std::string_view errorCode);
platform::Status markGovernanceApplicationApplied(frame::App& app, const platform::Context& ctx,
                                                  std::string_view proposalID, Json storedDocument,
                                                  int64_t nowUnix);
platform::Status settleAutomaticGovernanceDeposit(frame::App& app, const platform::Context& ctx,
                                                  int64_t nowUnix, const GovernanceVote& vote,
                                                  const GovernanceTallyResult& result);
platform::Status markGovernanceDeposit(frame::App& app, const platform::Context& ctx,
                                       std::string_view proposalID, std::string_view status,
                                       const Json& document, std::string_view errorCode);

}  // namespace meshd::governance
