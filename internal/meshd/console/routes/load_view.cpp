// The load view: this relay's status cards, its charts over a chosen period
// (from the stored metric rows, else the current figures) and the fleet's load.
#include <algorithm>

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
#include "meshd/frame/timefmt.h"
#include "meshd/metrics/cpu_core_history.h"
#include "meshd/metrics/load_status.h"
#include "meshd/metrics/metrics.h"
#include "meshd/metrics/relay_metrics.h"

namespace meshd::console {

namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

// One chart to draw from a series. index is the slot in adminLoadSeriesPoint::values, so both must
// change together. counter marks a chart of increases per bucket: it gets an interval_total, and
// its points count as missing when the source is a single current reading.
struct loadChartDef {
  std::string_view id, title, unit;
  int index;
  bool counter;
};

// The order here is the order of the charts in the output. Slots 0 (CPU) and 6 (errors) are filled
// in the series but have no entry, so they are not drawn from it; the CPU chart comes from
// adminCPUCoreChart instead.
constexpr loadChartDef kLoadChartDefs[] = {
    {"ram", "Использование RAM", "%", 1, false},
    {"disk", "Использование диска", "%", 2, false},
    {"traffic_rx", "Входящий трафик", "bytes", 3, true},
    {"traffic_tx", "Исходящий трафик", "bytes", 4, true},
    {"requests", "Запросы", "count", 5, true},
    {"latency", "Задержка p95", "ms", 7, false},
    {"db_ping", "Пинг базы", "ms", 8, false},
};

// Received and sent bytes, requests and errors: cumulative counters.
constexpr int kLoadCounterIndexes[] = {3, 4, 5, 6};

// SysTime counts whole seconds, so the raw count is already Unix time, the form that to_timestamp
// in the SQL and unixRFC3339 take.
int64_t loadUnix(SysTime t) {
  return t.time_since_epoch().count();
}

// Gives a nested block, or a shared empty object when the key is absent or holds something else,
// so callers can read fields without checking first. The result is a reference, so parent must
// outlive it.
const Json& loadDict(const Json& parent, std::string_view key) {
  static const Json kEmpty = Json::object();
  const Json& v = frame::member(parent, key);
  return v.is_object() || v.is_record() ? v : kEmpty;
}

// Both limits are inclusive and the higher one is tested first. With 85 and 95, a value of 84.9 is
// OK, 85 is WARNING and 95 is BROKEN.
std::string loadLevel(double value, double warning, double broken) {
  if (value >= broken) return "BROKEN";
  if (value >= warning) return "WARNING";
  return "OK";
}

// Without a metrics object the snapshot is an empty object, so the view can still be built.
Json loadSnapshot(frame::App& app) {
  return app.metrics ? app.metrics->snapshot() : Json::object();
}

}  // namespace

Json adminLoadPeriodChoice(const adminLoadPeriod& p) {
  return Json::obj({{"id", p.id},
                    {"label", p.label},
                    {"description", p.description},
                    {"step", p.step},
                    {"buckets", p.buckets}});
}

// The period id is echoed as the selected choice, and the list keeps this fixed order from
// shortest to longest. traffic_semantic tells the client that the traffic points are increases per
// bucket, not running totals.
Json adminLoadFilters(std::string_view periodID) {
  Json periods = Json::array();
  for (const char* id : {"30m", "24h", "7d", "30d"})
    periods.push_back(adminLoadPeriodChoice(metrics::adminLoadPeriodSpec(id)));
  return Json::obj(
      {{"period", periodID}, {"periods", std::move(periods)}, {"traffic_semantic", "delta_per_bucket"}});
}

// Spreads one reading over the whole period as a flat line, so the charts keep their usual number
// of points when there is no history.
std::vector<adminLoadSeriesPoint> adminLoadCurrentSnapshotSeries(const adminLoadPeriod& period,
                                                                 const std::array<double, 9>& current,
                                                                 SysTime now) {
  // The last bucket is the one that holds now, so the first lies buckets - 1 widths earlier. For
  // 30 one-minute buckets at 12:02:30 the last is 12:02 and the first 11:33. The history query
  // uses the same rule.
  const SysTime start =
      metrics::adminLoadBucketEnd(now, period.bucketWidth) - (period.buckets - 1) * period.bucketWidth;
  std::vector<adminLoadSeriesPoint> out;
  for (int64_t j = 0; j < period.buckets; ++j) {
    adminLoadSeriesPoint p;
    p.ts = start + j * period.bucketWidth;
    p.values = current;
    // A single reading has no increase.
    for (int i : kLoadCounterIndexes) p.values[static_cast<size_t>(i)] = 0;
    // The counters are marked present here too; adminLoadChartsFromSeries turns them into missing
    // points by looking at the source name.
    p.present = true;
    out.push_back(p);
  }
  return out;
}

// Turns one series into a chart per entry of kLoadChartDefs. The series must be in time order,
// because its first and last points become the interval bounds, and source must be exactly
// "current_snapshot" for the counters to be shown as missing.
Json adminLoadChartsFromSeries(const std::vector<adminLoadSeriesPoint>& series, std::string_view source,
                               const adminLoadPeriod& period) {
  Json charts = Json::array();
  // The average divides by the series size, and the bounds read front() and back(), so an empty
  // series has to leave here.
  if (series.empty()) return charts;
  const bool snapshot = source == "current_snapshot";
  for (const auto& def : kLoadChartDefs) {
    Json points = Json::array();
    double max = 0, sum = 0;
    int64_t present = 0;
    for (const auto& p : series) {
      // Values are rounded before they are added, so the total agrees with the points the client
      // sees.
      const double value = frame::roundFloat(3, p.values[static_cast<size_t>(def.index)]);
      const bool missing = !p.present || (snapshot && def.counter);
      if (!missing) ++present;
      // Missing points still add their stored value, 0 for a bucket without rows, and the average
      // divides by all buckets. RAM of 50, 50, 40 and 40 over 24 buckets therefore averages 7.5,
      // and present_buckets shows how much data is behind it.
      sum += value;
      max = std::max(max, value);
      points.push_back(Json::obj({{"ts", frame::unixRFC3339(loadUnix(p.ts))},
                                  {"label", metrics::adminLoadBucketLabel(p.ts, period)},
                                  {"value", value},
                                  {"missing", missing}}));
    }
    const auto count = static_cast<int64_t>(series.size());
    Json summary = Json::obj({{"max", frame::roundFloat(3, max)},
                              {"average", frame::roundFloat(3, sum / static_cast<double>(count))},
                              {"present_buckets", present},
                              {"bucket_count", count}});
    // A sum has meaning for increases per bucket but not for gauges such as RAM, so gauge charts
    // carry no interval_total.
    if (def.counter) summary["interval_total"] = frame::roundFloat(3, sum);
    charts.push_back(Json::obj({{"id", def.id},
                                {"title", def.title},
                                {"unit", def.unit},
                                {"source", source},
                                {"period", period.id},
                                {"step", period.step},
                                {"bucket_label", period.bucketLabel},
                                {"interval_start", frame::unixRFC3339(loadUnix(series.front().ts))},
                                {"interval_end", frame::unixRFC3339(loadUnix(series.back().ts))},
                                {"points", std::move(points)},
                                {"summary", std::move(summary)}}));
  }
  return charts;
}

// The SQL reduces the rows to one per node and bucket, then the loop below merges the nodes into
// one series. A missing pool or table, a failed query and a window without rows all give an empty
// array, which makes adminLoadCharts fall back to the current figures.
Json adminLoadHistoryCharts(frame::App& app, const platform::Context& ctx, const adminLoadPeriod& period,
                            SysTime now) {
  // One of the two fixed names.
  const std::string_view table = period.step == "1m" ? "relay_metrics_1m" : "relay_metrics_1h";
  if (!app.hotPool() || !frame::explorerTableExists(app, ctx, table)) return Json::array();
  const seconds width = period.bucketWidth;
  const SysTime end = metrics::adminLoadBucketEnd(now, width);
  const SysTime start = end - (period.buckets - 1) * width;
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return Json::array();
  // Rows are floored to the bucket width, so with 60 seconds a row at 12:01:30 falls into
  // 12:01:00. Gauges are averaged, counters keep their highest value, and NULL becomes 0. The
  // range starts one width early to fetch the counters' baseline, and ends one width after end,
  // exclusive, to take in the whole last bucket.
  auto rows = conn->query(
      ctx,
      "SELECT node_id, (floor(extract(epoch FROM bucket_ts) / $1::bigint) * $1::bigint)::bigint,"
      " COALESCE(avg(cpu_load_percent), 0)::float8, COALESCE(avg(ram_used_percent), 0)::float8,"
      " COALESCE(avg(disk_used_percent), 0)::float8, COALESCE(max(network_rx_bytes), 0)::float8,"
      " COALESCE(max(network_tx_bytes), 0)::float8, COALESCE(max(requests_count), 0)::float8,"
      " COALESCE(max(errors_count), 0)::float8, COALESCE(max(latency_p95_ms), 0)::float8,"
      " COALESCE(max(db_ping_ms), 0)::float8 FROM " +
          std::string(table) +
          " WHERE bucket_ts >= to_timestamp($2) AND bucket_ts < to_timestamp($3) GROUP BY 1, 2 ORDER BY 1, 2",
      {static_cast<int64_t>(width.count()), loadUnix(start - width), loadUnix(end + width)});
  if (!rows) return Json::array();
  std::map<std::string, std::map<SysTime, std::array<double, 9>>> byNode;
  bool inside = false;
  for (auto row : *rows) {
    auto node = row.get<std::string>(0);
    auto column = row.get<int64_t>(1);
    // Without a node or a time the row has no place in the map.
    if (!node || !column) continue;
    std::array<double, 9> v{};
    bool readable = true;
    // The nine figures start at result column 2 and follow the slot order of adminLoadSeriesPoint.
    // One unreadable figure drops the whole row.
    for (int i = 0; i < 9 && readable; ++i) {
      auto x = row.get<double>(2 + i);
      if (!x)
        readable = false;
      else
        v[static_cast<size_t>(i)] = *x;
    }
    if (!readable) continue;
    // The keys and the column times both come from adminLoadBucketEnd, which the exact lookup by
    // p.ts below depends on.
    const SysTime key = metrics::adminLoadBucketEnd(SysTime(seconds(*column)), width);
    // The baseline bucket before the window does not count as history by itself.
    if (key >= start && key <= end) inside = true;
    byNode[*node][key] = v;
  }
  if (byNode.empty() || !inside) return Json::array();

  // Holds the last counters seen for each node. It is seeded from the bucket just before the
  // window, so the first column can already show an increase.
  std::map<std::string, std::array<double, 9>> previous;
  for (const auto& [node, table_] : byNode)
    if (auto it = table_.find(start - width); it != table_.end()) previous[node] = it->second;
  std::vector<adminLoadSeriesPoint> series;
  // The buckets must be walked in time order, because each increase is taken against what the
  // earlier step left in previous.
  for (int64_t j = 0; j < period.buckets; ++j) {
    adminLoadSeriesPoint p;
    p.ts = start + j * width;
    int64_t n = 0;
    for (const auto& [node, table_] : byNode) {
      auto it = table_.find(p.ts);
      // A node without a row leaves its baseline untouched, so the increase over a gap lands in
      // the next bucket that has a row: 40, a gap, then 100 shows 60 there.
      if (it == table_.end()) continue;
      const auto& v = it->second;
      ++n;
      for (int i : {0, 1, 2}) p.values[static_cast<size_t>(i)] += v[static_cast<size_t>(i)];
      // A node seen for the first time adds nothing to the counters; its row just becomes the
      // baseline. Otherwise its whole running total would show up as one jump.
      if (auto prev = previous.find(node); prev != previous.end())
        for (int i : kLoadCounterIndexes) {
          const auto k = static_cast<size_t>(i);
          // A counter that fell has been restarted. The clamp makes 160 followed by 40 count as 0
          // instead of -120, and 40 is the next baseline.
          p.values[k] += std::max(0.0, v[k] - prev->second[k]);
        }
      // Latency and ping show the slowest node of the bucket, not a mean.
      for (int i : {7, 8}) {
        const auto k = static_cast<size_t>(i);
        p.values[k] = std::max(p.values[k], v[k]);
      }
      previous[node] = v;
    }
    // The gauges are averaged over the nodes that have a row in this bucket. With none, the point
    // stays at zero and not present, and the division is skipped.
    if (n > 0) {
      for (int i : {0, 1, 2}) p.values[static_cast<size_t>(i)] /= static_cast<double>(n);
      p.present = true;
    }
    series.push_back(p);
  }
  return adminLoadChartsFromSeries(series, table, period);
}

Json adminLoadCharts(frame::App& app, const platform::Context& ctx, const Json& stats, const Json& snapshot,
                     const Json& dbStatus, const adminLoadPeriod& period, SysTime now) {
  Json history = metrics::adminLoadWithoutCPUQueueChart(adminLoadHistoryCharts(app, ctx, period, now));
  const auto cpuChart = metrics::adminCPUCoreChart(
      app, ctx, stats, period, std::chrono::system_clock::time_point(now.time_since_epoch()));
  // The CPU chart goes first whichever source the others use.
  Json out = Json::array();
  if (cpuChart) out.push_back(*cpuChart);
  // History is taken as a whole or not at all: one source serves all the remaining charts.
  if (history.is_array() && history.size() > 0) {
    for (const Json& c : history.as_array()) out.push_back(c);
    return out;
  }
  const auto totals = metrics::adminMetricsTotals(snapshot);
  const Json& traffic = loadDict(stats, "traffic");
  // The order must match the slots of adminLoadSeriesPoint. Byte and request totals are listed
  // here although the snapshot series sets them to 0.
  const std::array<double, 9> current = {
      metrics::adminLoadCPUQueueValue(loadDict(stats, "cpu")),
      frame::relayFloat(frame::member(loadDict(stats, "ram"), "used_percent")),
      frame::relayFloat(frame::member(loadDict(stats, "disk"), "used_percent")),
      frame::relayFloat(frame::member(traffic, "rx_bytes")),
      frame::relayFloat(frame::member(traffic, "tx_bytes")),
      static_cast<double>(totals.requests),
      static_cast<double>(totals.errors),
      totals.latencyP95MS,
      frame::relayFloat(frame::member(dbStatus, "ping_ms"))};
  Json snap = adminLoadChartsFromSeries(adminLoadCurrentSnapshotSeries(period, current, now),
                                        "current_snapshot", period);
  for (const Json& c : snap.as_array()) out.push_back(c);
  return out;
}

std::string adminDBStatusWord(const Json& dbStatus) {
  // The loop just finds out whether the block carries a status word of its own;
  // adminStatusFromPart then does the mapping.
  for (std::string_view key : {"status", "overall_status", "ledger_status"})
    if (!frame::relayString(frame::member(dbStatus, key)).empty()) return adminStatusFromPart(dbStatus);
  // configured must be a true boolean. A missing or differently typed field means UNKNOWN, while a
  // configured database without a true ok is BROKEN.
  if (!frame::member(dbStatus, "configured").is_bool() || !frame::member(dbStatus, "configured").as_bool())
    return "UNKNOWN";
  const Json& ok = frame::member(dbStatus, "ok");
  return ok.is_bool() && ok.as_bool() ? "OK" : "BROKEN";
}

Json adminLoadView(frame::App& app, const platform::http::Request& req, const Json& query) {
  // The clock is cut to whole seconds to fit SysTime.
  return adminLoadView(app, req, query, std::chrono::floor<seconds>(std::chrono::system_clock::now()));
}

Json adminLoadView(frame::App& app, const platform::http::Request& req, const Json& query, SysTime now) {
  const Json stats = metrics::adminStats(app, req.header("Host"));
  const Json snapshot = loadSnapshot(app);
  const adminLoadPeriod& period = metrics::adminLoadPeriodSpec(frame::payloadString(query, "period"));
  const platform::Context base;
  // Each query stage gets its own time limit from the shared base, so a slow stage does not use up
  // the time of the next. The database status must come before the charts, which need its ping for
  // the snapshot.
  const Json database = adminDBStatus(app, base.with_timeout(1200ms));
  const Json charts = adminLoadCharts(app, base.with_timeout(3s), stats, snapshot, database, period, now);
  Json fleet = adminFleetLoadView(app, base.with_timeout(3s), period, now);
  const auto windows = metrics::adminRouteMetricWindows(app, base.with_timeout(2s), period.duration, now);

  const Json& cpu = loadDict(stats, "cpu");
  const Json& ram = loadDict(stats, "ram");
  const Json& disk = loadDict(stats, "disk");
  const Json& traffic = loadDict(stats, "traffic");
  const auto totals = metrics::adminMetricsTotals(snapshot);
  // The status of the whole view follows CPU, RAM, disk and the error count. The fleet and the
  // database have their own cards and do not change it.
  const std::string status = metrics::adminLoadStatus(cpu, ram, disk, totals.errors);
  auto window = metrics::adminRouteMetricWindowTotals(windows);
  const int64_t durationSec = std::chrono::duration_cast<seconds>(period.duration).count();
  // A window total without a duration of its own reports the length of the chosen period.
  if (window.WindowSeconds == 0) window.WindowSeconds = durationSec;
  // The auto return type drops the reference, so m hands out copies that can be placed in the
  // cards.
  auto m = [](const Json& part, std::string_view key) { return frame::member(part, key); };

  JsonList cards;
  cards.push_back(adminCard("fleet_load", "Нагрузка сети", m(fleet, "status"),
                            "CPU, RAM, диск и трафик всех активных Relay/Storage из реестра сети.",
                            Json::obj({{"expected_nodes", m(fleet, "expected_nodes")},
                                       {"fresh_nodes", m(fleet, "fresh_nodes")},
                                       {"period", period.id}})));
  cards.push_back(adminCard("server_load", "Нагрузка", Json(status),
                            "Очередь CPU, RAM, диск, сеть, запросы и пинг базы по этому Relay-серверу.",
                            Json::obj({{"period", period.id},
                                       {"cpu_queue_percent", m(cpu, "cpu_queue_percent")},
                                       {"ram_used_percent", m(ram, "used_percent")},
                                       {"disk_used_percent", m(disk, "used_percent")}})));
  // These limits apply to the queue relative to the number of CPUs, so 100 warns and 300 breaks;
  // they are not shares of busy time.
  cards.push_back(adminCard("cpu", "Очередь CPU",
                            Json(loadLevel(frame::relayFloat(m(cpu, "cpu_queue_percent")), 100, 300)),
                            "Load average относительно количества CPU, не фактическая занятость процессора.",
                            Json::obj({{"load_1m", m(cpu, "load_1m")},
                                       {"load_5m", m(cpu, "load_5m")},
                                       {"load_15m", m(cpu, "load_15m")},
                                       {"queue_percent", m(cpu, "cpu_queue_percent")},
                                       {"cores", m(cpu, "num_cpu")}})));
  cards.push_back(adminCard("ram", "RAM", Json(loadLevel(frame::relayFloat(m(ram, "used_percent")), 85, 95)),
                            "Использование системной памяти и heap процесса.",
                            Json::obj({{"used_percent", m(ram, "used_percent")},
                                       {"available", m(ram, "available")},
                                       {"meshd_heap", m(ram, "meshd_heap_inuse")}})));
  cards.push_back(adminCard("disk", "Диск",
                            Json(loadLevel(frame::relayFloat(m(disk, "used_percent")), 85, 95)),
                            "Свободное место на корневом разделе.",
                            Json::obj({{"used_percent", m(disk, "used_percent")},
                                       {"available", m(disk, "available")},
                                       {"path", m(disk, "path")}})));
  cards.push_back(adminCard("network", "Сеть", Json("OK"),
                            "Суммарный входящий и исходящий трафик интерфейсов.",
                            Json::obj({{"rx", m(traffic, "rx")}, {"tx", m(traffic, "tx")}})));
  // The two scopes must stay apart: total runs since the process started, while the window figures
  // cover the selected period.
  cards.push_back(adminCard(
      "requests", "Запросы", Json("OK"),
      "total — накопительный счётчик с рестарта процесса; window_total — дельта за выбранный период.",
      Json::obj({{"total", totals.requests},
                 {"since_process_start", totals.requests},
                 {"window_total", window.Requests},
                 {"window_req_per_sec", window.ReqPerSecond},
                 {"window_duration_sec", window.WindowSeconds},
                 {"scope", "process_since_start"},
                 {"window_scope", "selected_period"}})));
  // One error is enough to warn, but no number of errors makes this card BROKEN.
  cards.push_back(adminCard("errors", "Ошибки", Json(totals.errors < 1 ? "OK" : "WARNING"),
                            "Расхождения и fallback-индикаторы из снимка метрик.",
                            Json::obj({{"total", totals.errors}})));
  cards.push_back(
      adminCard("latency", "Задержка", Json("OK"), "Максимальный p95 по маршрутам.",
                Json::obj({{"p95_ms", totals.latencyP95MS}, {"db_wait_p95_ms", totals.dbWaitP95MS}})));
  cards.push_back(
      adminCard("db_ping", "Пинг базы", Json(adminDBStatusWord(database)), "Проверка доступности базы.",
                Json::obj({{"ping_ms", m(database, "ping_ms")}, {"configured", m(database, "configured")}})));

  Json raw = Json::obj({{"period", period.id},
                        {"duration_sec", durationSec},
                        {"stats", stats},
                        {"metrics", snapshot},
                        {"route_metric_window", metrics::adminRouteMetricWindowJSON(window)},
                        {"database", database}});
  Json view = adminViewEnvelope(app, "load", Json(status), "Нагрузка этого Relay-сервера без JSON-простыней.",
                                "/console/api/stats-raw", std::move(cards), std::nullopt, std::nullopt,
                                std::move(raw));
  view["period"] = period.id;
  view["step"] = period.step;
  view["filters"] = adminLoadFilters(period.id);
  view["charts"] = charts;
  // fleet is moved out last because the first card above still reads its fields.
  view["fleet"] = std::move(fleet);
  return view;
}

}  // namespace meshd::console
