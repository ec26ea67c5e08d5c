/*
 * Applies certified wallet transfers and decides whether the public money path may use them. A
 * transfer passes the pool and table checks, goes through the grouped apply, and comes back either
 * as a response that is also stored for replay or as a payload with an HTTP status. A separate
 * retry loop applies one transfer directly, with backoff and a shared contention deadline. The
 * money path decision combines the engine flag, network configuration and ledger status, and is
 * cached in the ledger State under a mutex. Most functions that use State also work without it,
 * losing the counters, contention mark or cache.
 */
#include "meshd/ledger/certified_entry.h"

#include <chrono>
#include <mutex>

#include "meshd/chain/network_config.h"
#include "meshd/frame/background_wait.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/transient_db_errors.h"
#include "meshd/ledger/certified_applier.h"
#include "meshd/ledger/certified_batch_dsr.h"
#include "meshd/ledger/certified_records.h"
#include "meshd/ledger/ledger.h"
#include "meshd/ledger/ledger_errors.h"
#include "meshd/ledger/state.h"
#include "meshd/ledger/transfer_replay.h"
#include "meshd/observability/observability.h"

namespace meshd::ledger {

namespace {

using namespace std::chrono_literals;
using frame::member;
using Clock = std::chrono::steady_clock;

// The wait grows linearly with the attempt number: 25ms after the first failure, 50ms after the
// second, 75ms after the third.
constexpr auto kBackoffStep = 25ms;
// After attempts lost to one another, first attempts queue for this long.
constexpr auto kContendedFor = 1s;

// Turns a steady clock point into a plain integer so the contention deadline can live in one
// atomic. The values compare only with others from the same clock, never with wall time.
int64_t clockNanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

Json textList(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

bool chainHasContextError(const platform::Error& err, platform::ErrorCode code) {
  return err.is(code);
}

}  // namespace

// The engine is off unless the environment variable turns it on.
bool certifiedApplyEngineEnabled() {
  return frame::envBool("RELAY_LEDGER_CERTIFIED_APPLY_ENGINE", false);
}

// Returns true only if the full wait passed and another attempt makes sense. With 30ms left on the
// context and attempt 2 asking for 50ms, it sleeps 30ms and returns false; a remainder equal to
// the wait counts as too short as well.
bool walletLedgerBackoff(const platform::Context& ctx, int attempt) {
  const auto wait = attempt * kBackoffStep;
  if (auto left = ctx.remaining(); left && *left <= wait) {
    // The context ends during the wait: wait that long and report it.
    frame::sleepUnlessStopped(ctx.stop_token(), *left);
    return false;
  }
  return frame::sleepUnlessStopped(ctx.stop_token(), wait);
}

// Timeouts and cancellations count as retryable here even though they may come from the caller's
// own context, so a loop using this must also check whether that context is done.
bool walletLedgerApplyRetryable(const platform::Error& err) {
  if (chainHasContextError(err, platform::ErrorCode::Timeout) ||
      chainHasContextError(err, platform::ErrorCode::Canceled))
    return true;
  return frame::transientDatabaseError(err);
}

// Reads one standalone deadline. No other data is published through it, so relaxed ordering is
// enough, and a slightly stale answer only changes whether a first attempt queues.
bool certifiedApplyContended(frame::App& app) {
  State* s = app.ledger.get();
  return s && clockNanos(Clock::now()) < s->certifiedApplyContendedUntil.load(std::memory_order_relaxed);
}

// Each lost attempt moves the deadline to one second from now, so the contended state ends by
// itself once losses stop. Without State nothing is recorded.
void certifiedApplyLostRace(frame::App& app) {
  if (State* s = app.ledger.get())
    s->certifiedApplyContendedUntil.store(clockNanos(Clock::now() + kContendedFor),
                                          std::memory_order_relaxed);
}

// Returns the first success or the error of the last attempt made. A backoff cut short still
// reports that attempt's error, not the context's.
platform::Result<certifiedTransferOutcome> applyCertifiedWalletTransferWithRetry(
    frame::App& app, const platform::Context& ctx, const walletTransferRequest& request,
    const WalletLedgerTransferMetadata& metadata) {
  State* s = app.ledger.get();
  for (int attempt = 1;; ++attempt) {
    // A retried attempt queues, so that it cannot lose again to another
    // certified transfer or to a writer outside the engine; so does a first
    // one while attempts keep losing.
    const bool queued = attempt > 1 || certifiedApplyContended(app);
    if (s) s->certifiedApplyAttempts.fetch_add(1, std::memory_order_relaxed);
    auto out = applyCertifiedWalletTransfer(app, ctx, request, metadata, queued);
    if (out) return out;
    // Tested before the race is recorded, so a permanent error, a finished context or the last
    // allowed attempt neither marks contention nor counts as a retry.
    if (!walletLedgerApplyRetryable(out.error()) || ctx.done() || attempt == kWalletLedgerApplyAttempts)
      return out;
    certifiedApplyLostRace(app);
    if (s) s->certifiedApplyRetries.fetch_add(1, std::memory_order_relaxed);
    if (!walletLedgerBackoff(ctx, attempt)) return out;
  }
}

// The first matching branch wins: a timeout that also carries an SQLSTATE is reported as
// backend_timeout, without pg_code. Server message, table and constraint are added only when
// present.
Json walletLedgerApplyErrorDetails(const platform::Error& err) {
  Json d = Json::obj({{"backend", "certified_ledger"}, {"stage", "certified_apply"}});
  if (err.is(platform::ErrorCode::Timeout)) {
    d["reason"] = "backend_timeout";
  } else if (err.is(platform::ErrorCode::Canceled)) {
    d["reason"] = "backend_context_canceled";
  } else if (!err.sqlstate().empty()) {
    d["reason"] = "postgres_error";
    d["pg_code"] = err.sqlstate();
    if (!err.server_message().empty()) d["backend_error"] = err.server_message();
    if (!err.table().empty()) d["table"] = err.table();
    if (!err.constraint().empty()) d["constraint"] = err.constraint();
  } else if (err.is(platform::ErrorCode::Unavailable)) {
    // No connection to be had: worth trying again, like a timeout.
    d["reason"] = "database_unavailable";
  } else {
    d["reason"] = "ledger_apply_failed";
  }
  return d;
}

// A missing quorum is a policy refusal, so it keeps its own message and a 409. Other errors get a
// public code, with LEDGER_BACKEND_UNAVAILABLE as the fallback, and the status and message are
// derived from the error and that code.
walletLedgerErrorPayload walletLedgerApplyErrorPayload(const platform::Error& err) {
  if (platform::wraps(err, certifiedWalletQuorumUnavailableError()))
    return {409, "blocked_by_policy", err.message(), Json()};
  std::string code = publicLedgerErrorCode(err, "LEDGER_BACKEND_UNAVAILABLE");
  return {statusForLedgerError(err), code, publicLedgerErrorMessage(code),
          walletLedgerApplyErrorDetails(err)};
}

std::expected<Json, walletLedgerErrorPayload> executeCertifiedWalletTransfer(
    frame::App& app, const platform::Context& ctx, const walletTransferRequest& request,
    const WalletLedgerTransferMetadata& metadata, const std::function<bool()>& proceed) {
  if (!app.hotPool())
    return std::unexpected(
        walletLedgerErrorPayload{503, "LEDGER_BACKEND_UNAVAILABLE", "ledger backend is unavailable", Json()});
  // A failed check and a check that finds missing tables are different outcomes: the first is
  // mapped like an apply error, the second names the tables.
  auto missing = certifiedWalletMissingTablesChecked(app, ctx);
  if (!missing) return std::unexpected(walletLedgerApplyErrorPayload(missing.error()));
  if (!missing->empty())
    return std::unexpected(walletLedgerErrorPayload{503, "LEDGER_BACKEND_UNAVAILABLE",
                                                    "certified ledger tables are not ready",
                                                    Json::obj({{"missing_tables", textList(*missing)}})});
  auto applied = applyCertifiedWalletTransferGrouped(app, ctx, request, metadata, proceed);
  if (!applied) {
    // The specific refusals are matched before the general mapping, which would otherwise replace
    // their own status, code and retry hint.
    if (platform::wraps(applied.error(), certifiedApplierOverloadedError()))
      return std::unexpected(walletLedgerErrorPayload{
          503, "RELAY_OVERLOADED", "Relay перегружен, повторите позже.",
          Json::obj({{"reason", "certified_applier_queue_full"}, {"retry_after_ms", 250}})});
    if (auto refusal = certifiedBatchDSRRefusalPayload(applied.error())) return std::unexpected(*refusal);
    return std::unexpected(walletLedgerApplyErrorPayload(applied.error()));
  }
  Json answer = certifiedWalletTransferResponse(std::move(applied->Certificate), request, applied->Result);
  // Stored only after a successful apply, so a failed transfer leaves no answer under its
  // idempotency key here.
  storeWalletTransferReplay(app, request.IdempotencyKey, applied->Result.TxID, answer);
  return answer;
}

namespace {

// Open and Closed are answers that can be cached as one bool. Unread has no place in that bool and
// must be returned without being stored.
enum class moneyPathDecision { Open, Closed, Unread };

// The configuration and ledger status half of the money path decision. A
// status whose reads failed is no decision: Unread.
moneyPathDecision publicMoneyPathStatus(frame::App& app, const platform::Context& ctx) {
  const Json config = chain::activeNetworkConfig(app, ctx);
  // An epoch of 0 or below closes the path even when the configuration reports ok.
  if (!frame::relayBoolFromAny(member(config, "ok")) || frame::relayInt(member(config, "config_epoch")) <= 0)
    return moneyPathDecision::Closed;
  const Json status = certifiedLedgerStatus(app, ctx);
  // Both fields must match exactly. Otherwise a non-empty db_error makes the result Unread, and an
  // empty one makes it Closed.
  if (frame::relayString(member(status, "ledger_status")) == "production_ok" &&
      frame::relayString(member(status, "financial_writes")) == "enabled")
    return moneyPathDecision::Open;
  return frame::relayString(member(status, "db_error")).empty() ? moneyPathDecision::Closed
                                                                : moneyPathDecision::Unread;
}

// Whether the hot pool answers a statement now.
bool databaseReachable(frame::App& app, const platform::Context& ctx) {
  // A missing pool, a finished context, a failed acquire and a failed statement all give false, so
  // false alone does not prove the database is down.
  auto* pool = app.hotPool();
  if (!pool || ctx.done()) return false;
  auto conn = pool->acquire(ctx);
  if (!conn) return false;
  return conn->query(ctx, "SELECT 1").has_value();
}

}  // namespace

namespace {

walletLedgerErrorPayload moneyPathBackendUnavailable(const char* reason) {
  return walletLedgerErrorPayload{
      503, "LEDGER_BACKEND_UNAVAILABLE", "ledger backend is unavailable",
      Json::obj({{"backend", "certified_ledger"}, {"stage", "money_path"}, {"reason", reason}})};
}

constexpr auto kMoneyPathRecheck = std::chrono::seconds(2);

moneyPathDecision publicMoneyPathDecision(frame::App& app, const platform::Context& ctx) {
  // Checked ahead of the cache, so a cached Open does not keep the path open once the flag reads
  // as off.
  if (!certifiedApplyEngineEnabled()) return moneyPathDecision::Closed;
  State* s = app.ledger.get();
  if (!s) return publicMoneyPathStatus(app, ctx);
  // Taken before the reads, so the cache lifetime counts from the start of the decision and time
  // spent deciding shortens it.
  const auto now = Clock::now();
  {
    std::lock_guard lock(s->publicMoneyPathMu);
    if (now < s->publicMoneyPathExpiresAt)
      return s->publicMoneyPathStatusOK ? moneyPathDecision::Open : moneyPathDecision::Closed;
  }
  // Decided without the lock: concurrent misses may each decide, the last store wins.
  moneyPathDecision d = publicMoneyPathStatus(app, ctx);
  // A status that could not be read, or a lost database, reads as a closed
  // path: that is no decision to keep.
  if (d == moneyPathDecision::Unread) return d;
  if (d == moneyPathDecision::Closed) {
    // The configuration's build never fails: reads cut short by this asker's
    // deadline or a busy pool read as no configuration. A closed path is kept
    // only when reads of a time of their own agree.
    const platform::Context own = platform::Context().with_timeout(kMoneyPathRecheck);
    d = publicMoneyPathStatus(app, own);
    if (d == moneyPathDecision::Unread) return d;
  }
  // A closed verdict is cached only if the database answers under the asker's context. If that
  // context has already ended, Closed is returned but not kept for others.
  if (d == moneyPathDecision::Closed && !databaseReachable(app, ctx)) return d;
  std::lock_guard lock(s->publicMoneyPathMu);
  s->publicMoneyPathStatusOK = d == moneyPathDecision::Open;
  s->publicMoneyPathExpiresAt = now + State::kPublicMoneyPathCacheTTL;
  return d;
}

}  // namespace

// Separates a temporary 503 from a 409 policy refusal, so a backend that cannot answer is not
// presented as a policy decision.
walletLedgerErrorPayload publicMoneyPathClosedAnswer(frame::App& app, const platform::Context& ctx) {
  if (ctx.done() || !databaseReachable(app, ctx)) {
    // The context is examined again after the probe: one that ended during the probe is reported
    // as cancelled or timed out, not as an unavailable database.
    const char* reason = ctx.done() ? (ctx.stop_requested() ? "backend_context_canceled" : "backend_timeout")
                                    : "database_unavailable";
    return moneyPathBackendUnavailable(reason);
  }
  return walletLedgerRefusal(409, "blocked_by_policy", "certified ledger apply is not enabled for public money writes",
                             Json::obj({{"money_path", "blocked_until_certified_apply"}}));
}

// An empty result means the write may go ahead. With the engine flag off the database is still
// probed, so an unreachable one yields 503 instead of 409.
std::optional<walletLedgerErrorPayload> publicMoneyPathRefusal(frame::App& app, const platform::Context& ctx) {
  switch (publicMoneyPathDecision(app, ctx)) {
    case moneyPathDecision::Open:
      return std::nullopt;
    case moneyPathDecision::Unread:
      return moneyPathBackendUnavailable("database_unavailable");
    case moneyPathDecision::Closed:
      break;
  }
  return publicMoneyPathClosedAnswer(app, ctx);
}

// Unread becomes false here; use publicMoneyPathRefusal when the reason matters.
bool publicCertifiedMoneyPathEnabled(frame::App& app, const platform::Context& ctx) {
  return publicMoneyPathDecision(app, ctx) == moneyPathDecision::Open;
}

// The certified path takes precedence, even when direct writes are enabled in the configuration.
std::string_view walletLedgerWriteMode(frame::App& app, const platform::Context& ctx) {
  if (publicCertifiedMoneyPathEnabled(app, ctx)) return "certified_ledger";
  if (app.cfg.Ledger.WritesEnabled) return "direct";
  return "blocked";
}

// False means a definite no; an error means the tables or validators could not be read. Unlike the
// public decision, this uses no cache.
platform::Result<bool> protocolCertifiedWalletApplyReadyChecked(frame::App& app, const platform::Context& ctx) {
  if (!app.hotPool() || !certifiedApplyEngineEnabled()) return false;
  auto missing = certifiedWalletMissingTablesChecked(app, ctx);
  if (!missing) return std::unexpected(std::move(missing.error()));
  if (!missing->empty()) return false;
  auto read = certifiedWalletValidatorsChecked(app, ctx);
  if (!read) return std::unexpected(std::move(read.error()));
  const auto& [validators, threshold] = *read;
  // With threshold 3, four validators are enough and two are not. Requiring at least 1 keeps an
  // empty set with threshold 0 from passing as 0 >= 0.
  return threshold >= 1 && static_cast<int64_t>(validators.size()) >= threshold;
}

// Folds a failed read into false, for callers that need only a yes or no.
bool protocolCertifiedWalletApplyReady(frame::App& app, const platform::Context& ctx) {
  auto ready = protocolCertifiedWalletApplyReadyChecked(app, ctx);
  return ready && *ready;
}

Json certifiedLedgerStatus(frame::App& app, const platform::Context& ctx) {
  return observability::relayLedgerStatusVerdict(app, ctx);
}

}  // namespace meshd::ledger
