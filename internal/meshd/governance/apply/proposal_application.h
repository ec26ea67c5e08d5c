// Carrying out a passed proposal on the network registry: node removal, node
// and service approval, and the blocklist actions that write tombstones. Each
// applier records what it did as a system-chain entry whose hash is the
// certificate id, and never writes a second entry for the same vote.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "meshd/frame/app.h"
#include "meshd/governance/application_outcome.h"
#include "meshd/governance/records.h"
#include "meshd/governance/votes.h"
#include "platform/context.h"
#include "platform/error.h"

namespace meshd::governance {

// Makes the finalizer of this App reach the appliers below.
void installGovernanceProposalAppliers(frame::App& app);

// The dispatch by proposal type of a vote with its final result.
GovernanceApplicationOutcome applyPassedGovernanceProposal(frame::App& app, const platform::Context& ctx,
                                                           int64_t appliedAtUnix,
                                                           std::string_view signerWalletID,
                                                           const GovernanceVote& vote,
                                                           const GovernanceTallyResult& result);

GovernanceApplicationOutcome applyNodeRemoveProposal(frame::App& app, const platform::Context& ctx,
                                                     int64_t appliedAtUnix, std::string_view signerWalletID,
                                                     const GovernanceVote& vote);
GovernanceApplicationOutcome applyNodeApproveProposal(frame::App& app, const platform::Context& ctx,
                                                      int64_t appliedAtUnix, std::string_view signerWalletID,
                                                      const GovernanceVote& vote);
GovernanceApplicationOutcome applyServiceApproveProposal(frame::App& app, const platform::Context& ctx,
                                                         int64_t appliedAtUnix,
                                                         std::string_view signerWalletID,
                                                         const GovernanceVote& vote);
GovernanceApplicationOutcome applyBlocklistProposal(frame::App& app, const platform::Context& ctx,
                                                    int64_t appliedAtUnix, std::string_view signerWalletID,
                                                    const GovernanceVote& vote);

// A record's approval by a vote: done when both the approving vote id and the
// entry hash are set ("applied" for this vote, "not_applicable" for another).
std::pair<GovernanceApplicationOutcome, bool> completedRegistryApproval(std::string_view approvedVoteID,
                                                                        std::string_view systemEntryHash,
                                                                        std::string_view voteID);

// "BLOCKLIST_ADD", "QUARANTINE", "DELETE_TOMBSTONE", "DELETE_ATTESTATION" or "".
std::string normalizeBlocklistAction(std::string_view text);

GovernanceApplicationOutcome applicationErrorFromRegistryError(const platform::Error* err);

}  // namespace meshd::governance
