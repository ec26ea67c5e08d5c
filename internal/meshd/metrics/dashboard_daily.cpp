/*
 * Builds one record per UTC day, with transaction figures and traffic, for the last days up to
 * today. adminDashboardDaily lays out a zero-filled list first and then overlays the explorer
 * series and the traffic map by matching day text, so a source that yields nothing leaves the
 * zeros in place. Traffic comes from the hourly relay counters, or from wallet nonces when those
 * give no day at all. The cached variant wraps this and keeps the finished series in the App's
 * admin cache for a configurable time.
 */
#include "meshd/metrics/dashboard_daily.h"

#include <algorithm>
#include <cstdio>

#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/tables.h"
#include "meshd/metrics/host_stats.h"

namespace meshd::metrics {

using platform::json::Json;
using namespace std::chrono_literals;

namespace {

int64_t dailyUnixSeconds(std::chrono::sys_days d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d.time_since_epoch()).count();
}

std::string dailyDayOfUnix(int64_t seconds) {
  // Rounds down to the UTC day: second 86399 still belongs to 1970-01-01 and 86400 to the next
  // day.
  return dashboardDayText(
      std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds(std::chrono::seconds(seconds))));
}

// Day text -> bytes summed per UTC day of the nonces' times, for days at or
// after first.
std::map<std::string, int64_t> dailyNonceTraffic(frame::App& app, const platform::Context& ctx,
                                                 std::chrono::sys_days first) {
  std::map<std::string, int64_t> out;
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return out;
  // A nonce is dated by its microsecond stamp when that is positive, else by its creation time.
  // Days are cut in UTC whatever the session's time zone, so the texts match those of
  // dashboardDayText.
  auto rows = conn->query(
      ctx,
      "WITH t AS (SELECT CASE WHEN microtimestamputc IS NOT NULL AND microtimestamputc > 0"
      " THEN to_timestamp(microtimestamputc / 1000000.0) ELSE created END AS at, total_bytes FROM "
      "wallet_nonce)"
      " SELECT to_char(at AT TIME ZONE 'UTC', 'YYYY-MM-DD'), COALESCE(sum(total_bytes), 0)::bigint"
      " FROM t WHERE at >= to_timestamp($1) GROUP BY 1 ORDER BY 1",
      {dailyUnixSeconds(first)});
  if (!rows) return out;
  for (auto row : *rows) {
    auto day = row.get<std::string>(0);
    auto bytes = row.get<int64_t>(1);
    if (!day || !bytes) continue;
    out[*day] = *bytes;
  }
  return out;
}

}  // namespace

std::string dashboardDayText(std::chrono::sys_days day) {
  const std::chrono::year_month_day ymd(day);
  char buf[16];
  // Zero padding makes the text order the date order and lets it match the database's YYYY-MM-DD
  // keys exactly.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

std::chrono::nanoseconds adminDashboardDailyCacheTTL() {
  return frame::envDuration("RELAY_ADMIN_DAILY_CACHE_TTL", 60s);
}

std::map<std::string, int64_t> adminRelayMetricTrafficDaily(frame::App& app, const platform::Context& ctx,
                                                            std::chrono::sys_days first) {
  std::map<std::string, int64_t> out;
  if (!app.hotPool() || !frame::explorerTableExists(app, ctx, "relay_metrics_1h")) return out;
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return out;
  // One day before the first shown, so that its first hour has a predecessor.
  auto rows =
      conn->query(ctx,
                  "SELECT node_id, floor(extract(epoch FROM bucket_ts))::bigint,"
                  " COALESCE(network_rx_bytes, 0)::bigint, COALESCE(network_tx_bytes, 0)::bigint"
                  " FROM relay_metrics_1h WHERE bucket_ts >= to_timestamp($1) ORDER BY node_id, bucket_ts",
                  {dailyUnixSeconds(first - std::chrono::days(1))});
  if (!rows) return out;
  const int64_t firstUnix = dailyUnixSeconds(first);
  std::string node;
  // The byte columns are treated as running counters, so traffic is the difference between
  // neighbouring rows of one node. This depends on the query's order by node and time; a new node
  // starts without a predecessor.
  std::optional<int64_t> previous;
  for (auto row : *rows) {
    auto id = row.get<std::string>(0);
    auto at = row.get<int64_t>(1);
    auto rx = row.get<int64_t>(2);
    auto tx = row.get<int64_t>(3);
    // A skipped row leaves previous alone, so the next difference spans the gap.
    if (!id || !at || !rx || !tx) continue;
    if (*id != node) {
      node = *id;
      previous.reset();
    }
    const int64_t total = std::max<int64_t>(0, *rx + *tx);
    // A falling counter adds nothing and becomes the new base: totals 100, 250, 40, 90 add 0, 150,
    // 0, 50.
    const int64_t delta = previous ? std::max<int64_t>(0, total - *previous) : 0;
    previous = total;
    // Earlier rows only supply the predecessor. A zero difference still creates the day's entry,
    // which matters to adminTrafficDaily, because it tests whether the map is empty.
    if (*at >= firstUnix) out[dailyDayOfUnix(*at)] += delta;
  }
  return out;
}

std::map<std::string, int64_t> adminTrafficDaily(frame::App& app, const platform::Context& ctx,
                                                 int64_t /*days*/, std::chrono::sys_days first) {
  auto out = adminRelayMetricTrafficDaily(app, ctx, first);
  // The two sources are never mixed: a single day from the hourly rows, even with 0 bytes, rules
  // out the nonces.
  if (out.empty() && app.hotPool() && frame::explorerTableExists(app, ctx, "wallet_nonce"))
    out = dailyNonceTraffic(app, ctx, first);
  return out;
}

Json adminDashboardDaily(frame::App& app, const platform::Context& ctx, int64_t days,
                         const explorerDailySeriesRead& explorerDaily, SysTime now) {
  const auto today = std::chrono::floor<std::chrono::days>(now);
  const int64_t n = std::clamp<int64_t>(days, 1, kDashboardDailyMaxDays);
  // Today is one of the n days, so 7 days start 6 days back.
  const auto first = today - std::chrono::days(n - 1);
  std::vector<Json> list;
  // Maps day text to a position in list, so the sources below can arrive in any order.
  std::map<std::string, size_t> index;
  for (int64_t i = 0; i < n; ++i) {
    const std::string date = dashboardDayText(first + std::chrono::days(i));
    index[date] = list.size();
    list.push_back(Json::obj({{"date", date},
                              {"tx_count", int64_t{0}},
                              {"tx_amount", "0.000000000"},
                              {"traffic_bytes", int64_t{0}},
                              {"traffic", formatByteCount(0)}}));
  }
  if (explorerDaily) {
    auto series = explorerDaily(app, ctx, Json::obj({{"days", n}}));
    if (series && series->is_array()) {
      for (const Json& e : series->as_array()) {
        if (!e.is_object() && !e.is_record()) continue;
        auto it = index.find(frame::relayString(frame::member(e, "date")));
        // Days outside the list are ignored; if a date repeats, the later entry overwrites the
        // earlier one.
        if (it == index.end()) continue;
        list[it->second]["tx_count"] = frame::member(e, "count");
        list[it->second]["tx_amount"] = frame::member(e, "amount");
      }
    }
  }
  for (const auto& [date, bytes] : adminTrafficDaily(app, ctx, n, first)) {
    auto it = index.find(date);
    if (it == index.end()) continue;
    // The number and its formatted text are set together so that they can't disagree.
    list[it->second]["traffic_bytes"] = bytes;
    list[it->second]["traffic"] = formatByteCount(bytes);
  }
  return Json(std::move(list));
}

Json adminDashboardDailyCached(frame::App& app, const platform::Context& ctx, int64_t days,
                               const explorerDailySeriesRead& explorerDaily) {
  return adminDashboardDailyCached(
      app, ctx, days, explorerDaily,
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

Json adminDashboardDailyCached(frame::App& app, const platform::Context& ctx, int64_t days,
                               const explorerDailySeriesRead& explorerDaily, SysTime now) {
  const auto ttl =
      std::chrono::duration_cast<frame::AdminCacheClock::duration>(adminDashboardDailyCacheTTL());
  // The key holds days as requested, before clamping, so 0 and 1 get separate entries although
  // both yield one day.
  const std::string key = "dashboard-daily:" + std::to_string(days);
  // The cache is given the caller's now, not its own clock reading; lookup, storing and expiry
  // must all use this same point.
  const frame::AdminCacheClock::time_point at(now.time_since_epoch());
  if (auto hit = app.adminCache.load(key, at)) {
    const Json& daily = frame::member(hit->Payload, "daily");
    // A payload without an array counts as a miss and is rebuilt. Cloning here and when storing
    // keeps the caller's changes out of the cached series.
    if (daily.is_array()) return frame::cloneValue(daily);
  }
  Json series = adminDashboardDaily(app, ctx, days, explorerDaily, now);
  app.adminCache.store(key, at + ttl, 200, Json::obj({{"daily", frame::cloneValue(series)}}), at);
  return series;
}

}  // namespace meshd::metrics
