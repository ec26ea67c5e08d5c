// What a vote commits to (action and policy hashes), the completion of a bare
// tally into the stored result with its result hash, the idempotency keys
// derived from it and the SETTINGS_UPDATE draft that applies a passed settings
// update.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "meshd/chain/entry.h"
#include "meshd/governance/records.h"
#include "meshd/governance/votes.h"

namespace meshd::governance {

inline constexpr std::string_view kErrGovernanceVoteNotReady = "governance vote is not ready to finalize";

// Fills the empty defaults of the vote in place; a hash that cannot be made
// is returned (the defaults set before it stay).
platform::Status ensureGovernanceVoteCommitments(GovernanceVote* vote);

std::optional<int64_t> governanceEffectiveAt(int64_t finalizedAt, const GovernanceVote& vote);

// Finalization time ≤ 0 means now. Before the vote's end early finality must
// hold, else "governance vote is not ready to finalize".
platform::Result<GovernanceTallyResult> enrichGovernanceResult(std::string_view networkID,
                                                               const std::vector<GovernanceVoteCast>& casts,
                                                               int64_t finalizedAt, GovernanceVote vote,
                                                               GovernanceTallyResult result);

std::string governanceFinalizeIdempotencyKey(std::string_view networkID, std::string_view voteID);
std::string governanceApplyIdempotencyKey(std::string_view networkID, std::string_view voteID,
                                          std::string_view resultHash);
std::string governanceDepositIdempotencyKey(std::string_view networkID, std::string_view voteID,
                                            std::string_view resultHash);

platform::Result<chain::SystemChainEntryDraft> buildSettingsUpdateApplicationDraftForResult(
    std::string_view chainID, int64_t createdAt, std::string_view signerWalletID,
    std::string_view previousConfigHash, std::string_view configHash, const GovernanceVote& vote,
    const GovernanceTallyResult& result);

}  // namespace meshd::governance
