/*
 * Binds a vote, its policy and its result together by canonical hashes. enrichGovernanceResult
 * first fills the vote's missing commitments, then derives the effective time and power totals,
 * and last hashes them all into ResultHash. The settings draft carries that hash on, together with
 * the action hash and activation time, so a chain entry can be traced to the result behind it.
 * Field names, defaults and null handling are part of the hashed input; changing one changes the
 * hashes.
 */
#include "meshd/governance/commitments.h"

#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/text.h"
#include "meshd/governance/proposals.h"
#include "meshd/governance/tally.h"

namespace meshd::governance {

using platform::ErrorCode;
using platform::Result;
using platform::Status;

namespace {

// Absent becomes null and the key stays in the hashed object, so "no time" and a time of 0 hash
// differently.
Json optionalInt(const std::optional<int64_t>& v) {
  return v ? Json(*v) : Json();
}

// The default applies to idempotency keys only; a blank network id stays empty in the result and
// its hash.
std::string keyNetwork(std::string_view networkID) {
  auto n = frame::trimSpace(networkID);
  return n.empty() ? std::string("orvek-mainnet") : std::string(n);
}

}  // namespace

// Fills only fields that are still unset, so a repeated call leaves existing hashes alone. A null
// vote counts as success.
Status ensureGovernanceVoteCommitments(GovernanceVote* vote) {
  if (!vote) return {};
  GovernanceVote& v = *vote;
  if (v.FinalizeDueAtUnix == 0) v.FinalizeDueAtUnix = v.VoteEndUnix;
  if (v.LifecycleStatus.empty()) v.LifecycleStatus = "open";
  if (v.FinalizationMode.empty()) v.FinalizationMode = "automatic";
  if (v.ActivationMode.empty()) v.ActivationMode = "immediate";
  // Covers the proposal type as well as the body, so equal bodies under different types get
  // different hashes.
  if (v.ActionHash.empty()) {
    auto h = frame::canonicalHash(Json::obj({{"proposal_type", v.ProposalType}, {"proposal", v.Proposal}}));
    if (!h) return platform::fail(h.error());
    v.ActionHash = *h;
  }
  // Must follow the ActivationMode default above, because the mode is part of the policy. A vote
  // without a snapshot is hashed over the first five fields alone.
  if (v.PolicyHash.empty()) {
    Json policy = Json::obj({
        {"activation_mode", v.ActivationMode},
        {"deposit_units", v.DepositUnits},
        {"duration_days", v.DurationDays},
        {"effective_at_unix", optionalInt(v.EffectiveAtUnix)},
        {"snapshot_hash", v.SnapshotHash},
    });
    if (v.Snapshot) {
      const auto& s = *v.Snapshot;
      policy["settings_revision"] = s.SettingsRevision;
      policy["settings_hash"] = s.SettingsHash;
      policy["group_weights_ppm"] = recordjson::intMapJSON(s.GroupWeightsPPM);
      policy["thresholds_ppm"] = recordjson::intMapJSON(s.ThresholdsPPM);
      policy["quorum_ppm"] = recordjson::intMapJSON(s.QuorumPPM);
      Json active = Json::object();
      for (const auto& [k, b] : s.ActiveGroups) active[k] = b;
      policy["active_groups"] = std::move(active);
      policy["wallet_min_cast_power_units"] = s.WalletMinCastPowerUnits;
    }
    auto h = frame::canonicalHash(policy);
    if (!h) return platform::fail(h.error());
    v.PolicyHash = *h;
  }
  return {};
}

// A time fixed on the vote wins over every mode. Otherwise "at_time" adds the proposal's delay, so
// finalizing at 1000 with a delay of 600 gives 1600, and "next_epoch" gives nothing. Remaining
// modes take effect at finalization.
std::optional<int64_t> governanceEffectiveAt(int64_t finalizedAt, const GovernanceVote& vote) {
  if (vote.EffectiveAtUnix) return vote.EffectiveAtUnix;
  if (vote.ActivationMode == "at_time") {
    if (vote.ProposalType != "settings_update") return std::nullopt;
    auto delay = strictInteger(frame::member(vote.Proposal, "effective_delay_seconds"));
    // A missing, non-integer or negative delay yields no time rather than an immediate one; a
    // delay of 0 is valid.
    if (!delay || *delay < 0) return std::nullopt;
    return finalizedAt + *delay;
  }
  if (vote.ActivationMode == "next_epoch") return std::nullopt;
  return finalizedAt;
}

// The vote is taken by value, so commitments filled in here reach the caller only through the
// hashes copied into the result.
Result<GovernanceTallyResult> enrichGovernanceResult(std::string_view networkID,
                                                     const std::vector<GovernanceVoteCast>& casts,
                                                     int64_t finalizedAt, GovernanceVote vote,
                                                     GovernanceTallyResult result) {
  if (auto st = ensureGovernanceVoteCommitments(&vote); !st) return platform::fail(st.error());
  // Settled before the effective time is derived, so both times in the result rest on the same
  // clock value.
  finalizedAt = nowUnixOrCurrent(finalizedAt);
  auto effective = governanceEffectiveAt(finalizedAt, vote);
  frame::BigInt eligible = 0;
  for (const auto& [_, p] : governanceEligiblePowerByGroup(vote.Snapshot)) eligible += p;
  PowerMap byOption;
  frame::BigInt participating = 0;
  for (const auto& c : casts) {
    auto p = frame::parseNonNegativeUnits(c.PowerUnits);
    // Skipped casts count neither per option nor as participation: casts of 5 units, of 0 units,
    // and of 3 units for an unknown option give a participating power of 5.
    if (!p || *p <= 0 || !isGovernanceOption(c.Option)) continue;
    byOption[c.Option] += *p;
    participating += *p;
  }
  std::string network(frame::trimSpace(networkID));
  result.NetworkID = network;
  result.SnapshotHash = vote.SnapshotHash;
  result.PolicyHash = vote.PolicyHash;
  result.ActionHash = vote.ActionHash;
  result.ActivationMode = vote.ActivationMode;
  result.EndsAtUnix = vote.VoteEndUnix;
  result.FinalizedAtUnix = finalizedAt;
  result.EffectiveAtUnix = effective;
  result.QuorumMet = !result.NoQuorum;
  result.EligiblePowerUnits = eligible.str();
  result.ParticipatingPower = participating.str();
  result.PowerByOptionUnits = stringifyOptionPower(byOption);
  result.IdempotencyKey = governanceFinalizeIdempotencyKey(network, vote.VoteID);
  // With an end at 2000, finalizing at 1999 needs proof that the outcome can no longer change, and
  // without it the call fails with Conflict. At 2000 no proof is needed.
  if (finalizedAt < vote.VoteEndUnix) {
    auto [final, proof] = governanceEarlyFinality(casts, vote);
    if (!final) return platform::fail(ErrorCode::Conflict, std::string(kErrGovernanceVoteNotReady));
    result.EarlyFinality = std::move(proof);
  }
  Json powerByOption = Json::object();
  for (const auto& [k, v] : result.PowerByOptionUnits) powerByOption[k] = v;
  // FinalizedAtUnix is not hashed itself, but an immediate vote without a fixed time takes it as
  // effective_at_unix. Finalizing such a vote at 1000 or at 1001 therefore gives different hashes.
  Json hashInput = Json::obj({
      {"network_id", network},
      {"proposal_id", vote.VoteID},
      {"snapshot_hash", vote.SnapshotHash},
      {"policy_hash", vote.PolicyHash},
      {"action_hash", vote.ActionHash},
      {"ends_at_unix", vote.VoteEndUnix},
      {"eligible_power_units", result.EligiblePowerUnits},
      {"participating_power_units", result.ParticipatingPower},
      {"power_by_option_units", std::move(powerByOption)},
      {"final_ppm", recordjson::intMapJSON(result.FinalPPM)},
      {"quorum_met", result.QuorumMet},
      {"outcome", result.Outcome},
      {"activation_mode", vote.ActivationMode},
      {"effective_at_unix", optionalInt(effective)},
  });
  // The key is added only when a proof exists, so results finalized on time have no such field in
  // their hash.
  if (result.EarlyFinality) hashInput["early_finality_proof_hash"] = result.EarlyFinality->ProofHash;
  auto hash = frame::canonicalHash(hashInput);
  if (!hash) return platform::fail(hash.error());
  result.ResultHash = *hash;
  return result;
}

// Carries no result hash, so every attempt to finalize the same vote on a network shares one key.
std::string governanceFinalizeIdempotencyKey(std::string_view networkID, std::string_view voteID) {
  return "governance-finalize:" + keyNetwork(networkID) + ":" + std::string(frame::trimSpace(voteID));
}

// Includes the result hash, so the key belongs to one specific result of the vote.
std::string governanceApplyIdempotencyKey(std::string_view networkID, std::string_view voteID,
                                          std::string_view resultHash) {
  return "governance-apply:" + keyNetwork(networkID) + ":" + std::string(frame::trimSpace(voteID)) + ":" +
         std::string(frame::trimSpace(resultHash));
}

// Same parts as the apply key; the prefix keeps the two effects of one result apart.
std::string governanceDepositIdempotencyKey(std::string_view networkID, std::string_view voteID,
                                            std::string_view resultHash) {
  return "governance-deposit:" + keyNetwork(networkID) + ":" + std::string(frame::trimSpace(voteID)) + ":" +
         std::string(frame::trimSpace(resultHash));
}

// Builds the entry without appending it. Both config hashes come from the caller, since the merged
// settings are not known here.
Result<chain::SystemChainEntryDraft> buildSettingsUpdateApplicationDraftForResult(
    std::string_view chainID, int64_t createdAt, std::string_view signerWalletID,
    std::string_view previousConfigHash, std::string_view configHash, const GovernanceVote& vote,
    const GovernanceTallyResult& result) {
  if (vote.ProposalType != "settings_update") {
    return platform::fail(ErrorCode::InvalidArgument,
                          "settings update application requires settings_update proposal");
  }
  auto normal = normalizeSettingsUpdateProposal(vote.Proposal);
  if (!normal) return platform::fail(normal.error());
  // Hashes the normalized proposal, whereas an action hash computed above covers the type and the
  // proposal as stored; the two are not interchangeable.
  auto proposalHash = frame::canonicalHash(*normal);
  if (!proposalHash) return platform::fail(proposalHash.error());
  // The result's time comes first. The fallback treats createdAt as the finalization time, so it
  // can differ from the time derived at finalization.
  std::optional<int64_t> activation = result.EffectiveAtUnix;
  if (!activation) activation = governanceEffectiveAt(createdAt, vote);
  if (!activation)
    return platform::fail(ErrorCode::InvalidArgument, "settings update activation time is unavailable");
  std::string actionHash(frame::trimSpace(result.ActionHash));
  if (actionHash.empty()) actionHash = vote.ActionHash;

  chain::SystemChainEntryDraft d;
  d.ChainID = std::string(chainID);
  d.EntryType = "SETTINGS_UPDATE";
  d.Payload = Json::obj({
      {"settings", frame::member(*normal, "settings")},
      {"reason", frame::member(*normal, "reason")},
      {"vote_id", vote.VoteID},
      {"proposal_hash", *proposalHash},
      {"action_hash", actionHash},
      {"source_result_hash", result.ResultHash},
      {"previous_config_hash", std::string(previousConfigHash)},
      {"config_hash", std::string(configHash)},
  });
  d.CreatedAt = createdAt;
  d.EffectiveFrom = activation;
  // An empty signer leaves the field unset, as happens for automatic application.
  if (!signerWalletID.empty()) d.SignerWalletID = std::string(signerWalletID);
  d.Status = "active";
  return d;
}

}  // namespace meshd::governance
