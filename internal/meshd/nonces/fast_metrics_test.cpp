/*
 * Checks the fast-path counters through their public functions: record some calls, take a snapshot
 * and compare its fields or its whole JSON text. Each test gets a new fixture with fresh nonce
 * state and the four environment variables unset, so counts start at zero and defaults apply until
 * a test sets something. The last test records from several threads to show that no increment is
 * lost.
 */
#include "meshd/nonces/fast_metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "meshd/frame/env_test_support.h"
#include "meshd/nonces/nonces.h"
#include "meshd/nonces/state.h"
#include "platform/json/writer.h"

namespace meshd::nonces {
namespace {

using platform::json::Json;

// Gives a marker text when encoding fails, so the comparison fails visibly instead of
// dereferencing an empty result.
std::string text(const Json& v) {
  auto s = platform::json::dump(v);
  return s ? *s : std::string("<unencodable>");
}

class FastMetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears the switches and the threshold, since values set on the machine running the tests
    // would change the expected defaults.
    for (auto k : {"RELAY_FAST_READ_NONCE_ENABLED", "RELAY_NONCE_FAST_PATH", "RELAY_FAST_READ_NONCE_FALLBACK",
                   "RELAY_FAST_READ_NONCE_SLOW_MS"}) {
      env_.unset(k);
    }
    app_.nonces = newState(app_);
  }
  // Declared before app_, so it is destroyed after it and the App never outlives the guard.
  frame::test_support::EnvGuard env_;
  frame::App app_;
};

TEST_F(FastMetricsTest, FreshSnapshotHasTheTwelveKeysAtZero) {
  Json s = walletNonceFastMetricsSnapshot(app_);
  EXPECT_EQ(
      text(s),
      R"({"batch_hit_count":0,"enabled":true,"error_count":0,"fallback_count":0,"fallback_enabled":true,)"
      R"("hit_count":0,"hit_rate":0,"latest_error":"","latest_slow_sample":null,"slow_count":0,)"
      R"("top_fallback_reasons":[],"updated_at_unix":0})");
  ASSERT_NE(s.find("hit_rate"), nullptr);
  // Checked apart from the text, because an integer 0 and a double 0 both print as 0.
  EXPECT_TRUE(s.find("hit_rate")->is_double());

  // An App without nonce state reports the same zero picture.
  frame::App bare;
  EXPECT_EQ(text(walletNonceFastMetricsSnapshot(bare)), text(s));
  recordWalletNonceFastHit(bare, "read_nonce_fast");  // no state: nothing to count, no crash
}

// Four answered calls and one fallback give 4 / 5 = 0.8. If the two errors counted as well, the
// rate would be 4 / 7.
TEST_F(FastMetricsTest, HitRateCountsHitsAndFallbacksNotErrors) {
  for (int i = 0; i < 3; ++i) recordWalletNonceFastHit(app_, "read_nonce_fast");
  recordWalletNonceFastHit(app_, "read_nonce_batch_fast");
  recordWalletNonceFastFallback(app_, "fast_nonce_schema_missing");
  recordWalletNonceFastError(app_, "wallet_nonce_read_fast_issue_failed");
  recordWalletNonceFastError(app_, "wallet_nonce_read_fast_batch_issue_failed");
  Json s = walletNonceFastMetricsSnapshot(app_);
  EXPECT_EQ(*s.find("hit_count"), Json(3u));
  EXPECT_EQ(*s.find("batch_hit_count"), Json(1u));
  EXPECT_EQ(*s.find("fallback_count"), Json(1u));
  EXPECT_EQ(*s.find("error_count"), Json(2u));
  EXPECT_DOUBLE_EQ(s.find("hit_rate")->as_double(), 0.8);
  // Both errors are counted, but only the later one is kept as text.
  EXPECT_EQ(*s.find("latest_error"), Json("wallet_nonce_read_fast_batch_issue_failed"));
  EXPECT_GT(s.find("updated_at_unix")->as_int(), 0);
}

TEST_F(FastMetricsTest, FallbackReasonsSortedAndCut) {
  // "b" is recorded first and still comes second: both have a count of 2, and the tie goes to the
  // smaller name.
  for (auto r : {"b", "a", "b", "a", "c"}) recordWalletNonceFastFallback(app_, r);
  EXPECT_EQ(text(walletNonceFastFallbackReasonsSnapshot(app_, 5)),
            R"([{"count":2,"reason":"a"},{"count":2,"reason":"b"},{"count":1,"reason":"c"}])");
  // A limit below 1 still gives one row.
  EXPECT_EQ(text(walletNonceFastFallbackReasonsSnapshot(app_, 0)), R"([{"count":2,"reason":"a"}])");

  // Makes seven distinct reasons, two more than the snapshot keeps. The five with a count of 1 are
  // ordered by name, so "f" and "g" are the ones cut.
  for (auto r : {"d", "e", "f", "g"}) recordWalletNonceFastFallback(app_, r);
  Json top = *walletNonceFastMetricsSnapshot(app_).find("top_fallback_reasons");
  ASSERT_EQ(top.size(), 5u);
  EXPECT_EQ(text(top), R"([{"count":2,"reason":"a"},{"count":2,"reason":"b"},{"count":1,"reason":"c"},)"
                       R"({"count":1,"reason":"d"},{"count":1,"reason":"e"}])");
}

TEST_F(FastMetricsTest, BlankReasonsBecomeUnknown) {
  recordWalletNonceFastFallback(app_, "  ");
  recordWalletNonceFastFallback(app_, " fast_nonce_schema_missing ");
  recordWalletNonceFastError(app_, "\t");
  Json s = walletNonceFastMetricsSnapshot(app_);
  // The padded reason is stored trimmed. Both rows have a count of 1, so
  // "fast_nonce_schema_missing" precedes "unknown" by name.
  EXPECT_EQ(text(*s.find("top_fallback_reasons")),
            R"([{"count":1,"reason":"fast_nonce_schema_missing"},{"count":1,"reason":"unknown"}])");
  EXPECT_EQ(*s.find("latest_error"), Json("unknown"));
}

TEST_F(FastMetricsTest, SlowSamples) {
  // Default threshold 50: exactly 50 ms is not slow, 50.004 ms is and reads 50.
  recordWalletNonceFastSlowSample(app_, "read_nonce_fast", 1, 50.0);
  EXPECT_EQ(*walletNonceFastMetricsSnapshot(app_).find("slow_count"), Json(0u));
  // Covers three fallbacks in one call: an empty operation gets the default name, 0 items become
  // 1, and the duration is rounded after it was judged slow.
  recordWalletNonceFastSlowSample(app_, "", 0, 50.004);
  Json s = walletNonceFastMetricsSnapshot(app_);
  EXPECT_EQ(*s.find("slow_count"), Json(1u));
  const Json& sample = *s.find("latest_slow_sample");
  ASSERT_TRUE(sample.is_record());
  // Fields are read by index, so this also pins their order in the record.
  const auto& f = sample.as_record().fields;
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(f[0], (std::pair<std::string, Json>{"operation", Json("read_nonce_fast")}));
  EXPECT_EQ(f[1].first, "db_issue_ms");
  EXPECT_DOUBLE_EQ(f[1].second.as_double(), 50.0);
  EXPECT_EQ(f[2], (std::pair<std::string, Json>{"item_count", Json(1)}));  // 0 items count as 1
  EXPECT_EQ(f[3].first, "threshold_ms");
  EXPECT_DOUBLE_EQ(f[3].second.as_double(), 50.0);
  EXPECT_EQ(f[4].first, "unix");
  // Holds even if the second changes during the call, because both values come from the same clock
  // reading.
  EXPECT_EQ(f[4].second, *s.find("updated_at_unix"));

  // A second slow call replaces the sample: the name is trimmed, 80.126 rounds to 80.13 and a
  // positive item count is kept as given.
  recordWalletNonceFastSlowSample(app_, " read_nonce_batch_fast ", 7, 80.126);
  Json later = walletNonceFastMetricsSnapshot(app_);
  const auto& g = later.find("latest_slow_sample")->as_record().fields;
  EXPECT_EQ(g[0].second, Json("read_nonce_batch_fast"));
  EXPECT_DOUBLE_EQ(g[1].second.as_double(), 80.13);
  EXPECT_EQ(g[2].second, Json(7));

  // A threshold of 0 (or below) means no call is ever slow.
  for (auto off : {"0", "-5"}) {
    env_.set("RELAY_FAST_READ_NONCE_SLOW_MS", off);
    recordWalletNonceFastSlowSample(app_, "read_nonce_fast", 1, 100000.0);
  }
  // Still 2 from the calls above, although both calls with the threshold off took 100000 ms.
  EXPECT_EQ(*walletNonceFastMetricsSnapshot(app_).find("slow_count"), Json(2u));
  env_.set("RELAY_FAST_READ_NONCE_SLOW_MS", "10");
  // Shows that a new threshold applies to the next call: 10.5 ms is slow against 10, though it
  // would not be against the default 50.
  recordWalletNonceFastSlowSample(app_, "read_nonce_fast", 1, 10.5);
  EXPECT_EQ(*walletNonceFastMetricsSnapshot(app_).find("slow_count"), Json(3u));
}

TEST_F(FastMetricsTest, Switches) {
  // Each row gives the two variables and the expected state. An empty first variable counts as
  // unset, so {"", "0"} is off. {"yes", "0"} is on, because the unreadable first value still keeps
  // the second from being consulted. "off" is no strict spelling and leaves the path on.
  struct Case {
    const char* enabled;  // nullptr: unset
    const char* legacy;
    bool want;
  } cases[] = {
      {nullptr, nullptr, true}, {nullptr, "0", false},  {nullptr, "1", true},    {"", "0", false},
      {"0", nullptr, false},    {"false", "1", false},  {"F", nullptr, false},   {"1", "0", true},
      {"yes", "0", true},       {"off", nullptr, true}, {"True", nullptr, true},
  };
  for (const auto& c : cases) {
    if (c.enabled)
      env_.set("RELAY_FAST_READ_NONCE_ENABLED", c.enabled);
    else
      env_.unset("RELAY_FAST_READ_NONCE_ENABLED");
    // Unset explicitly, as the value from the previous row would otherwise carry over into this
    // one.
    if (c.legacy)
      env_.set("RELAY_NONCE_FAST_PATH", c.legacy);
    else
      env_.unset("RELAY_NONCE_FAST_PATH");
    EXPECT_EQ(nonceFastPathEnabled(), c.want)
        << (c.enabled ? c.enabled : "<unset>") << " / " << (c.legacy ? c.legacy : "<unset>");
    EXPECT_EQ(*walletNonceFastMetricsSnapshot(app_).find("enabled"), Json(c.want));
  }
  // This switch goes through envBool, which takes "off" as false, unlike the strict spellings of
  // the enabled switch above.
  env_.set("RELAY_FAST_READ_NONCE_FALLBACK", "off");
  EXPECT_EQ(*walletNonceFastMetricsSnapshot(app_).find("fallback_enabled"), Json(false));
}

TEST_F(FastMetricsTest, ConcurrentRecordsAreAllCounted) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads are already running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        // Each thread alternates over 1000 rounds, giving 500 plain and 500 batch hits; eight
        // threads make 4000 of each.
        recordWalletNonceFastHit(app_, (i % 2) ? "read_nonce_batch_fast" : "read_nonce_fast");
        // Four threads have an odd t and four an even one, so each reason gets 4 * 1000 = 4000.
        // The equal counts put "even" first.
        recordWalletNonceFastFallback(app_, t % 2 ? "odd" : "even");
        recordWalletNonceFastError(app_, "e");
      }
    });
  }
  // Joining first makes every relaxed increment visible to the snapshot below, so the totals can
  // be compared exactly.
  for (auto& th : threads) th.join();
  Json s = walletNonceFastMetricsSnapshot(app_);
  EXPECT_EQ(*s.find("hit_count"), Json(4000u));
  EXPECT_EQ(*s.find("batch_hit_count"), Json(4000u));
  EXPECT_EQ(*s.find("fallback_count"), Json(8000u));
  EXPECT_EQ(*s.find("error_count"), Json(8000u));
  EXPECT_EQ(text(*s.find("top_fallback_reasons")),
            R"([{"count":4000,"reason":"even"},{"count":4000,"reason":"odd"}])");
}

}  // namespace
}  // namespace meshd::nonces
