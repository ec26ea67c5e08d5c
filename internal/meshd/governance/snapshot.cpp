/*
 * Freezes the electorate and rules of a vote into a hashed snapshot and later turns cast payloads
 * into casts whose power comes from that snapshot. Building reads the active network settings,
 * lays them over defaults, collects voters from a voting-power source, checks the opening signer
 * against the wallet minimum, and hashes the result last. The built-in source reads balances, the
 * balance cache or the electorate through the App, and merges electorate entries that share a
 * voter key. Power is held as decimal text in whole units and is parsed only to add or compare.
 */
#include "meshd/governance/snapshot.h"

#include "meshd/chain/settings.h"
#include "meshd/frame/amounts.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/governance/electorate.h"
#include "meshd/governance/proposals.h"
#include "meshd/governance/signed_requests.h"
#include "meshd/governance/state.h"
#include "meshd/governance/tally.h"
#include "meshd/wallets/balance_caches.h"
#include "meshd/wallets/wallet_id.h"

namespace meshd::governance {

using platform::ErrorCode;
using platform::Result;

namespace {

// For data that cannot be read or completed, as opposed to refused(), which marks a request that
// was understood and turned down.
std::unexpected<platform::Error> unavailableError(std::string_view text) {
  return platform::fail(ErrorCode::Unavailable, std::string(text));
}

std::unexpected<platform::Error> refused(std::string_view text) {
  return platform::fail(ErrorCode::InvalidArgument, std::string(text));
}

}  // namespace

// An entry that is not an integer from 0 to 1000000 is passed over, so its default stays: a stored
// 2000000 changes nothing, while 250000 replaces the default. Keys without a default are added
// too. A value that is not an object gives the plain defaults.
std::map<std::string, int64_t> governanceIntSettings(const Json& value,
                                                     const std::map<std::string, int64_t>& defaults) {
  auto out = defaults;
  if (!value.is_object()) return out;
  for (const auto& [k, v] : value.as_object()) {
    // Numbers written as text do not count: "500000" in quotes leaves the default in place.
    if (v.is_string()) continue;
    auto n = strictInteger(v);
    if (n && *n >= 0 && *n <= 1000000) out[k] = *n;
  }
  return out;
}

// Hashes every field listed below in canonical JSON. SnapshotHash is not among them, so the hash
// can be computed before that field is filled and computed again later with the same result.
// Renaming, adding or dropping a key here changes the hash of every snapshot.
Result<std::string> hashGovernanceSnapshot(const GovernanceVoteSnapshot& s) {
  Json active = Json::object();
  for (const auto& [k, b] : s.ActiveGroups) active[k] = b;
  Json voters = Json::object();
  for (const auto& [k, v] : s.EligibleVoters) voters[k] = v.toJSON();
  return frame::canonicalHash(Json::obj({
      {"vote_id", s.VoteID},
      {"settings_revision", s.SettingsRevision},
      {"settings_hash", s.SettingsHash},
      {"created_at_unix", s.CreatedAtUnix},
      {"group_weights_ppm", recordjson::intMapJSON(s.GroupWeightsPPM)},
      {"thresholds_ppm", recordjson::intMapJSON(s.ThresholdsPPM)},
      {"quorum_ppm", recordjson::intMapJSON(s.QuorumPPM)},
      {"active_groups", std::move(active)},
      {"wallet_min_cast_power_units", s.WalletMinCastPowerUnits},
      {"eligible_voters", std::move(voters)},
      {"source", s.Source},
      {"limitations", s.Limitations.empty() ? Json() : recordjson::textsJSON(s.Limitations)},
  }));
}

// One unusable voter fails the whole call, so a partial electorate never comes back. The map holds
// positions in `out` rather than pointers, because growing the vector may move its elements.
Result<std::vector<GovernanceVoterSnapshot>> aggregateGovernanceVotingPowerBySigner(
    const std::vector<GovernanceVoterSnapshot>& voters) {
  std::vector<GovernanceVoterSnapshot> out;
  std::map<std::string, size_t> at;
  for (const auto& v : voters) {
    // Also guards the sum below, which dereferences the parsed powers without checking them again.
    if (!frame::positiveUnitsText(v.PowerUnits) || !wallets::isWalletID(v.VoterID) ||
        !isGovernanceGroup(v.Group)) {
      return unavailableError(kErrGovernanceSnapshotUnavailable);
    }
    std::string key = governanceVoterKey(v.Group, v.VoterID);
    auto it = at.find(key);
    if (it == at.end()) {
      at[key] = out.size();
      GovernanceVoterSnapshot first = v;
      // The entry may come to stand for several subjects, so it names none, even when only one
      // contributes.
      first.SubjectID.clear();
      first.SubjectLabel.clear();
      out.push_back(std::move(first));
      continue;
    }
    auto& held = out[it->second];
    // Powers "5" and "7" become "12". The sum goes back to text, since that is how the record
    // holds it.
    held.PowerUnits =
        (*frame::parseNonNegativeUnits(held.PowerUnits) + *frame::parseNonNegativeUnits(v.PowerUnits)).str();
    if (held.Source == v.Source || v.Source.empty()) continue;
    // "enroller" wins over any other source and is never replaced, because
    // buildGovernanceVoteSnapshot looks for it to add a limitation. Two other differing sources
    // become "combined_registry".
    held.Source = (held.Source == "enroller" || v.Source == "enroller") ? "enroller" : "combined_registry";
  }
  return out;
}

// The time argument is ignored: the balance is the one held now. It is not compared with the
// minimum here; the builder does that.
Result<GovernanceVoterSnapshot> appGovernanceWalletVotingPowerSource::GovernanceWalletVotingPower(
    const platform::Context& ctx, std::string_view walletID, int64_t) {
  auto units = wallets::calculateWalletBalanceUnits(*app_, ctx, std::string(walletID));
  if (!units) return unavailableError(kErrGovernanceSnapshotUnavailable);
  return GovernanceVoterSnapshot{std::string(walletID), "", "", "wallet", *units, "wallet_balance"};
}

Result<std::vector<GovernanceVoterSnapshot>>
appGovernanceWalletVotingPowerSource::GovernanceWalletVotingPowerSnapshot(const platform::Context& ctx,
                                                                          std::string_view minimum, int64_t) {
  auto* pool = app_->hotPool();
  if (!pool) return unavailableError(kErrGovernanceSnapshotUnavailable);
  auto conn = pool->acquire(ctx);
  if (!conn) return unavailableError(kErrGovernanceSnapshotUnavailable);
  // A unit is one billionth of the balance, so a minimum of 1500000000 selects balances from 1.5
  // up, and trunc drops any fraction of a unit. The "C" collation orders by bytes, whatever the
  // locale of the database.
  auto rows =
      conn->query(ctx,
                  "SELECT wallet_id::text, trunc(balance * 1000000000)::text FROM wallet_balance_cache"
                  " WHERE balance >= ($1::numeric / 1000000000) ORDER BY wallet_id COLLATE \"C\"",
                  {std::string(minimum)});
  if (!rows) return unavailableError(kErrGovernanceSnapshotUnavailable);
  std::vector<GovernanceVoterSnapshot> out;
  for (auto row : *rows) {
    auto id = row.get<std::string>(0);
    auto power = row.get<std::string>(1);
    if (!id || !power) return unavailableError(kErrGovernanceSnapshotUnavailable);
    // A malformed wallet ID drops only its own row, whereas a column that cannot be read fails the
    // whole list.
    if (!wallets::isWalletID(*id)) continue;
    out.push_back(GovernanceVoterSnapshot{*id, "", "", "wallet", *power, "certified_balance_cache"});
  }
  return out;
}

Result<std::vector<GovernanceVoterSnapshot>>
appGovernanceWalletVotingPowerSource::GovernanceVotingPowerSnapshot(const platform::Context& ctx,
                                                                    std::string_view minimum, int64_t) {
  appGovernanceElectorateSource electorate(*app_);
  auto page = electorate.GovernanceElectoratePageOf(ctx, minimum, "", 100000);
  // More than one page of 100000 voters is an error, as freezing the first page alone would shut
  // out the rest.
  if (!page || page->HasMore) return unavailableError(kErrGovernanceSnapshotUnavailable);
  return aggregateGovernanceVotingPowerBySigner(page->Voters);
}

// An empty signerWalletID skips the signer's eligibility check. Any failure returns an error and
// no partial snapshot.
Result<GovernanceVoteSnapshot> buildGovernanceVoteSnapshot(frame::App& app, const platform::Context& ctx,
                                                           std::string_view signerWalletID, int64_t now,
                                                           const GovernanceVote& vote,
                                                           GovernanceVotingPowerSource* source) {
  auto settings = chain::networkSystemState(app, ctx);
  if (!settings.state || settings.error) return unavailableError(kErrGovernanceSnapshotUnavailable);
  // The governance object itself must exist. Only the three maps inside it may be absent or partly
  // filled, in which case defaults apply.
  const Json* gov = settings.state->ActiveSettings.find("governance");
  if (!gov || !gov->is_object()) return unavailableError(kErrGovernanceSnapshotUnavailable);
  GovernanceVoteSnapshot s;
  s.GroupWeightsPPM =
      governanceIntSettings(frame::member(*gov, "group_weights_ppm"), defaultGovernanceGroupWeights());
  s.ThresholdsPPM =
      governanceIntSettings(frame::member(*gov, "thresholds_ppm"), defaultGovernanceThresholds());
  s.QuorumPPM = governanceIntSettings(frame::member(*gov, "quorum_ppm"), defaultGovernanceQuorums());
  auto minimum = governanceMinWalletCastPower(*gov);
  if (!minimum) return unavailableError(kErrGovernanceSnapshotUnavailable);
  s.VoteID = vote.VoteID;
  s.SettingsRevision = settings.state->SettingsRevision;
  s.SettingsHash = settings.state->SettingsHash;
  s.CreatedAtUnix = now;
  // Every group gets an entry, so an inactive one appears in the hash as false instead of being
  // left out.
  for (auto g : kGovernanceGroups) s.ActiveGroups[std::string(g)] = false;
  s.WalletMinCastPowerUnits = *minimum;
  s.Source = "vote_start";
  s.Limitations = {"delegation_not_available"};

  // Keeps a shared or newly made source alive until the function returns, because `source` is only
  // a raw pointer to it. A source passed by the caller stays the caller's.
  std::shared_ptr<GovernanceVotingPowerSource> owned;
  if (!source) {
    if (app.governance && app.governance->votingPower) {
      owned = app.governance->votingPower;
    } else if (app.hotPool()) {
      owned = std::make_shared<appGovernanceWalletVotingPowerSource>(app);
    } else {
      return unavailableError(kErrGovernanceVotingPowerSourceUnavailable);
    }
    source = owned.get();
  }
  // The full electorate is preferred over the wallet list. The built-in source offers both, so it
  // takes this branch.
  if (source->offersFullSnapshot()) {
    auto voters = source->GovernanceVotingPowerSnapshot(ctx, *minimum, now);
    if (!voters) return platform::fail(voters.error());
    bool bootstrap = false;
    for (auto& v : *voters) {
      if (!wallets::isWalletID(v.VoterID) || !isGovernanceGroup(v.Group)) continue;
      if (v.Source == "enroller") bootstrap = true;
      // The key is made before the move, which may empty v.VoterID.
      std::string key = governanceVoterKey(v.Group, v.VoterID);
      s.EligibleVoters[key] = std::move(v);
    }
    if (bootstrap) s.Limitations.push_back("node_availability_bootstrap_weight");
  } else if (source->offersWalletList()) {
    auto voters = source->GovernanceWalletVotingPowerSnapshot(ctx, *minimum, now);
    if (!voters) return platform::fail(voters.error());
    for (auto& v : *voters) {
      if (!wallets::isWalletID(v.VoterID) || v.Group != "wallet") continue;
      std::string key = v.VoterID;
      s.EligibleVoters[key] = std::move(v);
    }
  }
  if (!signerWalletID.empty()) {
    std::string signer(signerWalletID);
    GovernanceVoterSnapshot voter;
    // Found under the bare wallet ID. If the source listed its voters, absence from the list is a
    // refusal; only a source that answers for single wallets is asked now, and the snapshot then
    // holds just this signer.
    if (auto it = s.EligibleVoters.find(signer); it != s.EligibleVoters.end()) {
      voter = it->second;
    } else if (source->offersWalletList() || source->offersFullSnapshot()) {
      return refused(kErrGovernanceNoVotingPower);
    } else {
      auto fetched = source->GovernanceWalletVotingPower(ctx, signer, now);
      if (!fetched) return platform::fail(fetched.error());
      voter = std::move(*fetched);
    }
    // A single-wallet source may leave these blank; later steps need the group to activate it and
    // to match casts.
    if (voter.VoterID.empty()) voter.VoterID = signer;
    if (voter.Group.empty()) voter.Group = "wallet";
    if (voter.Source.empty()) voter.Source = "wallet_balance";
    auto power = frame::parseNonNegativeUnits(voter.PowerUnits);
    // Equal to the minimum is enough: with a minimum of "1000", "999" is refused and "1000"
    // passes.
    if (!power || *power < *frame::parseNonNegativeUnits(*minimum))
      return refused(kErrGovernanceNoVotingPower);
    s.EligibleVoters[signer] = std::move(voter);
  }
  // Runs after the signer is stored, so that the signer's group counts as active too.
  for (const auto& [_, v] : s.EligibleVoters) {
    if (frame::positiveUnitsText(v.PowerUnits) && isGovernanceGroup(v.Group)) s.ActiveGroups[v.Group] = true;
  }
  // Must stay the last step: a field changed afterwards would no longer agree with the hash.
  auto hash = hashGovernanceSnapshot(s);
  if (!hash) return platform::fail(hash.error());
  s.SnapshotHash = *hash;
  return s;
}

// All groups are active but no voter is listed, so deriveGovernanceCastFromSnapshot finds nobody
// in it. A hashing failure leaves SnapshotHash unset, as there is no error to return.
GovernanceVoteSnapshot newDevGovernanceSnapshot(int64_t now, const GovernanceVote& vote) {
  GovernanceVoteSnapshot s;
  s.VoteID = vote.VoteID;
  s.CreatedAtUnix = now;
  s.GroupWeightsPPM = defaultGovernanceGroupWeights();
  s.ThresholdsPPM = defaultGovernanceThresholds();
  s.QuorumPPM = defaultGovernanceQuorums();
  for (auto g : kGovernanceGroups) s.ActiveGroups[std::string(g)] = true;
  s.WalletMinCastPowerUnits = "1";
  s.Source = "dev_bypass";
  s.Limitations = {"dev mode accepts payload power_units for smoke tests"};
  if (auto hash = hashGovernanceSnapshot(s)) s.SnapshotHash = *hash;
  return s;
}

// The payload says who votes and for which group; the snapshot decides whether that counts and
// with what power. No signature is checked here, so the caller must have verified the request
// before.
Result<GovernanceVoteCast> deriveGovernanceCastFromSnapshot(
    const Json& payload, const std::optional<GovernanceVoteSnapshot>& snapshot,
    std::string_view signerWalletID, int64_t now) {
  auto cast = GovernanceVoteCastFromPayload(payload, now);
  if (!cast) return platform::fail(cast.error());
  if (!snapshot) return unavailableError(kErrGovernanceSnapshotUnavailable);
  // An empty signer skips this check.
  if (!signerWalletID.empty() && signerWalletID != cast->VoterID) {
    return platform::fail(ErrorCode::InvalidArgument, std::string(kErrGovernanceSignerMismatch));
  }
  const auto& voters = snapshot->EligibleVoters;
  auto it = voters.find(governanceVoterKey(cast->Group, cast->VoterID));
  // Wallet lists are stored under the bare wallet ID, so that is tried when the group key finds
  // nothing.
  if (it == voters.end()) it = voters.find(cast->VoterID);
  if (it == voters.end()) return refused(kErrGovernanceVoterNotEligible);
  const auto& voter = it->second;
  auto active = snapshot->ActiveGroups.find(voter.Group);
  // Comparing groups matters after the bare-ID lookup: a cast for another group may have found the
  // voter's wallet entry, and must not use its power.
  if (active == snapshot->ActiveGroups.end() || !active->second || voter.Group != cast->Group) {
    return refused(kErrGovernanceGroupInactive);
  }
  if (!frame::positiveUnitsText(voter.PowerUnits)) return refused(kErrGovernanceNoVotingPower);
  // Replaces whatever power the payload claimed.
  cast->PowerUnits = voter.PowerUnits;
  cast->SignatureStatus = "verified";
  cast->VerificationStatus = "verified";
  return cast;
}

}  // namespace meshd::governance
