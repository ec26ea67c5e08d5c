// The pure rules of the metrics: route classes and sample classes, load
// periods and their buckets, the request totals of a minute row and the node
// identity the rows are stored under.
#include <gtest/gtest.h>

#include <chrono>

#include "meshd/frame/env_test_support.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/metrics/load_periods.h"
#include "meshd/metrics/relay_metrics.h"
#include "meshd/metrics/route_classes.h"
#include "platform/json/reader.h"

namespace meshd::metrics {
namespace {

using frame::test_support::EnvGuard;
using platform::json::Json;
using namespace std::chrono_literals;

// Builds the time from calendar parts without any time zone, so the expected bucket starts below
// are UTC, like the code under test.
SysTime utc(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  return std::chrono::sys_days(std::chrono::year(y) / m / d) + std::chrono::hours(hh) + std::chrono::minutes(mm) +
         std::chrono::seconds(ss);
}

// The table pins both the class and the background flag, which do not follow from each other:
// "/network/relay/sync/status" and "/network/relay/sync/pull" are both "system", but only the
// second is background, while the "/proxy" pull route is background and yet "other". Blank routes
// and the bare "/wallet" must end as "other".
TEST(MetricRules, RouteClasses) {
  struct Case {
    const char* route;
    const char* cls;
    bool background;
  } cases[] = {
      {"/wallet/balance", "hot_api", false},
      {"/wallet/transfer/multiple", "hot_api", false},
      {"/host/listing", "hot_api", false},
      {"/host/stats", "hot_api", false},
      {"  /zk/coupon  ", "hot_api", false},
      {"/wallet", "other", false},
      {"/network/relay/sync/status", "system", false},
      {"/network/node/heartbeat", "system", false},
      {"/sync/export", "system", false},
      {"/network/relay/sync/pull", "system", true},
      {"/proxy/network/relay/events/pull", "other", true},
      {"/network/relay/sync/export/x", "system", true},
      {"/console/api/load", "admin", false},
      {"/admin/x", "admin", false},
      {"/healthz", "other", false},
      {"", "other", false},
      {"   ", "other", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(adminLatencyRouteClass(c.route), c.cls) << c.route;
    // The hot check has to agree with the class for every row, since adminMetricsTotals relies on
    // it alone to admit a route's latency.
    EXPECT_EQ(adminLatencyRouteIsHotAPI(c.route), std::string(c.cls) == "hot_api") << c.route;
    EXPECT_EQ(adminLatencyRouteIsBackground(c.route), c.background) << c.route;
  }
}

// The rows fix the order of the rules. The outlier limit, 5 by default, is tested before the
// minimum: with a minimum of 2, 3 samples are still "outlier" and 5 are "qualified". The heatmap
// setting wins over the other minimum, but "0" or "many" does not count as set, so the 30 applies.
// Unreadable text in the other two falls back to 20 and 5.
TEST(MetricRules, SampleClasses) {
  struct Case {
    const char* heatmap;  // RELAY_HEATMAP_MIN_SAMPLES, nullptr for unset
    const char* broken;   // RELAY_ADMIN_LATENCY_MIN_SAMPLES_FOR_BROKEN
    const char* outlier;  // RELAY_HEATMAP_OUTLIER_SAMPLES
    int64_t samples;
    int64_t minimum;
    const char* cls;
  } cases[] = {
      {nullptr, nullptr, nullptr, 0, 20, "empty"},     {nullptr, nullptr, nullptr, -3, 20, "empty"},
      {nullptr, nullptr, nullptr, 4, 20, "outlier"},   {nullptr, nullptr, nullptr, 5, 20, "warming"},
      {nullptr, nullptr, nullptr, 19, 20, "warming"},  {nullptr, nullptr, nullptr, 20, 20, "qualified"},
      {"2", nullptr, nullptr, 3, 2, "outlier"},        {"2", nullptr, nullptr, 5, 2, "qualified"},
      {"0", "30", nullptr, 25, 30, "warming"},         {"many", "30", nullptr, 30, 30, "qualified"},
      {nullptr, "junk", "1", 1, 20, "warming"},        {nullptr, nullptr, "x", 4, 20, "outlier"},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    // Each variable is either set or unset in every round, so neither the caller's environment nor
    // an earlier row can decide a result.
    c.heatmap ? env.set("RELAY_HEATMAP_MIN_SAMPLES", c.heatmap) : env.unset("RELAY_HEATMAP_MIN_SAMPLES");
    c.broken ? env.set("RELAY_ADMIN_LATENCY_MIN_SAMPLES_FOR_BROKEN", c.broken)
             : env.unset("RELAY_ADMIN_LATENCY_MIN_SAMPLES_FOR_BROKEN");
    c.outlier ? env.set("RELAY_HEATMAP_OUTLIER_SAMPLES", c.outlier) : env.unset("RELAY_HEATMAP_OUTLIER_SAMPLES");
    EXPECT_EQ(adminLatencyMinSamplesForBroken(), c.minimum) << c.samples;
    EXPECT_EQ(adminLatencySampleClass(c.samples), c.cls) << c.samples;
  }
}

// Ids are matched whole after trimming and lowering: " 7D " is found, but "[7d 24h]", which merely
// contains ids, gets the 30m record, as do the empty text and unlisted periods such as "6h".
TEST(MetricRules, LoadPeriodsAndBuckets) {
  struct Choice {
    const char* text;
    const char* id;
  } choices[] = {{"30m", "30m"}, {" 7D ", "7d"}, {"24H", "24h"}, {"30d", "30d"}, {"6h", "30m"},
                 {"1h", "30m"},  {"5m", "30m"},  {"", "30m"},     {"[7d 24h]", "30m"}};
  for (const auto& c : choices) EXPECT_EQ(adminLoadPeriodSpec(c.text).id, c.id) << c.text;
  EXPECT_EQ(adminLoadPeriodSpec("24h").buckets, 24);
  EXPECT_EQ(adminLoadPeriodSpec("30d").bucketWidth, 24h);
  EXPECT_EQ(adminLoadPeriodSpec("x").label, "30 минут");

  // The time has odd minutes and seconds, so each width has something to cut: 14:05:37 becomes
  // 14:05:00, 14:00:00 or midnight. The last two rows below cover the edges: one second before
  // midnight stays on its own day, and a time already on a boundary does not move.
  const SysTime t = utc(2026, 3, 5, 14, 5, 37);
  struct Bucket {
    const char* period;
    SysTime at;
    SysTime start;
    const char* label;
  } buckets[] = {
      {"30m", t, utc(2026, 3, 5, 14, 5, 0), "14:05"},
      {"24h", t, utc(2026, 3, 5, 14, 0, 0), "05.03 14:00"},
      {"7d", t, utc(2026, 3, 5, 0, 0, 0), "05.03"},
      {"30d", utc(2026, 3, 5, 23, 59, 59), utc(2026, 3, 5, 0, 0, 0), "05.03"},
      {"30m", utc(2026, 12, 31, 0, 0, 0), utc(2026, 12, 31, 0, 0, 0), "00:00"},
  };
  for (const auto& c : buckets) {
    const adminLoadPeriod& p = adminLoadPeriodSpec(c.period);
    // The label is made from the floored start, not from c.at, in the order a chart would use, so
    // a wrong start shows up in both checks.
    const SysTime start = adminLoadBucketEnd(c.at, p.bucketWidth);
    EXPECT_EQ(start, c.start) << c.period;
    EXPECT_EQ(adminLoadBucketLabel(start, p), c.label) << c.period;
  }
}

// With both settings unset a hot route needs 20 samples. The rows separate three things: requests
// and errors add up over all but background routes, latency comes from hot routes with enough
// samples, and each maximum is taken by itself. In the last row 30 + 30 requests give 60, the 1000
// background ones are left out, and the 6 ms and 1.5 ms come from different routes.
TEST(MetricRules, RequestTotalsOfASnapshot) {
  EnvGuard env;
  env.unset("RELAY_HEATMAP_MIN_SAMPLES");
  env.unset("RELAY_ADMIN_LATENCY_MIN_SAMPLES_FOR_BROKEN");
  struct Case {
    const char* name;
    const char* snapshot;
    int64_t requests, errors;
    double latency, dbWait;
  } cases[] = {
      {"no routes", R"({"ok":true})", 0, 0, 0, 0},
      {"routes of another type", R"({"routes":[1,2]})", 0, 0, 0, 0},
      {"a hot route with enough samples",
       R"({"routes":{"/wallet/transfer":{"meshd_requests":25,"mismatches":2,
           "total_ms":{"count":25,"p95":12.34567},"db_wait_ms":{"count":25,"p95":3.0004}}}})",
       25, 2, 12.346, 3.0},
      {"total_ms count 0 falls back to meshd_requests",
       R"({"routes":{"/wallet/balance":{"meshd_requests":20,"total_ms":{"count":0},"meshd_ms":{"count":3,"p95":99}}}})",
       20, 0, 0, 0},
      {"meshd_ms used when total_ms is empty",
       R"({"routes":{"/block/validate":{"meshd_requests":1,"total_ms":{},"meshd_ms":{"count":30,"p95":7.5}}}})", 1, 0,
       7.5, 0},
      {"few samples: counted, latency left out",
       R"({"routes":{"/wallet/transfer":{"meshd_requests":19,"total_ms":{"count":19,"p95":500}}}})", 19, 0, 0, 0},
      {"a system route adds requests, not latency",
       R"({"routes":{"/network/relay/sync/status":{"meshd_requests":"40","mismatches":1,"total_ms":{"count":40,"p95":900}}}})",
       40, 1, 0, 0},
      {"background routes add nothing",
       R"({"routes":{"/network/relay/sync/pull":{"meshd_requests":1000,"mismatches":9},
           "/wallet/transfer":{"meshd_requests":30,"total_ms":{"count":30,"p95":4},"db_wait_ms":{"p95":1.5}},
           "/wallet/balance":{"meshd_requests":30,"total_ms":{"count":30,"p95":6},"db_wait_ms":{"p95":0.5}},
           "/junk":"x"}})",
       60, 0, 6, 1.5},
  };
  for (const auto& c : cases) {
    // The parse result is dereferenced directly, so every snapshot in the table must be
    // well-formed JSON.
    const auto t = adminMetricsTotals(*platform::json::parse(c.snapshot));
    EXPECT_EQ(t.requests, c.requests) << c.name;
    EXPECT_EQ(t.errors, c.errors) << c.name;
    // Exact comparison of doubles works because the totals are rounded to three decimals: 12.34567
    // must come out as 12.346, and 3.0004 as 3.0.
    EXPECT_EQ(t.latencyP95MS, c.latency) << c.name;
    EXPECT_EQ(t.dbWaitP95MS, c.dbWait) << c.name;
  }
}

TEST(MetricRules, NodeIdentity) {
  platform::http::Request req;
  req.headers.set("Host", "direct.example:8080");
  // Both hosts are present here, so the row passes only if the forwarded one wins over "inner" and
  // loses its surrounding spaces.
  platform::http::Request forwarded;
  forwarded.headers.set("Host", "inner");
  forwarded.headers.set("X-Forwarded-Host", " outer.example ");
  forwarded.headers.set("X-Forwarded-Proto", "https");
  struct Case {
    const char* name;
    const char* publicURL;
    const char* appURL;
    const platform::http::Request* req;
    const char* url;  // "local" for the local identity
  } cases[] = {
      {"public URL first", "r1.example", "https://app.example", &req, "https://r1.example/"},
      {"app URL next", nullptr, "http://app.example/peer", &req, "http://app.example/"},
      {"a public URL that does not normalise wins anyway", "ftp://bad", "https://app.example", &req, "local"},
      {"blank settings fall through to the request", "  ", "", &forwarded, "https://outer.example/"},
      {"the request's own host", nullptr, nullptr, &req, "http://direct.example:8080/"},
      {"nothing at all", nullptr, nullptr, nullptr, "local"},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    c.publicURL ? env.set("RELAY_PUBLIC_URL", c.publicURL) : env.unset("RELAY_PUBLIC_URL");
    c.appURL ? env.set("APP_URL", c.appURL) : env.unset("APP_URL");
    const relayNodeIdentity id = adminRelayNodeIdentity(c.req);
    EXPECT_EQ(id.url, c.url) << c.name;
    // The id is hashed from the normalised URL, trailing slash included; hashing the raw setting
    // would give the node another identity.
    EXPECT_EQ(id.id, std::string(c.url) == "local" ? "local" : frame::stableRelayPeerID(c.url)) << c.name;
  }
  // The base URL does not depend on the environment and has no trailing slash; the slash in the
  // expected identities comes from normalising.
  EXPECT_EQ(adminRequestBaseURL(nullptr), "");
  EXPECT_EQ(adminRequestBaseURL(&forwarded), "https://outer.example");
}

}  // namespace
}  // namespace meshd::metrics
