/*
 * Issues, finds, reuses and prunes agent challenges, all kept as rows with status 'challenge' in
 * the table that also holds check results. Creation stores the nonce and expiry in the row's
 * details, and the reuse lookup reads them back from there, so both must agree on the key names. A
 * challenge counts as used once another row for the same agent carries its id with a different
 * status. Time limits work together: a challenge lasts 300 seconds, may be reused for at most that
 * long, and the retention age does not go below ten minutes.
 */
#include "meshd/services/routes/challenges.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "meshd/frame/coercion.h"
#include "meshd/frame/encoding.h"
#include "meshd/frame/env.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/services/records.h"
#include "meshd/services/signing.h"
#include "platform/crypto/digest.h"
#include "platform/json/writer.h"

namespace meshd::services {

namespace {

// The clock value is cut to whole seconds, since finer precision would print a fraction:
// 12:00:07.9 gives "12:00:07+00:00" after the date. The offset is a literal, which fits because
// the time is formatted as UTC.
std::string challengeExpiresText(std::chrono::system_clock::time_point t) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}+00:00", std::chrono::floor<std::chrono::seconds>(t));
}

}  // namespace

// Gives 60 when the variable is unset or not a number. "900" becomes 300, the lifetime set at
// creation, and "-5" becomes 0, which makes the lookup find nothing and so turns reuse off.
std::chrono::seconds serviceRegistryVerifyPendingChallengeTTL() {
  auto text = frame::lookupEnv("SERVICE_REGISTRY_VERIFY_PENDING_CHALLENGE_TTL_SECONDS");
  int64_t n = 60;
  if (text) {
    auto parsed = frame::parseDecimalInt64(frame::trimSpace(*text));
    n = parsed ? *parsed : 60;
  }
  if (n <= 0) return std::chrono::seconds(0);
  return std::chrono::seconds(std::min<int64_t>(n, 300));
}

// A setting of 90 s is raised to 600 s. That is longer than the 300 seconds a challenge lasts, so
// a cut-off based on this age spares challenges that can still be answered.
std::chrono::seconds serviceRegistryChallengeRetention() {
  using namespace std::chrono_literals;
  auto d = frame::envDuration("SERVICE_REGISTRY_CHALLENGE_RETENTION", 24h);
  return std::max<std::chrono::seconds>(std::chrono::duration_cast<std::chrono::seconds>(d), 10min);
}

svcResult<Json> serviceRegistryCreateChallenge(frame::App& app, const platform::Context& ctx,
                                               std::string_view agentIDIn) {
  // An unknown agent stops here, before a nonce is drawn or a row written.
  auto agent = serviceRegistryRequireExistingAgent(app, ctx, agentIDIn);
  if (!agent) return std::unexpected(agent.error());
  const std::string agentID(frame::trimSpace(agentIDIn));
  const int64_t created = frame::unixNowMicro();
  auto random = platform::crypto::randomBytes(24);
  if (!random) return svcFailFrom(random.error());
  // 24 bytes divide evenly into groups of three, so the nonce has 32 characters.
  const std::string nonce =
      frame::encodeBase64URLRaw(std::span<const std::uint8_t>(random->data(), random->size()));
  const std::string challengeID = serviceRegistryChallengeID(agentID, nonce, created);
  const std::string expires =
      challengeExpiresText(std::chrono::system_clock::now() + std::chrono::seconds(300));
  // This is what the reuse lookup reads back later. "created" is stored but is not part of the
  // returned challenge.
  Json details = Json::obj({{"created", created}, {"expires_at", expires}, {"nonce", nonce}});
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return svcFailFrom(conn.error());
  auto ins =
      conn->exec(ctx,
                 "INSERT INTO service_registry_health_checks (agent_id, service_uid, checked_at, status,"
                 " challenge_id, proof_signature, details) VALUES ($1, $2, now(), 'challenge', $3, NULL,"
                 " $4::jsonb)",
                 {agentID, stringFromMap(*agent, "service_uid"), challengeID,
                  platform::json::dump(details).value_or("{}")});
  // The challenge is handed out only after its row is stored, so a failed insert does not leave
  // the agent with an unrecorded one.
  if (!ins) return svcFailFrom(ins.error());
  return Json::obj({{"challenge_id", challengeID}, {"nonce", nonce}, {"expires_at", expires}});
}

svcResult<Json> serviceRegistryCreateChallengeLimited(frame::App& app, const platform::Context& ctx,
                                                      std::string_view agentIDIn) {
  // A setting of 0 or less still allows one challenge a minute, so it does not close the route.
  const int64_t limit = std::max<int64_t>(1, frame::envInt("SERVICE_REGISTRY_CHALLENGE_RATE_LIMIT", 10));
  const std::string agentID(frame::trimSpace(agentIDIn));
  if (!agentID.empty()) {
    // Counts over a sliding 60 seconds and includes rows issued by availability checks, as they
    // share the status. With a limit of 10, nine recent rows let the request through and ten
    // refuse it. The block ends the life of conn before serviceRegistryCreateChallenge acquires
    // its own.
    auto conn = app.hotPool()->acquire(ctx);
    if (!conn) return svcFailFrom(conn.error());
    auto rows = conn->query(ctx,
                            "SELECT count(*) FROM service_registry_health_checks WHERE agent_id = $1"
                            " AND status = 'challenge' AND checked_at >= now() - interval '60 seconds'",
                            {agentID});
    if (!rows) return svcFailFrom(rows.error());
    auto n = frame::parseDecimalInt64((*rows)[0].text(0));
    if (n && *n >= limit)
      return svcFail(429, "SERVICE_REGISTRY_RATE_LIMITED",
                     "Too many challenges for this agent; try again later");
  }
  return serviceRegistryCreateChallenge(app, ctx, agentID);
}

// An empty optional means there is nothing to reuse and is not an error; a failed acquire or query
// is one.
platform::Result<std::optional<Json>> serviceRegistryFindReusableChallenge(frame::App& app,
                                                                           const platform::Context& ctx,
                                                                           std::string_view agentID,
                                                                           std::chrono::seconds window) {
  if (!app.hotPool() || window <= std::chrono::seconds(0)) return std::optional<Json>();
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // Takes the newest challenge of the agent within the window that no result row refers to. The
  // window is passed in milliseconds: 60 seconds become 60000.
  auto rows = conn->query(
      ctx,
      "SELECT c.challenge_id, COALESCE(c.details->>'nonce', ''), COALESCE(c.details->>'expires_at', ''),"
      " COALESCE(c.details->>'created', '') FROM service_registry_health_checks c"
      " WHERE c.agent_id = $1 AND c.status = 'challenge'"
      " AND c.checked_at >= now() - ($2::bigint * interval '1 millisecond')"
      " AND COALESCE(c.challenge_id, '') <> ''"
      " AND NOT EXISTS (SELECT 1 FROM service_registry_health_checks u WHERE u.agent_id = c.agent_id"
      " AND u.challenge_id = c.challenge_id AND u.status <> 'challenge')"
      " ORDER BY c.checked_at DESC LIMIT 1",
      {std::string(agentID), static_cast<int64_t>(window.count()) * 1000});
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::optional<Json>();
  auto r = (*rows)[0];
  std::string id(frame::trimSpace(r.text(0))), nonce(frame::trimSpace(r.text(1))),
      expires(frame::trimSpace(r.text(2)));
  // Without all three values the agent's answer could not be verified, so the caller issues a
  // fresh challenge. Older rows are not tried.
  if (id.empty() || nonce.empty() || expires.empty()) return std::optional<Json>();
  auto created = frame::parseDecimalInt64(frame::trimSpace(r.text(3)));
  return std::optional<Json>(Json::obj({{"challenge_id", id},
                                        {"nonce", nonce},
                                        {"expires_at", expires},
                                        {"created", created && *created > 0 ? Json(*created) : Json()}}));
}

svcResult<std::pair<Json, bool>> serviceRegistryGetOrCreateChallenge(frame::App& app,
                                                                     const platform::Context& ctx,
                                                                     std::string_view agentID) {
  if (frame::envBool("SERVICE_REGISTRY_VERIFY_REUSE_PENDING_CHALLENGE", true)) {
    auto found =
        serviceRegistryFindReusableChallenge(app, ctx, agentID, serviceRegistryVerifyPendingChallengeTTL());
    // A failed lookup ends the call; it does not fall through to creating a new challenge.
    if (!found) return svcFailFrom(found.error());
    if (*found) return std::pair<Json, bool>(std::move(**found), true);
  }
  auto fresh = serviceRegistryCreateChallenge(app, ctx, agentID);
  if (!fresh) return std::unexpected(fresh.error());
  return std::pair<Json, bool>(std::move(*fresh), false);
}

platform::Result<int64_t> pruneServiceRegistryChallenges(frame::App& app, const platform::Context& ctx,
                                                         std::chrono::system_clock::time_point cutoff,
                                                         int64_t limit) {
  platform::db::Pool* pool = app.bgPoolOrHot();
  // Without a pool, or with a limit below 1, nothing is deleted and that counts as success.
  if (!pool || limit < 1) return int64_t{0};
  auto conn = pool->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // PostgreSQL's DELETE takes no LIMIT, so the inner query picks the oldest ids first. Its status
  // filter keeps the stored check results out of the pruning.
  auto n = conn->exec(
      ctx,
      "DELETE FROM service_registry_health_checks WHERE id IN (SELECT id FROM"
      " service_registry_health_checks WHERE status = 'challenge' AND checked_at < $1::timestamptz"
      " ORDER BY checked_at LIMIT $2)",
      {frame::rfc3339NanoUTC(std::chrono::time_point_cast<std::chrono::nanoseconds>(cutoff)), limit});
  if (!n) return std::unexpected(std::move(n.error()));
  return *n;
}

}  // namespace meshd::services
