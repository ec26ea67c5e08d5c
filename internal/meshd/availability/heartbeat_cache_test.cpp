// The heartbeat list cache and the coalesced write: keys, lifetimes and
// clamps of the settings, one write per id of a burst, a bounded pending set,
// failed writes kept for a later pass, and the last pass at stop.
#include "meshd/availability/routes/heartbeat_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "meshd/availability/availability_test_support.h"
#include "meshd/availability/routes/state.h"
#include "meshd/frame/app_test_support.h"
#include "meshd/frame/env_test_support.h"

namespace meshd::availability {
namespace {

using namespace std::chrono_literals;
using frame::test_support::dbTestContext;

// Builds a heartbeat as the store takes it, with no acceptance checks. The payload hash is made of
// the id and the status alone, so two beats of one id that differ only in reportedAt share a hash
// and the upsert leaves the first row as it is. To refresh a stored row a test must change both,
// as from ok to down with a later time.
NodeHeartbeat beat(const std::string& id, const std::string& status = "ok", int64_t reportedAt = 1700000000) {
  NodeHeartbeat h;
  h.HeartbeatID = id;
  h.NodeID = "relay-a";
  h.NodeType = "relay";
  h.NodeWalletID = "wallet-a";
  h.ReportedAt = reportedAt;
  h.ObservedAt = 1700000001;
  h.Status = status;
  h.Source = "self_report";
  h.SignatureStatus = "verified";
  h.RawPayloadHash = "hash-" + id + "-" + status;
  return h;
}

// Each row gives a variable, its text, the expected duration and the function that reads it. For
// the cache lifetime both 0 and the unreadable "soon" end at the default of 2s. The coalesce wait
// is held between 25ms and 2s, so 5ms is raised to 25ms and 10s is cut to 2s.
TEST(HeartbeatSettings, DurationsFallBackAndAreClamped) {
  frame::test_support::EnvGuard env;
  const frame::test_support::DurationSetting rows[] = {
      {"RELAY_HEARTBEATS_CACHE_TTL", "0", 2s, heartbeatsCacheTTL},
      {"RELAY_HEARTBEATS_CACHE_TTL", "soon", 2s, heartbeatsCacheTTL},
      {"RELAY_HEARTBEATS_CACHE_TTL", "750ms", 750ms, heartbeatsCacheTTL},
      {"RELAY_HEARTBEATS_FLUSH_COALESCE", std::nullopt, 250ms, heartbeatsFlushCoalesce},
      {"RELAY_HEARTBEATS_FLUSH_COALESCE", "5ms", 25ms, heartbeatsFlushCoalesce},
      {"RELAY_HEARTBEATS_FLUSH_COALESCE", "10s", 2s, heartbeatsFlushCoalesce},
      {"RELAY_HEARTBEATS_FLUSH_RETRY", "1m", 30s, heartbeatsFlushRetry},
      {"RELAY_HEARTBEATS_FLUSH_RETRY", "-1s", 1s, heartbeatsFlushRetry},
      {"RELAY_HEARTBEATS_FLUSH_TIMEOUT", "100ms", 250ms, heartbeatsFlushTimeout},
      {"RELAY_HEARTBEATS_FLUSH_TIMEOUT", "1m", 10s, heartbeatsFlushTimeout},
  };
  frame::test_support::expectDurationSettings(env, rows);
}

TEST(HeartbeatCache, KeysShareBoundedLimitsAndHitsAreCopiesUntilAHeartbeat) {
  // The node id is trimmed and a limit of 0 or below counts as 100, while 9999 is cut to 500.
  // Requests that would run the same query therefore share one entry.
  EXPECT_EQ(heartbeatsCacheKey("n", "relay", "", 0, false), heartbeatsCacheKey(" n ", "relay", "", 100, false));
  EXPECT_EQ(heartbeatsCacheKey("n", "relay", "", -3, false), heartbeatsCacheKey("n", "relay", "", 100, false));
  EXPECT_EQ(heartbeatsCacheKey("n", "", "", 9999, false), heartbeatsCacheKey("n", "", "", 500, false));
  EXPECT_NE(heartbeatsCacheKey("n", "", "", 100, false), heartbeatsCacheKey("n", "", "", 100, true));
  // Joined without borders both keys would begin with "abc", and one request would be answered
  // with another's list.
  EXPECT_NE(heartbeatsCacheKey("ab", "c", "", 1, false), heartbeatsCacheKey("a", "bc", "", 1, false));

  frame::App app;
  app.availability = newState();
  const std::string key = heartbeatsCacheKey("n", "", "", 0, false);
  EXPECT_FALSE(cachedHeartbeats(app, key));
  storeHeartbeats(app, key, Json::obj({{"count", 1}}));
  // The hit is changed and the key is read again. The second read must still give 1, which shows
  // that callers get a copy and cannot alter the cached list.
  auto hit = cachedHeartbeats(app, key);
  ASSERT_TRUE(hit);
  (*hit)["count"] = 2;
  EXPECT_EQ(*cachedHeartbeats(app, key), Json::obj({{"count", 1}}));
  invalidateHeartbeatsCache(app);
  EXPECT_FALSE(cachedHeartbeats(app, key));

  // Many distinct requests between heartbeats never grow the map past its bound.
  for (int i = 0; i < 3000; ++i) storeHeartbeats(app, heartbeatsCacheKey(std::to_string(i), "", "", 0, false), Json::object());
  // The 3000 keys differ in their node id, so without a bound the map would hold 3000 entries.
  EXPECT_LE(app.availability->heartbeatsCache.size(), 1024u);
}

class HeartbeatFlush : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::connectWithCheckPool(app_, check_, "availability_flush");
    // A fatal assertion in the helper ends only the helper, so without this return the set-up
    // would go on to use a pool that was never connected.
    if (HasFatalFailure()) return;
    app_.availability = newState();
    env_.set("RELAY_HEARTBEATS_ASYNC_FLUSH_ENABLED", "1");
    env_.set("RELAY_HEARTBEATS_FLUSH_COALESCE", "2s");
    store_.emplace(*app_.hotPool());
  }
  std::string q(const std::string& sql) { return frame::test_support::rowsText(*check_, sql); }
  // Opens the pending set without starting the task. The tests then call flushPendingHeartbeats
  // themselves, and no timed pass can empty the set between two checks.
  void openWithoutTask() {
    std::lock_guard lock(app_.availability->heartbeatFlushMu);
    app_.availability->heartbeatFlushOpen = true;
  }

  // Members are destroyed in reverse order, so store_ goes before the App whose pool it uses, and
  // check_ goes last. Being a separate pool, check_ can still read rows after app_.Close().
  std::optional<platform::db::Pool> check_;
  frame::App app_;
  frame::test_support::EnvGuard env_;
  std::optional<SQLAvailabilityRewardStore> store_;
};

// The switch is already on from SetUp, so the first refusal comes from the closed set alone and
// the second from the switch alone. The switch is read on each call, as changing it between calls
// takes effect.
TEST_F(HeartbeatFlush, NothingIsTakenWithoutTheSwitchOrTheTask) {
  EXPECT_FALSE(enqueueHeartbeatFlush(app_, beat("hb-1")));  // no task yet
  openWithoutTask();
  env_.set("RELAY_HEARTBEATS_ASYNC_FLUSH_ENABLED", "0");
  EXPECT_FALSE(enqueueHeartbeatFlush(app_, beat("hb-1")));
  env_.set("RELAY_HEARTBEATS_ASYNC_FLUSH_ENABLED", "1");
  EXPECT_TRUE(enqueueHeartbeatFlush(app_, beat("hb-1")));
  // This App never got an availability state, and the call has to refuse rather than reach through
  // it.
  frame::App bare;
  EXPECT_FALSE(enqueueHeartbeatFlush(bare, beat("hb-1")));
}

TEST_F(HeartbeatFlush, ABurstOfOneIdIsOneWriteOfTheLast) {
  openWithoutTask();
  // "invalid" stands only at the end, so a stored row with that status can only come from the
  // tenth heartbeat.
  const char* statuses[] = {"ok", "degraded", "down", "ok", "degraded", "down", "ok", "degraded", "down", "invalid"};
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(enqueueHeartbeatFlush(app_, beat("hb-same", statuses[i], 1700000000 + i)));
  ASSERT_TRUE(enqueueHeartbeatFlush(app_, beat("hb-other")));
  EXPECT_TRUE(app_.availability->heartbeatFlushScheduled);
  // The result counts rows written, not heartbeats taken: eleven were queued under two ids, which
  // gives 2.
  EXPECT_EQ(flushPendingHeartbeats(app_, *store_), 2);
  EXPECT_FALSE(app_.availability->heartbeatFlushScheduled);
  // The expected text joins columns with | and rows with a semicolon.
  EXPECT_EQ(q("SELECT heartbeat_id, status FROM network_node_heartbeats ORDER BY heartbeat_id"),
            "hb-other|ok;hb-same|invalid");
  EXPECT_EQ(flushPendingHeartbeats(app_, *store_), 0);
}

TEST_F(HeartbeatFlush, AFullSetDropsItsOldestAndCountsIt) {
  env_.set("RELAY_HEARTBEATS_FLUSH_MAX_PENDING", "3");
  openWithoutTask();
  // With room for three, hb-4 pushes out hb-1 and hb-5 pushes out hb-2. The enqueue still returns
  // true, because the new heartbeat was taken; the loss shows only in the counter.
  for (const char* id : {"hb-1", "hb-2", "hb-3", "hb-4", "hb-5"}) ASSERT_TRUE(enqueueHeartbeatFlush(app_, beat(id)));
  // A newer heartbeat of a pending id refreshes it rather than dropping one.
  ASSERT_TRUE(enqueueHeartbeatFlush(app_, beat("hb-3", "down")));
  EXPECT_EQ(app_.availability->heartbeatFlushDropped.load(), 2u);
  EXPECT_EQ(flushPendingHeartbeats(app_, *store_), 3);
  EXPECT_EQ(q("SELECT string_agg(heartbeat_id || ':' || status, ',' ORDER BY heartbeat_id) FROM network_node_heartbeats"),
            "hb-3:down,hb-4:ok,hb-5:ok");
}

TEST_F(HeartbeatFlush, FailedWritesWaitForALaterPassAndNeverMakeTwoRows) {
  openWithoutTask();
  auto conn = check_->acquire(dbTestContext());
  ASSERT_TRUE(conn);
  // With the table renamed each upsert fails while the connection itself stays usable, so the pass
  // meets failed writes and not a lost database.
  ASSERT_TRUE(conn->exec_script(dbTestContext(), "ALTER TABLE network_node_heartbeats RENAME TO hb_away"));
  ASSERT_TRUE(enqueueHeartbeatFlush(app_, beat("hb-1")));
  ASSERT_TRUE(enqueueHeartbeatFlush(app_, beat("hb-2")));
  EXPECT_EQ(flushPendingHeartbeats(app_, *store_), 0);
  EXPECT_EQ(app_.availability->heartbeatFlushPending.size(), 2u);
  // The flag has to stay set after a failed pass, or the kept heartbeats would wait until some new
  // one scheduled a pass.
  EXPECT_TRUE(app_.availability->heartbeatFlushScheduled);
  // A newer heartbeat that came meanwhile is the one kept.
  ASSERT_TRUE(enqueueHeartbeatFlush(app_, beat("hb-2", "down", 1700000009)));
  ASSERT_TRUE(conn->exec_script(dbTestContext(), "ALTER TABLE hb_away RENAME TO network_node_heartbeats"));
  // Two writes for three heartbeats queued: the failed "ok" of hb-2 was replaced by "down" while
  // it was pending.
  EXPECT_EQ(flushPendingHeartbeats(app_, *store_), 2);
  EXPECT_EQ(flushPendingHeartbeats(app_, *store_), 0);
  EXPECT_EQ(q("SELECT heartbeat_id, status FROM network_node_heartbeats ORDER BY heartbeat_id"),
            "hb-1|ok;hb-2|down");
}

TEST_F(HeartbeatFlush, TheTaskWritesThePendingSetWhenTheAppCloses) {
  env_.set("RELAY_HEARTBEATS_FLUSH_COALESCE", "2s");
  startHeartbeatFlushWorker(app_);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(enqueueHeartbeatFlush(app_, beat("hb-" + std::to_string(i))));
  app_.Close();
  // Close has to wait for the last pass, since the count is read straight after it and is not
  // polled.
  EXPECT_EQ(q("SELECT count(*) FROM network_node_heartbeats"), "50");
}

TEST_F(HeartbeatFlush, TheTaskRunsAScheduledPass) {
  env_.set("RELAY_HEARTBEATS_FLUSH_COALESCE", "25ms");
  startHeartbeatFlushWorker(app_);
  ASSERT_TRUE(enqueueHeartbeatFlush(app_, beat("hb-timed")));
  std::string rows;
  // Polls for up to 600 times 50ms, about 30 seconds, and stops at the first sight of the row, so
  // a slow machine does not fail the test.
  for (int i = 0; i < 600 && rows != "1"; ++i) {
    std::this_thread::sleep_for(50ms);
    rows = q("SELECT count(*) FROM network_node_heartbeats");
  }
  EXPECT_EQ(rows, "1");
  EXPECT_GE(app_.availability->heartbeatFlushPasses.load(), 1u);
}

}  // namespace
}  // namespace meshd::availability
