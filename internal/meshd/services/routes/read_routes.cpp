/*
 * Answers the read side of the service registry: listing services, resolving a service to ranked
 * agents, showing one service and showing an agent's stored checks. A handler first makes sure
 * there is a database pool, then parses its path, runs the queries under one short deadline and
 * writes the answer. The query functions return data, or data with a status, and leave writing to
 * the handlers, which turn query errors into 503. A missing table is treated as an empty one.
 * Resolve answers also pass through a cache keyed by path and parameters.
 */
#include "meshd/services/routes/read_routes.h"

#include <fmt/format.h>

#include "meshd/frame/answers.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/payload_fields.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/services/mutation_error.h"
#include "meshd/services/records.h"
#include "meshd/services/resolve_cache.h"

namespace meshd::services {

namespace {

namespace db = platform::db;
constexpr auto kReadDeadline = std::chrono::milliseconds(1500);

// Each handler builds one such context and passes it down, so its queries share the 1.5 seconds
// instead of getting that much each. It starts from a default context, not from the request.
platform::Context readContext() {
  return platform::Context().with_timeout(kReadDeadline);
}

// The path after the prefix, percent-decoded once more and trimmed; nothing
// when a "%" is not followed by two hex digits.
std::optional<std::string> readPathRest(std::string_view path, std::string_view prefix) {
  // A path without the prefix is not refused; it is decoded whole.
  if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  auto decoded = platform::http::percent_decode(path, false);
  if (!decoded) return std::nullopt;
  return std::string(frame::trimSpace(*decoded));
}

// Returned as an ordinary value with its status, not as an error, because the handlers turn errors
// into 503.
std::pair<Json, int> readServiceNotFound() {
  return {
      Json::obj({{"error", Json::obj({{"code", "SERVICE_NOT_FOUND"}, {"message", "Service not found"}})}}),
      404};
}

// The service of the text; nothing when there is none or no services table.
platform::Result<std::optional<Json>> readFoundService(frame::App& app, const platform::Context& ctx,
                                                       std::string_view serviceText) {
  if (!frame::explorerTableExists(app, ctx, "service_registry_services")) return std::optional<Json>();
  return serviceRegistryFindService(app, ctx, serviceText);
}

}  // namespace

// On false the 503 has already been written, so the caller must return without writing again. The
// query functions use hotPool() without a null check and rely on this test having run first.
bool serviceRegistryDBReady(frame::App& app, platform::http::ResponseWriter& w, frame::Instant start) {
  if (app.hotPool()) return true;
  writeServiceRegistryReadError(w, 503, "DATABASE_NOT_CONFIGURED",
                                "database is required for service registry", start);
  return false;
}

platform::Result<Json> serviceRegistryList(frame::App& app, const platform::Context& ctx,
                                           const Json& params) {
  const int64_t limit = serviceRegistryLimit(params, 50, 100);
  // A negative offset becomes 0, since PostgreSQL rejects one.
  const int64_t offset = std::max<int64_t>(0, frame::explorerPayloadInt(params, 0, {"offset"}));
  Json out = Json::obj({{"status", "ok"}, {"services", Json::array()}, {"limit", limit}, {"offset", offset}});
  // The answer is complete at this point, so without the table the caller gets an empty list with
  // its limit and offset.
  if (!frame::explorerTableExists(app, ctx, "service_registry_services")) return out;
  std::string where;
  std::vector<db::Param> args;
  // These column names go straight into the SQL text, so the list must stay fixed; the caller's
  // values travel as bound parameters.
  for (std::string_view col : {"status", "api_profile", "owner_wallet_id"}) {
    std::string v = frame::explorerPayloadString(params, {col});
    if (v.empty()) continue;
    where += where.empty() ? "WHERE " : " AND ";
    // The value is added first so that args.size() is its placeholder number. With status and
    // owner_wallet_id given, the clause is "WHERE status = $1 AND owner_wallet_id = $2".
    args.emplace_back(v);
    where += fmt::format("{} = ${}", col, args.size());
  }
  // Not part of the SQL: it is applied to the fetched rows. A page may therefore hold fewer
  // services than the limit, and the offset counts rows before this filter.
  const std::string capability = frame::explorerPayloadString(params, {"capability"});
  args.emplace_back(limit);
  args.emplace_back(offset);
  // Limit and offset were added last, so they take the two highest numbers: after two filters they
  // are $3 and $4. The service_id breaks ties between equal update times, which keeps the pages in
  // a steady order.
  const std::string sql = fmt::format(
      "SELECT {} FROM service_registry_services {} ORDER BY updated_at DESC, service_id ASC LIMIT ${} OFFSET "
      "${}",
      kServiceRegistryServiceColumns, where, args.size() - 1, args.size());
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto rows = conn->query(ctx, sql, args);
  if (!rows) return std::unexpected(std::move(rows.error()));
  Json& list = out["services"];
  for (auto r : *rows) {
    auto rec = scanServiceRegistryService(r);
    // One row that cannot be read fails the whole list; it is not skipped.
    if (!rec) return std::unexpected(std::move(rec.error()));
    if (!capability.empty() && !serviceRegistryHasCapability(frame::member(*rec, "capabilities"), capability))
      continue;
    list.push_back(std::move(*rec));
  }
  return out;
}

// Works in two stages: SQL selects and ranks up to 100 eligible agents, then the loop applies the
// capability and version filters in that order of rank until limit is reached. The result keeps
// the ranking.
platform::Result<std::vector<Json>> serviceRegistryResolveAgents(frame::App& app,
                                                                 const platform::Context& ctx,
                                                                 const Json& service, const Json& params,
                                                                 int64_t limit) {
  std::vector<Json> out;
  if (!frame::explorerTableExists(app, ctx, "service_registry_agents")) return out;
  std::vector<db::Param> args{stringFromMap(service, "service_uid")};
  // A NULL in revoked_by_owner counts as not revoked; without COALESCE the condition would be NULL
  // and drop the agent.
  std::string where =
      "WHERE service_uid = $1 AND status IN ('online', 'degraded') AND approval_status = 'approved'"
      " AND NOT COALESCE(revoked_by_owner, false)";
  if (std::string profile = frame::explorerPayloadString(params, {"api_profile"}); !profile.empty()) {
    // The number $2 can be fixed because service_uid is the one argument before it. A new filter
    // with a value placed ahead of this one would shift it.
    args.emplace_back(profile);
    where += " AND api_profile = $2";
  }
  // Needs no argument, so it leaves the placeholder numbers alone.
  if (!serviceRegistryCommunityAllowed(params)) where += " AND official = TRUE";
  // PostgreSQL puts NULLs first in a descending sort, so NULLS LAST keeps agents without a success
  // rate or last_seen from leading on those keys. Official agents come before community ones
  // whatever their scores.
  const std::string sql = fmt::format(
      "SELECT {} FROM service_registry_agents {} ORDER BY official DESC, availability_score DESC,"
      " success_rate DESC NULLS LAST, latency_ms ASC NULLS LAST, last_seen DESC NULLS LAST LIMIT 100",
      kServiceRegistryAgentColumns, where);
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto rows = conn->query(ctx, sql, args);
  if (!rows) return std::unexpected(std::move(rows.error()));
  const std::string capability = frame::explorerPayloadString(params, {"capability"});
  const std::string minVersion = frame::explorerPayloadString(params, {"min_version"});
  for (auto r : *rows) {
    auto rec = scanServiceRegistryAgentSummary(r);
    if (!rec) return std::unexpected(std::move(rec.error()));
    if (!capability.empty() && !serviceRegistryHasCapability(frame::member(*rec, "capabilities"), capability))
      continue;
    // An agent at exactly min_version stays; one below it is dropped.
    if (!minVersion.empty() && serviceRegistryVersionLess(stringFromMap(*rec, "version"), minVersion))
      continue;
    out.push_back(std::move(*rec));
    // Tested after the append, so callers should pass at least 1: a limit of 0 would still yield
    // one agent.
    if (static_cast<int64_t>(out.size()) >= limit) break;
  }
  return out;
}

// An unknown service comes back as a 404 pair, while a known service without matching agents is a
// 200 with an empty list.
platform::Result<std::pair<Json, int>> serviceRegistryResolve(frame::App& app, const platform::Context& ctx,
                                                              std::string_view serviceText,
                                                              const Json& params) {
  auto service = readFoundService(app, ctx, serviceText);
  if (!service) return std::unexpected(std::move(service.error()));
  if (!*service) return readServiceNotFound();
  auto agents =
      serviceRegistryResolveAgents(app, ctx, **service, params, serviceRegistryLimit(params, 10, 50));
  if (!agents) return std::unexpected(std::move(agents.error()));
  // Without a requested profile the answer names the service's own. This affects the answer alone:
  // the agents were already selected, and with no requested profile they were not filtered by one.
  std::string profile = frame::explorerPayloadString(params, {"api_profile"});
  if (profile.empty()) profile = stringFromMap(**service, "api_profile");
  // "best" stands in when the key is absent; a key that is present is read from the parameters.
  const Json* strategy = params.find("strategy");
  Json list = Json::array();
  for (auto& a : *agents) list.push_back(std::move(a));
  return std::pair<Json, int>(
      Json::obj({{"status", "ok"},
                 {"service_id", stringFromMap(**service, "service_id")},
                 {"api_profile", profile},
                 {"strategy", strategy ? frame::explorerPayloadString(params, {"strategy"}) : "best"},
                 {"agents", list}}),
      200);
}

platform::Result<std::pair<Json, int>> serviceRegistryGetService(frame::App& app,
                                                                 const platform::Context& ctx,
                                                                 std::string_view serviceText) {
  auto service = readFoundService(app, ctx, serviceText);
  if (!service) return std::unexpected(std::move(service.error()));
  if (!*service) return readServiceNotFound();
  // Community agents are let in explicitly, as the summary would otherwise be subject to the
  // official-only filter. No capability or version filter is passed, so the top five by rank are
  // taken.
  auto agents =
      serviceRegistryResolveAgents(app, ctx, **service, Json::obj({{"community_allowed", "true"}}), 5);
  if (!agents) return std::unexpected(std::move(agents.error()));
  Json top = Json::array();
  for (auto& a : *agents) top.push_back(std::move(a));
  // The service is moved from here, so this must come after the agent lookup, which reads its
  // service_uid.
  Json rec = std::move(**service);
  rec["agents_summary"] =
      Json::obj({{"active_count", static_cast<int64_t>(top.size())}, {"top_agents", top}});
  return std::pair<Json, int>(Json::obj({{"status", "ok"}, {"service", rec}}), 200);
}

platform::Result<Json> serviceRegistryAgentHealth(frame::App& app, const platform::Context& ctx,
                                                  std::string_view agentID, const Json& params) {
  const int64_t limit = serviceRegistryLimit(params, 50, 200);
  Json out =
      Json::obj({{"status", "ok"}, {"agent_id", std::string(agentID)}, {"health_checks", Json::array()}});
  // A blank agent id, or one without stored checks, gives a 200 with an empty list, not a 404.
  if (agentID.empty() || !frame::explorerTableExists(app, ctx, "service_registry_health_checks")) return out;
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // The sort column is qualified on purpose: a bare checked_at would refer to the selected text of
  // that name, and rows would be sorted as strings instead of times. The loop below reads columns
  // by position, so changing the select list means renumbering it.
  auto rows = conn->query(
      ctx,
      "SELECT checked_at::text, status, latency_ms::text, http_status::text, challenge_id,"
      " error_code, error_message, response_body_hash, proof_signature, details::text"
      " FROM service_registry_health_checks WHERE agent_id = $1"
      " ORDER BY service_registry_health_checks.checked_at DESC LIMIT $2",
      {std::string(agentID), limit});
  if (!rows) return std::unexpected(std::move(rows.error()));
  Json& list = out["health_checks"];
  for (auto r : *rows) {
    // A NULL text column becomes an empty string, whereas the two numeric columns and the time
    // stay null in the answer.
    auto text = [&](int c) {
      return r.is_null(c) ? std::string() : std::string(frame::trimSpace(r.text(c)));
    };
    auto at = r.is_null(0) ? std::nullopt : frame::explorerFormatDBTimestamp(r.text(0));
    list.push_back(Json::obj({{"checked_at", at ? Json(*at) : Json()},
                              {"status", std::string(r.text(1))},
                              {"latency_ms", r.is_null(2) ? Json() : serviceRegistryNullableInt(r.text(2))},
                              {"http_status", r.is_null(3) ? Json() : serviceRegistryNullableInt(r.text(3))},
                              {"challenge_id", text(4)},
                              {"error_code", text(5)},
                              {"error_message", text(6)},
                              {"response_body_hash", text(7)},
                              {"proof_signature", text(8)},
                              {"details", serviceRegistryDecodeJSON(text(9), Json::object())}}));
  }
  return out;
}

void handleServiceRegistryList(frame::App& app, platform::http::ResponseWriter& w,
                               const platform::http::Request&, const Json& params, frame::Instant start) {
  if (!serviceRegistryDBReady(app, w, start)) return;
  auto out = serviceRegistryList(app, readContext(), params);
  if (!out) {
    writeServiceRegistryReadError(w, 503, "SERVICE_REGISTRY_LIST_FAILED", out.error().message(), start);
    return;
  }
  frame::writeJSON(w, 200, *out, start);
}

// The pool is tested before the cache, so without a database even a cached answer is not served.
void handleServiceRegistryResolve(frame::App& app, platform::http::ResponseWriter& w,
                                  const platform::http::Request& req, const Json& params,
                                  frame::Instant start) {
  if (!serviceRegistryDBReady(app, w, start)) return;
  auto segment = readPathRest(req.path, "/service/resolve/");
  if (!segment || segment->empty()) {
    writeServiceRegistryReadError(w, 400, "SERVICE_ID_INVALID", "service_id is required", start);
    return;
  }
  // The key takes in the parameters as well as the service, since filters and limit change which
  // agents are returned.
  const std::string key = serviceRegistryResolveCacheKey(*segment, params);
  if (auto hit = cachedServiceRegistryResolve(app, key)) {
    w.headers().set("X-Relay-Cache", "service-resolve-hit");
    frame::writeJSON(w, 200, *hit, start);
    return;
  }
  auto out = serviceRegistryResolve(app, readContext(), *segment, params);
  if (!out) {
    writeServiceRegistryReadError(w, 503, "SERVICE_REGISTRY_RESOLVE_FAILED", out.error().message(), start);
    return;
  }
  // A 404 is not cached, so a service registered a moment later can be found by the next request.
  // This is also why a hit above can be sent with a fixed 200. The header is set before the body
  // is written.
  if (out->second == 200) {
    storeServiceRegistryResolve(app, key, out->first);
    w.headers().set("X-Relay-Cache", "service-resolve-miss");
  }
  frame::writeJSON(w, out->second, out->first, start);
}

// Serves two kinds of path: "agent/<id>/health" goes to the stored checks, and whatever else
// follows the prefix is looked up as a service.
void handleServiceRegistryDynamic(frame::App& app, platform::http::ResponseWriter& w,
                                  const platform::http::Request& req, const Json& params,
                                  frame::Instant start) {
  if (!serviceRegistryDBReady(app, w, start)) return;
  auto rest = readPathRest(req.path, "/service/");
  if (!rest || rest->empty()) {
    writeServiceRegistryReadError(w, 400, "SERVICE_ID_INVALID", "service path is required", start);
    return;
  }
  // The prefix has 6 characters and the suffix 7. "agent/health" has 12 and matches both tests by
  // sharing its slash; the size test sends it to the service lookup and keeps the subtraction
  // below from wrapping around.
  if (rest->starts_with("agent/") && rest->ends_with("/health") && rest->size() >= 13) {
    // For "agent/a1/health", 15 characters long, this takes 15 - 13 = 2 characters from position
    // 6, which is "a1".
    std::string id(frame::trimSpace(std::string_view(*rest).substr(6, rest->size() - 13)));
    auto out = serviceRegistryAgentHealth(app, readContext(), id, params);
    if (!out) {
      writeServiceRegistryReadError(w, 503, "SERVICE_REGISTRY_AGENT_HEALTH_FAILED", out.error().message(),
                                    start);
      return;
    }
    frame::writeJSON(w, 200, *out, start);
    return;
  }
  auto out = serviceRegistryGetService(app, readContext(), *rest);
  if (!out) {
    writeServiceRegistryReadError(w, 503, "SERVICE_REGISTRY_GET_FAILED", out.error().message(), start);
    return;
  }
  // The status comes from the lookup, so an unknown service is sent as 404 through the same call
  // as a found one.
  frame::writeJSON(w, out->second, out->first, start);
}

}  // namespace meshd::services
