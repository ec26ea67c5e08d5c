/*
 * Answers the HTTP routes for governance votes: two reads (list and detail) and three writes
 * (open, cast and finalize), which registerGovernanceRoutes enters in the handler table. Each
 * handler makes a context with a time limit and passes it to the calls that reach the store, the
 * ledger or the system state. Open and cast start with admitMutation, while finalize does its own
 * forward and repository steps and then runs either the finalization job or an inline tally. When
 * a forward, guard or admission helper says to stop, the answer has already been written, and the
 * caller must return without writing another.
 */
#include "meshd/governance/routes.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "meshd/chain/settings.h"
#include "meshd/chain/store.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/governance/commitments.h"
#include "meshd/governance/deposits.h"
#include "meshd/governance/finalization_jobs.h"
#include "meshd/governance/finalization_views.h"
#include "meshd/governance/governance.h"
#include "meshd/governance/mutation_errors.h"
#include "meshd/governance/mutation_guard.h"
#include "meshd/governance/proposals.h"
#include "meshd/governance/repository.h"
#include "meshd/governance/signed_requests.h"
#include "meshd/governance/snapshot.h"
#include "meshd/governance/tally.h"

namespace meshd::governance {

using platform::ErrorCode;
using platform::json::Json;

namespace {

constexpr std::string_view kVotesPrefix = "/network/votes/";
constexpr auto kReadTimeout = std::chrono::seconds(10);
// Writes verify a signature through lattix, lock a deposit and append to the chain.
constexpr auto kWriteTimeout = std::chrono::seconds(30);

// The write handlers read the clock once and pass that value on, so that the parsed vote, the
// snapshot, the deposit and the stored entry of one request share one time.
int64_t nowUnix() {
  return nowUnixOrCurrent(0);
}

// Gives errors the same three members that the mutation errors have, so a client can read both
// alike.
void writeError(platform::http::ResponseWriter& w, int status, std::string_view code,
                std::string_view message, frame::Instant start) {
  frame::writeLegacyCompatibleJSON(
      w, status, Json::obj({{"status", "error"}, {"error_code", code}, {"message", message}}), start);
}

// Same status, code and message as the mutation errors give for an unavailable store; change them
// together.
void writeStoreUnavailable(platform::http::ResponseWriter& w, frame::Instant start) {
  writeError(w, 503, "GOVERNANCE_STORE_UNAVAILABLE", "system chain write store is unavailable", start);
}

// On an equal key the value of extra replaces the one in answer. The members of governanceReadMeta
// share no name with the answers they are merged into, and a new member there has to keep it so.
void mergeInto(Json& answer, const Json& extra) {
  for (const auto& [k, v] : extra.as_object()) answer[k] = v;
}

// The steps every write route but finalize begins with: the forward to the
// primary, the guard and the repository. Nothing when one of them answered.
struct admittedMutation {
  governanceMutationContext guard;
  // Held by value, so the pointer a handler takes to it is good for as long as the handler keeps
  // its admittedMutation.
  GovernanceRepository repo;
};

std::optional<admittedMutation> admitMutation(frame::App& app, const platform::Context& ctx,
                                              platform::http::ResponseWriter& w,
                                              const platform::http::Request& req, const Json& payload,
                                              frame::Instant start) {
  // The forward comes first, so a request that belongs to the primary is not judged by this node's
  // guard and does not need a repository here.
  if (forwardGovernanceMutationIfRequired(app, ctx, w, req, payload, start)) return std::nullopt;
  // The guard writes its own refusal, so a request that is not admitted just ends here. Its
  // context also carries the mode, the verification status and the signer's wallet id that the
  // handlers use later.
  auto [guard, admitted] = governanceMutationGuard(app, ctx, w, req, payload, start);
  if (!admitted) return std::nullopt;
  auto repo = governanceRepository(app);
  if (!repo) {
    writeStoreUnavailable(w, start);
    return std::nullopt;
  }
  return admittedMutation{std::move(guard), std::move(*repo)};
}

// A vote without casts gives an empty Json value, not an empty array, so readers of "casts" must
// cope with both forms.
Json castsJSON(const std::vector<GovernanceVoteCast>& casts) {
  if (casts.empty()) return Json();
  Json out = Json::array();
  for (const auto& c : casts) out.push_back(c.toJSON());
  return out;
}

// Before finalization the status is the vote's own and the outcome is empty; the remaining members
// appear once there is a result, whose status is then used in place of the vote's.
Json resultSummary(const GovernanceVote& vote) {
  const auto& r = vote.FinalResult;
  if (!r) return Json::obj({{"outcome", Json()}, {"status", vote.Status}});
  return Json::obj({{"status", r->Status},
                    {"outcome", r->Outcome},
                    {"winning_option", r->WinningOption},
                    {"final_ppm", recordjson::intMapJSON(r->FinalPPM)},
                    {"no_quorum", r->NoQuorum},
                    {"tie", r->Tie}});
}

// Hands back a reference into the view, so it has to be copied before the view is moved away or
// destroyed.
const Json& statusOf(const Json& view) {
  return frame::member(view, "status");
}

// The finalize answer of a vote with its final result: the views, and for a
// finalization of this request also the two statuses lifted out of them.
void writeFinalizeAnswer(frame::App& app, const platform::Context& ctx, platform::http::ResponseWriter& w,
                         const GovernanceVote& vote, bool duplicate, frame::Instant start) {
  governanceAfterLifeViews views = governanceViewsOf(app, ctx, vote);
  Json answer = Json::obj({{"status", "ok"},
                           {"result", vote.FinalResult ? vote.FinalResult->toJSON() : Json()},
                           {"duplicate_noop", duplicate},
                           {"required_user_action", false}});
  // For a vote that was already finalized before this request, the two lifted statuses are left
  // out. They must be copied here, before the moves below take the views apart.
  if (!duplicate) {
    answer["application_status"] = statusOf(views.Application);
    answer["settlement_status"] = statusOf(views.Deposit);
  }
  answer["finalization"] = std::move(views.Finalization);
  answer["application"] = std::move(views.Application);
  answer["deposit"] = std::move(views.Deposit);
  frame::writeLegacyCompatibleJSON(w, 200, answer, start);
}

// An inline run that found the job under another worker's lease did
// nothing; that worker carries the job on. On a relay that is not the
// governance primary the job waits for the primary's finalization.
bool leftToTheWorker(const platform::Status& st) {
  // A successful status is not "left": the leading test also keeps error() from being read when
  // there is none. Callers treat the two kinds named here as a normal course and any other failure
  // as an error to answer.
  return !st && (governanceErrorIs(st.error(), kErrGovernanceFinalizationJobHeld) ||
                 governanceErrorIs(st.error(), kErrGovernanceAwaitingPrimary));
}

// The id of a finalize body: "proposal_id", else "vote_id", each a loose text.
std::string finalizeVoteID(const Json& payload) {
  // When both are present "proposal_id" wins, and an empty one counts as absent. If both are empty
  // the result is empty, which the finalize handler turns into a 400.
  std::string id = governanceText(payload, "proposal_id");
  if (id.empty()) id = governanceText(payload, "vote_id");
  return id;
}

// The stored result of an inline finalization (no job table on this node).
platform::Result<GovernanceTallyResult> finalizeInline(frame::App& app, const platform::Context& ctx,
                                                       GovernanceRepository& repo,
                                                       const GovernanceVoteWithCasts& current, int64_t now) {
  // Refers into current, so the caller may move the vote out of it only after this function has
  // returned.
  const GovernanceVote& vote = current.Vote;
  auto result = enrichGovernanceResult(repo.networkID(), current.Casts, now, vote,
                                       TallyGovernanceVote(vote, current.Casts));
  if (!result) return platform::fail(result.error());
  GovernanceFinalizeOptions opts;
  opts.SettlementStatus = "settlement_pending";
  // The starting assumption for every result. Only a vote that passed with YES_PASSED moves on to
  // "pending" or "applied"; one that passed with another outcome stays "not_required", as the
  // application view also reports it.
  opts.ApplicationStatus = "not_required";
  if (result->Status == "passed" && result->Outcome == "YES_PASSED") {
    opts.ApplicationStatus = "pending";
    // A settings change is the one proposal type applied right here, by a draft handed over
    // together with the finalization. Other passed proposals stay "pending".
    if (vote.ProposalType == "settings_update") {
      auto resolved = chain::networkSystemState(app, ctx);
      // The new settings are built on the active ones, so without a readable state nothing can be
      // computed. Failing here comes before the repository call, so the vote stays unfinalized and
      // the request can be repeated.
      if (!resolved.state || resolved.error) {
        return platform::fail(ErrorCode::Unavailable,
                              resolved.error ? resolved.error->message : "system settings are unavailable");
      }
      // If "settings" is not an object, an empty patch is merged instead, and the active settings
      // are the base either way.
      const Json& patch = frame::member(vote.Proposal, "settings");
      Json merged =
          chain::mergeSettings(resolved.state->ActiveSettings, patch.is_object() ? patch : Json::object());
      // Taken over the merged settings, not over the patch, since the draft names the settings
      // hash before and after the change.
      auto newHash = frame::canonicalHash(merged);
      if (!newHash) return platform::fail(newHash.error());
      std::string chainID(frame::trimSpace(resolved.state->SystemRootBlockID));
      // An id that is blank after trimming falls back to the default, so the draft is not built
      // with an empty chain id.
      if (chainID.empty()) chainID = kDefaultChainID;
      auto draft = buildSettingsUpdateApplicationDraftForResult(
          chainID, now, "", resolved.state->SettingsHash, *newHash, vote, *result);
      if (!draft) return platform::fail(draft.error());
      opts.ApplicationDraft = std::move(*draft);
      // Set together with the draft and only after it was built; a failed draft has already
      // returned above, so "applied" does not go to the repository without one.
      opts.ApplicationStatus = "applied";
    }
  }
  auto finalized = repo.FinalizeVoteWithApplicationOptions(ctx, vote.VoteID, now, opts);
  if (!finalized) return platform::fail(finalized.error());
  // Returns the result the repository gives back, not the one tallied above, so the answer shows
  // what the finalization call reports.
  return std::move(finalized->Result);
}

}  // namespace

// The mode settles the first two cases without touching the ledger. In other modes the certified
// service must exist and report itself ready, or the status is "settlement_backend_unavailable".
std::string governanceReadSettlementStatus(frame::App& app, const platform::Context& ctx,
                                           std::string_view mode) {
  if (mode == "disabled") return "disabled";
  if (mode == "enabled_dev") return "dev_bypassed";
  auto service = governanceSettlementService(app);
  // Gives null both for a missing service and for one of another type, so the test below covers
  // both at once.
  auto* certified = dynamic_cast<CertifiedGovernanceSettlementService*>(service.get());
  if (certified && certified->ready(ctx)) return "certified_ledger_ready";
  return "settlement_backend_unavailable";
}

// Collects what a client needs to know before it votes: the options, how writes are verified, the
// state of settlement and the current settings. It is merged into the list and the detail answers.
Json governanceReadMeta(frame::App& app, const platform::Context& ctx) {
  std::string mode = governanceMutationMode();
  // The downgrade must come before the members below, because they are derived from the mode. With
  // "signature_guarded" on a node that is not ready, mutation_mode, verification_status and
  // settlement_status all read "disabled".
  if (mode == "signature_guarded" && !governanceProductionMutationReady(app, ctx)) mode = "disabled";
  Json options = Json::array();
  for (auto o : kGovernanceOptions) options.push_back(o);
  Json meta = Json::object();
  meta["available_options"] = std::move(options);
  meta["mutation_mode"] = mode;
  // Any mode other than the two named ones is reported as needing a signature.
  meta["verification_status"] = mode == "enabled_dev" ? "dev_bypass"
                                : mode == "disabled"  ? "disabled"
                                                      : "signature_required";
  meta["settlement_status"] = governanceReadSettlementStatus(app, ctx, mode);
  auto resolved = chain::networkSystemState(app, ctx);
  // If the system state can't be read, the two settings members are missing and the read itself
  // still succeeds.
  if (resolved.state && !resolved.error) {
    meta["settings_revision"] = resolved.state->SettingsRevision;
    meta["settings_hash"] = resolved.state->SettingsHash;
  }
  return meta;
}

// Lists the votes in one answer, without looking at the request: no filter and no page is taken
// from it.
void handleNetworkVotes(frame::App& app, platform::http::ResponseWriter& w, platform::http::Request&,
                        frame::Instant start) {
  const auto ctx = platform::Context().with_timeout(kReadTimeout);
  Json meta = governanceReadMeta(app, ctx);
  auto repo = governanceRepository(app);
  // Having no store is not an error for the list: the answer is a 200 with no votes, and "source"
  // tells it apart from a store that is merely empty. The detail route answers 404 in the same
  // situation.
  if (!repo) {
    Json answer = Json::obj({{"status", "ok"},
                             {"source", "system_chain_entries_unavailable"},
                             {"votes", Json::array()},
                             {"pagination", Json::obj({{"limit", 0}, {"offset", 0}, {"total", 0}})}});
    mergeInto(answer, meta);
    frame::writeLegacyCompatibleJSON(w, 200, answer, start);
    return;
  }
  auto votes = repo->ListVotes(ctx);
  if (!votes) {
    writeError(w, 500, "GOVERNANCE_READ_FAILED", votes.error().message(), start);
    return;
  }
  Json list = Json::array();
  for (const auto& v : *votes) list.push_back(v.toJSON());
  // The page describes the whole list, so with three votes it reads limit 3, offset 0, total 3.
  const auto n = static_cast<int64_t>(votes->size());
  Json answer = Json::obj({{"status", "ok"},
                           {"source", "system_chain_entries"},
                           {"server_time", frame::unixRFC3339(nowUnix())},
                           {"votes", std::move(list)},
                           {"pagination", Json::obj({{"limit", n}, {"offset", 0}, {"total", n}})}});
  mergeInto(answer, meta);
  frame::writeLegacyCompatibleJSON(w, 200, answer, start);
}

// Answers one vote with its casts, its result and the three after-life views, plus the general
// members of governanceReadMeta.
void handleNetworkVoteDetail(frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req,
                             frame::Instant start) {
  std::string_view path = req.decoded_path;
  // Everything after the prefix is the id: "/network/votes/vote-1" gives "vote-1", and a further
  // slash would stay part of it. A bare "/network/votes/" gives an empty id and the 404 below.
  std::string voteID = path.starts_with(kVotesPrefix) ? std::string(path.substr(kVotesPrefix.size())) : "";
  if (voteID.empty()) {
    writeError(w, 404, "GOVERNANCE_VOTE_NOT_FOUND", "vote_id is required", start);
    return;
  }
  const auto ctx = platform::Context().with_timeout(kReadTimeout);
  auto repo = governanceRepository(app);
  // To the client a node without a repository looks the same as an unknown vote.
  if (!repo) {
    writeError(w, 404, "GOVERNANCE_VOTE_NOT_FOUND", "vote not found", start);
    return;
  }
  auto current = repo->GetVote(ctx, voteID);
  if (!current) {
    // Only a vote that does not exist is a 404. Any other failure to read is a 500, so a client
    // does not take a broken store for a missing vote.
    if (governanceErrorIs(current.error(), kErrGovernanceVoteNotFound)) {
      writeError(w, 404, "GOVERNANCE_VOTE_NOT_FOUND", "vote not found", start);
    } else {
      writeError(w, 500, "GOVERNANCE_READ_FAILED", current.error().message(), start);
    }
    return;
  }
  // A reference into current, which therefore has to stay whole until the answer below is built.
  const GovernanceVote& vote = current->Vote;
  governanceAfterLifeViews views = governanceViewsOf(app, ctx, vote);
  Json answer = Json::obj({{"status", "ok"},
                           {"proposal_id", vote.VoteID},
                           {"lifecycle_status", vote.LifecycleStatus},
                           {"source", "system_chain_entries"},
                           {"protocol", "v3"},
                           {"vote", vote.toJSON()},
                           {"casts", castsJSON(current->Casts)},
                           {"tally", vote.FinalResult ? vote.FinalResult->toJSON() : Json()},
                           {"result_summary", resultSummary(vote)},
                           {"server_time", frame::unixRFC3339(nowUnix())},
                           {"starts_at", frame::unixRFC3339(vote.VoteStartUnix)},
                           {"ends_at", frame::unixRFC3339(vote.VoteEndUnix)},
                           {"required_user_action", false},
                           {"finalization", std::move(views.Finalization)},
                           {"application", std::move(views.Application)},
                           {"deposit", std::move(views.Deposit)}});
  // The settlement_status added here is about the node's settlement backend; the state of this
  // vote's deposit is in "deposit".
  mergeInto(answer, governanceReadMeta(app, ctx));
  frame::writeLegacyCompatibleJSON(w, 200, answer, start);
}

// Checks all it can before the append: the payload, the signer, a free vote id, and in guarded
// mode also the deposit terms, the snapshot and the settlement service. The vote is then stored,
// and the finalization worker is told.
void handleNetworkVoteOpen(frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req,
                           const Json& payload, frame::Instant start) {
  const auto ctx = platform::Context().with_timeout(kWriteTimeout);
  auto admitted = admitMutation(app, ctx, w, req, payload, start);
  if (!admitted) return;
  const governanceMutationContext& guard = admitted->guard;
  GovernanceRepository* repo = &admitted->repo;
  const int64_t now = nowUnix();
  // Parsed here for the checks, the snapshot and the deposit. The repository receives the raw
  // payload again further down, along with the same time.
  auto vote = GovernanceVoteFromPayload(payload, now);
  if (!vote) return writeGovernanceMutationError(w, vote.error(), start);

  const bool guarded = guard.Mode == "signature_guarded";
  // In guarded mode the wallet that signed must be the proposer itself, since it is also the
  // wallet whose deposit is locked below.
  if (guarded && guard.SignerWalletID != vote->ProposerWalletID) {
    writeGovernanceSecurityError(
        w, platform::Error(ErrorCode::InvalidArgument, std::string(kErrGovernanceSignerMismatch)), start);
    return;
  }
  // A vote id that is taken is refused here, before any deposit is held: a
  // hold placed now could only be given back, and the one the earlier open
  // placed must stay with its vote.
  if (auto existing = repo->GetVote(ctx, vote->VoteID); existing) {
    return writeGovernanceMutationError(
        w, platform::Error(ErrorCode::AlreadyExists, std::string(chain::kErrGovernanceVoteAlreadyExists)),
        start);
  } else if (!governanceErrorIs(existing.error(), kErrGovernanceVoteNotFound)) {
    // Only "not found" lets the open continue. If the lookup failed for another reason it is
    // unknown whether the id is free, so the request stops here.
    return writeGovernanceMutationError(w, existing.error(), start);
  }

  GovernanceVoteOpenOptions opts;
  opts.VerificationStatus = guard.VerificationStatus;
  opts.SignerWalletID = guard.SignerWalletID;
  // Without signatures no ledger is involved: the deposit is just a record with the status
  // "dev_bypassed", and PlaceDeposit stays unset.
  if (!guarded) {
    opts.Snapshot = newDevGovernanceSnapshot(now, *vote);
    GovernanceDeposit deposit;
    deposit.VoteID = vote->VoteID;
    deposit.WalletID = vote->ProposerWalletID;
    deposit.AmountUnits = vote->DepositUnits;
    deposit.Status = "dev_bypassed";
    deposit.LockedAtUnix = now;
    opts.Deposit = std::move(deposit);
    opts.SettlementStatus = "dev_bypassed";
  } else {
    // The active settings hold the deposit terms the vote is checked against, so without them a
    // guarded vote can't be opened. The client is told that the snapshot is unavailable.
    auto resolved = chain::networkSystemState(app, ctx);
    if (!resolved.state || resolved.error) {
      return writeGovernanceMutationError(
          w, platform::Error(ErrorCode::Unavailable, std::string(kErrGovernanceSnapshotUnavailable)), start);
    }
    if (auto st = validateGovernanceDeposit(resolved.state->ActiveSettings, *vote); !st)
      return writeGovernanceMutationError(w, st.error(), start);
    auto snapshot = buildGovernanceVoteSnapshot(app, ctx, guard.SignerWalletID, now, *vote);
    if (!snapshot) return writeGovernanceMutationError(w, snapshot.error(), start);
    opts.Snapshot = std::move(*snapshot);
    auto service = governanceSettlementService(app);
    // Asked before the append begins, so a missing settlement backend gets its own answer and does
    // not surface as a failed transaction.
    if (!service->ready(ctx)) {
      return writeGovernanceMutationError(
          w, platform::Error(ErrorCode::Unavailable, std::string(kErrGovernanceSettlementNotConfigured)), start);
    }
    // The hold is placed in the transaction that appends the vote: a failed
    // or unknown append leaves no hold without its vote to give back.
    opts.PlaceDeposit = [service, &vote = *vote, signer = guard.SignerWalletID, now](
                            const platform::Context& c, platform::db::Tx& tx) -> platform::Result<GovernanceDeposit> {
      auto lock = service->LockGovernanceDepositTx(c, tx, vote, signer, now);
      // A refused lock becomes a failed result, which lets the repository give up the append
      // instead of storing a vote without its deposit.
      if (!lock.ok()) return platform::fail(std::move(*lock.Error));
      return std::move(lock.Deposit);
    };
    opts.SettlementStatus = "deposit_locked";
  }

  auto opened = repo->OpenVoteWithOptions(ctx, payload, now, opts);
  // Returning here also skips the signal below, so the worker is not woken for a vote whose open
  // failed.
  if (!opened) return writeGovernanceMutationError(w, opened.error(), start);
  // The new vote's due time is for the worker to take into account.
  signalGovernanceFinalizer(app);
  const auto& [stored, entry] = *opened;
  frame::writeLegacyCompatibleJSON(w, 201,
                                   Json::obj({{"status", "ok"},
                                              {"vote", stored.toJSON()},
                                              {"entry_hash", entry.EntryHash},
                                              {"verification_status", guard.VerificationStatus},
                                              {"settlement_status", stored.SettlementStatus}}),
                                   start);
}

// Stores one cast. In guarded mode the cast is derived here from the vote's snapshot and the
// signer; in other modes the repository gets the payload with no prepared cast.
void handleNetworkVoteCast(frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req,
                           const Json& payload, frame::Instant start) {
  const auto ctx = platform::Context().with_timeout(kWriteTimeout);
  auto admitted = admitMutation(app, ctx, w, req, payload, start);
  if (!admitted) return;
  const governanceMutationContext& guard = admitted->guard;
  GovernanceRepository* repo = &admitted->repo;
  const int64_t now = nowUnix();
  std::optional<GovernanceVoteCast> built;
  if (guard.Mode == "signature_guarded") {
    // Read for its snapshot, from which the voter's power is taken. A lookup that fails ends the
    // request before anything is appended.
    auto current = repo->GetVote(ctx, governanceText(payload, "vote_id"));
    if (!current) return writeGovernanceMutationError(w, current.error(), start);
    // The power comes from the vote's frozen electorate, never from the body.
    auto derived =
        deriveGovernanceCastFromSnapshot(payload, current->Vote.Snapshot, guard.SignerWalletID, now);
    if (!derived) return writeGovernanceMutationError(w, derived.error(), start);
    built = std::move(*derived);
  }
  // An empty built tells the repository that no cast was derived here. The result is a pair of the
  // stored cast and its chain entry, whose hash goes into the answer.
  auto cast =
      repo->CastVoteWithOptions(ctx, payload, now, guard.VerificationStatus, guard.SignerWalletID, built);
  if (!cast) return writeGovernanceMutationError(w, cast.error(), start);
  frame::writeLegacyCompatibleJSON(w, 201,
                                   Json::obj({{"status", "ok"},
                                              {"cast", cast->first.toJSON()},
                                              {"entry_hash", cast->second.EntryHash},
                                              {"verification_status", guard.VerificationStatus}}),
                                   start);
}

// Takes one of three ways after the checks: a vote with a result is answered as a duplicate, a
// node with finalization jobs runs the job at once, and a node without them finalizes inline if it
// is the primary.
void handleNetworkVoteFinalize(frame::App& app, platform::http::ResponseWriter& w,
                               platform::http::Request& req, const Json& payload, frame::Instant start) {
  const auto ctx = platform::Context().with_timeout(kWriteTimeout);
  // The primary finalizes, like it takes every other governance write.
  if (forwardGovernanceMutationIfRequired(app, ctx, w, req, payload, start)) return;
  auto repo = governanceRepository(app);
  if (!repo) return writeStoreUnavailable(w, start);
  const std::string voteID = finalizeVoteID(payload);
  if (voteID.empty()) {
    writeError(w, 400, "GOVERNANCE_INVALID_REQUEST", "vote_id is required", start);
    return;
  }
  const int64_t now = nowUnix();
  auto current = repo->GetVote(ctx, voteID);
  if (!current) return writeGovernanceMutationError(w, current.error(), start);
  // Before its end a vote can be finalized only if the casts already make the result irreversible.
  // With an end of 2000, a request at 1999 needs that early finality, while one at 2000 does not.
  if (now < current->Vote.VoteEndUnix && !governanceEarlyFinality(current->Casts, current->Vote).first) {
    writeError(w, 409, "VOTE_NOT_ENDED", "vote has not reached ends_at and its result is not irreversible",
               start);
    return;
  }
  // Only the presence of the envelope counts here, not its content. The headers must be set before
  // an answer is written, and refusals sent further up do not carry them.
  if (payload.find("signature_envelope")) {
    w.headers().set("Deprecation", "true");
    w.headers().set("Sunset", "Wed, 20 Jan 2027 00:00:00 GMT");
  }

  // Two questions in one: a failure means it could not be found out whether jobs exist, and is
  // answered as an error. A plain false chooses the inline way instead.
  auto available = governanceFinalizationJobsAvailable(app, ctx);
  if (!available) return writeGovernanceMutationError(w, available.error(), start);
  const bool jobs = *available;
  // A stored result does not mean that the application and the deposit are done, so with jobs the
  // job is run once more to carry them on. Without jobs the stored state is answered as it is.
  if (current->Vote.FinalResult) {
    // The vote is moved out, so current->Vote must not be used below this line in this branch.
    GovernanceVote vote = std::move(current->Vote);
    if (jobs) {
      // Best effort: the processing below decides the answer.
      (void)makeGovernanceFinalizationJobDue(app, ctx, voteID, false);
      auto st = processGovernanceFinalizationJob(app, ctx, voteID);
      // A job held by another worker, or one waiting for the primary, is no failure here: the
      // result already exists and the answer is built from it.
      if (!st && !leftToTheWorker(st)) return writeGovernanceMutationError(w, st.error(), start);
      // A failed second reading keeps the first.
      if (auto again = repo->GetVote(ctx, voteID); again && again->Vote.FinalResult)
        vote = std::move(again->Vote);
    }
    return writeFinalizeAnswer(app, ctx, w, vote, true, start);
  }
  if (jobs) {
    // Makes the job due and wakes the worker; a lease another worker holds
    // stays its own, and the job is then left to it.
    (void)makeGovernanceFinalizationJobDue(app, ctx, voteID, true);
    auto st = processGovernanceFinalizationJob(app, ctx, voteID);
    if (!st && !leftToTheWorker(st)) return writeGovernanceMutationError(w, st.error(), start);
    // The job works on the store and not on the copy read above, so the result has to be read
    // anew. A failed reading and a result still missing both get the 202, and the client can ask
    // again later.
    auto again = repo->GetVote(ctx, voteID);
    if (!again || !again->Vote.FinalResult) {
      writeError(w, 202, "FINALIZATION_QUEUED", "automatic finalization queued", start);
      return;
    }
    return writeFinalizeAnswer(app, ctx, w, again->Vote, false, start);
  }
  // Without a job that could wait for the primary, finalizing on another node has to be refused.
  // The way through the job above does not need this test, as it reports a waiting job itself.
  if (!governancePrimaryIsLocal(app, ctx)) {
    writeError(w, 409, "NOT_WALLET_LEDGER_PRIMARY", "this Relay is not the governance primary", start);
    return;
  }
  // Reads the vote and its casts from current, so the move below has to come after it.
  auto result = finalizeInline(app, ctx, *repo, *current, now);
  if (!result) return writeGovernanceMutationError(w, result.error(), start);
  GovernanceVote vote = std::move(current->Vote);
  // The copy read earlier is brought up to date by hand instead of reading the vote again: result,
  // status and lifecycle status are set together so that the answer and its views agree.
  vote.FinalResult = std::move(*result);
  vote.Status = vote.FinalResult->Status;
  vote.LifecycleStatus = "finalized";
  writeFinalizeAnswer(app, ctx, w, vote, false, start);
}

// Ties each path to its handler. The lambdas drop the arguments a handler has no use for: none
// takes the route spec, and the two reads don't take the payload either.
void registerGovernanceRoutes(frame::HandlerTable& table) {
  table.set("/network/votes",
            [](frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req, const Json&,
               frame::Instant start, const frame::RouteSpec&) { handleNetworkVotes(app, w, req, start); });
  // The pattern does not hand over the matched part; the handler takes the vote id from the
  // decoded path itself.
  table.set("/network/votes/*", [](frame::App& app, platform::http::ResponseWriter& w,
                                   platform::http::Request& req, const Json&, frame::Instant start,
                                   const frame::RouteSpec&) { handleNetworkVoteDetail(app, w, req, start); });
  table.set("/network/vote/open",
            [](frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req,
               const Json& payload, frame::Instant start,
               const frame::RouteSpec&) { handleNetworkVoteOpen(app, w, req, payload, start); });
  table.set("/network/vote/cast",
            [](frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req,
               const Json& payload, frame::Instant start,
               const frame::RouteSpec&) { handleNetworkVoteCast(app, w, req, payload, start); });
  table.set("/network/vote/finalize",
            [](frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req,
               const Json& payload, frame::Instant start,
               const frame::RouteSpec&) { handleNetworkVoteFinalize(app, w, req, payload, start); });
}

}  // namespace meshd::governance
