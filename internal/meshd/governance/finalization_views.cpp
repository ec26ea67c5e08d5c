/*
 * Builds the JSON views that describe a vote's finalization, application and deposit. Each view
 * starts from the vote record alone, with the final result taking precedence over the vote's own
 * fields. If a finalization job row can be loaded, its statuses replace the derived ones, and its
 * application and deposit documents are merged in. The combined entry point loads that row once
 * and hands it to all three builders, which also accept a null row and then report only what the
 * vote holds.
 */
#include "meshd/governance/finalization_views.h"

#include <string>

#include "meshd/frame/coercion.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"

namespace meshd::governance {

namespace {

Json textMap(const std::map<std::string, std::string>& m) {
  Json out = Json::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

// An absent, zero or negative time gives a default Json value instead of a date, so an unset 0
// never shows up as 1970.
Json effectiveAtText(const std::optional<int64_t>& at) {
  if (!at || *at <= 0) return Json();
  return Json(frame::unixRFC3339(*at));
}

}  // namespace

Json governanceFinalizationViewOfVote(const GovernanceVote& vote, int64_t now) {
  Json view = Json::object();
  view["mode"] = "automatic";
  view["required_user_action"] = false;
  view["snapshot_hash"] = vote.SnapshotHash;
  view["policy_hash"] = vote.PolicyHash;
  view["action_hash"] = vote.ActionHash;
  std::string status = vote.LifecycleStatus;
  // A stored lifecycle status wins; only an empty one is derived from the clock. The end second
  // itself counts as closed: with VoteEndUnix 1000, now 999 gives "open" and now 1000 gives
  // "finalization_pending".
  if (status.empty()) status = now < vote.VoteEndUnix ? "open" : "finalization_pending";
  view["status"] = status;
  // A final result overrides the status chosen above, whatever the clock or the stored status
  // says. The outcome, tally and certificate keys exist only in this case, so readers must allow
  // for their absence.
  if (const auto& r = vote.FinalResult) {
    view["status"] = "finalized";
    view["outcome"] = r->Status;
    view["outcome_code"] = r->Outcome;
    view["quorum_met"] = r->QuorumMet;
    view["tally"] = Json::obj({{"final_ppm", recordjson::intMapJSON(r->FinalPPM)},
                               {"power_by_option_units", textMap(r->PowerByOptionUnits)},
                               {"eligible_power_units", r->EligiblePowerUnits},
                               {"participating_power_units", r->ParticipatingPower}});
    view["result_hash"] = r->ResultHash;
    view["finalized_at"] = frame::unixRFC3339(r->FinalizedAtUnix);
    view["certificate_id"] = r->CertificateID;
    if (r->EarlyFinality) view["early_finality"] = r->EarlyFinality->toJSON();
  }
  return view;
}

Json governanceApplicationViewOfVote(const GovernanceVote& vote) {
  Json view = Json::object();
  std::string status = "pending";
  if (const auto& r = vote.FinalResult) {
    if (r->passedYes()) {
      // A passed vote whose application status is blank or only whitespace stays "pending".
      std::string applied(frame::trimSpace(r->ApplicationStatus));
      if (!applied.empty()) status = applied;
    } else {
      status = "not_required";
    }
  }
  view["status"] = status;
  view["activation_mode"] = vote.ActivationMode;
  view["effective_at"] = effectiveAtText(vote.EffectiveAtUnix);
  // The result's activation values replace the vote's even when the result has no effective time,
  // which then clears the one set above.
  if (const auto& r = vote.FinalResult) {
    view["activation_mode"] = r->ActivationMode;
    view["effective_at"] = effectiveAtText(r->EffectiveAtUnix);
  }
  return view;
}

Json governanceDepositViewOfVote(const GovernanceVote& vote) {
  Json view = Json::object();
  auto describe = [&view](const GovernanceDeposit& d) {
    view["disposition"] = d.Status;
    view["settlement_id"] = d.SettlementEntryID;
    view["settled_at"] = frame::unixRFC3339(d.SettledAtUnix);
  };
  view["status"] = vote.Deposit && !vote.Deposit->Status.empty() ? vote.Deposit->Status : "locked";
  if (vote.Deposit) describe(*vote.Deposit);
  // Runs after the vote's own deposit so that the result's deposit overwrites the same keys. With
  // neither deposit present, the view holds just the status "locked".
  if (vote.FinalResult && vote.FinalResult->Deposit) {
    view["status"] = vote.FinalResult->Deposit->Status;
    describe(*vote.FinalResult->Deposit);
  }
  return view;
}

// A failed call, an unavailable job store and a missing row all come back as nullopt, so callers
// fall back to the vote and cannot tell these cases apart.
std::optional<governanceFinalizationJobState> governanceViewJobRow(frame::App& app,
                                                                   const platform::Context& ctx,
                                                                   std::string_view voteID) {
  auto jobs = governanceFinalizationJobsAvailable(app, ctx);
  if (!jobs || !*jobs) return std::nullopt;
  auto row = loadGovernanceFinalizationJob(app, ctx, voteID);
  if (!row) return std::nullopt;
  return std::move(*row);
}

namespace {

// The document's members over the view's, then the row's status.
void overlay(Json& view, const Json& document, const std::string& status) {
  // A document that is not an object adds nothing, but the row's status still applies.
  if (document.is_object()) {
    for (const auto& [k, v] : document.as_object()) view[k] = v;
  }
  view["status"] = status;
}

}  // namespace

Json governanceFinalizationView(const GovernanceVote& vote, int64_t now,
                                const governanceFinalizationJobState* row) {
  Json view = governanceFinalizationViewOfVote(vote, now);
  // Replaces even "finalized", while the outcome keys taken from the result remain.
  if (row) view["status"] = row->LifecycleStatus;
  return view;
}

Json governanceApplicationView(const GovernanceVote& vote, const governanceFinalizationJobState* row) {
  Json view = governanceApplicationViewOfVote(vote);
  if (row) overlay(view, row->ApplicationJSON, row->ApplicationStatus);
  return view;
}

Json governanceDepositView(const GovernanceVote& vote, const governanceFinalizationJobState* row) {
  Json view = governanceDepositViewOfVote(vote);
  if (row) overlay(view, row->DepositJSON, row->DepositStatus);
  return view;
}

governanceAfterLifeViews governanceViewsOf(frame::App& app, const platform::Context& ctx,
                                           const GovernanceVote& vote) {
  auto row = governanceViewJobRow(app, ctx, vote.VoteID);
  // Points into the local row, so it is valid only during this call.
  const governanceFinalizationJobState* r = row ? &*row : nullptr;
  // The order of the three values matters: all are Json, so the compiler would not notice a swap.
  return {governanceFinalizationView(vote, nowUnixOrCurrent(0), r), governanceApplicationView(vote, r),
          governanceDepositView(vote, r)};
}

}  // namespace meshd::governance
