// The one-time replays of the ZK rows into the sync log stay done once the
// log is compacted: a later start appends no event again.
#include "meshd/zk/sync_backfill.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "meshd/frame/app_test_support.h"
#include "meshd/replication/sync_compaction.h"

namespace meshd::zk {
namespace {

using frame::test_support::dbTestContext;
using namespace std::chrono_literals;

TEST(ZKSyncBackfill, ACompactedLogKeepsBothMarkersSoNoReplayRunsAgain) {
  frame::test_support::EnvGuard env;
  env.set("RELAY_PUBLIC_URL", "http://relay-a.example/");
  frame::App app;
  frame::test_support::connect(app, "zk_sync_backfill");
  const auto q = [&](const std::string& sql) { return frame::test_support::rowsText(*app.hotPool(), sql); };
  frame::test_support::execSQL(
      app,
      "INSERT INTO zk_block_subscriptions (block_id, zk_id, present_today, present_next, last_signed_at,"
      " sign_deadline_at, created_at) VALUES ('b1', 'Cpn000000001', 1, 1, now() - interval '4 days', now(),"
      " now() - interval '4 days'), ('b2', 'Cpn000000001', 1, 0, now() - interval '4 days', now(),"
      " now() - interval '4 days')");
  const auto start = [&] {
    ensureZKRelaySyncBackfill(app, dbTestContext());
    ensureZKSubscriptionRelaySyncBackfill(app, dbTestContext());
  };
  const std::string events =
      "SELECT event_type || ':' || count(*) FROM relay_sync_events GROUP BY event_type ORDER BY event_type";
  start();
  // The two replays' subscription events are one event each: ids are content digests.
  ASSERT_EQ(q(events), "ZK_BACKFILL_COMPLETE:1;ZK_SUBSCRIPTION_BACKFILL_COMPLETE:1;ZK_SUBSCRIPTION_UPSERT:2");
  // Days later, every relay has applied them and the log is compacted.
  frame::test_support::execSQL(
      app, "UPDATE relay_sync_events SET occurred_at = now() - interval '3 days', applied_at = now()");
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  auto compacted = replication::compactRelaySyncEventsBatch(app, dbTestContext(), now - 24h, 5000);
  ASSERT_TRUE(compacted) << compacted.error().message();
  EXPECT_EQ(*compacted, 2) << "the subscription events, not the markers";
  EXPECT_EQ(q(events), "ZK_BACKFILL_COMPLETE:1;ZK_SUBSCRIPTION_BACKFILL_COMPLETE:1");
  // A restart: the replays find their markers and append nothing.
  start();
  EXPECT_EQ(q(events), "ZK_BACKFILL_COMPLETE:1;ZK_SUBSCRIPTION_BACKFILL_COMPLETE:1");
  EXPECT_EQ(q("SELECT count(*) FROM relay_sync_events WHERE occurred_at > now() - interval '1 day'"), "0");
}

}  // namespace
}  // namespace meshd::zk
