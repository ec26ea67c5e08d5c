/*
 * Turns a vote's casts and snapshot into a decision, and separately tells whether YES can already
 * be declared before the vote ends. Settings are layered first, then casts are summed into one
 * winner per group, and the group winners are weighed against one another, so raw power does not
 * carry from one group to another. Early finality starts from the same settings and group tally
 * but first refuses casts that differ from the snapshot; it ends by running the full tally and
 * hashing a proof. Shares are whole parts per million, rounded down.
 */
#include "meshd/governance/tally.h"

#include <algorithm>
#include <set>

#include "meshd/frame/canonical.h"
#include "meshd/governance/proposals.h"

namespace meshd::governance {

using frame::BigInt;

namespace {

// ABSTAIN is left out, so it counts toward quorum but cannot win a group or the vote.
const std::vector<std::string>& winnerCandidates() {
  static const std::vector<std::string> c = {"YES", "NO", "COMPLAINT"};
  return c;
}

// Empty for zero as well as for text that does not parse, so callers treat both as unusable power.
std::optional<BigInt> positivePower(std::string_view text) {
  auto n = frame::parseNonNegativeUnits(text);
  if (!n || *n <= 0) return std::nullopt;
  return n;
}

// A missing key reads as 0 and, unlike with operator[], is not inserted.
int64_t lookup(const PPMMap& m, std::string_view key) {
  auto it = m.find(std::string(key));
  return it == m.end() ? 0 : it->second;
}

// A group without an entry counts as inactive.
bool lookup(const ActiveMap& m, std::string_view key) {
  auto it = m.find(std::string(key));
  return it != m.end() && it->second;
}

// An unknown group or a value out of range is dropped and the earlier value stays. The minimum
// also picks the upper bound: weights pass 0 and are not held to 1000000, quorums pass 1 and are.
void layGroupPPM(PPMMap& into, const PPMMap& from, int64_t minimum) {
  for (const auto& [k, v] : from) {
    if (isGovernanceGroup(k) && v >= minimum && v <= (minimum == 0 ? INT64_MAX : 1000000)) into[k] = v;
  }
}

}  // namespace

// Relay and storage together weigh 450000, as much as wallet alone, so these two sides tie unless
// service picks one.
const PPMMap& defaultGovernanceGroupWeights() {
  static const PPMMap m = {{"relay", 225000}, {"storage", 225000}, {"wallet", 450000}, {"service", 100000}};
  return m;
}

// One part per million: 1 unit cast of 2000000 eligible rounds down to 0 and fails, 2 units give 1
// and pass.
const PPMMap& defaultGovernanceQuorums() {
  static const PPMMap m = {{"relay", 1}, {"storage", 1}, {"wallet", 1}, {"service", 1}};
  return m;
}

// 500001 is the smallest share above one half. default_simple_majority also serves proposal types
// without an entry, so it must stay in the table.
const PPMMap& defaultGovernanceThresholds() {
  static const PPMMap m = {{"default_simple_majority", 500001},
                           {"settings_update", 500001},
                           {"block_delete_or_blocklist", 500001},
                           {"node_approve", 500001},
                           {"node_remove", 500001},
                           {"service_approve", 500001},
                           {"emergency_ratification", 500001},
                           {"wallet_action_block", 600000},
                           {"token_mint", 666667},
                           {"dev_fund_wallet_change", 700001}};
  return m;
}

PPMMap governanceThresholds(const PPMMap* overrides) {
  PPMMap out = defaultGovernanceThresholds();
  if (overrides) {
    for (const auto& [k, v] : *overrides) {
      if (v >= 1 && v <= 1000000) out[k] = v;
    }
  }
  return out;
}

// Three layers, the later winning: built-in tables, the vote's snapshot, the caller's arguments.
// Weights, thresholds and quorums merge entry by entry, so a partial table changes just the keys
// it names.
governanceTallySettingsResult governanceTallySettings(const PPMMap* weights, const PPMMap* thresholds,
                                                      const PPMMap* quorums, const ActiveMap* active,
                                                      const GovernanceVote& vote) {
  governanceTallySettingsResult s;
  s.Weights = defaultGovernanceGroupWeights();
  s.Thresholds = defaultGovernanceThresholds();
  s.Quorums = defaultGovernanceQuorums();
  for (auto g : kGovernanceGroups) s.Active[std::string(g)] = true;
  if (vote.Snapshot) {
    layGroupPPM(s.Weights, vote.Snapshot->GroupWeightsPPM, 0);
    s.Thresholds = governanceThresholds(&vote.Snapshot->ThresholdsPPM);
    layGroupPPM(s.Quorums, vote.Snapshot->QuorumPPM, 1);
    for (const auto& [k, b] : vote.Snapshot->ActiveGroups) s.Active[k] = b;
  }
  if (weights) layGroupPPM(s.Weights, *weights, 0);
  if (thresholds) {
    for (const auto& [k, v] : *thresholds) {
      if (v >= 1 && v <= 1000000) s.Thresholds[k] = v;
    }
  }
  if (quorums) layGroupPPM(s.Quorums, *quorums, 1);
  if (active) {
    // Unlike the other tables, a given active map replaces the snapshot's flags: a group it does
    // not name is active again even if the snapshot had switched it off.
    s.Active.clear();
    for (auto g : kGovernanceGroups) s.Active[std::string(g)] = true;
    for (const auto& [k, b] : *active) s.Active[k] = b;
  }
  return s;
}

PowerMap governanceEligiblePowerByGroup(const std::optional<GovernanceVoteSnapshot>& snapshot) {
  PowerMap out;
  for (auto g : kGovernanceGroups) out[std::string(g)] = 0;
  if (!snapshot) return out;
  for (const auto& [_, voter] : snapshot->EligibleVoters) {
    if (!isGovernanceGroup(voter.Group)) continue;
    // Unusable power adds nothing. A group left at 0 has no base for a quorum share, so the tally
    // asks for some cast power instead and early finality refuses the group.
    if (auto p = positivePower(voter.PowerUnits)) out[voter.Group] += *p;
  }
  return out;
}

std::pair<std::string, bool> maxPowerOption(const PowerMap& power,
                                            const std::vector<std::string>& candidates) {
  // Starting below 0 lets the first candidate lead even with a sum of 0; the check after the loop
  // drops such a lead together with its tie.
  BigInt best = -1;
  bool tie = false;
  std::string leader;
  for (const auto& option : candidates) {
    auto it = power.find(option);
    BigInt sum = it == power.end() ? BigInt(0) : it->second;
    if (sum > best) {
      best = sum;
      leader = option;
      // A higher sum clears a tie found lower down: YES 3, NO 3, COMPLAINT 5 gives COMPLAINT,
      // untied.
      tie = false;
    } else if (sum == best) {
      tie = true;
    }
  }
  if (best > 0) return {leader, tie};
  return {"", false};
}

std::map<std::string, std::string> stringifyOptionPower(const PowerMap& power) {
  std::map<std::string, std::string> out;
  for (std::string_view option : {"YES", "NO", "COMPLAINT", "ABSTAIN"}) {
    auto it = power.find(std::string(option));
    out[std::string(option)] = it == power.end() ? "0" : it->second.str();
  }
  return out;
}

GovernanceGroupTally tallyGovernanceGroup(std::string_view group, int64_t weight, bool active, int64_t quorum,
                                          const std::optional<BigInt>& eligible,
                                          const std::vector<GovernanceVoteCast>& casts) {
  PowerMap sums = {{"YES", 0}, {"NO", 0}, {"ABSTAIN", 0}, {"COMPLAINT", 0}};
  BigInt total = 0;
  GovernanceGroupTally g;
  for (const auto& c : casts) {
    // Casts of other groups are skipped before the checks, so they do not count as ignored.
    if (c.Group != group) continue;
    auto p = positivePower(c.PowerUnits);
    if (!p || !isGovernanceOption(c.Option)) {
      ++g.IgnoredCasts;
      continue;
    }
    sums[c.Option] += *p;
    total += *p;
  }
  auto [leader, leaderTie] = maxPowerOption(sums, winnerCandidates());
  // Abstaining power joins an untied leader. With YES 4, NO 3 and ABSTAIN 2, YES rises to 6 while
  // ABSTAIN stays 2 and the total 9, so the option powers can add up to more than the total.
  if (!leader.empty() && !leaderTie && sums["ABSTAIN"] > 0) {
    sums[leader] += sums["ABSTAIN"];
    g.AbstainAllocatedTo = leader;
  }
  auto [winner, tie] = maxPowerOption(sums, winnerCandidates());
  // A group with nothing but abstentions has a total above 0 yet neither a winner nor a tie.
  if (total > 0) {
    g.Tie = tie;
    if (!tie) g.Winner = winner;
  }
  if (!active) {
    g.QuorumMet = true;
  } else if (eligible && *eligible > 0) {
    // Multiplied before the division, which would otherwise round partial participation down to 0.
    // Abstentions count as participation.
    BigInt participation = total * 1000000 / *eligible;
    g.QuorumMet = participation >= quorum;
  } else {
    g.QuorumMet = total > 0;
  }
  g.TotalPowerUnits = total.str();
  g.PowerByOptionUnits = stringifyOptionPower(sums);
  g.WeightPPM = weight;
  g.Active = active;
  return g;
}

// A group winner carries its group's whole weight, whatever the margin inside the group.
GovernanceTallyResult TallyGovernanceVote(const GovernanceVote& vote,
                                          const std::vector<GovernanceVoteCast>& casts, const PPMMap* weights,
                                          const PPMMap* thresholds, const PPMMap* quorums,
                                          const ActiveMap* active) {
  auto s = governanceTallySettings(weights, thresholds, quorums, active, vote);
  PPMMap effective = governanceThresholds(&s.Thresholds);
  auto it = effective.find(vote.ProposalType);
  int64_t threshold = it != effective.end() ? it->second : effective["default_simple_majority"];
  PowerMap eligible = governanceEligiblePowerByGroup(vote.Snapshot);

  GovernanceTallyResult r;
  r.VoteID = vote.VoteID;
  r.ThresholdPPM = threshold;
  int64_t activeWeight = 0;
  std::map<std::string, int64_t> weighted = {{"YES", 0}, {"NO", 0}, {"COMPLAINT", 0}};
  for (auto gv : kGovernanceGroups) {
    std::string group(gv);
    int64_t weight = lookup(s.Weights, group);
    bool isActive = lookup(s.Active, group);
    auto tally =
        tallyGovernanceGroup(group, weight, isActive, lookup(s.Quorums, group), eligible[group], casts);
    if (isActive) {
      // A tied or all-abstaining group still adds to the divisor, so it lowers the share of the
      // options that did win groups.
      activeWeight += weight;
      if (tally.QuorumMet && !tally.Winner.empty()) weighted[tally.Winner] += weight;
      if (!tally.QuorumMet) {
        r.Reasons.push_back(group + "_quorum_failed");
        r.NoQuorum = true;
      }
    }
    r.Groups[group] = std::move(tally);
  }
  for (const auto& option : winnerCandidates()) {
    // Filled before the quorum check, so a NO_QUORUM result still reports shares: YES from all
    // groups but a silent service shows 900000.
    r.FinalPPM[option] = activeWeight > 0 ? weighted[option] * 1000000 / activeWeight : 0;
  }
  r.QuorumMet = !r.NoQuorum;
  // One active group short of its quorum leaves the whole vote undecided.
  if (r.NoQuorum) {
    r.Status = "no_quorum";
    r.Outcome = "NO_QUORUM";
    return r;
  }
  int64_t best = -1;
  bool tie = false;
  std::string winner;
  for (const auto& option : winnerCandidates()) {
    if (weighted[option] > best) {
      best = weighted[option];
      winner = option;
      tie = false;
    } else if (weighted[option] == best) {
      tie = true;
    }
  }
  // Without a group winner, or without an active group, all sums are 0 and the vote ends here too.
  if (tie || best <= 0) {
    r.Status = "tie_no_decision";
    r.Outcome = "TIE_NO_DECISION";
    r.Tie = true;
    return r;
  }
  r.WinningOption = winner;
  if (winner == "YES") {
    // The threshold binds YES alone: 550000 leads NO at 450000 but is rejected under a threshold
    // of 600000.
    bool passed = r.FinalPPM["YES"] >= threshold;
    r.Status = passed ? "passed" : "rejected";
    r.Outcome = passed ? "YES_PASSED" : "THRESHOLD_NOT_MET";
  } else if (winner == "NO") {
    r.Status = "rejected";
    r.Outcome = "NO_WON";
  } else {
    r.Status = "complaint_won";
    r.Outcome = "COMPLAINT_WON";
  }
  return r;
}

void sortGovernanceVotes(std::vector<GovernanceVote>& votes) {
  std::sort(votes.begin(), votes.end(), [](const GovernanceVote& a, const GovernanceVote& b) {
    if (a.VoteStartUnix != b.VoteStartUnix) return a.VoteStartUnix > b.VoteStartUnix;
    return a.VoteID < b.VoteID;
  });
}

// One cast that does not fit refuses the whole list; nothing is filtered out. Without a snapshot
// just an empty list matches.
bool governanceCastsMatchSnapshot(const std::vector<GovernanceVoteCast>& casts, const GovernanceVote& vote) {
  if (!vote.Snapshot) return casts.empty();
  std::set<std::string> seen;
  for (const auto& c : casts) {
    // The end is exclusive: a cast stamped exactly at it is too late.
    if (c.CreatedAtUnix >= vote.VoteEndUnix) return false;
    if (!isGovernanceOption(c.Option)) return false;
    if (c.SignatureStatus != "verified" || c.VerificationStatus != "verified") return false;
    std::string key = governanceVoterKey(c.Group, c.VoterID);
    const auto& voters = vote.Snapshot->EligibleVoters;
    auto it = voters.find(key);
    // Falls back to an entry keyed by the bare voter id; the comparison below still requires the
    // same group and id.
    if (it == voters.end()) it = voters.find(c.VoterID);
    if (it == voters.end()) return false;
    if (!seen.insert(key).second) return false;
    const auto& voter = it->second;
    // Power is compared as text, so the same number written differently does not match.
    if (voter.Group != c.Group || voter.VoterID != c.VoterID || voter.PowerUnits != c.PowerUnits)
      return false;
  }
  return true;
}

// ok says whether the group can be judged at all, locked whether YES stays its winner however the
// uncast power votes.
std::pair<bool, bool> governanceGroupEarlyFinality(std::string_view group, int64_t weight, int64_t quorum,
                                                   const std::optional<BigInt>& eligible,
                                                   const std::vector<GovernanceVoteCast>& casts) {
  auto tally = tallyGovernanceGroup(group, weight, true, quorum, eligible, casts);
  if (!tally.QuorumMet || !eligible || *eligible <= 0) return {false, false};
  BigInt participating = 0, yes = 0, no = 0, complaint = 0;
  for (const auto& c : casts) {
    if (c.Group != group) continue;
    auto p = positivePower(c.PowerUnits);
    if (!p) return {false, false};
    participating += *p;
    if (c.Option == "YES") yes += *p;
    if (c.Option == "NO") no += *p;
    if (c.Option == "COMPLAINT") complaint += *p;
  }
  if (participating > *eligible) return {false, false};
  BigInt remaining = *eligible - participating;
  // All uncast power is given to the strongest rival. Of 10 eligible, YES 5 and NO 3 leave 2, and
  // 5 > 3 + 2 fails; YES 6 and NO 3 leave 1, and 6 > 4 locks. Abstentions are used up and would
  // join the leader, so they are left out.
  return {yes > no + remaining && yes > complaint + remaining, true};
}

// ProofHash itself is not covered, so hashing a finished proof again gives the same value.
platform::Result<std::string> governanceEarlyFinalityProofHash(const GovernanceEarlyFinalityProof& proof) {
  return frame::canonicalHash(Json::obj({
      {"mode", proof.Mode},
      {"locked_yes_groups", recordjson::textsJSON(proof.LockedYesGroups)},
      {"guaranteed_yes_weight_ppm", proof.GuaranteedYesWeightPPM},
      {"active_weight_ppm", proof.ActiveWeightPPM},
      {"guaranteed_yes_ppm", proof.GuaranteedYesPPM},
      {"threshold_ppm", proof.ThresholdPPM},
  }));
}

std::pair<bool, GovernanceEarlyFinalityProof> governanceEarlyFinality(
    const std::vector<GovernanceVoteCast>& casts, const GovernanceVote& vote) {
  const std::pair<bool, GovernanceEarlyFinalityProof> no{false, {}};
  if (!vote.Snapshot || vote.Snapshot->EligibleVoters.empty()) return no;
  if (!governanceCastsMatchSnapshot(casts, vote)) return no;
  auto s = governanceTallySettings(nullptr, nullptr, nullptr, nullptr, vote);
  PowerMap eligible = governanceEligiblePowerByGroup(vote.Snapshot);
  int64_t activeWeight = 0, guaranteed = 0;
  std::vector<std::string> locked;
  for (auto gv : kGovernanceGroups) {
    std::string group(gv);
    if (!lookup(s.Active, group)) continue;
    int64_t weight = lookup(s.Weights, group);
    auto [isLocked, ok] =
        governanceGroupEarlyFinality(group, weight, lookup(s.Quorums, group), eligible[group], casts);
    // An unlocked group merely adds no guaranteed weight, but an active group that cannot be
    // judged, such as one short of quorum, stops early finality.
    if (!ok) return no;
    activeWeight += weight;
    if (isLocked) {
      guaranteed += weight;
      locked.push_back(group);
    }
  }
  if (activeWeight <= 0) return no;
  PPMMap thresholds = governanceThresholds(&s.Thresholds);
  auto it = thresholds.find(vote.ProposalType);
  int64_t threshold = it != thresholds.end() ? it->second : thresholds["default_simple_majority"];
  int64_t guaranteedPPM = guaranteed * 1000000 / activeWeight;
  // Reaching the threshold is not enough: under a threshold of 500000, a locked 500000 of 1000000
  // could still be tied by the other half.
  if (guaranteedPPM < threshold || guaranteed <= activeWeight - guaranteed) return no;
  auto tally = TallyGovernanceVote(vote, casts);
  if (tally.Status != "passed" || tally.Outcome != "YES_PASSED") return no;
  // A fixed order, since the list goes into the hash.
  std::sort(locked.begin(), locked.end());
  GovernanceEarlyFinalityProof proof;
  proof.Mode = "irreversible_yes";
  proof.LockedYesGroups = std::move(locked);
  proof.GuaranteedYesWeightPPM = guaranteed;
  proof.ActiveWeightPPM = activeWeight;
  proof.GuaranteedYesPPM = guaranteedPPM;
  proof.ThresholdPPM = threshold;
  auto hash = governanceEarlyFinalityProofHash(proof);
  if (!hash) return no;
  proof.ProofHash = *hash;
  return {true, proof};
}

}  // namespace meshd::governance
