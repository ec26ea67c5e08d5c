// The tally of one vote: per group the power by option, quorum and winner; the
// groups weighed by their weights; YES against the proposal type's threshold.
// Early finality: whether the recorded casts already make YES irreversible,
// with a proof every node recomputes alike. Pure, no failure path.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "meshd/frame/amounts.h"
#include "meshd/governance/records.h"
#include "meshd/governance/votes.h"

namespace meshd::governance {

using PPMMap = std::map<std::string, int64_t>;
using ActiveMap = std::map<std::string, bool>;
using PowerMap = std::map<std::string, frame::BigInt>;

struct governanceTallySettingsResult {
  PPMMap Weights;
  PPMMap Thresholds;
  PPMMap Quorums;
  ActiveMap Active;
};

// The built-in tables.
const PPMMap& defaultGovernanceGroupWeights();
const PPMMap& defaultGovernanceQuorums();
const PPMMap& defaultGovernanceThresholds();

// The built-in thresholds with every entry of 1..1000000 laid over them.
PPMMap governanceThresholds(const PPMMap* overrides);

governanceTallySettingsResult governanceTallySettings(const PPMMap* weights, const PPMMap* thresholds,
                                                      const PPMMap* quorums, const ActiveMap* active,
                                                      const GovernanceVote& vote);

// The four groups' positive eligible power from the snapshot (0 without one).
PowerMap governanceEligiblePowerByGroup(const std::optional<GovernanceVoteSnapshot>& snapshot);

// The leading option among the candidates and whether the top is tied; no
// leader when the best sum is 0.
std::pair<std::string, bool> maxPowerOption(const PowerMap& power,
                                            const std::vector<std::string>& candidates);

// YES, NO, COMPLAINT and ABSTAIN as decimal texts (0 for a missing option).
std::map<std::string, std::string> stringifyOptionPower(const PowerMap& power);

GovernanceGroupTally tallyGovernanceGroup(std::string_view group, int64_t weight, bool active, int64_t quorum,
                                          const std::optional<frame::BigInt>& eligible,
                                          const std::vector<GovernanceVoteCast>& casts);

GovernanceTallyResult TallyGovernanceVote(const GovernanceVote& vote,
                                          const std::vector<GovernanceVoteCast>& casts,
                                          const PPMMap* weights = nullptr, const PPMMap* thresholds = nullptr,
                                          const PPMMap* quorums = nullptr, const ActiveMap* active = nullptr);

// Newest vote_start_unix first, then vote_id ascending.
void sortGovernanceVotes(std::vector<GovernanceVote>& votes);

// Early finality.
bool governanceCastsMatchSnapshot(const std::vector<GovernanceVoteCast>& casts, const GovernanceVote& vote);
// (locked, ok) of one active group.
std::pair<bool, bool> governanceGroupEarlyFinality(std::string_view group, int64_t weight, int64_t quorum,
                                                   const std::optional<frame::BigInt>& eligible,
                                                   const std::vector<GovernanceVoteCast>& casts);
platform::Result<std::string> governanceEarlyFinalityProofHash(const GovernanceEarlyFinalityProof& proof);
// Yes with the proof, or no with an empty proof.
std::pair<bool, GovernanceEarlyFinalityProof> governanceEarlyFinality(
    const std::vector<GovernanceVoteCast>& casts, const GovernanceVote& vote);

}  // namespace meshd::governance
