/*
 * Turns request payloads into governance vote and cast records, checks them, and converts both
 * records to and from JSON. A new vote is put together from the payload, has its proposal brought
 * to normal form where its type has one, is validated, and only then gets an id hashed from the
 * finished values. A cast goes the same way without the hash: text is read, letter case is folded,
 * and the result is checked. The JSON readers check shape alone and do not run the validators.
 * Nothing is shared between calls, and failures come back as error results.
 */
#include "meshd/governance/votes.h"

#include <fmt/format.h>

#include <chrono>

#include "meshd/chain/entry.h"
#include "meshd/frame/amounts.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/governance/proposals.h"

namespace meshd::governance {

using platform::ErrorCode;
using platform::Result;
using platform::Status;
using namespace recordjson;

namespace {

std::unexpected<platform::Error> invalid(std::string message) {
  return platform::fail(ErrorCode::InvalidArgument, std::move(message));
}

}  // namespace

int64_t nowUnixOrCurrent(int64_t at) {
  if (at > 0) return at;
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool isGovernanceWalletID(std::string_view id) {
  if (id.size() != 32) return false;
  // The range shuts out the space (0x20), DEL (0x7F), control bytes and each byte above ASCII. The
  // length is counted in bytes, so 31 letters plus a space fail here although the size is right.
  for (unsigned char c : id) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

// Unset optional parts produce no key at all, while plain fields are written even at their
// defaults: CastCount 0 leaves out cast_count, but DurationDays 0 and RequiredUserAction false
// still appear.
Json GovernanceVote::toJSON() const {
  Json out = Json::object();
  out["network_id"] = NetworkID;
  out["vote_id"] = VoteID;
  out["proposal_type"] = ProposalType;
  out["title"] = Title;
  if (!Description.empty()) out["description"] = Description;
  out["proposer_wallet_id"] = ProposerWalletID;
  out["deposit_units"] = DepositUnits;
  out["duration_days"] = DurationDays;
  out["vote_start_unix"] = VoteStartUnix;
  out["vote_end_unix"] = VoteEndUnix;
  out["finalize_due_at_unix"] = FinalizeDueAtUnix;
  out["status"] = Status;
  out["lifecycle_status"] = LifecycleStatus;
  out["finalization_mode"] = FinalizationMode;
  out["required_user_action"] = RequiredUserAction;
  // fromJSON refuses a proposal that is neither null nor an object, so anything else held here is
  // written as an empty object to keep the output readable.
  out["proposal"] = Proposal.is_object() ? Proposal : Json::object();
  if (!ActionHash.empty()) out["action_hash"] = ActionHash;
  if (!PolicyHash.empty()) out["policy_hash"] = PolicyHash;
  out["activation_mode"] = ActivationMode;
  if (EffectiveAtUnix) out["effective_at_unix"] = *EffectiveAtUnix;
  out["signature_status"] = SignatureStatus;
  if (!VerificationStatus.empty()) out["verification_status"] = VerificationStatus;
  if (!SettlementStatus.empty()) out["settlement_status"] = SettlementStatus;
  if (!SnapshotHash.empty()) out["snapshot_hash"] = SnapshotHash;
  if (Snapshot) out["snapshot"] = Snapshot->toJSON();
  if (Deposit) out["deposit"] = Deposit->toJSON();
  if (FinalResult) out["final_result"] = FinalResult->toJSON();
  if (!ConflictResultHashes.empty()) out["conflict_result_hashes"] = textsJSON(ConflictResultHashes);
  if (CastCount != 0) out["cast_count"] = CastCount;
  if (!GroupCastCount.empty()) out["group_cast_count"] = intMapJSON(GroupCastCount);
  return out;
}

// Checks field shapes only. A record whose duration lies outside 3 to 10 is not refused here, so a
// caller that needs the vote rules must run validateGovernanceVote itself.
Result<GovernanceVote> GovernanceVote::fromJSON(const Json& v) {
  GovernanceVote g;
  if (auto st = requireObject(v, "vote"); !st) return platform::fail(st.error());
  platform::Status st;
  // Keeps the first error and ignores later ones. Each read still runs, because the argument is
  // evaluated before step is called, so g may be partly filled when st has failed; it is not
  // returned in that case.
  auto step = [&](platform::Status s) {
    if (st && !s) st = std::move(s);
  };
  step(readText(v, "network_id", g.NetworkID));
  step(readText(v, "vote_id", g.VoteID));
  step(readText(v, "proposal_type", g.ProposalType));
  step(readText(v, "title", g.Title));
  step(readText(v, "description", g.Description));
  step(readText(v, "proposer_wallet_id", g.ProposerWalletID));
  step(readText(v, "deposit_units", g.DepositUnits));
  step(readInt(v, "duration_days", g.DurationDays));
  step(readInt(v, "vote_start_unix", g.VoteStartUnix));
  step(readInt(v, "vote_end_unix", g.VoteEndUnix));
  step(readInt(v, "finalize_due_at_unix", g.FinalizeDueAtUnix));
  step(readText(v, "status", g.Status));
  step(readText(v, "lifecycle_status", g.LifecycleStatus));
  step(readText(v, "finalization_mode", g.FinalizationMode));
  step(readBool(v, "required_user_action", g.RequiredUserAction));
  step(readText(v, "action_hash", g.ActionHash));
  step(readText(v, "policy_hash", g.PolicyHash));
  step(readText(v, "activation_mode", g.ActivationMode));
  step(readOptInt(v, "effective_at_unix", g.EffectiveAtUnix));
  step(readText(v, "signature_status", g.SignatureStatus));
  step(readText(v, "verification_status", g.VerificationStatus));
  step(readText(v, "settlement_status", g.SettlementStatus));
  step(readText(v, "snapshot_hash", g.SnapshotHash));
  step(readTexts(v, "conflict_result_hashes", g.ConflictResultHashes));
  step(readInt(v, "cast_count", g.CastCount));
  step(readIntMap(v, "group_cast_count", g.GroupCastCount));
  if (!st) return platform::fail(st.error());
  // A missing or null proposal leaves the empty object the field starts with. The three nested
  // records below treat null as absent in the same way and stay unset.
  if (const Json* p = v.find("proposal"); p && !p->is_null()) {
    if (!p->is_object()) return invalid("proposal: object expected");
    g.Proposal = *p;
  }
  if (const Json* s = v.find("snapshot"); s && !s->is_null()) {
    auto snap = GovernanceVoteSnapshot::fromJSON(*s);
    if (!snap) return platform::fail(snap.error().wrap("snapshot"));
    g.Snapshot = std::move(*snap);
  }
  if (const Json* d = v.find("deposit"); d && !d->is_null()) {
    auto dep = GovernanceDeposit::fromJSON(*d);
    if (!dep) return platform::fail(dep.error().wrap("deposit"));
    g.Deposit = std::move(*dep);
  }
  if (const Json* r = v.find("final_result"); r && !r->is_null()) {
    auto res = GovernanceTallyResult::fromJSON(*r);
    if (!res) return platform::fail(res.error().wrap("final_result"));
    g.FinalResult = std::move(*res);
  }
  return g;
}

Json GovernanceVoteCast::toJSON() const {
  Json out = Json::object();
  out["vote_id"] = VoteID;
  out["voter_id"] = VoterID;
  out["group"] = Group;
  out["option"] = Option;
  out["power_units"] = PowerUnits;
  out["created_at_unix"] = CreatedAtUnix;
  out["signature_status"] = SignatureStatus;
  if (!VerificationStatus.empty()) out["verification_status"] = VerificationStatus;
  return out;
}

Result<GovernanceVoteCast> GovernanceVoteCast::fromJSON(const Json& v) {
  GovernanceVoteCast c;
  if (auto st = requireObject(v, "cast"); !st) return platform::fail(st.error());
  // The pairs point into the local c, so one loop can fill every text field. Unlike the vote
  // reader, this one stops at the first field that fails.
  for (auto [key, field] : {std::pair<std::string_view, std::string*>{"vote_id", &c.VoteID},
                            {"voter_id", &c.VoterID},
                            {"group", &c.Group},
                            {"option", &c.Option},
                            {"power_units", &c.PowerUnits},
                            {"signature_status", &c.SignatureStatus},
                            {"verification_status", &c.VerificationStatus}}) {
    if (auto st = readText(v, key, *field); !st) return platform::fail(st.error());
  }
  if (auto st = readInt(v, "created_at_unix", c.CreatedAtUnix); !st) return platform::fail(st.error());
  return c;
}

// The order of steps matters: normalization comes before validation because validation reads
// effective_delay_seconds from the proposal, and the id comes last so that it covers normalized,
// accepted values.
Result<GovernanceVote> GovernanceVoteFromPayload(const Json& payload, int64_t startUnix) {
  int64_t start = nowUnixOrCurrent(startUnix);
  const Json* p = payload.find("proposal");
  // A proposal that is not an object counts as an empty one. A token_mint with [1] is therefore
  // accepted with {}, while a settings_update given text fails in its normalizer for want of a
  // reason.
  Json proposal = (p && p->is_object()) ? *p : Json::object();
  // The encoded text is thrown away; the call only refuses a proposal that has no canonical form.
  // A vote that brings its own id never reaches the hash below, so this is where such a proposal
  // is caught.
  if (auto c = frame::canonicalJSON(proposal); !c) return platform::fail(c.error());

  GovernanceVote v;
  v.DurationDays = frame::intFromAny(frame::member(payload, "duration_days"), 0);
  v.VoteID = governanceText(payload, "vote_id");
  v.ProposalType = governanceText(payload, "proposal_type");
  v.Title = governanceText(payload, "title");
  v.Description = governanceText(payload, "description");
  v.ProposerWalletID = governanceText(payload, "proposer_wallet_id");
  v.DepositUnits = governanceText(payload, "deposit_units");
  v.VoteStartUnix = start;
  // A day is 86400 seconds: a three-day vote started at 1000000 ends at 1000000 + 259200 =
  // 1259200, and finalizing is due at that same second.
  v.VoteEndUnix = v.FinalizeDueAtUnix = start + v.DurationDays * 86400;
  // The payload has no say in the two status fields, the finalization mode or the signature
  // status. The activation mode set here is only a default that later steps may replace.
  v.Status = "open";
  v.LifecycleStatus = "open";
  v.FinalizationMode = "automatic";
  v.ActivationMode = "immediate";
  v.SignatureStatus = "verification_pending";
  v.Proposal = std::move(proposal);

  if (v.ProposalType == "settings_update") {
    auto normal = normalizeSettingsUpdateProposal(v.Proposal);
    if (!normal) return platform::fail(normal.error());
    v.Proposal = std::move(*normal);
    auto delay = strictInteger(frame::member(v.Proposal, "effective_delay_seconds"));
    // A positive delay makes at_time the default without setting EffectiveAtUnix; validation
    // accepts the delay in its place. A delay of 60 gives at_time, a delay of 0 stays immediate.
    if (delay && *delay > 0) v.ActivationMode = "at_time";
  } else if (v.ProposalType == "node_remove") {
    auto normal = normalizeNodeRemoveProposal(v.Proposal);
    if (!normal) return platform::fail(normal.error());
    v.Proposal = std::move(*normal);
  }
  // A mode named in the payload wins over the one derived from the delay, so this has to come
  // after the settings_update branch.
  if (auto mode = governanceText(payload, "activation_mode"); !mode.empty()) v.ActivationMode = mode;
  // Zero and negative times count as not given. So does a time sent as text, whereas duration_days
  // is accepted as text.
  if (int64_t at = frame::int64FromAny(frame::member(payload, "effective_at_unix"), 0); at > 0) {
    v.EffectiveAtUnix = at;
  }
  if (auto st = validateGovernanceVote(v); !st) return platform::fail(st.error());

  if (v.VoteID.empty()) {
    // These members decide the derived id. The description is not among them, so changing it keeps
    // the id, while the same request a second later gets another. An unset effective time is
    // hashed as null.
    Json idInput = Json::obj({
        {"activation_mode", v.ActivationMode},
        {"deposit_units", v.DepositUnits},
        {"duration_days", v.DurationDays},
        {"effective_at_unix", v.EffectiveAtUnix ? Json(*v.EffectiveAtUnix) : Json()},
        {"proposal", v.Proposal},
        {"proposal_type", v.ProposalType},
        {"proposer_wallet_id", v.ProposerWalletID},
        {"title", v.Title},
        {"vote_start_unix", v.VoteStartUnix},
    });
    auto hash = frame::canonicalHash(idInput);
    if (!hash) return platform::fail(hash.error());
    v.VoteID = "vote-" + hash->substr(0, 24);
  }
  return v;
}

// Expects a vote whose VoteEndUnix is already computed and whose proposal is in normal form. The
// first failing check decides the message.
Status validateGovernanceVote(const GovernanceVote& v) {
  if (!isGovernanceProposalType(v.ProposalType)) {
    return invalid("unsupported proposal_type " + chain::quoteText(v.ProposalType));
  }
  if (v.Title.empty()) return invalid("title is required");
  if (!isGovernanceWalletID(v.ProposerWalletID)) return invalid("proposer_wallet_id must be 32 ASCII bytes");
  if (v.DurationDays < 3 || v.DurationDays > 10) return invalid("duration_days must be between 3 and 10");
  // Only the form of the amount is checked: "0" passes, while empty text, "-1" and "1.5" fail.
  // Whether it equals the deposit the settings ask for is decided by validateGovernanceDeposit.
  if (!frame::parseNonNegativeUnits(v.DepositUnits)) {
    return invalid("deposit_units must be a non-negative integer string");
  }
  if (v.ActivationMode == "at_time") {
    if (!v.EffectiveAtUnix) {
      auto delay = strictInteger(frame::member(v.Proposal, "effective_delay_seconds"));
      if (!delay || *delay < 1) {
        return invalid(
            "activation_mode at_time requires effective_at_unix or a positive effective_delay_seconds");
      }
    } else if (*v.EffectiveAtUnix < v.VoteEndUnix) {
      // The end second itself is allowed: with a vote end of 1259200, an effective time of 1259200
      // passes and 1259199 is refused.
      return invalid("effective_at_unix must not be before vote end");
    }
  } else if (v.ActivationMode == "immediate" || v.ActivationMode == "next_epoch") {
    // A stray effective time is refused, not dropped, so a sender cannot believe that it took
    // effect.
    if (v.EffectiveAtUnix) return invalid("effective_at_unix is only valid with activation_mode at_time");
  } else {
    return invalid("unsupported activation_mode " + chain::quoteText(v.ActivationMode));
  }
  return {};
}

Result<GovernanceVoteCast> GovernanceVoteCastFromPayload(const Json& payload, int64_t createdUnix) {
  GovernanceVoteCast c;
  c.VoteID = governanceText(payload, "vote_id");
  c.VoterID = governanceText(payload, "voter_id");
  c.Group = frame::asciiLower(governanceText(payload, "group"));
  c.Option = governanceText(payload, "option");
  // Folds ASCII letters only and leaves other bytes alone, so "yes" becomes "YES". The group goes
  // the other way, to lower case, before both are checked.
  for (auto& ch : c.Option) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  c.PowerUnits = governanceText(payload, "power_units");
  c.CreatedAtUnix = nowUnixOrCurrent(createdUnix);
  c.SignatureStatus = "verification_pending";
  if (auto st = validateGovernanceCast(c); !st) return platform::fail(st.error());
  return c;
}

// Looks at the cast alone. Whether the vote exists, is still open or already has a cast from this
// voter is not examined here.
Status validateGovernanceCast(const GovernanceVoteCast& c) {
  if (c.VoteID.empty()) return invalid("vote_id is required");
  if (c.VoterID.empty()) return invalid("voter_id is required");
  if (!isGovernanceGroup(c.Group)) return invalid("unsupported group " + chain::quoteText(c.Group));
  if (!isGovernanceOption(c.Option)) return invalid("unsupported option " + chain::quoteText(c.Option));
  // Zero is refused here, unlike in a vote's deposit.
  if (!frame::positiveUnitsText(c.PowerUnits))
    return invalid("power_units must be a positive integer string");
  return {};
}

}  // namespace meshd::governance
