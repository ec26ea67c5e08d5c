/*
 * Builds the JSON of two read-only console sections. The deploy section is put together from the
 * blue/green snapshot, the environment and the running build, and makes no database query itself.
 * The diagnostics section needs the database: after checking for the pool it reads the newest
 * error log rows and then four table counts, all under one deadline. A failed log read does not
 * change the status; its text travels as an entry in the list of logs.
 */
#include "meshd/console/routes/raw_deploy_sections.h"

#include <fmt/format.h>

#include <chrono>

#include "meshd/console/blue_green_status.h"
#include "meshd/console/routes/raw_sections.h"
#include "meshd/console/view_model.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/timefmt.h"
#include "meshd/services/records.h"

namespace meshd::console {

namespace {

// One budget for the whole diagnostics answer. The log read and the four counts share it, so a
// slow log read leaves less time for the counts.
constexpr auto kDiagnosticsLimit = std::chrono::milliseconds(2500);
constexpr int64_t kErrorLogDefaultLimit = 50;
constexpr int64_t kErrorLogMaxLimit = 200;
// The host of the package repository is a deployment setting.
constexpr std::string_view kDefaultAptRepoHost = "apt.orvek.network";

// Takes the rows by value so that they can be moved into the array. No rows give an empty array,
// not null.
Json deployErrorLogList(std::vector<Json> rows) {
  Json out = Json::array();
  for (auto& r : rows) out.push_back(std::move(r));
  return out;
}

}  // namespace

Json adminDeploy(frame::App& app, const platform::http::Request& req) {
  Json zeroDowntime = adminZeroDowntimeSnapshot(platform::Context());
  const Json& mode = frame::member(zeroDowntime, "zero_downtime_mode");
  // Worked out before the snapshot is moved into the answer below, since mode may refer into it. A
  // missing mode, one that is not text or any other word counts as not enabled and makes
  // "fallback" true.
  const bool enabled = mode.is_string() && mode.as_string() == "enabled";
  const std::string repoHost = frame::envString("ORVEK_RELAY_APT_REPO_HOST", kDefaultAptRepoHost);
  Json runtime = consoleRuntimeBlock(app);
  return Json::obj({
      {"ok", Json(true)},
      {"section", Json("deploy")},
      {"zero_downtime", std::move(zeroDowntime)},
      {"runtime", std::move(runtime)},
      {"package", Json::obj({{"name", Json("orvek-relay")},
                             {"apt_repo", Json(fmt::format("https://{}/relay/", repoHost))},
                             {"deb_ready", Json(true)},
                             {"runtime_dir", Json("/var/lib/orvek/relay")}})},
      {"direct_runtime", Json::obj({{"console", Json(true)},
                                    {"health", Json(true)},
                                    {"api", Json(true)},
                                    {"fallback", Json(!enabled)}})},
      {"safe_flags", adminSafeFlags(app)},
      {"mutations", consoleMutationsBlock({"deploy", "rollback", "restart"})},
      {"request", Json::obj({{"host", Json(req.header("Host"))}})},
  });
}

std::vector<Json> adminRecentErrorLogs(frame::App& app, const platform::Context& ctx, int64_t limit) {
  std::vector<Json> out;
  if (!frame::explorerTableExists(app, ctx, "error_log")) return out;
  // A limit out of range is replaced, not clamped: 201 gives 50 rows, not 200.
  if (limit < 1 || limit > kErrorLogMaxLimit) limit = kErrorLogDefaultLimit;
  // Replaces the whole result, so after a failure the caller gets this one entry and none of the
  // rows gathered before it.
  auto failed = [](std::string text) {
    return std::vector<Json>{Json::obj({{"error", Json(std::move(text))}})};
  };
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return failed(conn.error().message());
  // Ordered by the table's id, not by the selected text of that name: as text, 99 sorts above 242.
  auto rows = conn->query(ctx,
                          "SELECT id::text, level, message, COALESCE(context::text, ''), created_at::text"
                          " FROM error_log ORDER BY error_log.id DESC LIMIT $1",
                          {limit});
  if (!rows) return failed(rows.error().message());
  static constexpr std::string_view kColumns[] = {"id", "level", "message", "context", "created_at"};
  for (auto r : *rows) {
    // A null in any of the five columns gives up the read, naming the column. The context column
    // cannot cause this, because the query turns its null into empty text.
    for (int c = 0; c < 5; ++c) {
      if (r.is_null(c)) return failed(fmt::format("scan error_log row: {} is null", kColumns[c]));
    }
    // A timestamp that cannot be formatted costs the row just that field, which becomes null.
    auto created = frame::explorerFormatDBTimestamp(r.text(4));
    out.push_back(Json::obj({{"id", Json(std::string(r.text(0)))},
                             {"level", Json(std::string(r.text(1)))},
                             {"message", Json(std::string(r.text(2)))},
                             {"context", services::serviceRegistryDecodeJSON(r.text(3), Json::object())},
                             {"created_at", created ? Json(*created) : Json()}}));
  }
  return out;
}

SectionAnswer adminDiagnostics(frame::App& app, const platform::http::Request& /*req*/,
                               std::string_view section, const Json& query) {
  if (!app.hotPool())
    return adminSectionError(section, 503, "DATABASE_NOT_CONFIGURED",
                             "database is required for this admin section");
  const auto ctx = platform::Context().with_timeout(kDiagnosticsLimit);
  // The range is left to adminRecentErrorLogs, so a limit of 1000 passes here and becomes 50
  // there.
  const int64_t limit = frame::intFromAny(frame::member(query, "limit"), kErrorLogDefaultLimit);
  Json logs = deployErrorLogList(adminRecentErrorLogs(app, ctx, limit));
  Json audit = Json::obj({{"query_log_count", Json(frame::safeTableCount(app, ctx, "query_log"))},
                          {"waves_count", Json(frame::safeTableCount(app, ctx, "waves"))},
                          {"api_stats_count", Json(frame::safeTableCount(app, ctx, "api_stats"))},
                          {"sync_conflicts", Json(frame::safeTableCount(app, ctx, "relay_sync_conflicts"))}});
  // The status is 200 even when the log read failed, so a reader has to look for an "error" entry
  // in logs. The policy values are fixed text, not settings.
  return {Json::obj({{"ok", Json(true)},
                     {"section", Json(section)},
                     {"logs", std::move(logs)},
                     {"audit", std::move(audit)},
                     {"policy", Json::obj({{"raw_sql_public", Json(false)},
                                           {"log_clear", Json("disabled")},
                                           {"db_sql_console", Json("removed")}})}}),
          200};
}

}  // namespace meshd::console
