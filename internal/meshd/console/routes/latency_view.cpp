// The latency heat map: one row per route of this process with its p95 split
// into stages and its activity over the period, one row per relay node from
// the minute metrics of the last 30 minutes, and their roll-up.
#include <algorithm>
#include <set>

#include "meshd/console/routes/metric_views.h"
#include "meshd/console/routes/raw_sections.h"
#include "meshd/console/status_words.h"
#include "meshd/console/view_model.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/float_text.h"
#include "meshd/frame/payload_fields.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/route_metrics.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/metrics/metrics.h"
#include "meshd/metrics/route_classes.h"

namespace meshd::console {

namespace {

using namespace std::chrono_literals;
using metrics::adminRouteMetricWindow;

// Dictionaries come in two representations, plain objects and records. Testing for just one would
// make the reports of the other look empty.
bool latencyIsDict(const Json& v) {
  return v.is_object() || v.is_record();
}

// The named report, else the fallback's, when it is a non-empty dictionary.
const Json& latencyReport(const Json& metrics, std::string_view key, std::string_view fallback = {}) {
  // The function returns references, so the empty default has to be static. The other results
  // point into the metrics argument, which must outlive them.
  static const Json kEmpty = Json::object();
  const Json& v = frame::member(metrics, key);
  if (latencyIsDict(v) && v.size() > 0) return v;
  if (!fallback.empty()) {
    const Json& f = frame::member(metrics, fallback);
    // Unlike the first candidate, the fallback is accepted even when empty.
    if (latencyIsDict(f)) return f;
  }
  return latencyIsDict(v) ? v : kEmpty;
}

double latencyP95(const Json& report) {
  return frame::roundFloat(3, frame::relayFloat(frame::member(report, "p95")));
}

std::string latencyText(const Json& v) {
  std::string s = frame::relayString(v);
  return s.empty() ? "—" : s;
}

// Both limits are inclusive. The higher one must be tested first, since a p95 that reaches it
// reaches the lower one as well.
std::string latencyLevel(double p95) {
  if (p95 >= kLatencyBrokenP95MS) return "BROKEN";
  if (p95 >= kLatencyWarningP95MS) return "WARNING";
  return "OK";
}

// Rows with a route count only when they are hot API routes; node rows always.
bool latencyRowConsidered(const Json& row) {
  // Node rows carry no route member, which is how the two kinds of row are told apart when both
  // lists go through the same roll-up.
  if (frame::relayString(frame::member(row, "route")).empty()) return true;
  return frame::relayBoolFromAny(frame::member(row, "is_hot_api"));
}

// Shared by the measured and the empty route rows, so both expose the window activity under the
// same keys. The sort in adminLatencyRouteRows depends on window_requests being set here.
void latencyWindowMembers(Json& row, const adminRouteMetricWindow& w) {
  row["window_requests"] = w.Requests;
  row["window_errors"] = w.Errors;
  row["window_req_per_sec"] = w.ReqPerSecond;
  row["window_duration_sec"] = w.WindowSeconds;
  row["window_coverage_sec"] = w.CoverageSeconds;
  row["window_active"] = w.Requests > 0;
  row["process_segments"] = w.ProcessSegments;
}

adminRouteMetricWindow latencyWindowOf(const std::map<std::string, adminRouteMetricWindow>& windows,
                                       std::string_view route) {
  // A route without recorded windows gets a default-constructed window, so the row builders need
  // no separate case for it.
  auto it = windows.find(std::string(route));
  return it == windows.end() ? adminRouteMetricWindow{} : it->second;
}

}  // namespace

// Besides the period choices, this tells the client that two time ranges are mixed on the page:
// the p95 covers the process since its start, while the request counts cover the selected period.
Json adminLatencyFilters(const adminLoadPeriod& period) {
  Json periods = Json::array();
  for (const char* id : {"24h", "7d", "30d"})
    periods.push_back(adminLoadPeriodChoice(metrics::adminLoadPeriodSpec(id)));
  return Json::obj({{"period", period.id},
                    {"periods", std::move(periods)},
                    {"latency_scope", "process_since_start_p95"},
                    {"window_semantic", "requests_delta_for_selected_period"}});
}

// Turns sample count and p95 into a status, testing the amount of evidence before the latency. No
// samples gives UNKNOWN and a sample class of "outlier" gives that word, however high the p95 is.
std::string adminLatencyRouteStatus(std::string_view route, int64_t samples, double p95) {
  if (samples <= 0) return "UNKNOWN";
  if (metrics::adminLatencySampleClass(samples) == "outlier") return "outlier";
  std::string level = latencyLevel(p95);
  // BROKEN is kept for hot API routes with enough samples. The same p95 on another route class, or
  // on a hot route one sample below the minimum, is lowered to WARNING.
  if (level == "BROKEN" && !(metrics::adminLatencyRouteClass(route) == "hot_api" &&
                             samples >= metrics::adminLatencyMinSamplesForBroken()))
    level = "WARNING";
  return level;
}

// Builds the row of a route that has process metrics. The latencies come from the reports in m,
// gathered since process start, while w supplies the activity in the selected period.
Json adminLatencyRouteRow(std::string_view route, const Json& m, const adminRouteMetricWindow& w) {
  // Some reports are looked up under a second name when the first is absent or empty, so a
  // snapshot using either name fills the same member.
  const Json& total = latencyReport(m, "total_ms", "meshd_ms");
  const Json& dbWait = latencyReport(m, "db_acquire_ms", "db_wait_ms");
  const Json& pq = latencyReport(m, "pq_ms", "pq_verify_ms");
  const Json& handler = latencyReport(m, "handler_ms");
  const Json& admission = latencyReport(m, "admission_wait_ms");
  const Json& db = latencyReport(m, "db_ms");
  const Json& queue = latencyReport(m, "queue_ms");
  const Json& write = latencyReport(m, "response_write_ms");
  const int64_t requests = frame::relayInt(frame::member(m, "meshd_requests"));
  const int64_t totalCount = frame::relayInt(frame::member(total, "count"));
  // The count of the total report is preferred because it says how many measurements stand behind
  // the p95. The request counter stands in when that count is 0.
  const int64_t processSamples = totalCount != 0 ? totalCount : requests;
  // Requests in the selected period take precedence over the process-wide count. With 12 in the
  // window and 500 since start the row is judged on 12 samples; with none in the window it shows
  // 500.
  const int64_t samples = w.Requests >= 1 ? w.Requests : processSamples;
  const std::string routeClass = metrics::adminLatencyRouteClass(route);
  const std::string sampleClass = metrics::adminLatencySampleClass(samples);
  const double totalP95 = latencyP95(total);
  const double handlerP95 = latencyP95(handler);
  const double dbP95 = latencyP95(db);
  const double pqP95 = latencyP95(pq);
  // A window with a duration but no requests yields UNKNOWN, so an old p95 does not colour a route
  // that was idle in the period. When the window spans less than a second there is no activity to
  // judge by, and the process-wide figures decide.
  const std::string status =
      w.WindowSeconds < 1 || w.Requests > 0 ? adminLatencyRouteStatus(route, samples, totalP95) : "UNKNOWN";
  // Several values appear under more than one key, such as the total p95 as total_ms, p95_ms and
  // external_wall_ms, so a change to one has to be made to its twins. The handler remainder
  // subtracts database and pq time: 40 minus 25 minus 5 gives 10. Percentiles of separate stages
  // do not add up exactly, so the remainder can fall below zero and is held at 0.
  Json row = Json::obj({{"route", route},
                        {"endpoint", route},
                        {"route_class", routeClass},
                        {"is_hot_api", routeClass == "hot_api"},
                        {"sample_class", sampleClass},
                        {"is_outlier", sampleClass == "outlier"},
                        {"sample_threshold", metrics::adminLatencyMinSamplesForBroken()},
                        {"method", latencyText(frame::member(m, "method"))},
                        {"http_status", latencyText(frame::member(m, "status"))},
                        {"status_code", latencyText(frame::member(m, "status"))},
                        {"requests", requests},
                        {"requests_since_start", requests},
                        {"requests_scope", "process_since_start"},
                        {"metric_buckets", w.MetricBuckets},
                        {"samples", samples},
                        {"process_samples", processSamples},
                        {"errors", frame::member(m, "mismatches")},
                        {"external_wall_ms", totalP95},
                        {"total_ms", totalP95},
                        {"p95_ms", totalP95},
                        {"process_total_ms", totalP95},
                        {"handler_ms", handlerP95},
                        {"process_handler_ms", handlerP95},
                        {"admission_wait_ms", latencyP95(admission)},
                        {"db_acquire_ms", latencyP95(dbWait)},
                        {"process_db_wait_ms", latencyP95(dbWait)},
                        {"db_ms", dbP95},
                        {"process_db_ms", dbP95},
                        {"pq_ms", pqP95},
                        {"process_pq_ms", pqP95},
                        {"queue_ms", latencyP95(queue)},
                        {"process_queue_ms", latencyP95(queue)},
                        {"response_write_ms", latencyP95(write)},
                        {"process_write_ms", latencyP95(write)},
                        {"handler_other_ms", frame::roundFloat(3, std::max(0.0, handlerP95 - dbP95 - pqP95))},
                        {"p50_ms", frame::roundFloat(3, frame::relayFloat(frame::member(total, "p50")))},
                        {"latency_scope", "process_since_start_p95"},
                        {"window_scope", "selected_period"},
                        {"status", status}});
  latencyWindowMembers(row, w);
  return row;
}

// Stands in for a fixed hot route that the process has no metrics for. The status is UNKNOWN
// whatever the window says, because there is no p95 to judge.
Json adminLatencyEmptyRouteRow(std::string_view method, std::string_view path,
                               const adminRouteMetricWindow& w) {
  Json row = Json::obj({{"route", path},
                        {"endpoint", path},
                        {"route_class", "hot_api"},
                        {"is_hot_api", true},
                        {"sample_class", "empty"},
                        {"is_outlier", false},
                        {"sample_threshold", metrics::adminLatencyMinSamplesForBroken()},
                        {"method", method},
                        {"http_status", "—"},
                        {"status_code", "—"},
                        {"requests_scope", "process_since_start"},
                        {"latency_scope", "process_since_start_p95"},
                        {"window_scope", "selected_period"},
                        {"status", "UNKNOWN"}});
  latencyWindowMembers(row, w);
  // Numeric members are set to 0 instead of being left out, so the sort and the maximum can read
  // them as they do in a measured row.
  for (const char* key : {"requests", "requests_since_start", "samples", "errors", "external_wall_ms",
                          "total_ms", "handler_ms", "admission_wait_ms", "db_acquire_ms", "db_ms", "pq_ms",
                          "queue_ms", "response_write_ms", "handler_other_ms", "p50_ms", "p95_ms"})
    row[key] = int64_t{0};
  return row;
}

// Merges the routes found in the snapshot with the fixed hot routes, so a hot route is listed even
// before its first request.
std::vector<Json> adminLatencyRouteRows(const Json& snapshot,
                                        const std::map<std::string, adminRouteMetricWindow>& windows) {
  std::vector<Json> rows;
  std::set<std::string> seen;
  static const Json kEmpty = Json::object();
  auto visit = [&](const std::string& route, const Json& raw) {
    // Background routes are left out before they reach the list, so they affect neither the route
    // count nor the roll-up status.
    if (metrics::adminLatencyRouteIsBackground(route)) return;
    // A route whose metrics are not a dictionary still gets a row, built from an empty one.
    rows.push_back(
        adminLatencyRouteRow(route, latencyIsDict(raw) ? raw : kEmpty, latencyWindowOf(windows, route)));
    seen.insert(route);
  };
  const Json& routes = frame::member(snapshot, "routes");
  // The two dictionary representations are iterated through different accessors. If routes is
  // neither of them, the list consists of the fixed hot routes alone.
  if (routes.is_object())
    for (const auto& [route, m] : routes.as_object()) visit(route, m);
  else if (routes.is_record())
    for (const auto& [route, m] : routes.as_record().fields) visit(route, m);
  for (const auto& hot : metrics::kAdminFixedHotRoutes) {
    // A fixed route that was already measured is skipped, as it would otherwise appear a second
    // time as an empty row.
    if (seen.contains(std::string(hot.path))) continue;
    rows.push_back(adminLatencyEmptyRouteRow(hot.method, hot.path, latencyWindowOf(windows, hot.path)));
  }
  // Routes with requests in the period come first, then higher total p95, then route name. A route
  // at 20 ms with traffic therefore precedes an idle one at 200 ms. The name settles equal
  // latencies, which keeps the order the same between refreshes, as idle routes often share a
  // total of 0.
  std::sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
    const bool aw = frame::relayInt(frame::member(a, "window_requests")) > 0;
    const bool bw = frame::relayInt(frame::member(b, "window_requests")) > 0;
    if (aw != bw) return aw;
    const double at = frame::relayFloat(frame::member(a, "total_ms"));
    const double bt = frame::relayFloat(frame::member(b, "total_ms"));
    if (at != bt) return at > bt;
    return frame::member(a, "route").as_string() < frame::member(b, "route").as_string();
  });
  return rows;
}

// Summarises the last 30 minutes for each relay node: latency and ping from its newest minute,
// requests and errors from the whole span. The result is empty when there is no database or table.
std::vector<Json> adminLatencyNodeRows(frame::App& app, const platform::Context& ctx) {
  std::vector<Json> out;
  if (!app.hotPool() || !frame::explorerTableExists(app, ctx, "relay_metrics_1m")) return out;
  // A database failure is reported as a single BROKEN row instead of an empty list. It has no
  // route member, so the roll-up counts it and the page does not look merely short of data.
  auto broken = [&](const platform::Error& e) {
    out.clear();
    out.push_back(Json::obj({{"status", "BROKEN"}, {"last_error", e.message()}}));
    return out;
  };
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return broken(conn.error());
  // The request and error columns are treated as running totals, so activity is the largest minus
  // the smallest value: 1000 rising to 1300 gives 300, and a node with one row gives 0. DISTINCT
  // ON with the descending bucket order keeps the newest row per node. The slowest nodes come
  // first, so the limit of 50 cuts off the fastest.
  auto rows = conn->query(
      ctx,
      "WITH w AS (SELECT node_id, node_url, bucket_ts, requests_count, errors_count, latency_p95_ms, "
      "db_ping_ms"
      " FROM relay_metrics_1m WHERE bucket_ts >= now() - interval '30 minutes'),"
      " latest AS (SELECT DISTINCT ON (node_id) node_id, node_url, latency_p95_ms, db_ping_ms, bucket_ts"
      " FROM w ORDER BY node_id, bucket_ts DESC),"
      " agg AS (SELECT node_id, greatest(max(requests_count) - min(requests_count), 0) AS req,"
      " greatest(max(errors_count) - min(errors_count), 0) AS err FROM w GROUP BY node_id)"
      " SELECT l.node_id, COALESCE(l.node_url, ''), COALESCE(l.latency_p95_ms, 0)::float8,"
      " COALESCE(l.db_ping_ms, 0)::float8, COALESCE(a.req, 0)::bigint, COALESCE(a.err, 0)::bigint,"
      " to_char(l.bucket_ts AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS') || '+00'"
      " FROM latest l JOIN agg a ON a.node_id = l.node_id ORDER BY 3 DESC, 1 LIMIT 50");
  if (!rows) return broken(rows.error());
  for (auto row : *rows) {
    auto id = row.get<std::string>(0);
    auto url = row.get<std::string>(1);
    auto p95 = row.get<double>(2);
    auto ping = row.get<double>(3);
    auto req = row.get<int64_t>(4);
    auto err = row.get<int64_t>(5);
    auto bucket = row.get<std::optional<std::string>>(6);
    // Nulls in the numeric columns were already replaced in the query, so this drops rows with a
    // column that cannot be read.
    if (!id || !url || !p95 || !ping || !req || !err || !bucket) continue;
    // A timestamp that is null or cannot be formatted becomes a null latest_bucket, and the rest
    // of the row is kept.
    const auto latest = *bucket ? frame::explorerFormatDBTimestamp(**bucket) : std::nullopt;
    // The rounded value is both shown and classified, so the status cannot contradict the number
    // beside it at a limit.
    const double p = frame::roundFloat(3, *p95);
    out.push_back(Json::obj({{"node", frame::trimSpace(*url).empty() ? *id : *url},
                             {"p95_ms", p},
                             {"db_ping_ms", frame::roundFloat(3, *ping)},
                             {"requests", *req},
                             {"errors", *err},
                             {"latest_bucket", latest ? Json(*latest) : Json()},
                             {"status", latencyLevel(p)}}));
  }
  return out;
}

// Gives the worst status of the rows that count. One BROKEN row decides at once, and another
// status that does not normalise to OK lowers the result to WARNING. Two empty lists give OK, so a
// caller has to treat missing data separately.
std::string adminLatencyStatus(const std::vector<Json>& routes, const std::vector<Json>& nodes) {
  std::string out = "OK";
  for (const auto* list : {&routes, &nodes})
    for (const Json& row : *list) {
      if (!latencyRowConsidered(row)) continue;
      const std::string s = adminNormalizeStatus(frame::member(row, "status"));
      if (s == "BROKEN") return "BROKEN";
      if (s != "OK") out = "WARNING";
    }
  return out;
}

// Covers hot API routes, the same ones the roll-up considers, so a slow route of another class
// does not raise the headline figure. The result is 0 when there are none.
double adminMaxLatency(const std::vector<Json>& routes) {
  double max = 0;
  for (const Json& row : routes) {
    if (!frame::relayBoolFromAny(frame::member(row, "is_hot_api"))) continue;
    const double total = frame::relayFloat(frame::member(row, "total_ms"));
    // The p95 member is a fallback for rows whose total is 0.
    max = std::max(max, total > 0 ? total : frame::relayFloat(frame::member(row, "p95_ms")));
  }
  return frame::roundFloat(3, max);
}

// Returns at most one problem, however many rows are broken. It uses the same row filter and
// normalisation as adminLatencyStatus, so a problem is listed exactly when that function returns
// BROKEN for the same lists; the two should be changed together.
std::vector<Json> adminLatencyProblems(const std::vector<Json>& routes, const std::vector<Json>& nodes) {
  for (const auto* list : {&routes, &nodes})
    for (const Json& row : *list)
      if (latencyRowConsidered(row) && adminNormalizeStatus(frame::member(row, "status")) == "BROKEN")
        return {adminProblem(Json("BROKEN"), "Высокая задержка", "p95 выше 150 мс.",
                             "Открыть heatmap и проверить endpoint/node с красной ячейкой.",
                             "/console/api/latency")};
  return {};
}

Json adminLatencyView(frame::App& app, const platform::http::Request& req, const Json& query) {
  // Now is cut to whole seconds before it is handed to the overload that does the work. That
  // overload takes the time as an argument, so the result can be computed for a chosen moment.
  return adminLatencyView(app, req, query,
                          std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

Json adminLatencyView(frame::App& app, const platform::http::Request& req, const Json& query, SysTime now) {
  // One context with a 1500 ms limit is shared by the database status, the route windows and the
  // node query, so they draw on a common limit instead of getting one each.
  const auto ctx = platform::Context().with_timeout(1500ms);
  const Json stats = metrics::adminStats(app, req.header("Host"));
  const Json database = adminDBStatus(app, ctx);
  // Without a metrics collector the snapshot is an empty object, and the route list then shows the
  // fixed hot routes as empty rows.
  const Json snapshot = app.metrics ? app.metrics->snapshot() : Json::object();
  // A missing or empty period means 24h.
  std::string periodText = frame::payloadString(query, "period");
  if (periodText.empty()) periodText = "24h";
  const adminLoadPeriod& period = metrics::adminLoadPeriodSpec(periodText);

  // The windows must be loaded before the route rows, which use them for status, sample count and
  // sorting. They are also returned unmerged in the raw section.
  const auto windows = metrics::adminRouteMetricWindows(app, ctx, period.duration, now);
  const std::vector<Json> routes = adminLatencyRouteRows(snapshot, windows);
  const std::vector<Json> nodes = adminLatencyNodeRows(app, ctx);
  const std::string status = adminLatencyStatus(routes, nodes);
  const Json filters = adminLatencyFilters(period);

  // The roll-up would report OK for an empty list, so a missing node history is shown as UNKNOWN
  // instead.
  std::string nodesStatus = "UNKNOWN";
  if (!nodes.empty()) nodesStatus = adminLatencyStatus({}, nodes);
  JsonList cards;
  cards.push_back(
      adminCard("routes", "Маршруты", Json(status),
                "p95 считается по текущему процессу; активность и сортировка учитывают выбранный период.",
                Json::obj({{"count", static_cast<int64_t>(routes.size())},
                           {"period", period.id},
                           {"p95_max_ms", adminMaxLatency(routes)}})));
  cards.push_back(adminCard("nodes", "Relay-ноды", Json(nodesStatus),
                            "Исторический p95 по сохранённым buckets.",
                            Json::obj({{"count", static_cast<int64_t>(nodes.size())}})));
  cards.push_back(adminCard("database", "База", Json(adminDBStatusWord(database)),
                            "Пинг базы и готовность backend.",
                            Json::obj({{"ping_ms", frame::member(database, "ping_ms")},
                                       {"configured", frame::member(database, "configured")}})));

  // Holds the windows of the routes returned by the query, including ones for which no row was
  // built, such as background routes.
  Json windowsJSON = Json::object();
  for (const auto& [route, w] : windows) windowsJSON[route] = metrics::adminRouteMetricWindowJSON(w);
  // Carries the inputs behind the cards and the complete rows. The thresholds are literals for
  // display, while latencyLevel reads its limits from constants, so editing these numbers changes
  // what the client is told and not how rows are classified.
  Json raw = Json::obj({{"stats", stats},
                        {"database", database},
                        {"metrics", snapshot},
                        {"routes", Json(routes)},
                        {"nodes", Json(nodes)},
                        {"route_metric_windows", std::move(windowsJSON)},
                        {"thresholds", Json::obj({{"ok_p95_ms", int64_t{50}},
                                                  {"broken_p95_ms", int64_t{150}},
                                                  {"target_p95_ms", int64_t{20}}})},
                        {"filters", filters},
                        {"period", period.id},
                        {"period_label", period.label},
                        {"latency_scope", "process_since_start_p95"},
                        {"window_scope", period.id}});
  Json view = adminViewEnvelope(app, "latency", Json(status), "Тепловая карта задержек по endpoint и Relay.",
                                "/console/api/latency", std::move(cards), adminLatencyProblems(routes, nodes),
                                std::nullopt, std::move(raw));
  // The filters and period are repeated at the top level, so a client can draw the period selector
  // without opening the raw section.
  view["filters"] = filters;
  view["period"] = period.id;
  view["latency_scope"] = "process_since_start_p95";
  return view;
}

}  // namespace meshd::console
