/*
 * Drives one governance_finalization_jobs row, keyed by proposal id, through its application and
 * deposit columns. A vote that did not pass, or lacks a needed activation time, is recorded at
 * once; a settings update becomes a system-chain entry; other types go through the installed
 * applier. An update whose effective time is still ahead stays "scheduled" until
 * markGovernanceApplicationApplied turns it into "applied". Deposits are settled separately
 * through the settlement service. Both halves share next_attempt_at, so the transactional updates
 * check the other half's status before clearing it.
 */
#include "meshd/governance/automatic_application.h"

#include "meshd/chain/governance_events.h"
#include "meshd/chain/settings.h"
#include "meshd/chain/store.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/governance/commitments.h"
#include "meshd/governance/deposits.h"
#include "meshd/governance/events.h"
#include "meshd/governance/repository.h"
#include "meshd/governance/state.h"
#include "platform/db/tx.h"

namespace meshd::governance {

using platform::ErrorCode;
using platform::Status;
namespace db = platform::db;

namespace {

// May be null, so callers test the pool and return noDatabase() before acquiring a connection.
db::Pool* jobsPool(frame::App& app) {
  return app.hotPool();
}

std::unexpected<platform::Error> noDatabase() {
  return platform::fail(ErrorCode::Unavailable, "governance finalization jobs need a database");
}

// Zero and negative times become JSON null, which lets callers pass value_or(0) for an absent time
// and still store an explicit null.
Json rfc3339OrNull(int64_t unix) {
  if (unix <= 0) return Json();
  return Json(frame::unixRFC3339(unix));
}

// Runs fn in one transaction on the main pool and commits; any failure rolls back.
template <class F>
Status inJobTx(frame::App& app, const platform::Context& ctx, F&& fn) {
  auto* pool = jobsPool(app);
  if (!pool) return noDatabase();
  // conn is declared before tx and therefore outlives it, on the early returns as well as after
  // the commit.
  auto conn = pool->acquire(ctx);
  if (!conn) return platform::fail(std::move(conn.error()));
  auto tx = conn->begin(ctx);
  if (!tx) return platform::fail(std::move(tx.error()));
  if (auto st = fn(*tx); !st) return st;
  return tx->commit(ctx);
}

// The settings update of a passed vote: its SETTINGS_UPDATE entry (the one
// appended now, or the one an earlier pass appended) and its document.
Status applySettingsUpdate(frame::App& app, const platform::Context& ctx, int64_t now,
                           const GovernanceVote& vote, const GovernanceTallyResult& result) {
  // A missing state ends the pass with an error before anything is appended or marked, so the job
  // row stays as it was.
  auto resolved = chain::networkSystemState(app, ctx);
  if (!resolved.state) {
    return platform::fail(ErrorCode::Unavailable,
                          resolved.error ? resolved.error->message : "system settings are unavailable");
  }
  const chain::systemSettingsState& state = *resolved.state;
  // A missing or non-object "settings" is merged as an empty object, so the merge never sees
  // another JSON type.
  const Json* patch = vote.Proposal.find("settings");
  Json merged =
      chain::mergeSettings(state.ActiveSettings, patch && patch->is_object() ? *patch : Json::object());
  // Hashes the full settings after the merge, not the patch. The draft carries this as config_hash
  // beside state.SettingsHash, the hash of the settings it was built on.
  auto configHash = frame::canonicalHash(merged);
  if (!configHash) return platform::fail(std::move(configHash.error()));

  std::string chainID(frame::trimSpace(state.SystemRootBlockID));
  if (chainID.empty()) chainID = kDefaultChainID;
  auto draft = buildSettingsUpdateApplicationDraftForResult(chainID, now, "", state.SettingsHash, *configHash,
                                                            vote, result);
  // Any draft failure ends here: a proposal that does not normalize, or no activation time. It is
  // stored as a blocked outcome rather than returned, so the caller sees success once the row is
  // written.
  if (!draft) {
    return markGovernanceApplication(app, ctx, vote.VoteID, "blocked_conflict",
                                     Json::obj({{"status", "blocked_conflict"}}), std::nullopt,
                                     "CONFIG_APPLY_CONFLICT");
  }
  auto repo = governanceRepository(app);
  if (!repo) return platform::fail(ErrorCode::Unavailable, std::string(kErrGovernanceStoreUnavailable));
  auto appended = repo->AppendApplicationDraft(ctx, *draft);
  chain::SystemChainEntry entry;
  std::string entryConfigHash = *configHash;
  if (appended) {
    // The append comes before the row update. If the update then fails, a repeat meets the
    // already-finalized error below and recovers the stored entry instead of adding another.
    entry = std::move(*appended);
  } else if (chain::isGovernanceError(appended.error(), chain::kErrGovernanceVoteAlreadyFinalized)) {
    auto existing = repo->SettingsApplication(ctx, vote.VoteID);
    if (!existing) return platform::fail(std::move(existing.error()));
    // The append said the vote was finalized but no settings entry exists for it, so the append's
    // own error is the one passed on.
    if (!*existing) return platform::fail(std::move(appended.error()));
    entry = std::move(**existing);
    // The hash the entry recorded, not one made again from settings that
    // already include it.
    if (const Json* h = entry.Payload.find("config_hash"); h && h->is_string() && !h->as_string().empty()) {
      entryConfigHash = h->as_string();
    }
  } else {
    return platform::fail(std::move(appended.error()));
  }

  // Strictly later than now. With now 1000, an effective time of 1600 gives "scheduled", a null
  // applied_at and a next attempt at 1600; an effective time of 1000 or less gives "applied" and
  // no next attempt.
  bool later = result.EffectiveAtUnix && *result.EffectiveAtUnix > now;
  std::string status = later ? "scheduled" : "applied";
  // Revision and hash come from the entry, so a repeated pass reports the same epoch and
  // certificate as the first one.
  Json doc = Json::obj({
      {"status", status},
      {"activation_mode", result.ActivationMode},
      {"effective_at", rfc3339OrNull(result.EffectiveAtUnix.value_or(0))},
      {"config_epoch", entry.Revision},
      {"config_hash", entryConfigHash},
      {"applied_at", later ? Json() : rfc3339OrNull(now)},
      {"certificate_id", entry.EntryHash},
  });
  return markGovernanceApplication(app, ctx, vote.VoteID, status, doc,
                                   later ? result.EffectiveAtUnix : std::nullopt, "");
}

}  // namespace

// A missing governance state or applier is reported as an outcome, not an error;
// applyAutomaticGovernanceResult turns that "failed" into an Internal error.
GovernanceApplicationOutcome applyGovernanceProposal(frame::App& app, const platform::Context& ctx,
                                                     int64_t appliedAtUnix, std::string_view signerWalletID,
                                                     const GovernanceVote& vote,
                                                     const GovernanceTallyResult& result) {
  if (!app.governance || !app.governance->proposalApplier) {
    return {"failed", "GOVERNANCE_APPLICATION_UNAVAILABLE", ""};
  }
  return app.governance->proposalApplier(app, ctx, appliedAtUnix, signerWalletID, vote, result);
}

// The order of the checks matters: votes that did not pass leave first, then votes without a
// needed activation time, so neither reaches the chain or the appliers. Success means that an
// outcome was stored, which may be "blocked_conflict"; it does not mean that the proposal took
// effect.
Status applyAutomaticGovernanceResult(frame::App& app, const platform::Context& ctx, int64_t now,
                                      const GovernanceVote& vote, const GovernanceTallyResult& result) {
  if (!(result.Status == "passed" && result.Outcome == "YES_PASSED")) {
    return markGovernanceApplication(app, ctx, vote.VoteID, "not_required",
                                     Json::obj({{"status", "not_required"}}), std::nullopt, "");
  }
  // Only these two modes can lack a time legitimately, and neither may fall back to applying now.
  // The error code tells which one was unresolved.
  if (!result.EffectiveAtUnix &&
      (result.ActivationMode == "at_time" || result.ActivationMode == "next_epoch")) {
    std::string code =
        result.ActivationMode == "at_time" ? "ACTIVATION_TIME_UNAVAILABLE" : "ACTIVATION_EPOCH_UNAVAILABLE";
    return markGovernanceApplication(app, ctx, vote.VoteID, "blocked_conflict",
                                     Json::obj({{"status", "blocked_conflict"},
                                                {"activation_mode", result.ActivationMode},
                                                {"effective_at", Json()}}),
                                     std::nullopt, code);
  }
  // Settings updates bypass the installed applier, because they need the scheduled state and the
  // chain entry's config hash.
  if (vote.ProposalType == "settings_update") return applySettingsUpdate(app, ctx, now, vote, result);

  GovernanceApplicationOutcome outcome = applyGovernanceProposal(app, ctx, now, "", vote, result);
  std::string status = outcome.Status;
  // Translates applier outcomes into job statuses: "not_applicable" becomes "not_required" and
  // "unsupported" becomes "blocked_conflict". "failed" returns an error without touching the row,
  // and other statuses are stored unchanged.
  if (status == "not_applicable") {
    status = "not_required";
  } else if (status == "unsupported") {
    status = "blocked_conflict";
  } else if (status == "failed") {
    return platform::fail(ErrorCode::Internal,
                          std::string(kGovernanceApplicationFailedPrefix) + outcome.ErrorCode);
  }
  Json doc = Json::obj(
      {{"status", status}, {"applied_at", rfc3339OrNull(now)}, {"certificate_id", outcome.CertificateID}});
  return markGovernanceApplication(app, ctx, vote.VoteID, status, doc, std::nullopt, outcome.ErrorCode);
}

// Replaces the application columns in a single statement, so no explicit transaction is needed.
// Serializing the document first means that a document that cannot be encoded takes no connection.
Status markGovernanceApplication(frame::App& app, const platform::Context& ctx, std::string_view proposalID,
                                 std::string_view status, const Json& document,
                                 std::optional<int64_t> nextAttemptUnix, std::string_view errorCode) {
  auto text = frame::canonicalJSON(document);
  if (!text) return platform::fail(std::move(text.error()));
  auto* pool = jobsPool(app);
  if (!pool) return noDatabase();
  auto conn = pool->acquire(ctx);
  if (!conn) return platform::fail(std::move(conn.error()));
  // An empty error code is stored as NULL. The applied_at column moves only for "applied", so
  // other statuses keep its earlier value, and a missing next attempt clears next_attempt_at.
  auto n = conn->exec(
      ctx,
      "UPDATE governance_finalization_jobs SET application_status = $2,"
      " application_json = $3::jsonb, application_error_code = NULLIF($4, ''),"
      " applied_at = CASE WHEN $2 = 'applied' THEN now() ELSE applied_at END,"
      " next_attempt_at = CASE WHEN $5::bigint IS NULL THEN NULL ELSE to_timestamp($5::bigint) END,"
      " updated_at = now() WHERE proposal_id = $1",
      {proposalID, status, *text, errorCode, db::Param(nextAttemptUnix)});
  if (!n) return platform::fail(std::move(n.error()));
  return {};
}

// Completes a scheduled settings update. Only status and applied_at are overwritten in the stored
// document, so fields such as config_hash and certificate_id survive; a stored value that is not
// an object is replaced by an empty one.
Status markGovernanceApplicationApplied(frame::App& app, const platform::Context& ctx,
                                        std::string_view proposalID, Json storedDocument, int64_t now) {
  if (!storedDocument.is_object()) storedDocument = Json::object();
  storedDocument["status"] = "applied";
  storedDocument["applied_at"] = rfc3339OrNull(now);
  auto text = frame::canonicalJSON(storedDocument);
  if (!text) return platform::fail(std::move(text.error()));
  auto repo = governanceRepository(app);
  if (!repo) return platform::fail(ErrorCode::Unavailable, std::string(kErrGovernanceStoreUnavailable));
  auto entry = repo->SettingsApplication(ctx, proposalID);
  if (!entry) return platform::fail(std::move(entry.error()));
  // The activation event is built from this entry, so without it the row must not become
  // "applied".
  if (!*entry) {
    return platform::fail(ErrorCode::NotFound, std::string(kErrGovernanceScheduledApplicationMissing));
  }
  return inJobTx(app, ctx, [&](db::Tx& tx) -> Status {
    // A deposit waiting in "retrying" still needs next_attempt_at; clearing it here would drop
    // that retry time.
    auto n =
        tx.exec(ctx,
                "UPDATE governance_finalization_jobs SET application_status = 'applied',"
                " application_json = $2::jsonb, application_error_code = NULL,"
                " applied_at = to_timestamp($3::bigint),"
                " next_attempt_at = CASE WHEN deposit_status = 'retrying' THEN next_attempt_at ELSE NULL END,"
                " updated_at = now() WHERE proposal_id = $1",
                {proposalID, *text, now});
    if (!n) return platform::fail(std::move(n.error()));
    return chain::appendGovernanceConfigActivatedEventTx(ctx, tx, **entry);
  });
}

Status settleAutomaticGovernanceDeposit(frame::App& app, const platform::Context& ctx, int64_t now,
                                        const GovernanceVote& vote, const GovernanceTallyResult& result) {
  // A bypass recorded on either the vote or the result is enough, and it is decided before the
  // settlement service is looked up, so such votes need no service.
  if (vote.SettlementStatus == "dev_bypassed" || result.SettlementStatus == "dev_bypassed") {
    return markGovernanceDeposit(app, ctx, vote.VoteID, "dev_bypassed",
                                 Json::obj({{"status", "dev_bypassed"}}), "");
  }
  auto service = governanceSettlementService(app);
  if (!service) {
    return platform::fail(ErrorCode::Unavailable, std::string(kErrGovernanceSettlementNotConfigured));
  }
  // Runs before the transaction opens. If a later step fails, the row is not marked settled
  // although the service has already answered, and a repeat calls the service again.
  GovernanceDepositOutcome settled = service->SettleGovernanceDeposit(ctx, vote, result, now);
  if (settled.Error) return platform::fail(*settled.Error);
  auto text = frame::canonicalJSON(settled.Deposit.toJSON());
  if (!text) return platform::fail(std::move(text.error()));
  return inJobTx(app, ctx, [&](db::Tx& tx) -> Status {
    // Mirrors the application side: next_attempt_at is kept while the application is "retrying" or
    // "scheduled". Otherwise settling a deposit early would erase the time at which a scheduled
    // settings update is due.
    auto n = tx.exec(
        ctx,
        "UPDATE governance_finalization_jobs SET deposit_status = 'settled', deposit_json = $2::jsonb,"
        " deposit_error_code = NULL, deposit_settled_at = to_timestamp($3::bigint),"
        " next_attempt_at = CASE WHEN application_status IN ('retrying', 'scheduled')"
        " THEN next_attempt_at ELSE NULL END,"
        " updated_at = now() WHERE proposal_id = $1",
        {vote.VoteID, *text, now});
    if (!n) return platform::fail(std::move(n.error()));
    return appendGovernanceDepositSettledEventTx(ctx, tx, vote, result, settled.Deposit, now);
  });
}

// Records a deposit status without an event. It leaves next_attempt_at and deposit_settled_at
// alone, unlike the settled path above.
Status markGovernanceDeposit(frame::App& app, const platform::Context& ctx, std::string_view proposalID,
                             std::string_view status, const Json& document, std::string_view errorCode) {
  auto text = frame::canonicalJSON(document);
  if (!text) return platform::fail(std::move(text.error()));
  auto* pool = jobsPool(app);
  if (!pool) return noDatabase();
  auto conn = pool->acquire(ctx);
  if (!conn) return platform::fail(std::move(conn.error()));
  auto n = conn->exec(ctx,
                      "UPDATE governance_finalization_jobs SET deposit_status = $2, deposit_json = $3::jsonb,"
                      " deposit_error_code = NULLIF($4, ''), updated_at = now() WHERE proposal_id = $1",
                      {proposalID, status, *text, errorCode});
  if (!n) return platform::fail(std::move(n.error()));
  return {};
}

}  // namespace meshd::governance
