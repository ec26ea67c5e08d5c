// Over a real database: compaction readiness and one compacted batch with its
// receipt, the bounded deletes of the retention, and the one build that
// concurrent status requests share.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "meshd/frame/app_test_support.h"
#include "meshd/observability/sync/operational_retention.h"
#include "meshd/observability/state.h"
#include "meshd/observability/sync/status_cache.h"
#include "meshd/replication/checksums.h"
#include "meshd/replication/sync_compaction.h"

namespace meshd::observability {
namespace {

using frame::test_support::dbTestContext;
using frame::test_support::execSQL;
using platform::json::Json;
using namespace std::chrono_literals;

// Cutoffs come from this process's clock while row ages come from the database's now(), so the
// tests keep the two well apart, by an hour or more where a row's age decides the outcome.
frame::UtcTime storeNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

class SyncStatusStore : public ::testing::Test {
 protected:
  // Each test gets a fresh State, so the build counter and the caches of one test never reach the
  // next.
  void SetUp() override {
    frame::test_support::connect(app_, "observability_status_store");
    app_.observability = newState();
    env_.set("RELAY_PUBLIC_URL", "http://relay-a.example/");
    env_.unset("KNOWN_PEERS");
    // With "0", buildRelayUpdateStatusSnapshot returns before it fetches a manifest, so no test
    // needs the network for it.
    env_.set("RELAY_UPDATE_STATUS_FETCH_MANIFEST", "0");
  }
  // Tables made or dropped by a test are seen at once.
  void forgetTables() {
    std::lock_guard lock(app_.hotCaches.tableExistsCacheMu);
    app_.hotCaches.tableExistsCache.clear();
  }
  // Gives the result as one string, columns joined by '|' and rows by ';', so a query that can
  // return several rows needs an ORDER BY.
  std::string q(const std::string& sql) { return frame::test_support::rowsText(*app_.hotPool(), sql); }
  // Asks with a fresh-since time of 30 minutes ago. A gate that fails is not an error: it comes
  // back as the reason, which is what the tests compare.
  std::string readiness() {
    auto r = replication::relaySyncCompactionReady(app_, dbTestContext(), storeNow() - 30min);
    // The message is streamed only when the expectation fails, that is when an error is there to
    // dereference.
    EXPECT_FALSE(r.error.has_value()) << r.error->message();
    return r.readiness.reason;
  }
  // Only occurred_at makes an event old, as applied_at is now() for any applied event whatever its
  // age. The arguments are pasted into the SQL, so they must hold no quotes. The payload hash is
  // 'h-' plus the id, which lets a test work out the batch hash of a receipt.
  void event(const std::string& id, const std::string& type, const std::string& age, bool applied) {
    execSQL(app_,
            "INSERT INTO relay_sync_events (event_id, event_type, entity_type, entity_id, occurred_at, payload_hash,"
            " origin_node_id, origin_signature, applied_at) VALUES ('" + id + "', '" + type + "', 't', '" + id +
                "', now() - interval '" + age + "', 'h-" + id + "', 'o', 's', " + (applied ? "now()" : "NULL") + ")");
  }
  frame::App app_;
  frame::test_support::EnvGuard env_;
};

// Each step mends one gate and leaves the later ones failing, so the reason moves on through
// checkpoints, cursors, conflicts and checksums. With no rows at all the checkpoint gate already
// fails: empty does not count as converged.
TEST_F(SyncStatusStore, ReadinessNamesTheFirstFailingGate) {
  EXPECT_EQ(readiness(), "checkpoints_not_converged");
  execSQL(app_, "INSERT INTO relay_sync_checkpoints (peer_id, status, updated_at) VALUES ('b', 'ok', now() - interval '1 hour')");
  EXPECT_EQ(readiness(), "checkpoints_not_converged");  // converged, but before the fresh-since time
  execSQL(app_, "UPDATE relay_sync_checkpoints SET updated_at = now()");
  EXPECT_EQ(readiness(), "cursors_not_converged");
  // A cursor row alone is not enough: two events of lag still fail the gate, and it passes once
  // the lag is 0.
  execSQL(app_, "INSERT INTO relay_sync_cursors (source_peer_id, target_peer_id, lag_events) VALUES ('a', 'b', 2)");
  EXPECT_EQ(readiness(), "cursors_not_converged");
  execSQL(app_, "UPDATE relay_sync_cursors SET lag_events = 0");
  // An acknowledged conflict still blocks compaction; the gate opens once it is resolved.
  execSQL(app_, "INSERT INTO relay_sync_conflicts (conflict_id, event_id, status) VALUES ('c1', 'e', 'acknowledged')");
  EXPECT_EQ(readiness(), "unresolved_conflicts");
  execSQL(app_, "UPDATE relay_sync_conflicts SET status = 'resolved'");
  // Gives peers a and b the same row count and hash for each domain the code knows. The comma goes
  // before each pair except the first, which keeps the VALUES list valid for any number of
  // domains.
  std::string rows;
  for (const auto& d : replication::relayChecksumDomainNames(replication::relayChecksumDomains(), {}))
    rows += std::string(rows.empty() ? "" : ",") + "('" + d + "', 'a', 3, 'h'), ('" + d + "', 'b', 3, 'h')";
  execSQL(app_, "INSERT INTO relay_sync_checksums (domain, peer_id, row_count, data_hash) VALUES " + rows);
  EXPECT_EQ(readiness(), "ready");
  // One peer missing from one domain is enough to fail, even though the other domains still agree.
  execSQL(app_, "DELETE FROM relay_sync_checksums WHERE domain = 'ttx' AND peer_id = 'b'");
  EXPECT_EQ(readiness(), "checksums_not_converged");
  // The checksum row is still missing here, yet the reason becomes the missing table, so that
  // check ranks ahead of the checksums.
  execSQL(app_, "DROP TABLE relay_sync_compaction_receipts");
  forgetTables();
  EXPECT_EQ(readiness(), "relay_sync_compaction_receipts_unavailable");
}

// Six events against a cutoff of 24 hours, of which two may go. Each of the other four stays for a
// single reason: an open conflict, a marker type, not yet applied, or too recent.
TEST_F(SyncStatusStore, OneBatchWithItsReceiptKeepsWhatMustStay) {
  event("old-1", "SETTLEMENT", "3 days", true);
  event("old-2", "SETTLEMENT", "2 days", true);
  event("disputed", "SETTLEMENT", "2 days", true);
  event("marker", "ZK_BACKFILL_COMPLETE", "3 days", true);
  event("unapplied", "SETTLEMENT", "3 days", false);
  event("recent", "SETTLEMENT", "10 minutes", true);
  execSQL(app_, "INSERT INTO relay_sync_conflicts (conflict_id, event_id, status) VALUES ('c', 'disputed', 'acknowledged')");
  auto n = replication::compactRelaySyncEventsBatch(app_, dbTestContext(), storeNow() - 24h, 5000);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(q("SELECT event_id FROM relay_sync_events ORDER BY 1"), "disputed;marker;recent;unapplied");
  // The receipt names the batch oldest first, so the event of 3 days ago comes before that of 2
  // days ago. The hash is computed with the same function the code offers, so this checks which
  // events go in and in what order, not the hash algorithm.
  EXPECT_EQ(q("SELECT first_event_id, last_event_id, event_count, batch_hash FROM relay_sync_compaction_receipts"),
            "old-1|old-2|2|" + replication::relaySyncCompactionBatchHash({{"old-1", "", "h-old-1"}, {"old-2", "", "h-old-2"}}));
  const auto counts = replication::relaySyncCounts(app_, dbTestContext());
  // Active counts the rows still in the table, and Compacted agrees with the event_count of the
  // receipt. The disputed and the unapplied event are active but not comparable.
  EXPECT_EQ(counts.Active, 4);
  EXPECT_EQ(counts.Compacted, 2);
  EXPECT_EQ(counts.Comparable, 2);  // the recent event and the marker
  // A second run over the same cutoff finds nothing to delete and must not write an empty receipt.
  auto again = replication::compactRelaySyncEventsBatch(app_, dbTestContext(), storeNow() - 24h, 5000);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
  EXPECT_EQ(q("SELECT count(*) FROM relay_sync_compaction_receipts"), "1");
}

// The markers of the two later one-time backfills stay as well, so that
// they do not run again; past the day they are not counted as comparable,
// as relays that compacted them before hold none.
TEST_F(SyncStatusStore, ABatchKeepsEveryBackfillMarker) {
  event("old", "SETTLEMENT", "3 days", true);
  event("zk", "ZK_BACKFILL_COMPLETE", "3 days", true);
  event("subscriptions", "ZK_SUBSCRIPTION_BACKFILL_COMPLETE", "3 days", true);
  event("read-nonce", "READ_NONCE_PROJECTION_BACKFILL_COMPLETE", "3 days", true);
  // Same type as the marker above and only younger, so age alone decides that this one is
  // comparable and the other is not.
  event("recent-marker", "ZK_SUBSCRIPTION_BACKFILL_COMPLETE", "1 hour", true);
  auto n = replication::compactRelaySyncEventsBatch(app_, dbTestContext(), storeNow() - 24h, 5000);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(q("SELECT event_id FROM relay_sync_events ORDER BY 1"),
            "read-nonce;recent-marker;subscriptions;zk");
  const auto counts = replication::relaySyncCounts(app_, dbTestContext());
  EXPECT_EQ(counts.Active, 4);
  EXPECT_EQ(counts.Comparable, 2);  // the ZK marker, and the marker of the last hour
}

// Calls the delete until it returns 0, as a caller that drains a table in batches would.
TEST_F(SyncStatusStore, RetentionDeletesBoundedOldestBatches) {
  // The table is made by the test itself, so the remembered table checks have to be dropped before
  // the code under test looks for it.
  execSQL(app_, "CREATE TABLE query_log (id bigserial PRIMARY KEY, occurred_at timestamptz NOT NULL)");
  forgetTables();
  // The ages run from 31 days and 1 second to 31 days and 12000 seconds, all past the 30-day
  // cutoff. With a limit of 5000 that gives batches of 5000, 5000 and 2000, then 0. The row of 29
  // days added next must outlive them.
  execSQL(app_, "INSERT INTO query_log (occurred_at) SELECT now() - interval '31 days' - g * interval '1 second'"
                " FROM generate_series(1, 12000) g");
  execSQL(app_, "INSERT INTO query_log (occurred_at) VALUES (now() - interval '29 days')");
  std::vector<int64_t> got;
  for (int i = 0; i < 4; ++i) {
    auto n = deleteRelayOperationalBatch(app_, dbTestContext(), "query_log", storeNow() - 24h * 30, 5000);
    ASSERT_TRUE(n) << n.error().message();
    got.push_back(*n);
  }
  EXPECT_EQ(got, (std::vector<int64_t>{5000, 5000, 2000, 0}));
  EXPECT_EQ(q("SELECT count(*) FROM query_log"), "1");

  // For the outbox the age is counted from processed_at. The first row is 30 days old but
  // unprocessed and stays; the second was created just now but processed 8 days ago, past the
  // 7-day cutoff, and goes.
  execSQL(app_, "INSERT INTO relay_outbox (stream, payload_hash, processed_at, created_at) VALUES"
                " ('s', 'kept', NULL, now() - interval '30 days'), ('s', 'gone', now() - interval '8 days', now())");
  auto outbox = deleteRelayOperationalBatch(app_, dbTestContext(), "relay_outbox", storeNow() - 24h * 7, 5000);
  ASSERT_TRUE(outbox);
  EXPECT_EQ(q("SELECT payload_hash FROM relay_outbox"), "kept");
  // Each case must return zero rows rather than an error. In the last one the cutoff is the
  // present, so the remaining query_log row is old enough, and it is the limit of 0 that keeps it.
  struct Case {
    const char* table;
    int64_t limit;
  } nothing[] = {{"relay_sync_events", 5000}, {"wallets; DROP TABLE query_log", 5000}, {"query_log", 0}};
  for (const auto& c : nothing) {
    auto n = deleteRelayOperationalBatch(app_, dbTestContext(), c.table, storeNow(), c.limit);
    ASSERT_TRUE(n) << c.table;
    EXPECT_EQ(*n, 0) << c.table;
  }
  // A table that does not exist counts as nothing to delete, so retention also works on a database
  // without it.
  execSQL(app_, "DROP TABLE query_log");
  forgetTables();
  auto missing = deleteRelayOperationalBatch(app_, dbTestContext(), "query_log", storeNow(), 10);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, 0);

  // The first three values lie below the floor of their setting and are raised to it, for example
  // 1s to 10s. The last cannot be parsed and gives the default of 24 hours.
  struct Setting {
    const char* key;
    const char* value;
    std::chrono::nanoseconds want;
    std::chrono::nanoseconds (*read)();
  } settings[] = {{"RELAY_OPERATIONAL_RETENTION_INTERVAL", "1s", 10s, relayOperationalRetentionInterval},
                  {"RELAY_SYNC_EVENT_RETENTION", "10m", 1h, relaySyncEventRetention},
                  {"RELAY_SYNC_COMPACTION_FRESHNESS", "1m", 5min, relaySyncCompactionFreshness},
                  {"RELAY_EVENT_LOG_RETENTION", "nope", 24h, relayEventLogRetention}};
  for (const auto& s : settings) {
    env_.set(s.key, s.value);
    EXPECT_EQ(s.read(), s.want) << s.key;
  }
  // A batch size of 20000 comes back as 5000, so the environment cannot make one delete that
  // large.
  env_.set("RELAY_OPERATIONAL_RETENTION_BATCH", "20000");
  EXPECT_EQ(relayOperationalRetentionBatch(), 5000);
}

// Each wave of 64 concurrent requests waits behind a lock on a table the
// document reads, so every request of a wave is in before the first build ends.
TEST_F(SyncStatusStore, ConcurrentRequestsShareOneBuild) {
  // Returns the number of builds the wave caused, the documents without a cache status and the
  // documents marked as a miss.
  auto wave = [&](const Json& params) {
    auto conn = app_.hotPool()->acquire(dbTestContext());
    EXPECT_TRUE(conn);
    // LOCK TABLE holds until its transaction ends, so it needs an explicit BEGIN, and the COMMIT
    // below is what lets the build go on.
    EXPECT_TRUE(conn->exec(dbTestContext(), "BEGIN"));
    // This mode conflicts even with a plain SELECT; a weaker lock would let the build read the
    // table and finish early.
    EXPECT_TRUE(conn->exec(dbTestContext(), "LOCK TABLE relay_sync_conflicts IN ACCESS EXCLUSIVE MODE"));
    const int64_t before = app_.observability->syncStatusBuilds.load();
    // The threads only add to these counters, and the expectations run on the main thread after
    // the join.
    std::atomic<int> withoutCache{0}, misses{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 64; ++i)
      threads.emplace_back([&] {
        // The timeout has to be well above the 700ms the lock is held, or requests would give up
        // while they wait.
        const platform::Context ctx = platform::Context().with_timeout(30s);
        Json doc = relaySyncStatusPayloadCached(app_, ctx, nullptr, params);
        const std::string cache = relayCacheStatusFromPayload(doc);
        if (cache.empty()) ++withoutCache;
        if (cache == "miss") ++misses;
      });
    // Gives all 64 threads time to join the waiting build. One that came after its end could start
    // a second build or find a cached document, and the counts would be off.
    std::this_thread::sleep_for(700ms);
    // Must come before the join: the threads wait for this lock, so joining first would stall
    // until their contexts run out.
    EXPECT_TRUE(conn->exec(dbTestContext(), "COMMIT"));
    for (auto& t : threads) t.join();
    return std::tuple{app_.observability->syncStatusBuilds.load() - before, withoutCache.load(), misses.load()};
  };
  // With fresh=1 the 64 requests still share one build, but no document carries a cache status. In
  // the next wave each of them reports a miss, also those that only waited for the build of
  // another.
  EXPECT_EQ(wave(Json::obj({{"fresh", "1"}})), (std::tuple<int64_t, int, int>{1, 64, 0}));
  EXPECT_EQ(wave(Json::object()), (std::tuple<int64_t, int, int>{1, 0, 64}));
  // Within the TTL the next request is a hit with less than the TTL left.
  env_.set("RELAY_SYNC_STATUS_CACHE_TTL", "5s");
  // No wave used limit 7, so the first request finds nothing cached for these parameters.
  Json first = relaySyncStatusPayloadCached(app_, dbTestContext(), nullptr, Json::obj({{"limit", "7"}}));
  Json second = relaySyncStatusPayloadCached(app_, dbTestContext(), nullptr, Json::obj({{"limit", "7"}}));
  EXPECT_EQ(relayCacheStatusFromPayload(first), "miss");
  EXPECT_EQ(relayCacheStatusFromPayload(second), "hit");
  EXPECT_LT(second.find("cache")->find("ttl_ms")->as_int(), 5000);
}

// The read takes the time as an argument, so the windows are tested without sleeping: fresh for 1s
// after the refresh, stale for 2s more with the last instant included, and nothing 1ms later.
TEST_F(SyncStatusStore, SnapshotReadWindows) {
  env_.set("RELAY_SYNC_STATUS_SNAPSHOT_TTL", "1s");
  env_.set("RELAY_SYNC_STATUS_SNAPSHOT_STALE_TTL", "2s");
  EXPECT_FALSE(readRelaySyncStatusSnapshot(app_, std::chrono::steady_clock::now()).ok);
  refreshRelaySyncStatusSnapshot(app_, dbTestContext());
  auto hit = readRelaySyncStatusSnapshot(app_, std::chrono::steady_clock::now());
  ASSERT_TRUE(hit.ok);
  EXPECT_EQ(hit.state, "snapshot-hit");
  // The body is finished JSON text, so the cache entry is looked for as a substring; the closing
  // brace checked next shows the text still ends as an object.
  EXPECT_NE(hit.body->find(R"("cache":{"status":"snapshot","ttl_ms":1000})"), std::string::npos);
  EXPECT_EQ(hit.body->back(), '}');
  EXPECT_EQ(readRelaySyncStatusSnapshot(app_, hit.expiresAt + 2s).state, "snapshot-stale");
  EXPECT_FALSE(readRelaySyncStatusSnapshot(app_, hit.expiresAt + 2s + 1ms).ok);
  env_.set("RELAY_SYNC_STATUS_SNAPSHOT_ENABLED", "off");
  EXPECT_FALSE(readRelaySyncStatusSnapshot(app_, std::chrono::steady_clock::now()).ok);
}

}  // namespace
}  // namespace meshd::observability
