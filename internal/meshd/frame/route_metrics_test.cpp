/*
 * Checks how per-route request metrics are read, summed and reported. The first tests feed header
 * text and sample lists straight to the parsing, classifying and percentile functions. The later
 * ones record requests on an in-memory metrics object and compare its JSON snapshot and its
 * counter rows with exact text, so a change in rounding, key order or number format shows up as a
 * failure. Log lines are caught by swapping the process-wide log sink, and the last test drives a
 * whole completion through a fake writer. The threaded tests join their writers before they read
 * totals.
 */
#include "meshd/frame/route_metrics.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "meshd/frame/answers.h"
#include "meshd/frame/env_test_support.h"
#include "meshd/frame/fake_writer_test_support.h"
#include "meshd/frame/stage_timings.h"
#include "platform/json/writer.h"
#include "platform/log/log.h"

namespace meshd::frame {
namespace {

using platform::http::Headers;
using platform::json::Json;
using test_support::EnvGuard;
using test_support::FakeWriter;

// A failed dump is reported as a non-fatal failure and yields an empty string, so the caller's own
// comparison still runs and names the key it was looking at.
std::string compact(const Json& v) {
  auto s = platform::json::dump(v);
  EXPECT_TRUE(s);
  return s ? *s : std::string();
}

// The route entry of the snapshot, as compact JSON per key.
const Json& routeEntry(const Json& snap, std::string_view route) {
  // The function returns a reference, so the fallback has to outlive the call; a local value would
  // dangle. In the other case the reference points into snap, which must stay alive as long as the
  // entry is used.
  static const Json none;
  const Json* routes = snap.find("routes");
  if (!routes) return none;
  const Json* r = routes->find(route);
  return r ? *r : none;
}

// A missing key gives `<absent>`, which is not valid JSON and so cannot be mistaken for a real
// value such as null, 0 or the empty string, which prints as two quotes.
std::string report(const Json& snap, std::string_view route, std::string_view key) {
  const Json* v = routeEntry(snap, route).find(key);
  return v ? compact(*v) : std::string("<absent>");
}

// Collects log lines while it lives.
class LogCapture {
 public:
  // The sink keeps a pointer to this object, so the capture must stay in place until its
  // destructor has removed the sink. The mutex member also makes the class non-copyable.
  LogCapture() {
    platform::log::set_sink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      // The line is only a view here, so its text is copied into an owned string before the
      // callback returns.
      lines_.emplace_back(line);
    });
  }
  // Resets the sink to null instead of putting back an earlier one. When two captures overlap, the
  // newer takes over all lines, and once it ends the older one receives nothing more.
  ~LogCapture() { platform::log::set_sink(nullptr); }
  // Returns a copy made under the lock, so the caller can index it freely while further lines
  // arrive.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  // Mutable so that the const reader can lock it too.
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(RouteMetricReaders, ParseMetricHeaderMS) {
  struct Case {
    std::string_view in;
    // -1 stands for unreadable text, yet a genuine negative such as -3 comes back as it is. The
    // unit is lower case and has to end the text: " 12.5 ms" reads as 12.5, while "12.5 ms " with
    // a trailing space gives -1. Infinity and NaN are refused, although a general number parser
    // would take them.
    double want;
  } cases[] = {
      {"12.5ms", 12.5}, {"12.5", 12.5}, {" 12.5 ms", 12.5}, {"12.5 ms ", -1}, {"0.00", 0}, {"-3", -3},
      {"+2", 2},        {"", -1},       {"ms", -1},         {"  ", -1},       {"abc", -1}, {"12.5MS", -1},
      {"inf", -1},      {"NaN", -1},    {"1e3", 1000},      {"1.5.2", -1},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(parseMetricHeaderMS(c.in), c.want) << "'" << c.in << "'";
}

// Plain decimals are read without from_chars; the value must be the same double.
TEST(RouteMetricReaders, PlainDecimalsReadAsFromChars) {
  // Serves as the reference value. It ignores the error code, so it fits only texts that are known
  // to be complete plain numbers, as those below are.
  auto fromChars = [](std::string_view s) {
    double v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
  };
  // The list covers signed zero, leading zeros, a 15-digit integer and fractions with no exact
  // binary form, which are the places where a hand-written decimal reader could differ in the last
  // bit.
  std::vector<std::string> texts = {
      "0",     "-0.00", "007.50",           "123456789012345", "1234567890.12345",
      "0.1",   "0.3",   "999999999999.999", "-2.675",          "1.005",
      "2.675", "-0.1",  "0.000000000000001"};
  // Steps of 7 walk through two-decimal values from 0.00 to 1999.97; for example i = 1407 gives
  // "14.07".
  for (int i = 0; i < 200000; i += 7) texts.push_back(fmt::format("{}.{:02}", i / 100, i % 100));
  // The same for negative three-decimal values: i = 1203 gives "-1.203", and i = 0 gives "-0.000",
  // which must keep its sign.
  for (int i = 0; i < 5000; i += 3) texts.push_back(fmt::format("-{}.{:03}", i / 1000, i % 1000));
  for (const auto& t : texts) {
    const double got = parseMetricHeaderMS(t);
    const double want = fromChars(t);
    // Compares bit patterns because == treats -0.0 and 0.0 as equal and would hide a lost sign.
    EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(want)) << t;
  }
  // Forms the short reader leaves to from_chars still read as before.
  for (std::string_view t : {"7.", ".5", "1e2", "1234567890123456", "1.2.3", "-", "--1", "1-"}) {
    double want = -1;
    double v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The whole text must be consumed. For "1.2.3" from_chars succeeds with 1.2 but stops at the
    // second dot, so the expected answer stays -1.
    if (ec == std::errc() && end == t.data() + t.size()) want = v;
    EXPECT_EQ(parseMetricHeaderMS(t), want) << t;
  }
}

TEST(RouteMetricReaders, ParseStageHeader) {
  // Repeated names are added up: parse is 0.41 + 0.09 = 0.50. Items with no name, no equals sign
  // or no readable number are dropped without affecting their neighbours; "z=1=2" goes because its
  // value would be "1=2". Blanks around an item are trimmed.
  auto got = parseStageHeader("parse=0.41, cache=1,parse=0.09,=4,noeq,bad=x,empty=,  db_lookup=2.50  ,z=1=2");
  std::map<std::string, double> want{{"parse", 0.5}, {"cache", 1}, {"db_lookup", 2.5}};
  // The size is checked first, so an extra name that slipped through fails here, since the loop
  // below looks only at expected names.
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [k, v] : want) EXPECT_DOUBLE_EQ(got[k], v) << k;
  EXPECT_TRUE(parseStageHeader("").empty());

  // Past the handful an answer usually carries: each of 20 names twice.
  std::string many;
  // Names run from s119 down to s100 and then again, so they arrive in descending order and each
  // repeat is 20 items away from its first use. The sum for each is 1.5 + 1.5 = 3, and the text
  // ends in a comma that must add no item.
  for (int i = 0; i < 40; ++i) {
    many += 's';
    many += std::to_string(100 + (19 - i % 20));
    many += "=1.5,";
  }
  auto lots = parseStageHeader(many);
  ASSERT_EQ(lots.size(), 20u);
  for (const auto& [k, v] : lots) EXPECT_DOUBLE_EQ(v, 3) << k;
}

TEST(RouteMetricReaders, EffectiveDurationSubtractsIntentionalWait) {
  struct Case {
    std::string wait;
    double wall, want;
  } cases[] = {
      {"30000", 30012.5, 12.5}, {"30000ms", 30012.5, 12.5}, {"", 250, 250},    {"0.00", 250, 250},
      {"-5", 250, 250},         {"300", 250, 250},          {"250", 250, 250}, {"0.004", 1.0, 1.0},
      {"10.001", 20.0, 10.0},   {"junk", 40, 40},
  };
  for (const auto& c : cases) {
    Headers h;
    // The empty case leaves the header out altogether, so it tests an absent header and not a
    // blank one.
    if (!c.wait.empty()) h.set("X-Meshd-Intentional-Wait-Ms", c.wait);
    EXPECT_DOUBLE_EQ(routeEffectiveDurationMS(h, c.wall), c.want) << c.wait << " " << c.wall;
  }
}

TEST(RouteMetricReaders, StageClasses) {
  struct Case {
    std::string_view name;
    // One stage may belong to several classes, as db_cache_event does, or to none. The names
    // db_wait, db_query and pq belong to no class because they are group items that repeat time
    // already carried by single stages; counting them would double the sum. Letter case and outer
    // blanks do not matter.
    bool db, pq, snapshot, serialize, cache;
  } cases[] = {
      {"db_lookup", true, false, false, false, false},
      {"DB_Insert", true, false, false, false, false},
      {"db_wait", false, false, false, false, false},
      {"db_query", false, false, false, false, false},
      {"sql_count", false, false, false, false, false},
      {"wallet_tx_apply", true, false, false, false, false},
      {"nonce_lock", true, false, false, false, false},
      {"load_balance", true, false, false, false, false},
      {"check_existing", true, false, false, false, false},
      {"ledger_commit", true, false, false, false, false},
      {"pq", false, false, false, false, false},
      {"pq_count", false, false, false, false, false},
      {"pq_verify", false, true, false, false, false},
      {"batch_pq_verify", false, true, false, false, false},
      {"cert_validate", false, true, false, false, false},
      {"verify_mldsa", false, false, false, false, false},
      {"snapshot", false, false, true, false, false},
      {"sync_status", false, false, true, false, false},
      {"fetch_sync_status", false, false, false, false, false},
      {" Readiness ", false, false, true, false, false},
      {"serialize", false, false, false, true, false},
      {"response", false, false, false, true, false},
      {"cache", false, false, false, false, true},
      {"cache_probe", false, false, false, false, true},
      {"db_cache_event", true, false, false, false, true},
      {"parse", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stageLooksLikeDB(c.name), c.db) << c.name;
    EXPECT_EQ(stageLooksLikePQ(c.name), c.pq) << c.name;
    EXPECT_EQ(stageLooksLikeSnapshot(c.name), c.snapshot) << c.name;
    EXPECT_EQ(stageLooksLikeSerialize(c.name), c.serialize) << c.name;
    EXPECT_EQ(stageLooksLikeCache(c.name), c.cache) << c.name;
  }
}

TEST(RouteMetricReaders, Formatters) {
  EXPECT_EQ(routeMetricMethods({{"POST", 1}, {"GET", 4}, {"HEAD", 2}}), "GET, HEAD, POST");
  // Status codes are ordered as numbers: sorted as text, 1000 would come before 200 and 99 would
  // come last.
  EXPECT_EQ(routeMetricStatuses({{400, 1}, {200, 3}, {1000, 1}, {99, 1}}), "99, 200, 400, 1000");
  // Unlike the method and status lists, this one keeps the counts, and it is ordered by name and
  // not by count.
  EXPECT_EQ(routeMetricStrings({{"miss", 1}, {"hit", 3}}), "hit:3, miss:1");
  EXPECT_EQ(routeMetricMethods({}), "");
  EXPECT_EQ(routeMetricStatuses({}), "");
  EXPECT_EQ(routeMetricStrings({}), "");
}

TEST(Percentiles, NearestRank) {
  std::vector<double> twenty;
  for (int i = 20; i >= 1; --i) twenty.push_back(i);  // unsorted input
  // The percentile is the sample at rank ceil(p * n / 100) after sorting, never an interpolated
  // value. With 20 samples, p95 is rank 19 and p99 is rank ceil(19.8) = 20.
  EXPECT_EQ(compact(percentileReport(twenty)), R"({"count":20,"p50":10,"p95":19,"p99":20})");
  EXPECT_EQ(compact(percentileReport(std::vector<double>{7.25})),
            R"({"count":1,"p50":7.25,"p95":7.25,"p99":7.25})");
  // Without samples the percentile keys are left out, so a reader must not assume that they exist.
  EXPECT_EQ(compact(percentileReport(std::vector<double>{})), R"({"count":0})");

  struct Case {
    std::vector<double> samples;
    // Ranks are clamped to the samples: 0 gives the smallest and 250 the largest. For three
    // samples, 33 gives ceil(0.99) = rank 1, while 34 gives ceil(1.02) = rank 2. An empty list
    // gives 0.
    int p;
    double want;
  } cases[] = {
      {{}, 95, 0},           {{3, 1, 2}, 0, 1},     {{3, 1, 2}, 1, 1},   {{3, 1, 2}, 34, 2},
      {{3, 1, 2}, 33, 1},    {{3, 1, 2}, 100, 3},   {{3, 1, 2}, 250, 3}, {{5, 5, 1, 9}, 50, 5},
      {{5, 5, 1, 9}, 75, 5}, {{5, 5, 1, 9}, 76, 9},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(percentileSample(c.samples, c.p), c.want) << c.p;
}

// Lets the case table below write header lists inline. Repeated names are passed on as given,
// which the case on repeated headers depends on.
Headers headersOf(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  return Headers(fields);
}

TEST(CanaryMetrics, CountsPerRouteMethodAndStatus) {
  auto m = newCanaryMetrics();
  const Headers none;
  // Method spellings are folded together, so "post" and " POST " share one entry. The empty method
  // and status 0 further down still count as requests, but neither gets an entry of its own in the
  // lists.
  m->recordMeshdRequest("/wallet/*", "post", 200, false, none, 1);
  m->recordMeshdRequest("/wallet/*", " POST ", 409, false, none, 2);
  m->recordMeshdRequest("/wallet/*", "get", 0, true, none, 3);
  m->recordMeshdRequest("/wallet/*", "", 200, false, none, 4);
  m->recordMeshdRequest("/block/init", "POST", 501, false, none, 5);

  Json snap = m->snapshot();
  EXPECT_EQ(report(snap, "/wallet/*", "meshd_requests"), "4");
  EXPECT_EQ(report(snap, "/wallet/*", "legacy_fallbacks"), "1");
  EXPECT_EQ(report(snap, "/wallet/*", "mismatches"), "0");
  EXPECT_EQ(report(snap, "/wallet/*", "method"), R"("GET, POST")");
  EXPECT_EQ(report(snap, "/wallet/*", "status"), R"("200, 409")");
  EXPECT_EQ(report(snap, "/wallet/*", "total_ms"), R"({"count":4,"p50":2,"p95":4,"p99":4})");
  EXPECT_EQ(report(snap, "/block/init", "status"), R"("501")");

  auto rows = m->routeCounters();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Route, "/block/init");
  // The row is compared as a whole and filled by position: route, requests, fallbacks, mismatches,
  // methods, statuses, then the p95 values starting with the total. The remaining series had no
  // samples and give 0. A field added or moved in the struct must be matched here.
  EXPECT_EQ(rows[1],
            (routeMetricCounter{"/wallet/*", 4, 1, 0, "GET, POST", "200, 409", 4, 0, 0, 0, 0, 0, 0}));
}

TEST(CanaryMetrics, SeriesFromTimingHeaders) {
  struct Case {
    std::string label;
    Headers headers;
    double wall;
    // Only the listed keys are checked. A zero from a plain header is a sample, but a stage class
    // that sums to zero is not. In the status route case, snapshot_cache_hit belongs to two
    // classes: cache_ms is 0.01 + 0.01 = 0.02 and snapshot_ms is 0.01 + 0.00 = 0.01. The two
    // sync_cache stages likewise give 0.50 + 0.25 = 0.75 in both series.
    std::map<std::string, std::string> want;  // snapshot key -> compact report
  } cases[] = {
      {"no headers: only the total",
       {},
       7.5,
       {{"total_ms", R"({"count":1,"p50":7.5,"p95":7.5,"p99":7.5})"},
        {"meshd_ms", R"({"count":1,"p50":7.5,"p95":7.5,"p99":7.5})"},
        {"handler_ms", R"({"count":0})"},
        {"sql_count", R"({"count":0})"},
        {"db_ms", R"({"count":0})"},
        {"cache_status", R"("")"}}},
      {"plain header series, zero kept",
       headersOf({{"X-Meshd-Handler-Ms", "4.25"},
                  {"X-Meshd-Admission-Wait-Ms", "0.50"},
                  {"X-Meshd-DB-Pool-Wait-Ms", "1.5ms"},
                  {"X-Meshd-Queue-Ms", "0.00"},
                  {"X-Meshd-Response-Write-Ms", "0.02"},
                  {"X-Meshd-SQL-Count", "3"},
                  {"X-Meshd-PQ-Count", "0"}}),
       5,
       {{"handler_ms", R"({"count":1,"p50":4.25,"p95":4.25,"p99":4.25})"},
        {"admission_wait_ms", R"({"count":1,"p50":0.5,"p95":0.5,"p99":0.5})"},
        {"db_acquire_ms", R"({"count":1,"p50":1.5,"p95":1.5,"p99":1.5})"},
        {"db_wait_ms", R"({"count":1,"p50":1.5,"p95":1.5,"p99":1.5})"},
        {"queue_ms", R"({"count":1,"p50":0,"p95":0,"p99":0})"},
        {"response_write_ms", R"({"count":1,"p50":0.02,"p95":0.02,"p99":0.02})"},
        {"sql_count", R"({"count":1,"p50":3,"p95":3,"p99":3})"},
        {"pq_count", R"({"count":1,"p50":0,"p95":0,"p99":0})"}}},
      {"unparsable headers add nothing",
       headersOf({{"X-Meshd-Handler-Ms", "fast"}, {"X-Meshd-Queue-Ms", "-1"}, {"X-Meshd-SQL-Count", ""}}),
       5,
       {{"handler_ms", R"({"count":0})"}, {"queue_ms", R"({"count":0})"}, {"sql_count", R"({"count":0})"}}},
      {"database stage counts once, group item db_query not at all",
       headersOf({{"X-Meshd-Stages", "db_lookup=2.50,db_query=2.50,db_wait=1.00,sql_count=2"}}),
       5,
       {{"db_ms", R"({"count":1,"p50":2.5,"p95":2.5,"p99":2.5})"}}},
      {"cache stage and cache group add up",
       headersOf({{"X-Meshd-Stages", "cache_probe=1.00,cache=1.00"}}),
       5,
       {{"cache_ms", R"({"count":1,"p50":2,"p95":2,"p99":2})"}}},
      {"pq, snapshot and serialize classes",
       headersOf({{"X-Meshd-Stages",
                   "pq_verify=3.00,pq=3.00,pq_count=1,sync_status=1.25,snapshot=1.25,response=0.25,serialize="
                   "0.25"}}),
       5,
       {{"pq_ms", R"({"count":1,"p50":3,"p95":3,"p99":3})"},
        {"pq_verify_ms", R"({"count":1,"p50":3,"p95":3,"p99":3})"},
        {"snapshot_ms", R"({"count":1,"p50":2.5,"p95":2.5,"p99":2.5})"},
        {"serialize_ms", R"({"count":1,"p50":0.5,"p95":0.5,"p99":0.5})"}}},
      {"a class summing to zero adds no sample",
       headersOf({{"X-Meshd-Stages", "db_lookup=0.00,cache=0.00"}}),
       5,
       {{"db_ms", R"({"count":0})"}, {"cache_ms", R"({"count":0})"}}},
      {"long poll counts its active time",
       headersOf({{"X-Meshd-Intentional-Wait-Ms", "30000"}}),
       30012.5,
       {{"total_ms", R"({"count":1,"p50":12.5,"p95":12.5,"p99":12.5})"}}},
      {"relay cache wins over pq cache",
       headersOf({{"X-Relay-Cache", " hit "}, {"X-Meshd-PQ-Cache", "miss"}}),
       5,
       {{"cache_status", R"("hit:1")"}}},
      {"pq cache when relay cache is blank",
       headersOf({{"X-Relay-Cache", "  "}, {"X-Meshd-PQ-Cache", "verified"}}),
       5,
       {{"cache_status", R"("verified:1")"}}},
      {"a repeated header counts its first value, in any letter case",
       headersOf({{"x-meshd-handler-ms", "2.00"},
                  {"X-Meshd-Handler-Ms", "9.00"},
                  {"X-MESHD-QUEUE-MS", "1.25"},
                  {"X-Relay-Cache", ""},
                  {"X-Relay-Cache", "hit"},
                  {"X-Meshd-Stages", "db_lookup=1.00"},
                  {"X-Meshd-Stages", "db_lookup=7.00"}}),
       5,
       {{"handler_ms", R"({"count":1,"p50":2,"p95":2,"p99":2})"},
        {"queue_ms", R"({"count":1,"p50":1.25,"p95":1.25,"p99":1.25})"},
        {"db_ms", R"({"count":1,"p50":1,"p95":1,"p99":1})"},
        {"cache_status", R"("")"}}},
      {"the status route's snapshot answer",
       headersOf(
           {{"X-Meshd-Stages",
             "snapshot_cache_hit=0.01,response=0.01,total=0.02,parse=0.00,auth=0.00,cache=0.01,db_wait=0.00,"
             "db_query=0.00,pq=0.00,snapshot=0.00,serialize=0.01,handler=0.02,sql_count=0,pq_count=0,"
             "cache_status=snapshot-hit"},
            {"X-Relay-Cache", "snapshot-hit"}}),
       5,
       {{"cache_ms", R"({"count":1,"p50":0.02,"p95":0.02,"p99":0.02})"},
        {"snapshot_ms", R"({"count":1,"p50":0.01,"p95":0.01,"p99":0.01})"},
        {"serialize_ms", R"({"count":1,"p50":0.02,"p95":0.02,"p99":0.02})"},
        {"db_ms", R"({"count":0})"},
        {"cache_status", R"("snapshot-hit:1")"}}},
      {"the request cache's stages, in other letter case",
       headersOf({{"X-Meshd-Stages", "Sync_Cache_Lookup=0.50,DB_Status=0.25,sync_cache_join_hit=0.25"}}),
       5,
       {{"cache_ms", R"({"count":1,"p50":0.75,"p95":0.75,"p99":0.75})"},
        {"snapshot_ms", R"({"count":1,"p50":0.75,"p95":0.75,"p99":0.75})"},
        {"db_ms", R"({"count":1,"p50":0.25,"p95":0.25,"p99":0.25})"}}},
  };
  for (const auto& c : cases) {
    // A fresh object per case keeps samples from one case out of the next one's counts and
    // percentiles.
    auto m = newCanaryMetrics();
    m->recordMeshdRequest("/r", "POST", 200, false, c.headers, c.wall);
    Json snap = m->snapshot();
    for (const auto& [key, want] : c.want) EXPECT_EQ(report(snap, "/r", key), want) << c.label << ": " << key;
  }
}

TEST(CanaryMetrics, SnapshotShape) {
  // The start time carries 900 ms on purpose: the snapshot must cut it to 17:55:21 and not round
  // up to 22.
  auto m =
      newCanaryMetrics(std::chrono::sys_days{std::chrono::December / 14 / 2026} + std::chrono::hours(17) +
                       std::chrono::minutes(55) + std::chrono::seconds(21) + std::chrono::milliseconds(900));
  Json empty = m->snapshot();
  EXPECT_EQ(
      compact(empty),
      R"({"ok":true,"process_start_at":"2026-12-14T17:55:21Z","routes":{},"scope":"process_since_start"})");

  Headers h;
  h.set("X-Relay-Cache", "hit");
  m->recordMeshdRequest("/wallet/*", "POST", 200, false, h, 1);
  m->recordMeshdRequest("/wallet/*", "POST", 200, false, h, 2);
  Json snap = m->snapshot();
  // This refers into snap, which is why the snapshot is kept in a named variable. The assertion
  // below stops the test before as_object is called on something that is not an object.
  const Json& entry = routeEntry(snap, "/wallet/*");
  ASSERT_TRUE(entry.is_object());
  std::set<std::string> keys;
  for (const auto& [k, v] : entry.as_object()) keys.insert(k);
  // The sets must match exactly, so a series added to or removed from the snapshot has to be
  // changed here as well.
  const std::set<std::string> want{
      "meshd_requests", "legacy_fallbacks", "mismatches",        "method",           "status",   "total_ms",
      "meshd_ms",       "handler_ms",       "admission_wait_ms", "db_acquire_ms",    "db_ms",    "db_wait_ms",
      "pq_ms",          "pq_verify_ms",     "snapshot_ms",       "serialize_ms",     "cache_ms", "sql_count",
      "pq_count",       "cache_status",     "queue_ms",          "response_write_ms"};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(report(snap, "/wallet/*", "cache_status"), R"("hit:2")");
}

TEST(CanaryMetrics, ProcessStart) {
  using namespace std::chrono;
  // Rounded down to the second, because a start kept in whole seconds may lie slightly before the
  // precise current time.
  const auto now = floor<seconds>(system_clock::now());
  EXPECT_GE(newCanaryMetrics()->processStart(), now);
  // The epoch value counts as "not given" and is replaced by the current time, whereas a real time
  // is kept unchanged.
  EXPECT_GE(newCanaryMetrics(system_clock::time_point{})->processStart(), now);
  const sys_seconds given = sys_days{January / 2 / 2025} + seconds(5);
  EXPECT_EQ(newCanaryMetrics(given)->processStart(), given);
}

TEST(CanaryMetrics, SeriesKeepTheLatestSamples) {
  auto m = newCanaryMetrics();
  const Headers none;
  // One request more than the series can hold, so sample 1 drops out while the request counter
  // still reaches 2049. For p95 the rank is ceil(1945.6) = 1946, whose value is 1947.
  for (int i = 1; i <= 2049; ++i) m->recordMeshdRequest("/r", "GET", 200, false, none, i);
  // Samples 2..2049: rank 1024 of 2048 is 1025, rank 2028 is 2029.
  Json snap = m->snapshot();
  EXPECT_EQ(report(snap, "/r", "total_ms"), R"({"count":2048,"p50":1025,"p95":1947,"p99":2029})");
  EXPECT_EQ(report(snap, "/r", "meshd_requests"), "2049");
  EXPECT_DOUBLE_EQ(m->routeCounters().at(0).TotalP95MS, 1947);
}

TEST(CanaryMetrics, RouteCountersSortedWithP95) {
  auto m = newCanaryMetrics();
  EXPECT_TRUE(m->routeCounters().empty());
  // Recorded out of order, with an upper-case key that sorts first by bytes.
  for (std::string_view r : {"/wallet/transfer", "/batch", "/Z", "/block/init"}) {
    for (int i = 1; i <= 20; ++i) {
      Headers h;
      const std::string v = std::to_string(i);
      for (auto name :
           {"X-Meshd-Handler-Ms", "X-Meshd-DB-Pool-Wait-Ms", "X-Meshd-Queue-Ms", "X-Meshd-Response-Write-Ms"})
        h.set(name, v);
      // The pq stage is given twice the value of the others, so its p95 of 38 shows that it landed
      // in its own field. Totals run from 101 to 120, and rank 19 of 20 is 119.
      h.set("X-Meshd-Stages", "db_insert=" + v + ",pq_verify=" + std::to_string(2 * i));
      m->recordMeshdRequest(r, "POST", 200, false, h, 100 + i);
    }
  }
  auto rows = m->routeCounters();
  std::vector<std::string> order;
  for (const auto& r : rows) order.push_back(r.Route);
  EXPECT_EQ(order, (std::vector<std::string>{"/Z", "/batch", "/block/init", "/wallet/transfer"}));
  EXPECT_EQ(rows[1], (routeMetricCounter{"/batch", 20, 0, 0, "POST", "200", 119, 19, 19, 19, 38, 19, 19}));
}

TEST(CanaryMetrics, ConcurrentRecordingKeepsEveryCount) {
  auto m = newCanaryMetrics();
  constexpr int kThreads = 8, kEach = 500;
  {
    // The threads live in an inner scope because jthread joins on destruction: after the closing
    // brace every write is finished and the totals below are final.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The index is captured by value, since the loop variable changes while the thread runs.
      threads.emplace_back([&m, t] {
        Headers h;
        h.set("X-Meshd-SQL-Count", "1");
        for (int i = 0; i < kEach; ++i) {
          m->recordMeshdRequest(t % 2 ? "/a" : "/b", "POST", 200 + (i % 2), false, h, i);
          // Takes snapshots in the middle of recording, so reading has to work alongside writers
          // without losing counts.
          if (i % 50 == 0) (void)m->snapshot();
        }
      });
    }
  }
  auto rows = m->routeCounters();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].MeshdRequests + rows[1].MeshdRequests, kThreads * kEach);
  EXPECT_EQ(rows[0].Status, "200, 201");
}

// The same answers give the same snapshot and listing whether the rows were
// made at start or on first use, and in both cases in route key byte order.
TEST(CanaryMetrics, FixedRowsAnswerLikeRowsMadeOnFirstUse) {
  // Both objects get the same start time, as it is part of the snapshot text that is compared
  // below.
  const auto start = std::chrono::sys_days{std::chrono::March / 3 / 2026};
  // The keys are unsorted, one is listed twice and one is never recorded. None of that may show: a
  // duplicate must not make a second row, and an unused row must stay hidden.
  const std::vector<std::string_view> fixedKeys = {"/d", "/b", "/unused", "/b"};
  auto fixed = newCanaryMetrics(start, fixedKeys);
  auto onFirstUse = newCanaryMetrics(start, {});
  EXPECT_EQ(compact(fixed->snapshot()), compact(onFirstUse->snapshot()));
  EXPECT_TRUE(fixed->routeCounters().empty());

  Headers h;
  h.set("X-Meshd-Handler-Ms", "2.5");
  h.set("X-Meshd-Stages", "db_lookup=1.25,cache=0.5");
  h.set("X-Relay-Cache", "miss");
  int n = 0;
  // The key "/d" comes at n = 0 and n = 4 and so collects the statuses 200 and 204. The other keys
  // test the order: upper case before lower case, and "/b" before the longer "/b/".
  for (std::string_view key : {"/d", "/a", "/c", "/b", "/d", "/A", "/b/"}) {
    for (auto* m : {&fixed, &onFirstUse}) {
      (*m)->recordMeshdRequest(key, n % 2 ? "get" : "POST", 200 + n, n % 3 == 0, h, n + 0.5);
    }
    ++n;
  }
  Json snap = fixed->snapshot();
  EXPECT_EQ(compact(snap), compact(onFirstUse->snapshot()));
  std::vector<std::string> order;
  for (const auto& [k, v] : snap.find("routes")->as_object()) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"/A", "/a", "/b", "/b/", "/c", "/d"}));
  EXPECT_EQ(report(snap, "/unused", "meshd_requests"), "<absent>");
  EXPECT_EQ(report(snap, "/d", "status"), R"("200, 204")");

  auto rows = fixed->routeCounters();
  EXPECT_EQ(rows, onFirstUse->routeCounters());
  // The list is reused and has to be emptied, or the route names from the snapshot would stay in
  // front.
  order.clear();
  for (const auto& r : rows) order.push_back(r.Route);
  EXPECT_EQ(order, (std::vector<std::string>{"/A", "/a", "/b", "/b/", "/c", "/d"}));
}

TEST(CanaryMetrics, RegistryPathsHaveRowsFromTheStart) {
  const RouteRegistry registry = NewRouteRegistry();
  // Stops the test on an empty registry, where the front() call below would be undefined.
  ASSERT_FALSE(registry.routes().empty());
  const std::string path(registry.routes().front().Path);
  auto m = newCanaryMetrics();
  // The pointer from find refers into the temporary snapshot, which lives only to the end of this
  // full expression; it must not be stored for later use.
  EXPECT_EQ(compact(*m->snapshot().find("routes")), "{}");
  m->recordMeshdRequest(path, "GET", 501, false, Headers(), 1);
  m->recordMeshdRequest("/not-a-registry-path", "GET", 404, false, Headers(), 1);
  auto rows = m->routeCounters();
  ASSERT_EQ(rows.size(), 2u);
  // Compared as a set, because the order of the two rows depends on which path the registry lists
  // first.
  std::set<std::string> routes{rows[0].Route, rows[1].Route};
  EXPECT_EQ(routes, (std::set<std::string>{path, "/not-a-registry-path"}));
}

// Rows made at start and rows made on first use, written by many threads while
// others read: no count or sample is lost.
TEST(CanaryMetrics, ConcurrentRecordingOnFixedAndNewRows) {
  const std::vector<std::string_view> fixedKeys = {"/fixed-a", "/fixed-b"};
  auto m = newCanaryMetrics(std::chrono::system_clock::now(), fixedKeys);
  // Captured by reference in the threads, so the array must outlive them; the inner scope below
  // joins them before it goes away.
  const std::string_view keys[] = {"/fixed-a", "/fixed-b", "/new-a", "/new-b"};
  constexpr int kThreads = 8, kEach = 700;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&m, &keys, t] {
        Headers h;
        h.set("X-Meshd-Handler-Ms", "1");
        for (int i = 0; i < kEach; ++i) {
          // 700 is a multiple of 4, so each thread hits each key 175 times, making 8 * 175 = 1400
          // per key. Within one thread a key always meets the same parity of i and hence the same
          // method; both methods reach every key only because the threads start at different
          // offsets.
          m->recordMeshdRequest(keys[(t + i) % 4], i % 2 ? "GET" : "POST", 200, i % 7 == 0, h, i);
          if (i % 100 == 0) {
            (void)m->snapshot();
            (void)m->routeCounters();
          }
        }
      });
    }
  }
  Json snap = m->snapshot();
  constexpr int kPerKey = kThreads * kEach / 4;  // 1400: under the series limit for handler_ms
  for (std::string_view key : keys) {
    EXPECT_EQ(report(snap, key, "meshd_requests"), std::to_string(kPerKey)) << key;
    EXPECT_EQ(routeEntry(snap, key).find("handler_ms")->find("count")->as_uint(),
              static_cast<uint64_t>(kPerKey))
        << key;
    EXPECT_EQ(report(snap, key, "method"), R"("GET, POST")") << key;
  }
  int64_t fallbacks = 0;
  for (const auto& r : m->routeCounters()) fallbacks += r.LegacyFallbacks;
  // Counts the multiples of 7 from 0 to 699, rounding up because 0 is one of them: (700 + 6) / 7 =
  // 100 for each thread, 800 in all.
  EXPECT_EQ(fallbacks, kThreads * ((kEach + 6) / 7));
}

TEST(SlowRouteSample, ThresholdAndLine) {
  Headers slow;
  slow.set("X-Meshd-Stages", "parse=0.41,total=150.00");
  slow.set("X-Meshd-SQL-Count", "3");
  slow.set("X-Relay-Cache", "miss");
  Headers longPoll;
  longPoll.set("X-Meshd-Intentional-Wait-Ms", "30000");

  struct Case {
    std::string label;
    // An empty optional means the variable is unset, which differs from setting it to "0": unset
    // uses the default of 100, while 0 turns the sampling off.
    std::optional<std::string> env;
    const Headers* headers;
    // The active time decides, not the stage header: slow carries total=150.00 in each case, yet a
    // wall time of 99.9 logs nothing. The comparison is strict, so exactly 100 is not logged. For
    // the long poll, 30012.5 - 30000 = 12.5 is below the threshold.
    double wall;
    bool logged;
  } cases[] = {
      {"default threshold, above", std::nullopt, &slow, 150.254, true},
      {"default threshold, equal", std::nullopt, &slow, 100, false},
      {"default threshold, below", std::nullopt, &slow, 99.9, false},
      {"threshold 0 turns it off", "0", &slow, 5000, false},
      {"negative turns it off", "-10", &slow, 5000, false},
      {"lower threshold", "10", &slow, 10.5, true},
      {"unreadable threshold falls back to 100", "soon", &slow, 50, false},
      {"long poll waits do not count", std::nullopt, &longPoll, 30012.5, false},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    if (c.env) {
      env.set("RELAY_SLOW_SAMPLE_MS", *c.env);
    } else {
      env.unset("RELAY_SLOW_SAMPLE_MS");
    }
    LogCapture capture;
    logSlowRouteSample("/wallet/*", "POST", 200, *c.headers, c.wall);
    auto lines = capture.lines();
    EXPECT_EQ(lines.size(), c.logged ? 1u : 0u) << c.label;
  }

  EnvGuard env;
  env.unset("RELAY_SLOW_SAMPLE_MS");
  LogCapture capture;
  logSlowRouteSample("/wallet/*", "POST", 409, slow, 150.254);
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  // Searches for a part of the line, leaving open what comes before the level but fixing the field
  // order and the final newline. Times have two decimals, absent headers print as empty quotes,
  // and the stage list is quoted.
  EXPECT_NE(
      line.find(
          "level=INFO msg=\"relay slow route sample\" route=/wallet/* method=POST status=409 "
          "handler_ms=150.25 wall_ms=150.25 intentional_wait_ms=\"\" stages=\"parse=0.41,total=150.00\" "
          "sql_count=3 pq_count=\"\" cache=miss\n"),
      std::string::npos)
      << line;

  // Ten times the threshold is a warning; up to it, an information.
  for (const auto& [wall, level] : {std::pair{1000.0, "level=INFO "}, std::pair{1000.5, "level=WARN "}}) {
    // Replaces the sink of the outer capture, which is still alive but no longer needed since its
    // lines were copied above.
    LogCapture more;
    logSlowRouteSample("/wallet/signup", "POST", 200, slow, wall);
    ASSERT_EQ(more.lines().size(), 1u) << wall;
    EXPECT_TRUE(more.lines()[0].find(level) != std::string::npos) << more.lines()[0];
  }
}

TEST(RouteCompletion, RecordsUnderTheRowPath) {
  App app;
  RouteSpec row{"GET", "/wallet/*", "active", "", false, "", 0};
  const Instant start = std::chrono::steady_clock::now();
  {
    FakeWriter w;
    writeJSON(w, 404, Json::obj({{"ok", false}}), start);
    // The metrics are not set yet at this point, so this request must be missing from the count of
    // 2 checked below.
    recordRouteCompletion(app, row, "HEAD", w, start);  // no metrics: nothing to count, no failure
  }
  app.metrics = newCanaryMetrics();
  {
    FakeWriter w;
    stageTimings t(start);
    t.mark("db_lookup");
    t.setCacheStatus("hit");
    // The stage and cache headers go on the writer before the answer is written, since
    // recordRouteCompletion takes its samples from what the writer holds.
    t.writeHeader(w);
    writeJSON(w, 404, Json::obj({{"ok", false}}), start);
    recordRouteCompletion(app, row, "HEAD", w, start);
  }
  {
    FakeWriter w;  // a handler that wrote nothing counts as 200
    // This overload takes no method and uses the one of the row, which is where GET in the method
    // list comes from. HEAD comes from the explicit argument above.
    recordRouteCompletion(app, row, w, start);
  }
  Json snap = app.metrics->snapshot();
  EXPECT_EQ(report(snap, "/wallet/*", "meshd_requests"), "2");
  EXPECT_EQ(report(snap, "/wallet/*", "method"), R"("GET, HEAD")");
  EXPECT_EQ(report(snap, "/wallet/*", "status"), R"("200, 404")");
  EXPECT_EQ(report(snap, "/wallet/*", "cache_status"), R"("hit:1")");
  // The writer's default headers are samples too.
  EXPECT_EQ(routeEntry(snap, "/wallet/*").find("handler_ms")->find("count")->as_uint(), 1u);
  EXPECT_EQ(routeEntry(snap, "/wallet/*").find("queue_ms")->find("count")->as_uint(), 1u);
}

}  // namespace
}  // namespace meshd::frame
