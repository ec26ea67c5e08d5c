/*
 * Checks how a day of heartbeats becomes one availability epoch, and how such an epoch is stored.
 * The builder tests need no database: nodeOf and beats make the node and its heartbeats, and
 * buildNodeAvailabilityEpoch gets the first second of the day, the heartbeats, the time of
 * building, the finalize choice and the node. The expected numbers rest on a day of 86400 s cut
 * into 288 slots of 300 s, with up time weighted fully and degraded time by half. The store test
 * writes two epochs of the same node and day to a fresh database and reads the row back.
 */
#include "meshd/tools/availability_epochs.h"

#include <gtest/gtest.h>

#include "meshd/frame/app_test_support.h"
#include "platform/db/pool.h"
#include "platform/db/testing/testing.h"

namespace meshd::tools {
namespace {

using availability::AvailabilityEpoch;
using availability::NodeHeartbeat;
using registry::NetworkNodeRecord;

constexpr int64_t kDay = 1772323200;  // 2026-03-01T00:00:00Z

// The wallet is fixed, so that RecordFields can find it in the epoch and the store test can tell
// it from the wallet of the second write.
NetworkNodeRecord nodeOf(std::string id, std::string type) {
  NetworkNodeRecord n;
  n.NodeID = std::move(id);
  n.NodeType = std::move(type);
  n.NodeWalletID = "W";
  return n;
}

// n heartbeats of one status, observed at first + i * step.
std::vector<NodeHeartbeat> beats(int n, std::string status, int64_t first = kDay, int64_t step = 300,
                                 std::string signature = "verified", std::string type = "relay") {
  std::vector<NodeHeartbeat> out;
  for (int i = 0; i < n; ++i) {
    NodeHeartbeat h;
    // The id is made of status and time, so heartbeats of one status differ in it unless step is
    // 0, which gives the whole batch one id.
    h.HeartbeatID = "hb-" + status + "-" + std::to_string(first + i * step);
    h.NodeID = "n";
    h.NodeType = type;
    h.ObservedAt = first + i * step;
    h.Status = status;
    h.SignatureStatus = signature;
    out.push_back(std::move(h));
  }
  return out;
}

std::vector<NodeHeartbeat> join(std::vector<NodeHeartbeat> a, const std::vector<NodeHeartbeat>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(AvailabilityEpoch, ScoresOfTheRule) {
  // Each heartbeat in its own slot where the day has room for it.
  struct Case {
    const char* name;
    std::vector<NodeHeartbeat> heartbeats;
    // count is the number of heartbeats accepted, not of slots; up, degraded and down are seconds
    // that add up to 86400. score is in millionths of a full day: (60000 + 26400 / 2) * 1000000 /
    // 86400 gives 847222.
    int64_t count, up, degraded, down, score;
  };
  const std::vector<Case> cases = {
      {"none", {}, 0, 0, 0, 86400, 0},
      {"288 ok", beats(288, "ok"), 288, 86400, 0, 0, 1000000},
      // 400 heartbeats cannot have 400 slots: 112 share one, the day is covered once.
      {"400 ok", beats(400, "ok", kDay, 216), 400, 86400, 0, 0, 1000000},
      {"144 ok", beats(144, "ok"), 144, 43200, 0, 43200, 500000},
      {"144 degraded", beats(144, "degraded"), 144, 0, 43200, 43200, 250000},
      // 200 ok slots; the 100 degraded fill the other 88 and share 12 with ok ones.
      {"200 ok and 100 degraded", join(beats(200, "ok"), beats(100, "degraded", kDay + 188 * 300)), 300,
       60000, 26400, 0, 847222},
      {"400 degraded", beats(400, "degraded", kDay, 216), 400, 0, 86400, 0, 500000},
      {"one ok", beats(1, "ok"), 1, 300, 0, 86100, 3472},
      {"down counts only", beats(10, "down"), 10, 0, 0, 86400, 0},
      {"unsigned ignored", beats(10, "ok", kDay, 300, "unsigned"), 0, 0, 0, 86400, 0},
      {"dev bypass counts", beats(2, "ok", kDay, 300, "dev_bypassed"), 2, 600, 0, 85800, 6944},
      {"unknown status ignored", beats(10, "invalid"), 0, 0, 0, 86400, 0},
      {"storage ok without sync_ready", beats(288, "ok", kDay, 300, "verified", "storage"), 288, 0, 86400, 0,
       500000},
  };
  for (const auto& c : cases) {
    // The node gets the type of its heartbeats, so the storage row is judged as a storage node.
    // The empty row has no front() to ask and falls back to relay.
    const std::string type = c.heartbeats.empty() ? "relay" : c.heartbeats.front().NodeType;
    AvailabilityEpoch e =
        buildNodeAvailabilityEpoch(kDay, c.heartbeats, 1772500000, false, nodeOf("n", type));
    EXPECT_EQ(e.HeartbeatCount, c.count) << c.name;
    EXPECT_EQ(e.UptimeSeconds, c.up) << c.name;
    EXPECT_EQ(e.DegradedSeconds, c.degraded) << c.name;
    EXPECT_EQ(e.DowntimeSeconds, c.down) << c.name;
    EXPECT_EQ(e.ScorePPM, c.score) << c.name;
    EXPECT_EQ(e.AvailabilityScorePPM, c.score) << c.name;
  }
}

TEST(AvailabilityEpoch, CreditsTimeCoveredNotHeartbeatsCounted) {
  // A burst inside one slot is one slot of credit.
  auto burst =
      buildNodeAvailabilityEpoch(kDay, beats(500, "ok", kDay + 600, 0), 1, false, nodeOf("n", "relay"));
  EXPECT_EQ(burst.UptimeSeconds, 300);
  // One slot of the day: 300 * 1000000 / 86400, without the fraction.
  EXPECT_EQ(burst.ScorePPM, 3472);
  // A sender every 60 s for eight hours covers eight hours (the newest 500
  // heartbeats of such a day reach back 500 minutes).
  auto eightHours =
      buildNodeAvailabilityEpoch(kDay, beats(480, "ok", kDay, 60), 1, false, nodeOf("n", "relay"));
  // At 60 s apart five heartbeats share a slot, so 480 of them fill 96 slots of 300 s, a third of
  // the day.
  EXPECT_EQ(eightHours.UptimeSeconds, 8 * 3600);
  EXPECT_EQ(eightHours.ScorePPM, 333333);
  // An ok and a degraded report in one slot credit it once, as up.
  auto mixed = buildNodeAvailabilityEpoch(
      kDay, join(beats(1, "degraded", kDay + 10), beats(1, "ok", kDay + 20)), 1, false, nodeOf("n", "relay"));
  EXPECT_EQ(mixed.UptimeSeconds, 300);
  EXPECT_EQ(mixed.DegradedSeconds, 0);
  // Heartbeats outside the day credit nothing.
  auto outside = buildNodeAvailabilityEpoch(
      kDay, join(beats(1, "ok", kDay - 1), beats(1, "ok", kDay + 86400)), 1, false, nodeOf("n", "relay"));
  // The day is half open: kDay - 1 is still the day before and kDay + 86400 already the day after.
  EXPECT_EQ(outside.UptimeSeconds, 0);
  EXPECT_EQ(outside.HeartbeatCount, 0);
}

TEST(AvailabilityEpoch, RecordFields) {
  NodeHeartbeat ready = beats(1, "ok", kDay, 300, "verified", "storage").front();
  // An ok status alone leaves a storage node degraded, as the storage row of the table shows; with
  // these readiness entries the slot counts as up. The text form of sync_ready does not cost the
  // credit.
  ready.Metadata = platform::json::Json::obj(
      {{"serving_ready", true}, {"sync_ready", "true"}, {"replication_ready", true}});
  // The heartbeat has NodeID "n" and the node is "storage:x", yet the credit is expected: picking
  // the heartbeats of a node is left to the caller.
  auto e = buildNodeAvailabilityEpoch(kDay, {ready}, 1772500000, true, nodeOf("storage:x", "storage"));
  EXPECT_EQ(e.UptimeSeconds, 300);
  EXPECT_EQ(e.EpochDay, "2026-03-01");
  EXPECT_EQ(e.Status, "finalized");
  EXPECT_EQ(e.FinalizedAt, 1772500000);
  EXPECT_EQ(e.CreatedAt, 1772500000);
  EXPECT_EQ(e.UpdatedAt, 1772500000);
  EXPECT_EQ(e.ExpectedIntervalSeconds, 300);
  EXPECT_EQ(e.MaxGapSeconds, 900);
  EXPECT_EQ(e.Source, "availability_sql");
  EXPECT_EQ(e.NodeWalletID, "W");
  auto draft = buildNodeAvailabilityEpoch(kDay, {}, 5, false, nodeOf("n", "relay"));
  EXPECT_EQ(draft.Status, "draft");
  // A draft has no finalizing time, although a time of building is passed in.
  EXPECT_FALSE(draft.FinalizedAt);
}

TEST(AvailabilityEpoch, UTCDay) {
  // 00:30 UTC on 2026-03-02 minus a day.
  EXPECT_EQ(utcEpochDay(1772411400 - 86400), "2026-03-01");
  EXPECT_EQ(utcEpochDay(kDay - 1), "2026-02-28");
  EXPECT_EQ(utcEpochDay(0), "1970-01-01");
}

TEST(AvailabilityEpochStore, SecondWriteKeepsTheFirstIdentityAndCreation) {
  auto url = platform::db::testing::freshDatabase("tools_avail_epoch");
  ASSERT_TRUE(url) << url.error().message();
  auto pool = platform::db::Pool::create(*url);
  // ASSERT and not EXPECT, since the next line dereferences the pool.
  ASSERT_TRUE(pool);
  availability::SQLAvailabilityRewardStore store(*pool);
  const platform::Context ctx = platform::Context().with_timeout(std::chrono::seconds(30));
  auto first =
      buildNodeAvailabilityEpoch(kDay, beats(144, "ok"), 1772500000, true, nodeOf("relay-1", "relay"));
  ASSERT_TRUE(store.UpsertAvailabilityEpoch(ctx, first));
  // Same node id and day as the first epoch, but another type, wallet, score and time, so each
  // column read back shows which write it came from.
  auto second =
      buildNodeAvailabilityEpoch(kDay, beats(288, "ok"), 1772600000, true, nodeOf("relay-1", "storage"));
  second.NodeWalletID = "other";
  ASSERT_TRUE(store.UpsertAvailabilityEpoch(ctx, second));
  // The type, wallet and created_at stay from the first write; score, uptime, updated_at and
  // finalized_at come from the second. The query has no filter, so the single line also proves
  // that no second row was added.
  EXPECT_EQ(frame::test_support::rowsText(
                *pool,
                "SELECT node_type, node_wallet_id, score_ppm, uptime_seconds, status,"
                " extract(epoch FROM created_at)::bigint, extract(epoch FROM updated_at)::bigint,"
                " extract(epoch FROM finalized_at)::bigint FROM network_availability_epochs"),
            "relay|W|1000000|86400|finalized|1772500000|1772600000|1772600000");
}

}  // namespace
}  // namespace meshd::tools
