// The in-memory CPU core history and the per-core chart, on a fixed clock;
// the stored samples over a real database.
#include "meshd/metrics/cpu_core_history.h"

#include <gtest/gtest.h>

#include "meshd/frame/app_test_support.h"
#include "meshd/metrics/metrics.h"
#include "meshd/metrics/metrics_test_support.h"
#include "meshd/metrics/state.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshd::metrics {
namespace {

using frame::test_support::dbTestContext;
using frame::test_support::execSQL;
using platform::json::Json;
using namespace std::chrono_literals;
using test_support::kMetricsTestNow;

// The text is spliced in as raw JSON list items; an empty string gives an empty core list, which
// counts as a document without cores.
Json coresDoc(const std::string& cores) {
  return *platform::json::parse(R"({"cpu":{"cores":[)" + cores + "]}}");
}

// Labels are built before the values are moved away. Each id needs at least three characters,
// since substr(3) throws on a shorter one.
adminCPUCoreSample sample(SampleTime t, std::map<std::string, double> values) {
  adminCPUCoreSample s;
  s.TS = t;
  for (const auto& [id, v] : values) s.Labels[id] = "CPU " + id.substr(3);
  s.Values = std::move(values);
  return s;
}

// "value,value,..." per core, "m" marking a missing point.
std::string seriesText(const Json& chart) {
  // A missing point gives up its value for the mark, so a result reads like "cpu0:m,50,20
  // cpu1:m,100,0".
  std::string out;
  for (const Json& s : chart.find("series")->as_array()) {
    out += (out.empty() ? "" : " ") + s.find("id")->as_string() + ":";
    bool first = true;
    for (const Json& p : s.find("points")->as_array()) {
      if (!first) out += ",";
      first = false;
      out += p.find("missing")->as_bool() ? "m" : *platform::json::dump(*p.find("value"));
    }
  }
  return out;
}

TEST(CPUCoreHistory, RecordingMergesWithinASecondAndKeepsThirtyOneDays) {
  frame::App app;
  app.hostMetrics = newState();
  // An empty core list returns before the history is touched, so the counts below start from an
  // empty list.
  EXPECT_FALSE(adminRecordCPUCoreSample(app, coresDoc(""), kMetricsTestNow).ok);
  // This sample disappears at the very next call, whose limit is 744 hours before its own time and
  // so later than this one.
  adminRecordCPUCoreSample(app, coresDoc(R"({"id":"cpu0","usage_percent":10})"), kMetricsTestNow - 745h);
  adminRecordCPUCoreSample(app, coresDoc(R"({"id":"cpu0","usage_percent":20})"), kMetricsTestNow - 1s);
  adminRecordCPUCoreSample(app, coresDoc(R"({"id":"cpu0","usage_percent":30})"), kMetricsTestNow - 200ms);
  auto r = adminRecordCPUCoreSample(app, coresDoc(R"({"id":"cpu0","usage_percent":40})"), kMetricsTestNow + 700ms);
  ASSERT_TRUE(r.ok);
  // The 745-hour-old sample is gone; -200 ms came 800 ms after -1 s and
  // replaced it, +700 ms came 900 ms after that and replaced it too.
  ASSERT_EQ(r.history.size(), 1u);
  EXPECT_EQ(r.history[0].Values.at("cpu0"), 40);
  EXPECT_EQ(r.current.Labels.at("cpu0"), "CPU 0");
  // Exactly one second after the +700 ms entry. The comparison is strict, so this one is appended
  // instead of merged, and the +5 s sample makes three.
  adminRecordCPUCoreSample(app, coresDoc(R"({"id":"cpu0","usage_percent":50})"), kMetricsTestNow + 1700ms);
  EXPECT_EQ(adminRecordCPUCoreSample(app, coresDoc(R"({"id":"cpu0","usage_percent":60})"), kMetricsTestNow + 5s).history.size(), 3u);
}

TEST(CPUCoreHistory, ChartFromSamples) {
  // The window runs from 11:33 to 12:02, so last is the start of slot 29.
  const adminLoadPeriod& p30m = adminLoadPeriodSpec("30m");
  const SampleTime last = std::chrono::floor<std::chrono::minutes>(kMetricsTestNow);  // 12:02
  const adminCPUCoreSample current = sample(kMetricsTestNow, {{"cpu0", 5}, {"cpu1", 6}});
  // In the first case 150 is clamped to 100, and two present buckets with two cores give (50 + 20
  // + 100 + 0) / 4 = 42.5. In the second, one sample lies a minute before the window and the other
  // past its end, so 30 buckets of 5 and 6 average 5.5. In the third, both samples land in slot
  // 27, and the surviving 2 with a 0 for cpu1 averages 1.
  struct Case {
    const char* name;
    std::vector<adminCPUCoreSample> samples;
    const char* source;
    const char* tail;  // the last three points of each series
    const char* summary;
  } cases[] = {
      {"a present bucket lacking a core shows 0 for it",
       {sample(last - 1min, {{"cpu0", 50}, {"cpu1", 150}}), sample(last + 10s, {{"cpu0", 20}})},
       "cpu_core_history", "cpu0:m,50,20 cpu1:m,100,0",
       R"({"average":42.5,"bucket_count":30,"core_count":2,"limit":100,"max":100,"present_buckets":2})"},
      {"samples outside the period fall back to the current values",
       {sample(last - 30min, {{"cpu0", 99}}), sample(last + 2min, {{"cpu0", 99}})}, "current_snapshot",
       "cpu0:5,5,5 cpu1:6,6,6",
       R"({"average":5.5,"bucket_count":30,"core_count":2,"limit":100,"max":6,"present_buckets":30})"},
      {"a later sample of a bucket replaces an earlier one",
       {sample(last - 2min, {{"cpu0", 1}}), sample(last - 2min + 30s, {{"cpu0", 2}})}, "cpu_core_history",
       "cpu0:2,m,m cpu1:0,m,m",
       R"({"average":1,"bucket_count":30,"core_count":2,"limit":100,"max":2,"present_buckets":1})"},
  };
  for (const auto& c : cases) {
    auto chart = adminCPUCoreChartFromSamples(c.samples, current, p30m, kMetricsTestNow);
    ASSERT_TRUE(chart) << c.name;
    EXPECT_EQ(chart->find("source")->as_string(), c.source) << c.name;
    std::string series = seriesText(*chart), tail;
    // Keep the last three values of each core.
    for (size_t start = 0; start < series.size();) {
      size_t end = series.find(' ', start);
      if (end == std::string::npos) end = series.size();
      std::string one = series.substr(start, end - start);
      const size_t colon = one.find(':');
      std::string values = one.substr(colon + 1);
      // Each step moves cut to the previous comma, so after three steps it stands just before the
      // third value from the end: "m,m,50,20" leaves "m,50,20". This needs at least four values in
      // a series; the period has 30.
      size_t cut = values.size();
      for (int k = 0; k < 3; ++k) cut = values.rfind(',', cut - 1);
      tail += (tail.empty() ? "" : " ") + one.substr(0, colon + 1) + values.substr(cut + 1);
      start = end + 1;
    }
    EXPECT_EQ(tail, c.tail) << c.name;
    // The expected texts list their keys in ascending order, not in the order the chart code names
    // them.
    EXPECT_EQ(*platform::json::dump(*chart->find("summary")), c.summary) << c.name;
  }
  // With no samples the chart falls back to the current values, which is why the last point is not
  // missing and shows 5 for cpu0, the first series.
  auto chart = adminCPUCoreChartFromSamples({}, current, p30m, kMetricsTestNow);
  EXPECT_EQ(chart->find("interval_start")->as_string(), "2026-03-05T11:33:00Z");
  EXPECT_EQ(chart->find("interval_end")->as_string(), "2026-03-05T12:02:00Z");
  const Json& lastPoint = chart->find("series")->as_array()[0].find("points")->as_array().back();
  EXPECT_EQ(*platform::json::dump(lastPoint), R"({"label":"12:02","missing":false,"ts":"2026-03-05T12:02:00Z","value":5})");
  // A default sample has no values, so there is no chart at all, not an empty one.
  EXPECT_FALSE(adminCPUCoreChartFromSamples({}, adminCPUCoreSample{}, p30m, kMetricsTestNow));
}

// The sort index needs both the "cpu" prefix and a decimal number after it; "cpu" and "cpux" fail
// on the number, "core1" on the prefix.
TEST(CPUCoreHistory, CoreOrderAndTheQueueChart) {
  struct Case {
    const char* id;
    int64_t key;
  } cases[] = {{"cpu0", 0}, {"cpu10", 10}, {"cpu", 1000000}, {"cpux", 1000000}, {"core1", 1000000}};
  for (const auto& c : cases) EXPECT_EQ(adminCPUCoreSortIndex(c.id), c.key) << c.id;
  // The sample's map yields cpu1, cpu10, cpu2, so the expected order can come only from the
  // numeric sort.
  auto chart = adminCPUCoreChartFromSamples({}, sample(kMetricsTestNow, {{"cpu2", 1}, {"cpu10", 1}, {"cpu1", 1}}),
                                            adminLoadPeriodSpec("24h"), kMetricsTestNow);
  std::string order;
  for (const Json& s : chart->find("series")->as_array()) order += s.find("id")->as_string() + " ";
  EXPECT_EQ(order, "cpu1 cpu2 cpu10 ");
  // The padded " cpu " is trimmed and dropped, "cpu_cores" stays because the whole id is compared,
  // and the bare 7 passes through as a non-object.
  const Json charts = *platform::json::parse(R"([{"id":"cpu"},{"id":"ram"},{"id":" cpu "},{"id":"cpu_cores"},7])");
  EXPECT_EQ(*platform::json::dump(adminLoadWithoutCPUQueueChart(charts)), R"([{"id":"ram"},{"id":"cpu_cores"},7])");
}

TEST(CPUCoreHistory, StoredRowsComeFirst) {
  frame::App app;
  frame::test_support::connect(app, "metrics_cpu_history");
  app.hostMetrics = newState();
  const adminCPUCoreSample current = sample(kMetricsTestNow, {{"cpu0", 5}});
  // Gives Unix seconds as text for to_timestamp. It rounds down to seconds only; the minute
  // alignment comes from last.
  const auto minute = [](SampleTime t) {
    return std::to_string(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  };
  const SampleTime last = std::chrono::floor<std::chrono::minutes>(kMetricsTestNow);
  // Two nodes share the minute before last, so cpu0 averages (10 + 30) / 2 = 20 while cpu3, sent
  // by one node, keeps 4. The row with a text value is rejected while reading, the empty object is
  // filtered out by the query, and the row 40 minutes back lies outside the window.
  execSQL(app, "INSERT INTO relay_metrics_1m (bucket_ts, node_id, cpu_core_usage_json) VALUES"
               " (to_timestamp(" + minute(last - 1min) + "), 'n1', '{\"cpu0\": 10, \"cpu3\": 4}'),"
               " (to_timestamp(" + minute(last - 1min) + "), 'n2', '{\"cpu0\": 30}'),"
               " (to_timestamp(" + minute(last - 2min) + "), 'n1', '{\"cpu0\": \"x\"}'),"
               " (to_timestamp(" + minute(last - 3min) + "), 'n1', '{}'),"
               " (to_timestamp(" + minute(last - 40min) + "), 'n1', '{\"cpu0\": 70}')");
  auto stored = adminCPUCoreSamplesFromDB(app, dbTestContext(), current, adminLoadPeriodSpec("30m"), kMetricsTestNow);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].Values, (std::map<std::string, double>{{"cpu0", 20}, {"cpu3", 4}}));
  // The current sample knows only cpu0, so this label was derived from the id.
  EXPECT_EQ((*stored)[0].Labels.at("cpu3"), "CPU 3");
  // The hour table is empty: nothing stored for the day periods.
  EXPECT_FALSE(adminCPUCoreSamplesFromDB(app, dbTestContext(), current, adminLoadPeriodSpec("7d"), kMetricsTestNow));

  auto chart = adminCPUCoreChart(app, dbTestContext(), coresDoc(R"({"id":"cpu0","usage_percent":5})"),
                                 adminLoadPeriodSpec("30m"), kMetricsTestNow);
  ASSERT_TRUE(chart);
  EXPECT_EQ(chart->find("source")->as_string(), "cpu_core_history");
  // One bucket comes from the stored rows and one from the current sample, which the chart adds
  // after them.
  EXPECT_EQ(*platform::json::dump(*chart->find("summary")->find("present_buckets")), "2");
}

}  // namespace
}  // namespace meshd::metrics
