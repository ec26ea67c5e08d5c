/*
 * Turns per-core CPU percentages from a statistics document into a multi-line chart for a load
 * period. adminCPUCoreChart first records the current sample in the history held by the App's
 * state, then looks for bucket averages in the database, and uses the recorded history when that
 * yields nothing. The chosen samples go to adminCPUCoreChartFromSamples, which lays them on a
 * fixed grid of buckets and repeats the current values across it when none fits. The database read
 * and the drawing both take their grid from cpuHistoryWindow, so they must be given the same
 * period and now.
 */
#include "meshd/metrics/cpu_core_history.h"

#include <algorithm>
#include <charconv>

#include "meshd/frame/coercion.h"
#include "meshd/frame/float_text.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/metrics/cpu_core_usage.h"
#include "meshd/metrics/state.h"
#include "platform/json/reader.h"

namespace meshd::metrics {

using platform::json::Json;
using namespace std::chrono_literals;

namespace {

struct adminCPUCoreValueAggregate {
  double total = 0;
  int64_t count = 0;
};

SysTime cpuHistorySeconds(SampleTime t) {
  return std::chrono::floor<std::chrono::seconds>(t);
}

std::string cpuHistoryRFC3339(SysTime t) {
  return frame::rfc3339UTC(t);
}

// The period's window: the first and the last (current) bucket start.
std::pair<SysTime, SysTime> cpuHistoryWindow(const adminLoadPeriod& period, SampleTime now) {
  const SysTime last = adminLoadBucketEnd(cpuHistorySeconds(now), period.bucketWidth);
  // With 30 one-minute buckets at 12:02 this gives 11:33 to 12:02; both ends are bucket starts,
  // hence the minus one.
  return {last - (period.buckets - 1) * period.bucketWidth, last};
}

}  // namespace

bool adminCPUCoreSampleFromStats(const Json& stats, SampleTime now, adminCPUCoreSample& out) {
  cpuCoreUsage usage;
  // out is written only after the usage was read, so a false return leaves it as the caller passed
  // it.
  if (!adminCPUCoreUsageFromStats(stats, usage)) return false;
  out.TS = now;
  out.Values = std::move(usage.values);
  out.Labels = std::move(usage.labels);
  return true;
}

adminCPUCoreRecording adminRecordCPUCoreSample(frame::App& app, const Json& stats, SampleTime now) {
  adminCPUCoreRecording r;
  if (!adminCPUCoreSampleFromStats(stats, now, r.current)) return r;
  r.ok = true;
  // Without host metrics there is nowhere to keep a history, yet ok stays true and the one sample
  // is enough to draw from.
  if (!app.hostMetrics) {
    r.history.push_back(r.current);
    return r;
  }
  State& s = *app.hostMetrics;
  std::lock_guard lock(s.adminCPUCoreHistoryMu);
  auto& h = s.adminCPUCoreHistory;
  // The limit moves with each replacement, so a run of calls less than a second apart collapses
  // into one entry. A time before the last entry passes the test too and replaces that entry.
  if (!h.empty() && r.current.TS < h.back().TS + 1s)
    h.back() = r.current;
  else
    h.push_back(r.current);
  // Age is measured from the new sample, not from the clock. That sample is last in the list and
  // meets the limit itself, so the erase can't empty the history.
  const SampleTime oldest = r.current.TS - kCPUCoreHistoryAge;
  auto keep = std::find_if(h.begin(), h.end(), [&](const adminCPUCoreSample& x) { return x.TS >= oldest; });
  h.erase(h.begin(), keep);
  // The cap drops from the front, oldest first. One sample a minute over 744 hours is about 44640
  // entries, so only denser recording reaches it.
  if (h.size() > kCPUCoreHistoryMaxSamples)
    h.erase(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(h.size() - kCPUCoreHistoryMaxSamples));
  // Copied while the mutex is held, so the caller can read the result without locking.
  r.history = h;
  return r;
}

std::optional<std::vector<adminCPUCoreSample>> adminCPUCoreSamplesFromDB(frame::App& app,
                                                                        const platform::Context& ctx,
                                                                        const adminCPUCoreSample& current,
                                                                        const adminLoadPeriod& period,
                                                                        SampleTime now) {
  std::string_view table;
  // Daily buckets are also built from hourly rows; the aggregation below folds the hours of a day
  // into one mean.
  if (period.step == "1m")
    table = "relay_metrics_1m";
  else if (period.step == "1h" || period.step == "1d")
    table = "relay_metrics_1h";
  else
    return std::nullopt;
  if (!app.hotPool() || !frame::explorerTableExists(app, ctx, table)) return std::nullopt;
  const auto [first, last] = cpuHistoryWindow(period, now);
  const int64_t width = period.bucketWidth.count();
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return std::nullopt;
  // The table name comes from the two fixed names above.
  const std::string sql = "SELECT floor(extract(epoch FROM bucket_ts))::bigint, cpu_core_usage_json::text FROM " +
                          std::string(table) +
                          " WHERE bucket_ts >= to_timestamp($1) AND bucket_ts < to_timestamp($2)"
                          " AND cpu_core_usage_json <> '{}'::jsonb ORDER BY bucket_ts";
  // The upper bound is exclusive and lies one width past the last bucket start, so rows within the
  // current bucket are still read.
  auto rows = conn->query(ctx, sql,
                          {static_cast<int64_t>(first.time_since_epoch().count()),
                           static_cast<int64_t>((last + period.bucketWidth).time_since_epoch().count())});
  if (!rows) return std::nullopt;
  std::map<std::string, std::string> labels = current.Labels;
  std::map<SysTime, std::map<std::string, adminCPUCoreValueAggregate>> buckets;
  bool any = false;
  for (auto row : *rows) {
    auto at = row.get<int64_t>(0);
    if (!at) continue;
    auto doc = platform::json::parse(row.text(1));
    if (!doc || !doc->is_object()) continue;
    // One value that is not a number rejects the whole row, so a row adds either all its named
    // cores or none.
    bool numeric = true;
    for (const auto& [id, v] : doc->as_object()) numeric = numeric && v.is_number();
    if (!numeric) continue;
    // Division truncates toward zero, so a negative remainder needs one step down: with width 60,
    // 125 becomes 120 and -30 becomes -60.
    const int64_t floored = (*at / width - ((*at % width) < 0 ? 1 : 0)) * width;
    const SysTime key = adminLoadBucketEnd(SysTime(std::chrono::seconds(floored)), period.bucketWidth);
    if (key < first || key > last) continue;
    for (const auto& [id, v] : doc->as_object()) {
      if (frame::trimSpace(id).empty()) continue;
      // Cores known only from stored rows get a derived label; labels of the current sample are
      // kept. The one map is later given to each returned sample, even for cores its bucket lacks.
      if (!labels.contains(id)) labels[id] = adminCPUCoreLabel(id);
      auto& agg = buckets[key][id];
      // Rows of several nodes or hours can share a bucket and weigh the same: 10 and 30 average to
      // 20. Clamping comes before the sum, so one value out of range can't distort the mean.
      agg.total += std::clamp(frame::relayFloat(v), 0.0, 100.0);
      agg.count++;
      any = true;
    }
  }
  if (!any) return std::nullopt;
  std::vector<adminCPUCoreSample> out;
  for (SysTime b = first; b <= last; b += period.bucketWidth) {
    auto it = buckets.find(b);
    // Buckets without rows are left out here; the chart marks them as missing.
    if (it == buckets.end()) continue;
    adminCPUCoreSample s;
    s.TS = b;
    for (const auto& [id, agg] : it->second)
      s.Values[id] = frame::roundFloat(3, agg.total / static_cast<double>(agg.count));
    s.Labels = labels;
    out.push_back(std::move(s));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<Json> adminCPUCoreChartFromSamples(const std::vector<adminCPUCoreSample>& samples,
                                                 const adminCPUCoreSample& current, const adminLoadPeriod& period,
                                                 SampleTime now) {
  if (current.Values.empty()) return std::nullopt;
  const auto [first, last] = cpuHistoryWindow(period, now);
  const auto n = static_cast<size_t>(std::max<int64_t>(period.buckets, 0));
  struct slot {
    // Points into samples or current without copying, so both must outlive the slots.
    const std::map<std::string, double>* values = nullptr;
    bool present = false;
  };
  std::vector<slot> slots(n);
  std::map<std::string, std::string> labels = current.Labels;
  // emplace keeps a label that is already there, so the current sample's label wins, then the
  // earliest one in the list.
  for (const auto& s : samples)
    for (const auto& [id, label] : s.Labels) labels.emplace(id, label);
  for (const auto& s : samples) {
    if (s.TS < first || s.TS > last + period.bucketWidth) continue;
    const auto offset = std::chrono::duration_cast<std::chrono::nanoseconds>(s.TS - first);
    // A grid starting at 11:33 puts a sample of 12:02:10 at 1750 s / 60 s = slot 29. A sample
    // exactly one width after last passes the check above but gets index n and is dropped below.
    const int64_t idx = offset.count() / std::chrono::duration_cast<std::chrono::nanoseconds>(period.bucketWidth).count();
    if (idx < 0 || static_cast<size_t>(idx) >= n) continue;
    // The later sample in the list takes the slot, so list order decides which values a bucket
    // shows.
    slots[static_cast<size_t>(idx)] = {&s.Values, true};
  }
  int64_t present = 0;
  for (const auto& s : slots) present += s.present ? 1 : 0;
  std::string source = "cpu_core_history";
  // No sample fell inside the window: draw flat lines from the current values and say so in the
  // source field.
  if (present == 0) {
    for (auto& s : slots) s = {&current.Values, true};
    source = "current_snapshot";
    present = static_cast<int64_t>(n);
  }
  std::vector<std::string> cores;
  for (const auto& [id, label] : labels) cores.push_back(id);
  // By number cpu2 comes before cpu10, which text order would reverse. Ids sharing the fallback
  // index keep their text order because the sort is stable.
  std::stable_sort(cores.begin(), cores.end(), [](const std::string& a, const std::string& b) {
    return adminCPUCoreSortIndex(a) < adminCPUCoreSortIndex(b);
  });
  double maxValue = 0, sum = 0;
  int64_t counted = 0;
  Json series = Json::array();
  for (const auto& id : cores) {
    Json points = Json::array();
    for (size_t i = 0; i < n; ++i) {
      const SysTime ts = first + static_cast<int64_t>(i) * period.bucketWidth;
      double v = 0;
      if (slots[i].values) {
        auto it = slots[i].values->find(id);
        if (it != slots[i].values->end()) v = std::clamp(it->second, 0.0, 100.0);
      }
      maxValue = std::max(maxValue, v);
      // A missing bucket is drawn as 0 but stays out of the average, while a present bucket
      // lacking this core counts as a real 0.
      if (slots[i].present) {
        sum += v;
        ++counted;
      }
      points.push_back(Json::obj({{"ts", cpuHistoryRFC3339(ts)},
                                  {"label", adminLoadBucketLabel(ts, period)},
                                  {"value", frame::roundFloat(3, v)},
                                  {"missing", !slots[i].present}}));
    }
    series.push_back(Json::obj({{"id", id}, {"title", labels[id]}, {"points", std::move(points)}}));
  }
  const double average = counted > 0 ? sum / static_cast<double>(counted) : 0.0;
  return Json::obj({{"id", "cpu_cores"},
                    {"title", "CPU по ядрам"},
                    {"unit", "%"},
                    {"kind", "multi_line"},
                    {"scale_max", 100},
                    {"scale_mid", 50},
                    {"source", source},
                    {"period", std::string(period.id)},
                    {"step", std::string(period.step)},
                    {"bucket_label", std::string(period.bucketLabel)},
                    {"interval_start", cpuHistoryRFC3339(first)},
                    {"interval_end", cpuHistoryRFC3339(last)},
                    {"series", std::move(series)},
                    {"summary", Json::obj({{"max", frame::roundFloat(3, maxValue)},
                                           {"average", frame::roundFloat(3, average)},
                                           {"present_buckets", present},
                                           {"bucket_count", static_cast<int64_t>(n)},
                                           {"core_count", static_cast<int64_t>(cores.size())},
                                           {"limit", 100}})}});
}

std::optional<Json> adminCPUCoreChart(frame::App& app, const platform::Context& ctx, const Json& stats,
                                      const adminLoadPeriod& period, SampleTime now) {
  adminCPUCoreRecording r = adminRecordCPUCoreSample(app, stats, now);
  if (!r.ok) return std::nullopt;
  std::vector<adminCPUCoreSample> samples;
  if (auto stored = adminCPUCoreSamplesFromDB(app, ctx, r.current, period, now); stored && !stored->empty()) {
    samples = std::move(*stored);
    // Goes last so that it takes the current bucket's slot from the stored average. The history in
    // the other branch already contains it.
    samples.push_back(r.current);
  } else {
    samples = std::move(r.history);
  }
  return adminCPUCoreChartFromSamples(samples, r.current, period, now);
}

int64_t adminCPUCoreSortIndex(std::string_view id) {
  // The large index places unnumbered ids after cores with smaller numbers.
  if (!id.starts_with("cpu")) return 1000000;
  const std::string_view rest = id.substr(3);
  auto n = frame::parseDecimalInt64(rest);
  return n ? *n : 1000000;
}

Json adminLoadWithoutCPUQueueChart(const Json& charts) {
  // Anything but an array is returned unchanged, and entries that are not objects are kept in the
  // list below.
  if (!charts.is_array()) return charts;
  Json out = Json::array();
  for (const Json& c : charts.as_array()) {
    if ((c.is_object() || c.is_record()) && frame::trimSpace(frame::relayString(frame::member(c, "id"))) == "cpu")
      continue;
    out.push_back(c);
  }
  return out;
}

}  // namespace meshd::metrics
