/*
 * Carries one proposal through its finalization job: finalize the vote or check its stored result,
 * record that in the job row, publish the event, apply the outcome, settle the deposit. A run
 * claims the row with a random lease token, renews the lease between the later steps and clears it
 * at the end where the token still matches. Errors up to the recording end the run; later ones are
 * collected, so that the next step still gets its try, and lead to a retry time. A relay that is
 * not the primary copies the primary's result instead. Counters and the wake flag in
 * app.governance are guarded by its mutex.
 */
#include "meshd/governance/finalization_jobs.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "meshd/chain/store.h"
#include "meshd/frame/cacheable.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/governance/automatic_application.h"
#include "meshd/governance/commitments.h"
#include "meshd/governance/events.h"
#include "meshd/governance/mutation_guard.h"
#include "meshd/governance/repository.h"
#include "meshd/governance/state.h"
#include "meshd/governance/tally.h"
#include "platform/crypto/digest.h"
#include "platform/db/tx.h"
#include "platform/json/reader.h"
#include "platform/log/log.h"

namespace meshd::governance {

using platform::ErrorCode;
using platform::Status;
namespace db = platform::db;

namespace {

// Counted in bytes, not characters.
constexpr size_t kErrorTextKept = 500;

std::unexpected<platform::Error> fixedError(ErrorCode code, std::string_view text) {
  return platform::fail(code, std::string(text));
}

// The lease length as text, because the statements cast the parameter with ::interval.
std::string leaseText() {
  return frame::durationText(kGovernanceJobLease);
}

// The token as a parameter: NULL for an unleased run, so the lease clauses
// below match only rows that nobody holds.
db::Param tokenParam(std::string_view token) {
  // The clauses compare with IS NOT DISTINCT FROM, where NULL equals NULL; a plain = would match
  // no row for an unleased run.
  if (token.empty()) return db::Param(std::nullopt);
  return db::Param(token);
}

// Clears the lease of the row when this token holds it.
constexpr std::string_view kClearOwnLease =
    "lease_owner = CASE WHEN lease_token IS NOT DISTINCT FROM $2 THEN NULL ELSE lease_owner END,"
    " lease_until = CASE WHEN lease_token IS NOT DISTINCT FROM $2 THEN NULL ELSE lease_until END,"
    " lease_token = CASE WHEN lease_token IS NOT DISTINCT FROM $2 THEN NULL ELSE lease_token END";

// Runs one statement on a connection of its own, outside any transaction of the caller, and
// returns the number of rows it touched. Several callers read zero rows as "the row is gone or
// another claim has it", so the count must not be dropped on the way.
platform::Result<int64_t> execJobs(frame::App& app, const platform::Context& ctx, std::string_view sql,
                                   const std::vector<db::Param>& params) {
  auto* pool = app.hotPool();
  if (!pool) return fixedError(ErrorCode::Unavailable, "governance finalization jobs need a database");
  auto conn = pool->acquire(ctx);
  if (!conn) return platform::fail(std::move(conn.error()));
  return conn->exec(ctx, sql, params);
}

// SQL NULL and JSON that is not an object both become an empty object, so callers can look up keys
// without checking the type. Text that does not parse is an error.
platform::Result<Json> jsonColumn(const db::Row& row, int col) {
  if (row.is_null(col)) return Json::object();
  auto doc = platform::json::parse(row.text(col));
  if (!doc) return platform::fail(std::move(doc.error()));
  if (!doc->is_object()) return Json::object();
  return std::move(*doc);
}

// Several step errors as one: the first one's identity survives, every text is kept.
platform::Error joinErrors(std::vector<platform::Error> errs) {
  // The list must not be empty: back() has no element to give then. The caller checks this before
  // it calls.
  platform::Error out = std::move(errs.back());
  // The test counts down before the body runs, so the unsigned index stays in range: with three
  // errors the body sees 1, then 0.
  for (size_t i = errs.size() - 1; i-- > 0;) out = std::move(out).wrap(errs[i].message());
  return out;
}

int64_t currentUnix() {
  return nowUnixOrCurrent(0);
}

// What the steps hand back. duplicate means the vote already had its final result before this run
// could give it one; it keeps such a run out of the finalization counters and appears in the
// closing log line.
struct jobSteps {
  bool reachedPersist = false;
  bool duplicate = false;
  GovernanceTallyResult result;
};

// The release of a waiting job: the next look after the backoff of its
// attempts, or at once when the primary's VOTE_FINALIZED lands (the database
// clears the time then).
void releaseAwaitingPrimaryJob(frame::App& app, const platform::Context& ctx, std::string_view proposalID,
                               std::string_view token) {
  // If the row cannot be read, the wait is that of a first attempt, one second. Waiting is not a
  // failure, so last_error is cleared and no failure counter moves.
  auto row = loadGovernanceFinalizationJob(app, ctx, proposalID);
  const std::string retryAfter = frame::durationText(governanceRetryBackoff(row ? row->AttemptCount : 1));
  (void)execJobs(app, ctx,
                 std::string("UPDATE governance_finalization_jobs SET next_attempt_at = now() + $3::interval,"
                             " last_error = NULL, updated_at = now(), ") +
                     std::string(kClearOwnLease) +
                     " WHERE proposal_id = $1 AND lease_token IS NOT DISTINCT FROM $2",
                 {proposalID, tokenParam(token), retryAfter});
  platform::log::info("governance proposal waits for the governance primary",
                      {{"proposal_id", proposalID}, {"retry_after", retryAfter}});
}

// A relay that is not the primary records the primary's finalization: the
// row is finalized with the stored result, and what is still open of its
// after-life is the primary's. Statuses a step here already finished (while
// this relay was the primary) stay.
Status persistPrimaryGovernanceFinalization(frame::App& app, const platform::Context& ctx,
                                            const GovernanceTallyResult& result) {
  // The row is found by VoteID, so the caller fills that in first. A missing job row is no error
  // here. For example, an application that was 'scheduled' becomes 'primary', since it is still
  // open, while one that was 'applied' keeps its status. Clearing next_attempt_at ends the waiting
  // that releaseAwaitingPrimaryJob set up.
  auto resultJSON = frame::canonicalJSON(result.toJSON());
  if (!resultJSON) return platform::fail(std::move(resultJSON.error()));
  auto n = execJobs(
      app, ctx,
      "UPDATE governance_finalization_jobs SET lifecycle_status = 'finalized', result_hash = $2,"
      " result_json = $3::jsonb,"
      " outbox_status = CASE WHEN outbox_status = 'published' THEN outbox_status ELSE 'primary' END,"
      " application_status = CASE WHEN application_status IN ('applied', 'blocked_conflict', 'not_required')"
      " THEN application_status ELSE 'primary' END,"
      " deposit_status = CASE WHEN deposit_status IN ('settled', 'dev_bypassed', 'manual_review')"
      " THEN deposit_status ELSE 'primary' END,"
      " finalized_at = CASE WHEN $4::bigint > 0 THEN to_timestamp($4::bigint) ELSE finalized_at END,"
      " next_attempt_at = NULL, last_error = NULL, updated_at = now()"
      " WHERE proposal_id = $1",
      {result.VoteID, result.ResultHash, *resultJSON, result.FinalizedAtUnix});
  if (!n) return platform::fail(std::move(n.error()));
  return {};
}

// Renews the lease of this token; fails when another claim has it now.
Status holdLease(frame::App& app, const platform::Context& ctx, std::string_view proposalID,
                 std::string_view token) {
  // A run without a token has no job row to defend, so there is nothing to renew.
  if (token.empty()) return {};
  // The clause looks at the token and not at lease_until: a lease that ran out but was not taken
  // by another claim can still be renewed. Claiming writes a new token, and that is what makes
  // this update match nothing.
  auto n = execJobs(app, ctx,
                    "UPDATE governance_finalization_jobs SET lease_until = now() + $3::interval"
                    " WHERE proposal_id = $1 AND lease_token = $2",
                    {proposalID, token, leaseText()});
  if (!n) return platform::fail(std::move(n.error()));
  if (*n == 0) return fixedError(ErrorCode::Conflict, kErrGovernanceFinalizationLeaseLost);
  return {};
}

// Puts the job into its conflict state: application blocked, no next attempt, both hashes kept in
// last_error for whoever resolves it. The status is written whoever holds the row, since a
// conflict concerns the vote and not the claim; the lease columns are cleared just for a matching
// token.
void markGovernanceFinalizationConflict(frame::App& app, const platform::Context& ctx,
                                        std::string_view proposalID, std::string_view token,
                                        std::string_view stored, std::string_view calculated) {
  std::string detail =
      "stored_result_hash=" + std::string(stored) + " calculated_result_hash=" + std::string(calculated);
  (void)execJobs(app, ctx,
                 std::string("UPDATE governance_finalization_jobs SET lifecycle_status = "
                             "'finalization_conflict', application_status = 'blocked_conflict',"
                             " application_error_code = 'FINALIZATION_CONFLICT', next_attempt_at = NULL,"
                             " last_error = $3, updated_at = now(), ") +
                     std::string(kClearOwnLease) + " WHERE proposal_id = $1",
                 {proposalID, tokenParam(token), truncateGovernanceError(detail)});
  // The mutex guards the counter, and app.governance may be null, in which case the conflict is
  // still stored and logged.
  if (app.governance) {
    std::lock_guard lock(app.governance->mu);
    ++app.governance->conflictsTotal;
  }
  platform::log::error(
      "governance finalization conflict blocks application",
      {{"proposal_id", proposalID}, {"stored_result_hash", stored}, {"calculated_result_hash", calculated}});
}

// Records the final result and opens the steps that follow. A step that already reached an end
// keeps its status, so a repeated run cannot reopen it: 'applied' stays, while 'retrying' goes
// back to 'pending' and is tried again.
Status persistGovernanceFinalization(frame::App& app, const platform::Context& ctx, bool duplicate,
                                     const GovernanceVote& vote, const GovernanceTallyResult& result) {
  auto resultJSON = frame::canonicalJSON(result.toJSON());
  if (!resultJSON) return platform::fail(std::move(resultJSON.error()));
  // A vote that did not pass with YES has nothing to apply.
  std::string application = result.passedYes() ? "pending" : "not_required";
  std::string deposit = (vote.SettlementStatus == "dev_bypassed" || result.SettlementStatus == "dev_bypassed")
                            ? "dev_bypassed"
                            : "settlement_pending";
  // Both keys are built from the network, the vote and the result hash, so a repeated run of the
  // same result arrives at the same keys. The update stores a key just when its step is open in
  // this result.
  std::string applyKey = governanceApplyIdempotencyKey(result.NetworkID, vote.VoteID, result.ResultHash);
  std::string depositKey = governanceDepositIdempotencyKey(result.NetworkID, vote.VoteID, result.ResultHash);
  // The lease stays with its holder: it is released when the whole job has run.
  auto n = execJobs(
      app, ctx,
      "UPDATE governance_finalization_jobs SET lifecycle_status = 'finalized', result_hash = $2,"
      " result_json = $3::jsonb,"
      " outbox_status = CASE WHEN outbox_status = 'published' THEN outbox_status ELSE 'pending' END,"
      " application_status = CASE WHEN application_status IN ('applied', 'scheduled', 'blocked_conflict')"
      " THEN application_status ELSE $4 END,"
      " deposit_status = CASE WHEN deposit_status IN ('settled', 'dev_bypassed', 'manual_review')"
      " THEN deposit_status ELSE $5 END,"
      " application_idempotency_key = CASE WHEN $4 = 'pending' THEN $6 ELSE application_idempotency_key END,"
      " deposit_idempotency_key = CASE WHEN $5 = 'settlement_pending' THEN $7"
      " ELSE deposit_idempotency_key END,"
      " finalized_at = CASE WHEN $8::bigint > 0 THEN to_timestamp($8::bigint) ELSE finalized_at END,"
      " last_error = NULL, updated_at = now()"
      " WHERE proposal_id = $1",
      {vote.VoteID, result.ResultHash, *resultJSON, application, deposit, applyKey, depositKey,
       result.FinalizedAtUnix});
  if (!n) return platform::fail(std::move(n.error()));
  // The counters move for a result that is new in this run and whose row was written; a duplicate
  // would otherwise be counted again on each retry.
  if (*n > 0 && !duplicate && app.governance) {
    State& s = *app.governance;
    std::lock_guard lock(s.mu);
    ++s.finalizedTotal;
    ++s.finalizedByOutcome[result.Status];
    // Seconds from the vote's end to its finalization. A vote finalized early would give a
    // negative number, so it counts as zero: with an end at 1000, finalizing at 1060 gives 60 and
    // at 940 gives 0.
    double latency = static_cast<double>(std::max<int64_t>(0, result.FinalizedAtUnix - vote.VoteEndUnix));
    s.latencySeconds.push_back(latency);
    // Keeps the newest samples by dropping the surplus from the front, so the list cannot grow
    // with the life of the process.
    if (s.latencySeconds.size() > State::kLatencySamplesKept) {
      s.latencySeconds.erase(
          s.latencySeconds.begin(),
          s.latencySeconds.begin() +
              static_cast<std::ptrdiff_t>(s.latencySeconds.size() - State::kLatencySamplesKept));
    }
  }
  return {};
}

// Writes the event and the 'published' status in one transaction. Apart, a stop between the two
// could leave a row that claims an event the log does not have. Running it again is harmless, as a
// repeated event adds no row.
Status ensureGovernanceFinalizationEvent(frame::App& app, const platform::Context& ctx,
                                         const GovernanceTallyResult& result) {
  // Without both tables there is nowhere to publish. The error is held by the caller and leads to
  // a retry, so the status stays open until the tables are there.
  if (!frame::explorerTableExists(app, ctx, "relay_event_log") ||
      !frame::explorerTableExists(app, ctx, "relay_event_heads")) {
    return fixedError(ErrorCode::Unavailable, kErrGovernanceOutboxUnavailable);
  }
  auto* pool = app.hotPool();
  if (!pool) return fixedError(ErrorCode::Unavailable, kErrGovernanceOutboxUnavailable);
  auto conn = pool->acquire(ctx);
  if (!conn) return platform::fail(std::move(conn.error()));
  auto tx = conn->begin(ctx);
  if (!tx) return platform::fail(std::move(tx.error()));
  if (auto st = appendGovernanceProposalFinalizedEventTx(ctx, *tx, result); !st) return st;
  auto n = tx->exec(ctx,
                    "UPDATE governance_finalization_jobs SET outbox_status = 'published', updated_at = now()"
                    " WHERE proposal_id = $1",
                    {result.VoteID});
  // Returning before the commit leaves the event unpublished along with the status.
  if (!n) return platform::fail(std::move(n.error()));
  return tx->commit(ctx);
}

// Steps one to ten of a job; the end of the lease is the caller's.
platform::Result<jobSteps> runGovernanceJobSteps(frame::App& app, const platform::Context& ctx,
                                                 std::string_view proposalID, std::string_view token,
                                                 std::vector<platform::Error>& held) {
  // An error returned from here means the result was not recorded in the job row. Once it is,
  // failures go into held and the steps are returned as a success, so the caller must look at
  // both.
  jobSteps out;
  auto repo = governanceRepository(app);
  if (!repo) return fixedError(ErrorCode::Unavailable, kErrGovernanceStoreUnavailable);
  auto current = repo->GetVote(ctx, proposalID);
  if (!current) return platform::fail(std::move(current.error()));
  GovernanceVote vote = current->Vote;

  // The vote itself already carries the conflict, so nothing is tallied. The two hashes are for
  // the error text; a list with fewer than two entries is filled up with "unknown".
  if (vote.LifecycleStatus == "finalization_conflict") {
    const auto& h = vote.ConflictResultHashes;
    markGovernanceFinalizationConflict(app, ctx, proposalID, token, h.size() > 0 ? h[0] : "unknown",
                                       h.size() > 1 ? h[1] : "unknown");
    return fixedError(ErrorCode::Conflict, kErrGovernanceFinalizationConflict);
  }

  // Two relays finalizing one vote each on its own copy of the chain would
  // each take the revision the other needs: only the primary finalizes.
  if (!governancePrimaryIsLocal(app, ctx)) {
    // The primary's result has not reached this relay yet. The caller knows this error and puts
    // the row back to wait without counting a failure.
    if (!vote.FinalResult) return fixedError(ErrorCode::Conflict, kErrGovernanceAwaitingPrimary);
    out.result = *vote.FinalResult;
    // The recording update finds its row by this id; an empty one would match nothing, and without
    // an error.
    if (out.result.VoteID.empty()) out.result.VoteID = vote.VoteID;
    if (auto st = persistPrimaryGovernanceFinalization(app, ctx, out.result); !st)
      return platform::fail(std::move(st.error()));
    // This relay finalized nothing itself, so the run is reported as a duplicate. Publishing,
    // applying and settling are left to the primary, hence the return before those steps.
    out.duplicate = true;
    out.reachedPersist = true;
    return out;
  }

  // Read once, so that readiness, finalization, application and settlement decide on the same
  // time, however long the run takes.
  int64_t now = currentUnix();
  // A vote is ready when it has a result, when its end has come, or when the casts already decide
  // it. With an end at 1000, a look at 999 needs early finality and one at 1000 does not.
  if (!vote.FinalResult && now < vote.VoteEndUnix && !governanceEarlyFinality(current->Casts, vote).first) {
    return fixedError(ErrorCode::Conflict, kErrGovernanceVoteNotReady);
  }

  if (vote.FinalResult) {
    const GovernanceTallyResult& stored = *vote.FinalResult;
    // The tally is made again from the casts with the stored finalization time, not with now; the
    // current time would make the recomputed result differ from the stored one for no reason in
    // the votes.
    auto recomputed = enrichGovernanceResult(repo->networkID(), current->Casts, stored.FinalizedAtUnix, vote,
                                             TallyGovernanceVote(vote, current->Casts));
    if (!recomputed) return platform::fail(std::move(recomputed.error()));
    // A stored result without a hash has nothing to compare, and the recomputed one is taken. Two
    // different hashes mean that the casts and the stored result no longer agree, so the run stops
    // before it publishes or applies either.
    if (!stored.ResultHash.empty() && stored.ResultHash != recomputed->ResultHash) {
      markGovernanceFinalizationConflict(app, ctx, proposalID, token, stored.ResultHash,
                                         recomputed->ResultHash);
      return fixedError(ErrorCode::Conflict, kErrGovernanceFinalizationConflict);
    }
    out.result = std::move(*recomputed);
    // Settlement, deposit, application and certificate are outcomes of earlier steps that the
    // casts cannot give back, so they are carried over. The certificate id goes into the event
    // payload: without it the event would no longer be the one the chain append wrote.
    out.result.SettlementStatus = stored.SettlementStatus;
    out.result.Deposit = stored.Deposit;
    out.result.ApplicationStatus = stored.ApplicationStatus;
    out.result.ApplicationErrorCode = stored.ApplicationErrorCode;
    out.result.CertificateID = stored.CertificateID;
    out.duplicate = true;
  } else {
    // Tallied ahead of the repository call because the options passed to it depend on whether YES
    // passed.
    GovernanceTallyResult tally = TallyGovernanceVote(vote, current->Casts);
    GovernanceFinalizeOptions opts;
    opts.ApplicationStatus = tally.passedYes() ? "pending" : "not_required";
    // The bypass is recorded in one of two places: on the vote's settlement status, or on the
    // deposit of a vote that is still marked as locked.
    bool bypassed =
        vote.SettlementStatus == "dev_bypassed" ||
        (vote.SettlementStatus == "deposit_locked" && vote.Deposit && vote.Deposit->Status == "dev_bypassed");
    opts.SettlementStatus = bypassed ? "dev_bypassed" : "settlement_pending";
    if (app.governance) {
      // The hook is copied under the mutex and runs later without it, so it may use the same state
      // without a deadlock. The id is captured as a string of its own, not as a view into the
      // caller's text.
      std::lock_guard lock(app.governance->mu);
      if (app.governance->afterFinalizerTally) {
        auto hook = app.governance->afterFinalizerTally;
        opts.AfterTally = [hook, id = std::string(proposalID)] { hook(id); };
      }
    }
    // Another run may have finalized the vote since it was read above. That error is not a
    // failure: the vote is read again and its stored result used as a duplicate. If the second
    // read still shows no result, the original error is returned.
    auto finalized = repo->FinalizeVoteWithApplicationOptions(ctx, proposalID, now, opts);
    if (finalized) {
      out.result = std::move(finalized->Result);
    } else if (chain::isGovernanceError(finalized.error(), chain::kErrGovernanceVoteAlreadyFinalized)) {
      auto again = repo->GetVote(ctx, proposalID);
      if (!again) return platform::fail(std::move(again.error()));
      if (!again->Vote.FinalResult) return platform::fail(std::move(finalized.error()));
      // The steps below take the vote as an argument, so they must see the finalized one and not
      // the copy read at the start.
      vote = again->Vote;
      out.result = *vote.FinalResult;
      out.duplicate = true;
    } else {
      return platform::fail(std::move(finalized.error()));
    }
  }

  // Without the recorded result the run ends here: the later steps read their status from this
  // row.
  if (auto st = persistGovernanceFinalization(app, ctx, out.duplicate, vote, out.result); !st) {
    return platform::fail(std::move(st.error()));
  }
  out.reachedPersist = true;

  // A failed publication is held and does not stop the application, which does not depend on it.
  if (auto st = ensureGovernanceFinalizationEvent(app, ctx, out.result); !st) held.push_back(st.error());

  // Each decision sees what the steps before it wrote, and runs only while
  // this claim still holds the row.
  if (auto st = holdLease(app, ctx, proposalID, token); !st) {
    held.push_back(st.error());
    return out;
  }
  auto row = loadGovernanceFinalizationJob(app, ctx, proposalID);
  // A missing row is no failure, since a direct run may have no job. Other read errors leave the
  // application's status unknown, so that step is skipped and the error held.
  bool rowMissing = !row && row.error().is(ErrorCode::NotFound);
  if (!row && !rowMissing) {
    held.push_back(row.error());
  } else {
    // Without a row the default state has an empty application status, which below means the
    // application was not tried yet.
    governanceFinalizationJobState state = row ? *row : governanceFinalizationJobState{};
    const std::string& a = state.ApplicationStatus;
    Status applied;
    // A scheduled application is due once its effective time is reached: with 2000, a look at 1999
    // leaves it alone and one at 2000 marks it applied. Without an effective time it stays
    // scheduled. Statuses named in neither branch, such as 'applied' or 'not_required', need no
    // work.
    if (a == "scheduled") {
      if (out.result.EffectiveAtUnix && now >= *out.result.EffectiveAtUnix) {
        applied = markGovernanceApplicationApplied(app, ctx, proposalID, state.ApplicationJSON, now);
      }
    } else if (a == "pending" || a == "retrying" || a.empty()) {
      applied = applyAutomaticGovernanceResult(app, ctx, now, vote, out.result);
    }
    if (!applied) held.push_back(applied.error());
  }

  // The application may have used up much of the lease, so it is renewed before the deposit is
  // touched. If it was lost, the settlement belongs to the claim that has the row now.
  if (auto st = holdLease(app, ctx, proposalID, token); !st) {
    held.push_back(st.error());
    return out;
  }
  // Read again, because the application step may have changed the row. Unlike the application, a
  // settlement needs a row: without one there is no open deposit status and nothing is settled.
  row = loadGovernanceFinalizationJob(app, ctx, proposalID);
  if (!row) {
    if (!row.error().is(ErrorCode::NotFound)) held.push_back(row.error());
  } else {
    const std::string& d = row->DepositStatus;
    // These are the open states; a settled, bypassed or manually reviewed deposit is left as it
    // is.
    if (d == "settlement_pending" || d == "retrying" || d == "locked") {
      if (auto st = settleAutomaticGovernanceDeposit(app, ctx, now, vote, out.result); !st) {
        held.push_back(st.error());
      }
    }
  }
  return out;
}

// A vote that is not ready goes back to waiting: no retry time, and a due
// time no earlier than the vote's end, so it is not taken again pass after
// pass (casts still mark it for an early look). The vote is read while no
// connection is held (a held one would wait for a second from the same
// pool), and the write takes only the row version the vote was read after:
// a change that committed meanwhile (a new due time with the chain it came
// with) sends the release round again to read what committed, never to
// overwrite it with what was read before.
void releaseNotReadyJob(frame::App& app, const platform::Context& ctx, std::string_view proposalID,
                        std::string_view token) {
  auto* pool = app.hotPool();
  if (!pool) return;
  auto repo = governanceRepository(app);
  // Bounds the retries against a row that is changed again and again; after the last round the
  // lease is given up without the version check.
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    std::string seen;
    {
      auto conn = pool->acquire(ctx);
      if (!conn) return;
      // xmin names the transaction that wrote this version of the row, so it changes with an
      // update from another transaction. The release below compares it and matches nothing if the
      // row moved on after this read.
      auto rows = conn->query(ctx, "SELECT xmin::text FROM governance_finalization_jobs WHERE proposal_id = $1",
                              {proposalID});
      if (!rows || rows->empty()) return;
      seen = std::string((*rows)[0].text(0));
    }
    // Zero stands for an end that could not be read; the update then keeps the due time the row
    // has.
    int64_t voteEnd = 0;
    if (repo) {
      if (auto v = repo->GetVote(ctx, proposalID)) voteEnd = v->Vote.VoteEndUnix;
    }
    auto n = execJobs(
        app, ctx,
        std::string("UPDATE governance_finalization_jobs SET last_error = NULL, updated_at = now(),"
                    " due_at = CASE WHEN $3::bigint > 0 THEN GREATEST(due_at, to_timestamp($3::bigint))"
                    " ELSE due_at END, ") +
            std::string(kClearOwnLease) + " WHERE proposal_id = $1 AND xmin::text = $4",
        {proposalID, tokenParam(token), voteEnd, seen});
    // Zero rows means the version changed, and the next round reads it anew. A failed statement
    // ends the release as well: the lease then stays and runs out by itself.
    if (!n || *n > 0) return;
  }
  // The row kept changing under the release: it goes with the due time it has.
  (void)execJobs(app, ctx,
                 std::string("UPDATE governance_finalization_jobs SET last_error = NULL, updated_at = now(), ") +
                     std::string(kClearOwnLease) + " WHERE proposal_id = $1",
                 {proposalID, tokenParam(token)});
}

}  // namespace

// No pool means no jobs, which is a plain false. A lookup that fails is an error instead, so that
// callers do not take an unanswered question for a missing table and work without a lease.
platform::Result<bool> governanceFinalizationJobsAvailable(frame::App& app, const platform::Context& ctx) {
  if (!app.hotPool()) return false;
  return frame::explorerTableLookup(app, ctx, kGovernanceFinalizationJobsTable);
}

// A missing row is reported as NotFound, apart from database errors; several callers go on without
// a row but not after a failed read. The next attempt is rounded down to a whole second and is
// empty when the column is NULL.
platform::Result<governanceFinalizationJobState> loadGovernanceFinalizationJob(frame::App& app,
                                                                               const platform::Context& ctx,
                                                                               std::string_view proposalID) {
  auto* pool = app.hotPool();
  if (!pool) return fixedError(ErrorCode::Unavailable, "governance finalization jobs need a database");
  auto conn = pool->acquire(ctx);
  if (!conn) return platform::fail(std::move(conn.error()));
  auto rows = conn->query(
      ctx,
      "SELECT proposal_id, lifecycle_status, outbox_status, application_status, deposit_status,"
      " attempt_count::bigint, floor(extract(epoch FROM next_attempt_at))::bigint, application_json::text,"
      " deposit_json::text FROM governance_finalization_jobs WHERE proposal_id = $1",
      {proposalID});
  if (!rows) return platform::fail(std::move(rows.error()));
  if (rows->empty()) return fixedError(ErrorCode::NotFound, kErrGovernanceFinalizationJobNotFound);
  auto row = (*rows)[0];
  governanceFinalizationJobState s;
  // The order must follow the first five columns of the query, as the loop pairs them by position.
  std::string* texts[] = {&s.ProposalID, &s.LifecycleStatus, &s.OutboxStatus, &s.ApplicationStatus,
                          &s.DepositStatus};
  for (int i = 0; i < 5; ++i) {
    auto v = row.get<std::string>(i);
    if (!v) return platform::fail(std::move(v.error()));
    *texts[i] = std::move(*v);
  }
  auto attempts = row.get<int64_t>(5);
  if (!attempts) return platform::fail(std::move(attempts.error()));
  s.AttemptCount = *attempts;
  auto next = row.get<std::optional<int64_t>>(6);
  if (!next) return platform::fail(std::move(next.error()));
  s.NextAttemptAt = *next;
  auto appDoc = jsonColumn(row, 7);
  if (!appDoc) return platform::fail(std::move(appDoc.error()));
  s.ApplicationJSON = std::move(*appDoc);
  auto dep = jsonColumn(row, 8);
  if (!dep) return platform::fail(std::move(dep.error()));
  s.DepositJSON = std::move(*dep);
  return s;
}

// Brings a job forward and returns whether it exists. A live lease is left to its holder; an
// expired one is cleared, and the early-look mark is set again, because the claim that ran out had
// cleared it. With dueNow the due time can move earlier but not later: one of tomorrow becomes
// now, one of yesterday stays.
platform::Result<bool> makeGovernanceFinalizationJobDue(frame::App& app, const platform::Context& ctx,
                                                        std::string_view proposalID, bool dueNow) {
  auto n = execJobs(app, ctx,
                    "UPDATE governance_finalization_jobs SET next_attempt_at = now(),"
                    " due_at = CASE WHEN $2 THEN LEAST(due_at, now()) ELSE due_at END,"
                    " early_finality_check_pending = early_finality_check_pending"
                    " OR (lease_until IS NOT NULL AND lease_until <= now()),"
                    " lease_owner = CASE WHEN lease_until > now() THEN lease_owner ELSE NULL END,"
                    " lease_token = CASE WHEN lease_until > now() THEN lease_token ELSE NULL END,"
                    " lease_until = CASE WHEN lease_until > now() THEN lease_until ELSE NULL END,"
                    " updated_at = now() WHERE proposal_id = $1",
                    {proposalID, dueNow});
  if (!n) return platform::fail(std::move(n.error()));
  signalGovernanceFinalizer(app);
  return *n > 0;
}

void signalGovernanceFinalizer(frame::App& app) {
  if (!app.governance) return;
  State& s = *app.governance;
  {
    // The flag is set under the mutex before the notification, so a worker about to sleep finds it
    // and does not miss the wake. When wakeOpen is false, the signal is dropped.
    std::lock_guard lock(s.mu);
    if (!s.wakeOpen) return;
    s.wakePending = true;
  }
  // Sent after the lock is released, so a woken thread does not run straight into a held mutex.
  s.wakeCv.notify_all();
}

std::string truncateGovernanceError(std::string_view text) {
  if (text.size() <= kErrorTextKept) return std::string(text);
  // Example: a two-byte character at bytes 499 and 500 would be split by a cut at 500. Byte 500 is
  // a continuation byte, so the cut moves to 499 and the whole character is left out.
  size_t cut = kErrorTextKept;
  // Never end inside a UTF-8 sequence: back up over continuation bytes.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

std::string truncateGovernanceError(const platform::Error* err) {
  if (!err) return "";
  return truncateGovernanceError(err->message());
}

// Turns an error into a short label for the failure counters: the first word of its message in
// lower case, with other characters than letters, digits, '_' and '-' replaced and the outer
// underscores removed. "(Timeout) after 5s" becomes "(timeout)", then "_timeout_", then "timeout".
// Details behind the first colon or space are cut off, so they do not open a counter of their own.
std::string governanceFailureReason(const platform::Error* err) {
  if (!err) return "unknown";
  std::string text = frame::asciiLower(frame::trimSpace(err->message()));
  // The search starts at the second character, so the label has at least one character to work
  // with.
  size_t stop = text.find_first_of(": ", 1);
  if (stop != std::string::npos) text.resize(stop);
  for (auto& c : text) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!keep) c = '_';
  }
  size_t b = text.find_first_not_of('_');
  // No usable character was left, as with a message of punctuation alone.
  if (b == std::string::npos) return "unknown";
  size_t e = text.find_last_not_of('_');
  text = std::string(frame::trimSpace(text.substr(b, e - b + 1)));
  return text.empty() ? "unknown" : text;
}

// An error without text is neither counted nor logged. The stored text is shortened, while the log
// gets the full one.
void recordGovernanceFinalizerError(frame::App& app, const platform::Error& err) {
  std::string text = err.message();
  if (text.empty()) return;
  if (app.governance) {
    State& s = *app.governance;
    std::lock_guard lock(s.mu);
    s.lastError = truncateGovernanceError(text);
    ++s.failuresTotal;
    ++s.failuresByReason[governanceFailureReason(&err)];
  }
  platform::log::warn("governance automatic finalization failed", {{"error", text}});
}

void recordGovernanceNextDue(frame::App& app, std::optional<std::chrono::system_clock::time_point> due) {
  if (!app.governance) return;
  std::lock_guard lock(app.governance->mu);
  // An empty due time is stored as the clock's epoch, which stands for "nothing due".
  app.governance->nextDue = due ? *due : std::chrono::system_clock::time_point{};
}

// Doubles from one second: attempts 1, 2, 3 and 4 wait 1, 2, 4 and 8 seconds. The exponent stops
// at 8, so from the ninth attempt on the wait is 256 seconds; zero and negative counts are treated
// as the first attempt.
std::chrono::seconds governanceRetryBackoff(int64_t attemptCount) {
  int64_t n = std::max<int64_t>(attemptCount, 1);
  return std::chrono::seconds(int64_t{1} << std::min<int64_t>(n - 1, 8));
}

// Derived from the configured URL, so two runs of the same relay have the same owner. That is why
// the statements here tell claims apart by token and not by owner.
std::string governanceFinalizerOwner() {
  return std::string(frame::trimSpace(frame::stableRelayPeerID(frame::configuredRelayBaseURL())));
}

// Schedules another attempt after a failure and gives up the lease. The wait grows with
// attempt_count, which the claim in processGovernanceFinalizationJob raises.
void markGovernanceJobRetry(frame::App& app, const platform::Context& ctx, std::string_view proposalID,
                            std::string_view token, const platform::Error& err) {
  auto row = loadGovernanceFinalizationJob(app, ctx, proposalID);
  int64_t attempts = row ? row->AttemptCount : 1;
  auto delay = governanceRetryBackoff(attempts);
  // Without the row read, the stored statuses stay as they are.
  std::optional<std::string> outbox, application, deposit;
  // An empty optional is passed as NULL, and COALESCE then keeps the stored column.
  if (row) {
    outbox = row->OutboxStatus;
    application = row->ApplicationStatus;
    deposit = row->DepositStatus;
    // One step is marked, the first open one in the order outbox, application, deposit. With the
    // outbox published, an application 'pending' and a deposit 'settlement_pending', the
    // application becomes 'retrying' and the deposit stays. Before the row is finalized these
    // statuses do not describe work that was tried, so they are left alone.
    if (row->LifecycleStatus == "finalized") {
      if (*outbox == "pending" || *outbox == "retrying") {
        outbox = "retrying";
      } else if (*application == "pending") {
        application = "retrying";
      } else if (*deposit == "settlement_pending" || *deposit == "locked") {
        deposit = "retrying";
      }
    }
  }
  std::string reason = truncateGovernanceError(&err);
  std::string retryAfter = frame::durationText(delay);
  // Only the holder of the row marks it: a lease that passed to another
  // claim meanwhile is that claim's to end. An open row keeps the look it
  // was taken for: its claim cleared the early-look mark, and its due time
  // may be days away (a vote finalized early).
  auto marked = execJobs(
      app, ctx,
      std::string("UPDATE governance_finalization_jobs SET outbox_status = COALESCE($3, outbox_status),"
                  " application_status = COALESCE($4, application_status),"
                  " deposit_status = COALESCE($5, deposit_status),"
                  " early_finality_check_pending = early_finality_check_pending"
                  " OR lifecycle_status IN ('open', 'finalization_pending'),"
                  " next_attempt_at = now() + $6::interval, last_error = $7, updated_at = now(), ") +
          std::string(kClearOwnLease) + " WHERE proposal_id = $1 AND lease_token IS NOT DISTINCT FROM $2",
      {proposalID, tokenParam(token), db::Param(outbox), db::Param(application), db::Param(deposit),
       retryAfter, reason});
  // Recorded before the result of the update is looked at: the failure happened even if the mark
  // could not be written.
  recordGovernanceFinalizerError(app, err);
  if (!marked) {
    // The lease stays: the job is taken again once it runs out.
    platform::log::warn("governance retry mark failed",
                        {{"proposal_id", proposalID}, {"lease", leaseText()}, {"error", marked.error()}});
  }
  platform::log::warn(
      "governance proposal processing scheduled for retry",
      {{"proposal_id", proposalID}, {"attempt", attempts}, {"retry_after", retryAfter}, {"reason", reason}});
  // A sleeping worker may have planned its next look later than the new retry time, so it is woken
  // to read it.
  signalGovernanceFinalizer(app);
}

// Runs the steps for a row the caller has already claimed and closes it according to how they
// ended. jobCtx limits the steps; the closing writes use markCtx, so a job that ran out of time
// can still give up its lease. A vote that has to wait is also returned as an error, although its
// row was released normally.
Status processLeasedGovernanceFinalizationJob(frame::App& app, const platform::Context& jobCtx,
                                              const platform::Context& markCtx, std::string_view proposalID,
                                              std::string_view token) {
  auto started = std::chrono::steady_clock::now();
  // Each mark has a time of its own from when it starts, whatever the job
  // used of its time and whether or not the caller's context has a deadline.
  auto mark = [&] { return markCtx.with_timeout(kGovernanceMarkDeadline); };
  // A batch's later rows wait for the earlier ones: their lease is renewed
  // now, and a row another claim took meanwhile is left to it untouched.
  if (auto st = holdLease(app, mark(), proposalID, token); !st) return st;
  std::vector<platform::Error> held;
  auto steps = runGovernanceJobSteps(app, jobCtx, proposalID, token, held);
  if (!steps) {
    const platform::Error& err = steps.error();
    // A vote that is not ready and one waiting for the primary go back without a failure being
    // counted. A conflict was already marked by the steps and must not get a retry time.
    // Everything else is scheduled again.
    if (governanceErrorIs(err, kErrGovernanceVoteNotReady)) {
      releaseNotReadyJob(app, mark(), proposalID, token);
    } else if (governanceErrorIs(err, kErrGovernanceAwaitingPrimary)) {
      releaseAwaitingPrimaryJob(app, mark(), proposalID, token);
    } else if (!governanceErrorIs(err, kErrGovernanceFinalizationConflict)) {
      markGovernanceJobRetry(app, mark(), proposalID, token, err);
    }
    return platform::fail(err);
  }
  // The result is recorded but a later step failed. The retry finds the stored result, runs as a
  // duplicate and takes up the steps that are still open.
  if (!held.empty()) {
    platform::Error joined = joinErrors(std::move(held));
    markGovernanceJobRetry(app, mark(), proposalID, token, joined);
    return platform::fail(std::move(joined));
  }
  auto released = execJobs(
      app, mark(),
      std::string("UPDATE governance_finalization_jobs SET last_error = NULL, updated_at = "
                  "now(), ") +
          std::string(kClearOwnLease) + " WHERE proposal_id = $1 AND lease_token IS NOT DISTINCT FROM $2",
      {proposalID, tokenParam(token)});
  // Zero matched rows is accepted: the work is done, and a lease that has passed to another claim
  // is not this run's to clear.
  if (!released) return platform::fail(std::move(released.error()));
  // Measured on the steady clock, so a change of the system time does not distort the duration.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  platform::log::info("governance proposal processing completed", {{"proposal_id", proposalID},
                                                                   {"result_hash", steps->result.ResultHash},
                                                                   {"outcome", steps->result.Status},
                                                                   {"duplicate_noop", steps->duplicate},
                                                                   {"duration_ms", ms.count()}});
  return {};
}

// Runs a job directly, outside the worker's batches, but claims its row first so that the two
// cannot work on it together. Where there is no jobs table or no row for the proposal, the run
// goes on with an empty token and without a lease.
Status processGovernanceFinalizationJob(frame::App& app, const platform::Context& ctx,
                                        std::string_view proposalID) {
  if (!governanceRepository(app)) return fixedError(ErrorCode::Unavailable, kErrGovernanceStoreUnavailable);
  std::string token;
  // Without an answer the run cannot tell whether a lease keeps it off a job
  // a worker holds.
  auto jobs = governanceFinalizationJobsAvailable(app, ctx);
  if (!jobs) return platform::fail(std::move(jobs.error()));
  if (*jobs) {
    // A fresh random token for this claim: 16 bytes become 32 hex characters. It tells this run
    // apart from an earlier claim of the same relay.
    auto bytes = platform::crypto::randomBytes(16);
    if (!bytes) return platform::fail(std::move(bytes.error()));
    std::string mine = platform::crypto::hexEncode(*bytes);
    // One statement both tests and takes the lease, so of two runs at the same moment one matches
    // no row. An open job whose due time has come moves to 'finalization_pending'; one looked at
    // early stays open. The early-look mark is cleared here, which is why the retry mark sets it
    // again for a job that is still open.
    auto taken = execJobs(
        app, ctx,
        "UPDATE governance_finalization_jobs SET lifecycle_status = CASE WHEN lifecycle_status = 'open'"
        " AND due_at <= now() THEN 'finalization_pending' ELSE lifecycle_status END,"
        " early_finality_check_pending = false, lease_owner = $2, lease_until = now() + $3::interval,"
        " lease_token = $4, attempt_count = attempt_count + 1, updated_at = now()"
        " WHERE proposal_id = $1 AND (lease_until IS NULL OR lease_until <= now())",
        {proposalID, governanceFinalizerOwner(), leaseText(), mine});
    if (!taken) return platform::fail(std::move(taken.error()));
    // No row matched, either because a live lease holds it or because there is none. Reading it
    // tells the two apart: a row that exists is held and the run stops, a missing one lets it go
    // on unleased.
    if (*taken == 0) {
      auto row = loadGovernanceFinalizationJob(app, ctx, proposalID);
      if (row) return fixedError(ErrorCode::Conflict, kErrGovernanceFinalizationJobHeld);
      if (!row.error().is(ErrorCode::NotFound)) return platform::fail(std::move(row.error()));
    } else {
      // The token is handed over only after the claim succeeded, so the later lease checks cannot
      // run with a token the row does not have.
      token = std::move(mine);
    }
  }
  // The marks at the end run even when the job used its whole time: they
  // keep the caller's stop, and each takes its own deadline.
  auto st = processLeasedGovernanceFinalizationJob(app, ctx.with_timeout(kGovernanceJobDeadline),
                                                   platform::Context(ctx.stop_token()), proposalID, token);
  // The worker may now read a new deadline (a retry, a scheduled application).
  signalGovernanceFinalizer(app);
  return st;
}

}  // namespace meshd::governance
