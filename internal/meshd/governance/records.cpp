/*
 * Turns the governance records into JSON and back, and answers small questions about group names,
 * option names and voter keys. Writing builds an object member by member and nests the parts a
 * record holds, such as the voters of a snapshot or the group tallies of a result. Reading starts
 * from a default record, checks that the value is an object, runs the typed member readers in a
 * fixed order, then reads nested records through their own fromJSON. The first failure ends a read
 * and the half-filled record is dropped, so a caller gets either a whole record or an error. The
 * functions keep no state between calls.
 */
#include "meshd/governance/records.h"

#include <algorithm>

#include "meshd/frame/text.h"

namespace meshd::governance {

using platform::ErrorCode;
using platform::Result;
using platform::Status;

// The match is exact, including case: "wallet" is a group and "Wallet" is not.
bool isGovernanceGroup(std::string_view group) {
  return std::find(kGovernanceGroups.begin(), kGovernanceGroups.end(), group) != kGovernanceGroups.end();
}

// Options are matched in upper case, so "YES" is accepted and "yes" is refused.
bool isGovernanceOption(std::string_view option) {
  return std::find(kGovernanceOptions.begin(), kGovernanceOptions.end(), option) != kGovernanceOptions.end();
}

// The group prefix keeps equal ids in different groups apart: "n1" becomes "relay:n1" for relay
// and "storage:n1" for storage, while a wallet id "w1" stays "w1". The group is not checked here;
// an unknown name simply becomes the prefix.
std::string governanceVoterKey(std::string_view group, std::string_view voterID) {
  if (group == "wallet") return std::string(voterID);
  return std::string(group) + ":" + std::string(voterID);
}

namespace recordjson {

namespace {

// Treats a missing member and an explicit null alike, so the readers need one test for both. The
// pointer refers into obj and must not be used once obj changes or goes away.
const Json* present(const Json& obj, std::string_view key) {
  const Json* v = obj.find(key);
  if (!v || v->is_null()) return nullptr;
  return v;
}

// Gives every reader the same message form, for example "tie: boolean expected" when tie holds a
// text.
Status kindError(std::string_view key, std::string_view what) {
  return platform::fail(ErrorCode::Parse, std::string(key) + ": " + std::string(what) + " expected");
}

// Accepts the three forms in which a parsed or built value may hold an integer: signed, unsigned,
// or the text of a number. Anything else gives nullopt, which the readers turn into an error that
// names the member.
std::optional<int64_t> integerOf(const Json& v) {
  if (v.is_int()) return v.as_int();
  if (v.is_uint()) {
    // The bound is tested in the unsigned type before the cast, so 9223372036854775807 passes and
    // 9223372036854775808 gives nullopt instead of turning negative.
    if (v.as_uint() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v.as_uint());
  }
  if (v.is_number_text()) return frame::parseDecimalInt64(v.as_number_text());
  return std::nullopt;
}

}  // namespace

// The text is stored as it stands, with no trimming. A JSON number is not turned into text, so an
// amount such as power_units must be a JSON string.
Status readText(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = present(obj, key);
  if (!v) return {};
  if (!v->is_string()) return kindError(key, "text");
  out = v->as_string();
  return {};
}

Status readInt(const Json& obj, std::string_view key, int64_t& out) {
  const Json* v = present(obj, key);
  if (!v) return {};
  // The value goes through an optional first, so out keeps its old value when the member is no
  // integer.
  auto n = integerOf(*v);
  if (!n) return kindError(key, "integer");
  out = *n;
  return {};
}

// Lets the caller tell "not given" from zero: an absent member leaves the optional as it was,
// while 0 sets it to 0.
Status readOptInt(const Json& obj, std::string_view key, std::optional<int64_t>& out) {
  const Json* v = present(obj, key);
  if (!v) return {};
  auto n = integerOf(*v);
  if (!n) return kindError(key, "integer");
  out = *n;
  return {};
}

Status readBool(const Json& obj, std::string_view key, bool& out) {
  const Json* v = present(obj, key);
  if (!v) return {};
  if (!v->is_bool()) return kindError(key, "boolean");
  out = v->as_bool();
  return {};
}

// Keeps the list order and any repeated entries. An empty list counts as present and clears out,
// unlike a missing member.
Status readTexts(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  const Json* v = present(obj, key);
  if (!v) return {};
  if (!v->is_array()) return kindError(key, "list");
  // Old entries go only once the member is known to be a list. If a later item is no string, out
  // is left holding the items before it, so a caller must not use out after an error.
  out.clear();
  for (const auto& item : v->as_array()) {
    if (!item.is_string()) return kindError(key, "list of texts");
    out.push_back(item.as_string());
  }
  return {};
}

// Replaces the whole map rather than merging into it. One value that is no integer fails the read,
// and the message names the member, not the inner key: "quorum_ppm: object of integers expected".
Status readIntMap(const Json& obj, std::string_view key, std::map<std::string, int64_t>& out) {
  const Json* v = present(obj, key);
  if (!v) return {};
  if (!v->is_object()) return kindError(key, "object");
  out.clear();
  for (const auto& [k, item] : v->as_object()) {
    auto n = integerOf(item);
    if (!n) return kindError(key, "object of integers");
    out[k] = *n;
  }
  return {};
}

// Works as readIntMap does, but takes only true and false; 0 or 1 as a value fails.
Status readBoolMap(const Json& obj, std::string_view key, std::map<std::string, bool>& out) {
  const Json* v = present(obj, key);
  if (!v) return {};
  if (!v->is_object()) return kindError(key, "object");
  out.clear();
  for (const auto& [k, item] : v->as_object()) {
    if (!item.is_bool()) return kindError(key, "object of booleans");
    out[k] = item.as_bool();
  }
  return {};
}

// Each value must be a string, so units kept as text in these maps cannot come in as JSON numbers.
Status readTextMap(const Json& obj, std::string_view key, std::map<std::string, std::string>& out) {
  const Json* v = present(obj, key);
  if (!v) return {};
  if (!v->is_object()) return kindError(key, "object");
  out.clear();
  for (const auto& [k, item] : v->as_object()) {
    if (!item.is_string()) return kindError(key, "object of texts");
    out[k] = item.as_string();
  }
  return {};
}

// Checks the value itself rather than one of its members, so it must run before the readers, which
// look members up in that value. The name in the message is the caller's, as in "voter: object
// expected".
Status requireObject(const Json& v, std::string_view what) {
  if (v.is_null() || v.is_object()) return {};
  return platform::fail(ErrorCode::Parse, std::string(what) + ": object expected");
}

// An empty map becomes an empty object, not null, so a member written this way is always present.
Json intMapJSON(const std::map<std::string, int64_t>& m) {
  Json out = Json::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

// Starts from an array, so an empty list is written as an empty array. Callers that want such a
// member left out test for that themselves.
Json textsJSON(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

}  // namespace recordjson

namespace {

using namespace recordjson;

// Local to these records, unlike intMapJSON and textsJSON, which the header also offers to other
// code.
Json textMapJSON(const std::map<std::string, std::string>& m) {
  Json out = Json::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

// Runs the readers in order; the first failure wins.
template <class... F>
Status all(F&&... steps) {
  // Starts as success. The comma fold goes from left to right, and once st holds a failure the
  // remaining steps are skipped, not called. With a bad vote_id and a bad tie, only the vote_id
  // error is reported, so reordering the steps changes which error a caller sees.
  Status st;
  ((st ? (st = steps()) : st), ...);
  return st;
}

}  // namespace

// The two subject members appear only when set; the other four are written even when empty.
// Reading restores an omitted text as empty, so a record compares equal after a round trip.
Json GovernanceVoterSnapshot::toJSON() const {
  Json out = Json::object();
  out["voter_id"] = VoterID;
  if (!SubjectID.empty()) out["subject_id"] = SubjectID;
  if (!SubjectLabel.empty()) out["subject_label"] = SubjectLabel;
  out["group"] = Group;
  out["power_units"] = PowerUnits;
  out["source"] = Source;
  return out;
}

// Members that are missing leave their default, so success does not mean that voter_id or group
// was given; a caller that needs them has to test for empty text. Members with unknown names are
// ignored.
Result<GovernanceVoterSnapshot> GovernanceVoterSnapshot::fromJSON(const Json& v) {
  GovernanceVoterSnapshot s;
  if (auto st = requireObject(v, "voter"); !st) return platform::fail(st.error());
  // The lambdas hold v and s by reference, which works because all runs them before it returns.
  auto st = all([&] { return readText(v, "voter_id", s.VoterID); },
                [&] { return readText(v, "subject_id", s.SubjectID); },
                [&] { return readText(v, "subject_label", s.SubjectLabel); },
                [&] { return readText(v, "group", s.Group); },
                [&] { return readText(v, "power_units", s.PowerUnits); },
                [&] { return readText(v, "source", s.Source); });
  if (!st) return platform::fail(st.error());
  return s;
}

// Maps are written even when empty; only limitations is dropped. Each voter is nested under the
// key it has in EligibleVoters.
Json GovernanceVoteSnapshot::toJSON() const {
  Json out = Json::object();
  out["vote_id"] = VoteID;
  out["snapshot_hash"] = SnapshotHash;
  out["settings_revision"] = SettingsRevision;
  out["settings_hash"] = SettingsHash;
  out["created_at_unix"] = CreatedAtUnix;
  out["group_weights_ppm"] = intMapJSON(GroupWeightsPPM);
  out["thresholds_ppm"] = intMapJSON(ThresholdsPPM);
  out["quorum_ppm"] = intMapJSON(QuorumPPM);
  Json active = Json::object();
  for (const auto& [k, b] : ActiveGroups) active[k] = b;
  out["active_groups"] = std::move(active);
  out["wallet_min_cast_power_units"] = WalletMinCastPowerUnits;
  Json voters = Json::object();
  for (const auto& [k, voter] : EligibleVoters) voters[k] = voter.toJSON();
  out["eligible_voters"] = std::move(voters);
  out["source"] = Source;
  if (!Limitations.empty()) out["limitations"] = textsJSON(Limitations);
  return out;
}

// Flat members are read first and the voters after them, so an error in a flat member is reported
// ahead of one in a voter.
Result<GovernanceVoteSnapshot> GovernanceVoteSnapshot::fromJSON(const Json& v) {
  GovernanceVoteSnapshot s;
  if (auto st = requireObject(v, "snapshot"); !st) return platform::fail(st.error());
  auto st = all([&] { return readText(v, "vote_id", s.VoteID); },
                [&] { return readText(v, "snapshot_hash", s.SnapshotHash); },
                [&] { return readInt(v, "settings_revision", s.SettingsRevision); },
                [&] { return readText(v, "settings_hash", s.SettingsHash); },
                [&] { return readInt(v, "created_at_unix", s.CreatedAtUnix); },
                [&] { return readIntMap(v, "group_weights_ppm", s.GroupWeightsPPM); },
                [&] { return readIntMap(v, "thresholds_ppm", s.ThresholdsPPM); },
                [&] { return readIntMap(v, "quorum_ppm", s.QuorumPPM); },
                [&] { return readBoolMap(v, "active_groups", s.ActiveGroups); },
                [&] { return readText(v, "wallet_min_cast_power_units", s.WalletMinCastPowerUnits); },
                [&] { return readText(v, "source", s.Source); },
                [&] { return readTexts(v, "limitations", s.Limitations); });
  if (!st) return platform::fail(st.error());
  // Follows the same rule as the shared readers: absent or null leaves the map empty, and any
  // other kind but an object fails.
  if (const Json* voters = v.find("eligible_voters"); voters && !voters->is_null()) {
    if (!voters->is_object()) return platform::fail(ErrorCode::Parse, "eligible_voters: object expected");
    for (const auto& [k, item] : voters->as_object()) {
      auto voter = GovernanceVoterSnapshot::fromJSON(item);
      // One bad voter fails the whole snapshot. The wrap adds the member name, since the inner
      // error speaks only of a field such as power_units.
      if (!voter) return platform::fail(voter.error().wrap("eligible_voters"));
      // The key is kept as found in the JSON, not rebuilt with governanceVoterKey from the voter's
      // group and id.
      s.EligibleVoters[k] = std::move(*voter);
    }
  }
  return s;
}

// The option map is written even when empty here, whereas GovernanceTallyResult leaves out its own
// map of the same name when it has no entries.
Json GovernanceGroupTally::toJSON() const {
  Json out = Json::object();
  out["active"] = Active;
  out["quorum_met"] = QuorumMet;
  out["weight_ppm"] = WeightPPM;
  out["total_power_units"] = TotalPowerUnits;
  out["power_by_option_units"] = textMapJSON(PowerByOptionUnits);
  if (!AbstainAllocatedTo.empty()) out["abstain_allocated_to"] = AbstainAllocatedTo;
  if (!Winner.empty()) out["winner"] = Winner;
  out["tie"] = Tie;
  out["ignored_casts"] = IgnoredCasts;
  return out;
}

Result<GovernanceGroupTally> GovernanceGroupTally::fromJSON(const Json& v) {
  GovernanceGroupTally g;
  if (auto st = requireObject(v, "group"); !st) return platform::fail(st.error());
  auto st = all([&] { return readBool(v, "active", g.Active); },
                [&] { return readBool(v, "quorum_met", g.QuorumMet); },
                [&] { return readInt(v, "weight_ppm", g.WeightPPM); },
                [&] { return readText(v, "total_power_units", g.TotalPowerUnits); },
                [&] { return readTextMap(v, "power_by_option_units", g.PowerByOptionUnits); },
                [&] { return readText(v, "abstain_allocated_to", g.AbstainAllocatedTo); },
                [&] { return readText(v, "winner", g.Winner); }, [&] { return readBool(v, "tie", g.Tie); },
                [&] { return readInt(v, "ignored_casts", g.IgnoredCasts); });
  if (!st) return platform::fail(st.error());
  return g;
}

// No member is optional: zeros, empty texts and an empty group list are all written.
Json GovernanceEarlyFinalityProof::toJSON() const {
  Json out = Json::object();
  out["mode"] = Mode;
  out["locked_yes_groups"] = textsJSON(LockedYesGroups);
  out["guaranteed_yes_weight_ppm"] = GuaranteedYesWeightPPM;
  out["active_weight_ppm"] = ActiveWeightPPM;
  out["guaranteed_yes_ppm"] = GuaranteedYesPPM;
  out["threshold_ppm"] = ThresholdPPM;
  out["proof_hash"] = ProofHash;
  return out;
}

// Reads the proof as data only; neither the hash nor the ppm figures are computed again here.
Result<GovernanceEarlyFinalityProof> GovernanceEarlyFinalityProof::fromJSON(const Json& v) {
  GovernanceEarlyFinalityProof p;
  if (auto st = requireObject(v, "early_finality"); !st) return platform::fail(st.error());
  auto st = all([&] { return readText(v, "mode", p.Mode); },
                [&] { return readTexts(v, "locked_yes_groups", p.LockedYesGroups); },
                [&] { return readInt(v, "guaranteed_yes_weight_ppm", p.GuaranteedYesWeightPPM); },
                [&] { return readInt(v, "active_weight_ppm", p.ActiveWeightPPM); },
                [&] { return readInt(v, "guaranteed_yes_ppm", p.GuaranteedYesPPM); },
                [&] { return readInt(v, "threshold_ppm", p.ThresholdPPM); },
                [&] { return readText(v, "proof_hash", p.ProofHash); });
  if (!st) return platform::fail(st.error());
  return p;
}

Json GovernanceDeposit::toJSON() const {
  Json out = Json::object();
  out["vote_id"] = VoteID;
  out["wallet_id"] = WalletID;
  out["amount_units"] = AmountUnits;
  // Inside this struct, Status and ErrorCode name its string fields, which hide the platform types
  // of the same names brought in above.
  out["status"] = Status;
  // Zero stands for "no time" here: it is left out, and the reader then leaves the field at its
  // default 0.
  if (LockedAtUnix != 0) out["locked_at_unix"] = LockedAtUnix;
  if (SettledAtUnix != 0) out["settled_at_unix"] = SettledAtUnix;
  if (!Destination.empty()) out["destination"] = Destination;
  if (!SettlementEntryID.empty()) out["settlement_entry_id"] = SettlementEntryID;
  if (!ErrorCode.empty()) out["error_code"] = ErrorCode;
  return out;
}

Result<GovernanceDeposit> GovernanceDeposit::fromJSON(const Json& v) {
  GovernanceDeposit d;
  if (auto st = requireObject(v, "deposit"); !st) return platform::fail(st.error());
  auto st = all([&] { return readText(v, "vote_id", d.VoteID); },
                [&] { return readText(v, "wallet_id", d.WalletID); },
                [&] { return readText(v, "amount_units", d.AmountUnits); },
                [&] { return readText(v, "status", d.Status); },
                [&] { return readInt(v, "locked_at_unix", d.LockedAtUnix); },
                [&] { return readInt(v, "settled_at_unix", d.SettledAtUnix); },
                [&] { return readText(v, "destination", d.Destination); },
                [&] { return readText(v, "settlement_entry_id", d.SettlementEntryID); },
                [&] { return readText(v, "error_code", d.ErrorCode); });
  if (!st) return platform::fail(st.error());
  return d;
}

Json GovernanceTallyResult::toJSON() const {
  Json out = Json::object();
  out["vote_id"] = VoteID;
  // Writes a text member only when it has content. Members assigned directly to out, such as
  // status and outcome, appear even when empty.
  auto text = [&](std::string_view key, const std::string& value) {
    if (!value.empty()) out[key] = value;
  };
  text("result_hash", ResultHash);
  text("network_id", NetworkID);
  text("snapshot_hash", SnapshotHash);
  text("policy_hash", PolicyHash);
  text("action_hash", ActionHash);
  if (EndsAtUnix != 0) out["ends_at_unix"] = EndsAtUnix;
  if (FinalizedAtUnix != 0) out["finalized_at_unix"] = FinalizedAtUnix;
  text("activation_mode", ActivationMode);
  // The optional is tested for presence, not for zero, so an effective time of 0 is written and
  // read back as 0. For ends_at_unix a 0 is dropped instead.
  if (EffectiveAtUnix) out["effective_at_unix"] = *EffectiveAtUnix;
  out["quorum_met"] = QuorumMet;
  text("eligible_power_units", EligiblePowerUnits);
  text("participating_power_units", ParticipatingPower);
  if (!PowerByOptionUnits.empty()) out["power_by_option_units"] = textMapJSON(PowerByOptionUnits);
  text("idempotency_key", IdempotencyKey);
  text("certificate_id", CertificateID);
  out["status"] = Status;
  out["outcome"] = Outcome;
  text("winning_option", WinningOption);
  out["threshold_ppm"] = ThresholdPPM;
  out["final_ppm"] = intMapJSON(FinalPPM);
  // An empty groups object is still written, while deposit and early_finality below appear only
  // when their optional is set.
  Json groups = Json::object();
  for (const auto& [k, g] : Groups) groups[k] = g.toJSON();
  out["groups"] = std::move(groups);
  out["no_quorum"] = NoQuorum;
  out["tie"] = Tie;
  if (!Reasons.empty()) out["reasons"] = textsJSON(Reasons);
  text("settlement_status", SettlementStatus);
  if (Deposit) out["deposit"] = Deposit->toJSON();
  text("application_status", ApplicationStatus);
  text("application_error_code", ApplicationErrorCode);
  if (EarlyFinality) out["early_finality"] = EarlyFinality->toJSON();
  return out;
}

// Reads the flat members in one pass, then the three nested parts: groups, deposit and
// early_finality. A new field has to be added both here and in toJSON; otherwise it is lost on a
// round trip.
Result<GovernanceTallyResult> GovernanceTallyResult::fromJSON(const Json& v) {
  GovernanceTallyResult r;
  if (auto st = requireObject(v, "result"); !st) return platform::fail(st.error());
  auto st =
      all([&] { return readText(v, "vote_id", r.VoteID); },
          [&] { return readText(v, "result_hash", r.ResultHash); },
          [&] { return readText(v, "network_id", r.NetworkID); },
          [&] { return readText(v, "snapshot_hash", r.SnapshotHash); },
          [&] { return readText(v, "policy_hash", r.PolicyHash); },
          [&] { return readText(v, "action_hash", r.ActionHash); },
          [&] { return readInt(v, "ends_at_unix", r.EndsAtUnix); },
          [&] { return readInt(v, "finalized_at_unix", r.FinalizedAtUnix); },
          [&] { return readText(v, "activation_mode", r.ActivationMode); },
          [&] { return readOptInt(v, "effective_at_unix", r.EffectiveAtUnix); },
          [&] { return readBool(v, "quorum_met", r.QuorumMet); },
          [&] { return readText(v, "eligible_power_units", r.EligiblePowerUnits); },
          [&] { return readText(v, "participating_power_units", r.ParticipatingPower); },
          [&] { return readTextMap(v, "power_by_option_units", r.PowerByOptionUnits); },
          [&] { return readText(v, "idempotency_key", r.IdempotencyKey); },
          [&] { return readText(v, "certificate_id", r.CertificateID); },
          [&] { return readText(v, "status", r.Status); }, [&] { return readText(v, "outcome", r.Outcome); },
          [&] { return readText(v, "winning_option", r.WinningOption); },
          [&] { return readInt(v, "threshold_ppm", r.ThresholdPPM); },
          [&] { return readIntMap(v, "final_ppm", r.FinalPPM); },
          [&] { return readBool(v, "no_quorum", r.NoQuorum); }, [&] { return readBool(v, "tie", r.Tie); },
          [&] { return readTexts(v, "reasons", r.Reasons); },
          [&] { return readText(v, "settlement_status", r.SettlementStatus); },
          [&] { return readText(v, "application_status", r.ApplicationStatus); },
          [&] { return readText(v, "application_error_code", r.ApplicationErrorCode); });
  if (!st) return platform::fail(st.error());
  if (const Json* groups = v.find("groups"); groups && !groups->is_null()) {
    if (!groups->is_object()) return platform::fail(ErrorCode::Parse, "groups: object expected");
    for (const auto& [k, item] : groups->as_object()) {
      // A group entry of the wrong kind ends the read of the whole result, with "groups" wrapped
      // around the inner error.
      auto g = GovernanceGroupTally::fromJSON(item);
      if (!g) return platform::fail(g.error().wrap("groups"));
      r.Groups[k] = std::move(*g);
    }
  }
  // The optional stays unset when deposit is missing or null. An empty object does set it, to a
  // deposit with default fields, and toJSON would then write a deposit member again.
  if (const Json* d = v.find("deposit"); d && !d->is_null()) {
    auto dep = GovernanceDeposit::fromJSON(*d);
    if (!dep) return platform::fail(dep.error().wrap("deposit"));
    r.Deposit = std::move(*dep);
  }
  // Handled like deposit, so a caller can tell from the optional alone whether the result carried
  // a proof.
  if (const Json* p = v.find("early_finality"); p && !p->is_null()) {
    auto proof = GovernanceEarlyFinalityProof::fromJSON(*p);
    if (!proof) return platform::fail(proof.error().wrap("early_finality"));
    r.EarlyFinality = std::move(*proof);
  }
  return r;
}

}  // namespace meshd::governance
