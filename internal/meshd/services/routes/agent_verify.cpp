/*
 * Decides whether an agent may be verified, runs the availability check and stores its outcome. A
 * request loads the agent and its service; if the agent succeeded lately, it is answered from the
 * stored values while a background thread repeats the check, otherwise the check runs inline. Both
 * paths share one run-and-persist step, which calls the agent first and then opens a transaction
 * for the health row, the agent's new state and the event. Background tasks are kept in the app's
 * registry state under asyncMu, at most one per agent.
 */
#include "meshd/services/routes/agent_verify.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/services/routes/availability_check.h"
#include "meshd/services/events.h"
#include "meshd/services/records.h"
#include "meshd/services/resolve_cache.h"
#include "meshd/services/state.h"
#include "platform/json/writer.h"
#include "platform/log/log.h"

namespace meshd::services {

namespace {

namespace db = platform::db;

// Null becomes SQL NULL rather than text, so a missing error code can be told from an empty one.
db::Param verifyNullableText(const Json& v) {
  if (v.is_null()) return db::Param(std::nullopt);
  return db::Param(frame::valueToLegacyString(v));
}

// A value that does not read as an integer is stored as NULL too.
db::Param verifyNullableInt(const Json& v) {
  auto n = frame::numericInt64(v);
  if (!n) return db::Param(std::nullopt);
  return db::Param(*n);
}

// Unset or unreadable text gives def; limits on the range are left to the callers.
int64_t verifyEnvInt(const char* key, int64_t def) {
  auto text = frame::lookupEnv(key);
  if (!text) return def;
  auto n = frame::parseDecimalInt64(frame::trimSpace(*text));
  return n ? *n : def;
}

}  // namespace

// Asked before the agent is called and again on the locked row before the outcome is written. An
// offline status passes, so an agent that failed can be checked again.
bool serviceRegistryAgentVerifiable(const Json& agent) {
  const std::string status = stringFromMap(agent, "status");
  return stringFromMap(agent, "approval_status") == "approved" && status != "revoked" && status != "banned" &&
         !serviceRegistryTruthy(frame::member(agent, "revoked_by_owner"));
}

// For 1000 ms x is 100 - 50 = 50, and the score is 10 + 70 + 10 = 90. From 2000 ms on x is 0 and
// the score stays at 80, so a slow success still ranks above a failure, which is stored as 0.
double serviceRegistryScoreFromLatency(int64_t milliseconds) {
  double x = 100.0 - static_cast<double>(milliseconds) / 20.0;
  if (x > 100) x = 100;
  if (x < 0) x = 0;
  double score = (x * 0.2 + 70) + 10;
  // Rounds to three decimals through text, so the score in the answer agrees with the %.3f text
  // that is written to the database.
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.3f", score);
  return std::strtod(buf, nullptr);
}

std::chrono::seconds serviceRegistryAsyncVerifyRecentSuccessTTL() {
  int64_t n = verifyEnvInt("SERVICE_REGISTRY_VERIFY_ASYNC_RECENT_SUCCESS_SECONDS", 1800);
  // Below 1 means off, not the minimum: a zero window makes serviceRegistryAgentRecentSuccess
  // return false, and the check then runs inline.
  if (n < 1) return std::chrono::seconds(0);
  return std::chrono::seconds(std::clamp<int64_t>(n, 60, 3600));
}

// Bounds the background check; the inline one runs under the caller's context. The value is held
// between 2 and 60 seconds, so 0 gives 2.
std::chrono::seconds serviceRegistryAsyncVerifyTimeout() {
  return std::chrono::seconds(
      std::clamp<int64_t>(verifyEnvInt("SERVICE_REGISTRY_VERIFY_ASYNC_TIMEOUT_SECONDS", 15), 2, 60));
}

bool serviceRegistryAgentRecentSuccess(const Json& agent, std::chrono::seconds window) {
  if (window <= std::chrono::seconds(0)) return false;
  std::string text = stringFromMap(agent, "last_success_at");
  // Exactly the stored form YYYY-MM-DDTHH:MM:SS+00:00.
  if (text.size() != 25 || !text.ends_with("+00:00") || text[10] != 'T') return false;
  auto at = frame::explorerParseDBTime(text);
  if (!at) return false;
  auto since = std::chrono::system_clock::now() - *at;
  // A time ahead of this clock gives a negative age and does not count as recent; an age equal to
  // the window does.
  return since >= std::chrono::nanoseconds::zero() && since <= window;
}

// Writes inside the caller's transaction and leaves the commit to it, so the row stands or falls
// with the other changes made there.
platform::Status serviceRegistryInsertHealthCheck(const platform::Context& ctx, db::Tx& tx,
                                                  const Json& check) {
  auto details = platform::json::dump(frame::member(check, "details"));
  auto r = tx.exec(
      ctx,
      "INSERT INTO service_registry_health_checks (agent_id, service_uid, checked_at, status, latency_ms,"
      " http_status, challenge_id, error_code, error_message, response_body_hash, proof_signature,"
      " details) VALUES ($1, $2, now(), $3, $4, $5, $6, $7, $8, $9, $10, $11::jsonb)",
      {stringFromMap(check, "agent_id"), stringFromMap(check, "service_uid"), stringFromMap(check, "status"),
       verifyNullableInt(frame::member(check, "latency_ms")),
       verifyNullableInt(frame::member(check, "http_status")),
       verifyNullableText(frame::member(check, "challenge_id")),
       verifyNullableText(frame::member(check, "error_code")),
       verifyNullableText(frame::member(check, "error_message")),
       verifyNullableText(frame::member(check, "response_body_hash")),
       frame::valueToLegacyString(frame::member(check, "proof_signature")),
       details ? db::Param(*details) : db::Param("null")});
  if (!r) return std::unexpected(std::move(r.error()).wrap("insert service registry health check"));
  return {};
}

// An agent that fails the check still yields a value, with status "failed". Errors are for a
// missing database, an agent that is gone or may no longer be verified, and failed database steps.
svcResult<Json> serviceRegistryRunAndPersistAgentVerify(frame::App& app, const platform::Context& ctx,
                                                        const std::string& agentID, const Json& agent,
                                                        const Json& service) {
  // Runs before a connection is taken, so a slow agent holds up neither the pool nor the row lock.
  auto check = serviceRegistryRunAvailabilityCheck(app, ctx, agent, service);
  const std::string status = check.ok ? "online" : "offline";
  const double score = check.ok ? serviceRegistryScoreFromLatency(check.latencyMS) : 0.0;
  const int64_t successRate = check.ok ? 100 : 0;
  char scoreText[64];
  std::snprintf(scoreText, sizeof(scoreText), "%.3f", score);

  db::Pool* pool = app.hotPool();
  if (!pool) return svcFail(503, "DATABASE_NOT_CONFIGURED", "database is required for service registry");
  auto conn = pool->acquire(ctx);
  if (!conn) return svcFailFrom(conn.error());
  auto tx = conn->begin(ctx);
  if (!tx) return svcFailFrom(tx.error());
  // The outcome is written only while the agent may still be verified: a
  // revoke or deny that committed while the check ran stands.
  auto locked = serviceRegistryLockAgentTx(ctx, *tx, agentID);
  if (!locked) return svcFailFrom(locked.error());
  if (!*locked) return svcFail(404, "AGENT_NOT_FOUND", "Agent not found");
  if (!serviceRegistryAgentVerifiable(**locked))
    return svcFail(403, "AGENT_NOT_APPROVED", "Agent must be approved and active before verification");
  if (auto st = serviceRegistryInsertHealthCheck(ctx, *tx, check.record); !st) return svcFailFrom(st.error());
  // The rate is 100 or 0 from this check alone, with no average over earlier ones. $6 picks which
  // of the two times moves; the other keeps its value.
  auto upd = tx->query(
      ctx,
      "UPDATE service_registry_agents SET status = $2, availability_score = $3::numeric, latency_ms = $4,"
      " success_rate = $5, last_seen = now(), last_success_at = CASE WHEN $6 THEN now() ELSE last_success_at "
      "END,"
      " last_failure_at = CASE WHEN $6 THEN last_failure_at ELSE now() END, updated_at = now()"
      " WHERE agent_id = $1 RETURNING (extract(epoch FROM clock_timestamp()) * 1000000)::bigint",
      {agentID, status, std::string(scoreText), check.latencyMS, successRate, check.ok});
  if (!upd) return svcFailFrom(upd.error());
  // The local clock in microseconds stands in unless the update returns the database's own time.
  int64_t checkedAt = frame::unixNowMicro();
  if (!upd->empty()) {
    if (auto n = frame::parseDecimalInt64((*upd)[0].text(0))) checkedAt = *n;
  }
  serviceRegistryEventFields ev;
  ev.ServiceID = stringFromMap(service, "service_id");
  ev.AgentID = agentID;
  ev.PublisherWalletID = stringFromMap(agent, "operator_wallet_id");
  ev.Signature = check.proofSignature;
  ev.Payload = Json::obj(
      {{"agent_id", agentID}, {"ok", check.ok}, {"latency_ms", check.latencyMS}, {"checked_at", checkedAt}});
  // Appended in the same transaction, so the event, the health row and the agent's state commit
  // together.
  if (auto h = serviceRegistryAppendEvent(ctx, *tx, "SERVICE_AGENT_HEALTH_PROOF",
                                          stringFromMap(service, "service_uid"), ev);
      !h)
    return svcFailFrom(h.error());
  if (auto st = tx->commit(ctx); !st) return svcFailFrom(st.error());
  return Json::obj({{"status", check.ok ? "ok" : "failed"},
                    {"agent_id", agentID},
                    {"agent_status", status},
                    {"availability_score", score},
                    {"latency_ms", check.latencyMS},
                    {"error_code", check.errorCode},
                    {"error_message", check.errorMessage}});
}

// The flag tells whether the answer may be used; on false the caller runs the check itself.
std::pair<Json, bool> serviceRegistryMaybeStartAsyncVerify(frame::App& app, const std::string& agentID,
                                                           const Json& agent, const Json& service) {
  if (!frame::envBool("SERVICE_REGISTRY_VERIFY_ASYNC_RECENT_SUCCESS", true)) return {Json(), false};
  if (stringFromMap(agent, "status") != "online") return {Json(), false};
  if (!serviceRegistryAgentRecentSuccess(agent, serviceRegistryAsyncVerifyRecentSuccessTTL()))
    return {Json(), false};
  State& s = serviceRegistryState(app);
  {
    std::lock_guard lock(s.asyncMu);
    // Checked under the same lock as the insert below, so no refresh is added once closing is set.
    if (s.closing) return {Json(), false};
    // Finished refreshes are joined before a new one starts.
    for (auto it = s.asyncVerifies.begin(); it != s.asyncVerifies.end();) {
      // Erasing the entry joins its thread. The flag is set as the task's last step, so the join
      // is short although the lock is held.
      if (it->second.done->load()) {
        it = s.asyncVerifies.erase(it);
      } else {
        ++it;
      }
    }
    // A refresh already running for this agent is not doubled; the caller still gets the stored
    // answer.
    if (!s.asyncVerifies.contains(agentID)) {
      // At the cap nothing is queued: the caller falls back to the inline check.
      if (s.asyncVerifies.size() >= kServiceAsyncVerifyMaxTasks) return {Json(), false};
      const auto deadline = serviceRegistryAsyncVerifyTimeout();
      // Shared by the map entry and the thread, so neither depends on the other's lifetime to use
      // the flag.
      auto done = std::make_shared<std::atomic<bool>>(false);
      // Its own context: the background one, so that shut-down ends it.
      auto task = [&app, agentID, agent, service, deadline, done](std::stop_token stop) {
        auto ctx = app.backgroundContext().with_stop(stop).with_timeout(deadline);
        // A stored offline outcome empties the cache too, since it is also returned as a value. An
        // error or a stop request leaves the cache alone.
        if (serviceRegistryRunAndPersistAgentVerify(app, ctx, agentID, agent, service) &&
            !stop.stop_requested())
          invalidateServiceRegistryResolveCache(app);
        done->store(true);
      };
      // The thread starts at once and hands its own stop token to the task; destroying the entry
      // requests a stop and joins.
      s.asyncVerifies.emplace(agentID, State::asyncVerifyTask{done, std::jthread(task)});
    }
  }
  // Built from the agent as it was loaded, so score and latency are those stored before this
  // refresh.
  return {Json::obj({{"status", "ok"},
                     {"agent_id", agentID},
                     {"agent_status", frame::member(agent, "status")},
                     {"availability_score", frame::member(agent, "availability_score")},
                     {"latency_ms", frame::member(agent, "latency_ms")},
                     {"error_code", Json()},
                     {"error_message", Json()},
                     {"cached", true},
                     {"verification_mode", "async_refresh"}}),
          true};
}

svcResult<Json> serviceRegistryVerifyAgent(frame::App& app, const platform::Context& ctx,
                                           std::string_view agentIDIn) {
  auto agent = serviceRegistryRequireExistingAgent(app, ctx, agentIDIn);
  if (!agent) return std::unexpected(agent.error());
  // The id from the stored record, not the caller's text, keys the task map and the update.
  const std::string agentID = stringFromMap(*agent, "agent_id");
  if (!serviceRegistryAgentVerifiable(*agent))
    return svcFail(403, "AGENT_NOT_APPROVED", "Agent must be approved and active before verification");
  auto service = serviceRegistryRequireExistingService(app, ctx, stringFromMap(*agent, "service_uid"));
  if (!service) return std::unexpected(service.error());
  auto [answer, started] = serviceRegistryMaybeStartAsyncVerify(app, agentID, *agent, *service);
  if (started) return answer;
  return serviceRegistryRunAndPersistAgentVerify(app, ctx, agentID, *agent, *service);
}

}  // namespace meshd::services
