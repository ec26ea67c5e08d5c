/*
 * Reads service and agent rows of the registry into JSON records and offers the small parsers that
 * go with them. A column list goes into the SELECT, and the matching scan function reads the row
 * by position, so list and scan must change together. The find functions take a connection from
 * the hot pool, while the lock functions run in the caller's transaction and hold the row. Both
 * keep "no row" (an empty optional) apart from a failure, and the require functions turn these two
 * into a 404 and a mapped error.
 */
#include "meshd/services/records.h"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "meshd/frame/coercion.h"
#include "meshd/frame/payload_fields.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "platform/json/reader.h"

namespace meshd::services {

// scanServiceRegistryService reads these 15 columns by index, 0 to 14.
// serviceRegistryLockServiceTx appends one more and reads it at 15, so a column added here moves
// that index too. The casts to text let the scan read JSON and times through row.text like the
// rest.
const std::string_view kServiceRegistryServiceColumns =
    "service_uid, service_id, owner_wallet_id, owner_pubkey, name, description, current_version, api_profile,"
    " host_mode, status, capabilities::text, metadata::text, created_at::text, updated_at::text, "
    "revoked_at::text";

// Nineteen columns, read as 0 to 18 by scanServiceRegistryAgentSummary.
const std::string_view kServiceRegistryAgentColumns =
    "agent_id, service_uid, service_id, operator_wallet_id, agent_pubkey, domain, base_url, health_url, "
    "version,"
    " api_profile, status, approval_status, official::text, capabilities::text, metadata::text,"
    " availability_score::text, latency_ms::text, success_rate::text, last_seen::text";

// The first 19 columns must stay the same, in the same order, as in the agent list above, because
// the full scan hands the row to the summary scan first. Its own columns are 19 to 25.
const std::string_view kServiceRegistryFullAgentColumns =
    "agent_id, service_uid, service_id, operator_wallet_id, agent_pubkey, domain, base_url, health_url, "
    "version,"
    " api_profile, status, approval_status, official::text, capabilities::text, metadata::text,"
    " availability_score::text, latency_ms::text, success_rate::text, last_seen::text, last_success_at::text,"
    " last_failure_at::text, created_at::text, updated_at::text, revoked_at::text, last_signed_created::text,"
    " revoked_by_owner::text";

namespace {

namespace db = platform::db;

// For columns that must have a value: a null becomes a database error naming the column, not an
// empty string that would pass for data.
platform::Result<std::string> svcRecText(const db::Row& row, int col) {
  if (row.is_null(col))
    return platform::fail(platform::ErrorCode::Database,
                          fmt::format("service registry column {} is null", row.column_name(col)));
  return std::string(row.text(col));
}

// Gives JSON null both for a null column and for a time that cannot be formatted, so a caller that
// must tell them apart checks is_null itself.
Json svcRecTime(const db::Row& row, int col) {
  if (row.is_null(col)) return Json();
  auto t = frame::explorerFormatDBTimestamp(row.text(col));
  return t ? Json(*t) : Json();
}

}  // namespace

// The fallback stands in for blank or unparsable text only. Text that parses is returned whatever
// its type, so a caller expecting an array or object may still get something else.
Json serviceRegistryDecodeJSON(std::string_view text, const Json& fallback) {
  auto t = frame::trimSpace(text);
  if (t.empty()) return fallback;
  auto v = platform::json::parse(t);
  if (!v) return fallback;
  return *v;
}

// A value that is not an array has no capabilities; items are compared by their text form, with
// case.
bool serviceRegistryHasCapability(const Json& value, std::string_view capability) {
  if (!value.is_array()) return false;
  for (const auto& item : value.as_array()) {
    if (frame::valueToLegacyString(item) == capability) return true;
  }
  return false;
}

// Text that is not a whole decimal number gives null, not zero.
Json serviceRegistryNullableInt(std::string_view text) {
  auto n = frame::parseDecimalInt64(frame::trimSpace(text));
  return n ? Json(*n) : Json();
}

Json serviceRegistryNullableFloat(std::string_view text, const Json& fallback) {
  // The copy is needed because strtod reads up to a terminating zero, which a string_view does not
  // promise.
  std::string t(frame::trimSpace(text));
  if (t.empty()) return fallback;
  char* end = nullptr;
  double d = std::strtod(t.c_str(), &end);
  // The number must use up all of the text: "0.5x" stops at the x and gives the fallback, not 0.5.
  if (end != t.c_str() + t.size()) return fallback;
  return Json(d);
}

// Gives four parts whatever the text: missing or non-numeric pieces are 0 and pieces after the
// fourth are ignored. "1.2" gives {1, 2, 0, 0} and "v1.2.3" gives {0, 2, 3, 0}. It never reports
// an error, so it cannot serve as a validity check.
std::array<int64_t, 4> serviceRegistryVersionParts(std::string_view text) {
  std::array<int64_t, 4> out{0, 0, 0, 0};
  size_t i = 0;
  size_t start = 0;
  while (i < 4) {
    size_t dot = text.find('.', start);
    std::string_view piece =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // std::from_chars does not accept a leading plus sign, so it is removed first.
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    int64_t n = 0;
    auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    // The piece counts only if it was read to its end; one such as "3rc", or a number too large
    // for int64_t, becomes 0.
    out[i] = (ec == std::errc() && p == piece.data() + piece.size() && !piece.empty()) ? n : 0;
    ++i;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Compares the parts as numbers from the left, so 0.9.0 is less than 0.10.0, where a text
// comparison would say the opposite. "1.2" and "1.2.0" are equal, and neither is less.
bool serviceRegistryVersionLess(std::string_view a, std::string_view b) {
  auto x = serviceRegistryVersionParts(a), y = serviceRegistryVersionParts(b);
  for (int i = 0; i < 4; ++i) {
    if (x[i] != y[i]) return x[i] < y[i];
  }
  return false;
}

// A missing key and a blank value both give "", so the caller cannot tell them apart.
std::string stringFromMap(const Json& dict, std::string_view key) {
  const Json* v = dict.find(key);
  if (!v) return "";
  return std::string(frame::trimSpace(frame::valueToLegacyString(*v)));
}

// Values below 1 take the default, and the cap applies last, to the default as well. With def 50
// and max 200, a limit of 500 gives 200 and -3 gives 50.
int64_t serviceRegistryLimit(const Json& params, int64_t def, int64_t max) {
  int64_t n = frame::explorerPayloadInt(params, 0, {"limit"});
  if (n < 1) n = def;
  return std::min(n, max);
}

// Empty text means allowed, so a request has to opt out. Text other than the listed words, such as
// "0" or "no", turns it off; case does not matter.
bool serviceRegistryCommunityAllowed(const Json& params) {
  std::string v = frame::asciiLower(frame::explorerPayloadString(params, {"community_allowed"}));
  return v.empty() || v == "1" || v == "true" || v == "yes";
}

// The strings "" and "0" are false, but "false" and "0.0" are true. An empty array is false, while
// an object is true even when empty.
bool serviceRegistryTruthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_bool()) return v.as_bool();
  if (v.is_string()) return !v.as_string().empty() && v.as_string() != "0";
  if (v.is_number()) return frame::valueToLegacyString(v) != "0";
  if (v.is_array()) return !v.as_array().empty();
  return true;
}

// Expects the columns of kServiceRegistryServiceColumns from index 0; further columns are ignored.
// A null in a required column fails the whole record, so no partly filled one is returned.
platform::Result<Json> scanServiceRegistryService(const db::Row& row) {
  static constexpr std::string_view kKeys[] = {"service_uid", "service_id", "owner_wallet_id", "owner_pubkey",
                                               "name"};
  Json out = Json::object();
  for (int i = 0; i < 5; ++i) {
    auto t = svcRecText(row, i);
    if (!t) return std::unexpected(std::move(t.error()));
    out[kKeys[i]] = *t;
  }
  // A null and a blank description both become JSON null.
  auto desc = row.is_null(5) ? std::string() : std::string(frame::trimSpace(row.text(5)));
  out["description"] = desc.empty() ? Json() : Json(desc);
  static constexpr std::string_view kMore[] = {"current_version", "api_profile", "host_mode", "status"};
  for (int i = 0; i < 4; ++i) {
    auto t = svcRecText(row, 6 + i);
    if (!t) return std::unexpected(std::move(t.error()));
    out[kMore[i]] = *t;
  }
  auto caps = svcRecText(row, 10);
  auto meta = svcRecText(row, 11);
  if (!caps) return std::unexpected(std::move(caps.error()));
  if (!meta) return std::unexpected(std::move(meta.error()));
  out["capabilities"] = serviceRegistryDecodeJSON(*caps, Json::array());
  out["metadata"] = serviceRegistryDecodeJSON(*meta, Json::object());
  // Checked here because svcRecTime would turn a null into JSON null without an error. Only
  // revoked_at may be null, for a service that is not revoked.
  if (row.is_null(12) || row.is_null(13))
    return platform::fail(platform::ErrorCode::Database, "service registry service time is null");
  out["created_at"] = svcRecTime(row, 12);
  out["updated_at"] = svcRecTime(row, 13);
  out["revoked_at"] = svcRecTime(row, 14);
  return out;
}

// Works for both agent column lists, since they share their first 19 columns. Latency, success
// rate and last_seen may be null; a null in another column is an error.
platform::Result<Json> scanServiceRegistryAgentSummary(const db::Row& row) {
  static constexpr std::string_view kKeys[] = {
      "agent_id", "service_uid", "service_id", "operator_wallet_id", "agent_pubkey", "domain",
      "base_url", "health_url",  "version",    "api_profile",        "status",       "approval_status"};
  Json out = Json::object();
  for (int i = 0; i < 12; ++i) {
    auto t = svcRecText(row, i);
    if (!t) return std::unexpected(std::move(t.error()));
    out[kKeys[i]] = *t;
  }
  auto official = svcRecText(row, 12);
  if (!official) return std::unexpected(std::move(official.error()));
  // PostgreSQL casts a boolean to the text "true" or "false".
  out["official"] = *official == "true";
  auto caps = svcRecText(row, 13);
  auto meta = svcRecText(row, 14);
  auto score = svcRecText(row, 15);
  if (!caps) return std::unexpected(std::move(caps.error()));
  if (!meta) return std::unexpected(std::move(meta.error()));
  if (!score) return std::unexpected(std::move(score.error()));
  out["capabilities"] = serviceRegistryDecodeJSON(*caps, Json::array());
  out["metadata"] = serviceRegistryDecodeJSON(*meta, Json::object());
  // A score that cannot be read counts as 0, while an unreadable success rate becomes null, that
  // is, unknown.
  out["availability_score"] = serviceRegistryNullableFloat(*score, Json(0));
  out["latency_ms"] = row.is_null(16) ? Json() : serviceRegistryNullableInt(row.text(16));
  out["success_rate"] = row.is_null(17) ? Json() : serviceRegistryNullableFloat(row.text(17), Json());
  out["last_seen"] = svcRecTime(row, 18);
  return out;
}

// The times read here may be null without an error, created_at and updated_at included, unlike in
// the service scan. A null revoked_by_owner reads as false.
platform::Result<Json> scanServiceRegistryFullAgent(const db::Row& row) {
  auto out = scanServiceRegistryAgentSummary(row);
  if (!out) return out;
  (*out)["last_success_at"] = svcRecTime(row, 19);
  (*out)["last_failure_at"] = svcRecTime(row, 20);
  (*out)["created_at"] = svcRecTime(row, 21);
  (*out)["updated_at"] = svcRecTime(row, 22);
  (*out)["revoked_at"] = svcRecTime(row, 23);
  // Beside the record: the replay guard's last signed time and the owner's revocation.
  (*out)["last_signed_created"] = row.is_null(24) ? Json() : serviceRegistryNullableInt(row.text(24));
  (*out)["revoked_by_owner"] = !row.is_null(25) && row.text(25) == "true";
  return out;
}

// The text may be a service_id or a service_uid; both are compared with the same parameter. An
// error means the lookup failed, an empty optional that no row matched.
platform::Result<std::optional<Json>> serviceRegistryFindService(frame::App& app,
                                                                 const platform::Context& ctx,
                                                                 std::string_view text) {
  db::Pool* pool = app.hotPool();
  if (!pool)
    return platform::fail(platform::ErrorCode::Unavailable, "database is required for service registry");
  auto conn = pool->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // Built once, on the first call, and then reused; only the column list goes into the SQL text,
  // the value is bound as $1.
  static const std::string sql = fmt::format(
      "SELECT {} FROM service_registry_services WHERE service_id = $1 OR service_uid = $1 LIMIT 1",
      kServiceRegistryServiceColumns);
  auto rows = conn->query(ctx, sql, {std::string(text)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::optional<Json>();
  auto rec = scanServiceRegistryService((*rows)[0]);
  if (!rec) return std::unexpected(std::move(rec.error()));
  return std::optional<Json>(std::move(*rec));
}

platform::Result<std::optional<Json>> serviceRegistryFindAgentByIDOrDomain(frame::App& app,
                                                                           const platform::Context& ctx,
                                                                           std::string_view agentID,
                                                                           std::string_view serviceUID,
                                                                           std::string_view domain) {
  db::Pool* pool = app.hotPool();
  if (!pool)
    return platform::fail(platform::ErrorCode::Unavailable, "database is required for service registry");
  auto conn = pool->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  static const std::string byID = fmt::format(
      "SELECT {} FROM service_registry_agents WHERE agent_id = $1 LIMIT 1", kServiceRegistryFullAgentColumns);
  static const std::string byEither = fmt::format(
      "SELECT {} FROM service_registry_agents WHERE agent_id = $1 OR (service_uid = $2 AND domain = $3) "
      "LIMIT 1",
      kServiceRegistryFullAgentColumns);
  // The match by service and domain needs both values. If either is empty, the agent id alone
  // decides, and the shorter query binds just that one parameter.
  auto rows =
      (!serviceUID.empty() && !domain.empty())
          ? conn->query(ctx, byEither, {std::string(agentID), std::string(serviceUID), std::string(domain)})
          : conn->query(ctx, byID, {std::string(agentID)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::optional<Json>();
  auto rec = scanServiceRegistryFullAgent((*rows)[0]);
  if (!rec) return std::unexpected(std::move(rec.error()));
  return std::optional<Json>(std::move(*rec));
}

// Blank text is answered with 404 before the database is asked. A failed lookup keeps its mapped
// status, so an outage is not reported as a missing service.
svcResult<Json> serviceRegistryRequireExistingService(frame::App& app, const platform::Context& ctx,
                                                      std::string_view text) {
  auto t = frame::trimSpace(text);
  if (t.empty()) return svcFail(404, "SERVICE_NOT_FOUND", "Service not found");
  auto found = serviceRegistryFindService(app, ctx, t);
  if (!found) return svcFailFrom(found.error());
  if (!*found) return svcFail(404, "SERVICE_NOT_FOUND", "Service not found");
  // The first star opens the result, the second the optional; both were checked above.
  return std::move(**found);
}

svcResult<Json> serviceRegistryRequireExistingAgent(frame::App& app, const platform::Context& ctx,
                                                    std::string_view agentID) {
  auto t = frame::trimSpace(agentID);
  if (t.empty()) return svcFail(404, "AGENT_NOT_FOUND", "Agent not found");
  // The empty service and domain select the lookup by agent id alone.
  auto found = serviceRegistryFindAgentByIDOrDomain(app, ctx, t, "", "");
  if (!found) return svcFailFrom(found.error());
  if (!*found) return svcFail(404, "AGENT_NOT_FOUND", "Agent not found");
  return std::move(**found);
}

// FOR UPDATE holds the row until the caller's transaction ends, so a check on the returned record
// still holds when the same transaction writes. When no row matches, nothing is locked, and
// another transaction may still insert that agent.
platform::Result<std::optional<Json>> serviceRegistryLockAgentTx(const platform::Context& ctx, db::Tx& tx,
                                                                 std::string_view agentID) {
  static const std::string sql =
      fmt::format("SELECT {} FROM service_registry_agents WHERE agent_id = $1 FOR UPDATE",
                  kServiceRegistryFullAgentColumns);
  auto rows = tx.query(ctx, sql, {std::string(agentID)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::optional<Json>();
  auto rec = scanServiceRegistryFullAgent((*rows)[0]);
  if (!rec) return std::unexpected(std::move(rec.error()));
  return std::optional<Json>(std::move(*rec));
}

// Locks like serviceRegistryLockAgentTx, but looks up by service_uid only, not by service_id.
platform::Result<std::optional<Json>> serviceRegistryLockServiceTx(const platform::Context& ctx, db::Tx& tx,
                                                                   std::string_view serviceUID) {
  // last_signed_created follows the 15 shared columns and so has index 15. It is added to the
  // record here, so records from serviceRegistryFindService lack that key.
  static const std::string sql = fmt::format(
      "SELECT {}, last_signed_created::text FROM service_registry_services WHERE service_uid = $1 FOR UPDATE",
      kServiceRegistryServiceColumns);
  auto rows = tx.query(ctx, sql, {std::string(serviceUID)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::optional<Json>();
  auto row = (*rows)[0];
  auto rec = scanServiceRegistryService(row);
  if (!rec) return std::unexpected(std::move(rec.error()));
  (*rec)["last_signed_created"] = row.is_null(15) ? Json() : serviceRegistryNullableInt(row.text(15));
  return std::optional<Json>(std::move(*rec));
}

}  // namespace meshd::services
