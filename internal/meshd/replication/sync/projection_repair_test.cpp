#include <gtest/gtest.h>

#include "meshd/markets/field_rules.h"
#include "meshd/frame/app_test_support.h"
#include "meshd/replication/sync_log.h"
#include "meshd/replication/sync_maintenance.h"

namespace meshd::replication {
namespace {

using frame::test_support::dbTestContext;

class ProjectionRepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    frame::test_support::connect(app_, "replication_projection_repair");
    app_.replication = newState();
  }
  // A stored event at second s of 2026-01-01.
  void event(const std::string& id, const std::string& type, const std::string& entity, int s,
             const std::string& payload) {
    frame::test_support::execSQL(
        app_,
        "INSERT INTO relay_sync_events (event_id, event_type, entity_type, entity_id, occurred_at,"
        " payload_canonical_json, payload_hash, origin_node_id, origin_signature) VALUES ('" +
            id + "', '" + type + "', '" + entity + "', '" + id + "', '2026-01-01 00:00:0" +
            std::to_string(s) + "+00', '" + payload + "', 'h', 'o', 's')");
  }
  std::string ids(const std::vector<relaySyncEvent>& events) {
    std::string out;
    for (const auto& e : events) out += e.EventID + ",";
    return out;
  }
  frame::App app_;
};

TEST_F(ProjectionRepairTest, FinancialGapsAndWindowCandidatesAreFoundAndTheCursorWalksAndWraps) {
  const std::string hash(64, 'a');
  event(
      "gap", "certified_wallet_transfer_applied", "settlement", 1,
      R"({"source": "settlement", "payload": {"event_type": "certified_wallet_transfer_applied", "tx_hash": ")" +
          hash + R"("}})");
  event("not_hex", "certified_wallet_transfer_applied", "settlement", 2,
        R"({"source": "settlement", "payload": {"tx_hash": "zz"}})");
  for (int i = 3; i <= 5; ++i) {
    event("chain_" + std::to_string(i), "SYSTEM_CHAIN_ENTRY_APPENDED", "system_chain_entry", i,
          R"({"source": "system_chain", "entry": {"entry_hash": ")" +
              std::string(64, static_cast<char>('0' + i)) + R"("}})");
  }
  auto ctx = dbTestContext();
  auto gaps = relaySyncFinancialGapCandidates(app_, ctx, 5);
  ASSERT_TRUE(gaps) << gaps.error().message();
  EXPECT_EQ(ids(*gaps), "gap,");
  EXPECT_EQ(ids(*relaySyncFinancialGapCandidates(app_, ctx, 0)), "");

  auto window = relaySyncProjectionRepairWindow(app_, ctx, 500);
  ASSERT_TRUE(window) << window.error().message();
  EXPECT_EQ(window->Count, 5);
  EXPECT_EQ(window->EndID, "chain_5");
  auto two = relaySyncProjectionRepairCandidatesInPage(app_, ctx, 2, *window);
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(ids(two->events), "gap,chain_3,");
  EXPECT_TRUE(two->overflow);
  auto all = relaySyncProjectionRepairCandidatesInPage(app_, ctx, 5, *window);
  ASSERT_TRUE(all);
  EXPECT_EQ(ids(all->events), "gap,chain_3,chain_4,chain_5,");
  EXPECT_FALSE(all->overflow);

  advanceRelaySyncProjectionRepairPage(app_, *window);
  EXPECT_EQ(relaySyncProjectionRepairCursor(app_).second, "chain_5");
  // Past the end of the log the cursor starts again at the oldest event.
  auto empty = relaySyncProjectionRepairWindow(app_, ctx, 500);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Count, 0);
  EXPECT_EQ(relaySyncProjectionRepairCursor(app_).second, "");
}

// The gap scan reads what was stored since its last pass (with a minute's
// overlap), not the whole log; a pass that found a full page keeps its start.
TEST_F(ProjectionRepairTest, TheFinancialGapScanReadsOnlyTheEventsStoredSinceItsLastPass) {
  auto gapEvent = [&](const std::string& id, int s) {
    event(id, "certified_wallet_transfer_applied", "settlement", s,
          R"({"source": "settlement", "payload": {"event_type": "certified_wallet_transfer_applied", "tx_hash": ")" +
              std::string(64, static_cast<char>('0' + s)) + R"("}})");
  };
  auto ctx = dbTestContext();
  auto scan = [&](int64_t limit) {
    auto gaps = relaySyncFinancialGapCandidates(app_, ctx, limit);
    EXPECT_TRUE(gaps) << gaps.error().message();
    return gaps ? ids(*gaps) : std::string("failed");
  };
  gapEvent("old_1", 1);
  gapEvent("old_2", 2);
  EXPECT_EQ(scan(1), "old_1,");
  EXPECT_EQ(scan(1), "old_1,") << "a full page moved the scan's start";
  EXPECT_EQ(scan(5), "old_1,old_2,");
  frame::test_support::execSQL(app_, "UPDATE relay_sync_events SET logged_at = now() - interval '2 minutes'");
  EXPECT_EQ(scan(5), "") << "the scan read events stored before its last pass";
  gapEvent("new_3", 3);
  EXPECT_EQ(scan(5), "new_3,");
  // The old gaps are still the window's.
  auto window = relaySyncProjectionRepairWindow(app_, ctx, 500);
  ASSERT_TRUE(window);
  auto inPage = relaySyncProjectionRepairCandidatesInPage(app_, ctx, 5, *window);
  ASSERT_TRUE(inPage);
  EXPECT_EQ(ids(inPage->events), "old_1,old_2,new_3,");
}

TEST_F(ProjectionRepairTest, APassTakesAnOpenProjectionConflictAndAppliesItAgain) {
  auto ctx = dbTestContext();
  // A market event of a kind this node keeps without projecting it: once
  // re-applied it counts as done.
  const platform::json::Json inner = platform::json::Json::obj({{"market_id", "qor-usdt"}});
  const std::string id = markets::marketEventHash("MARKET_UPSERT", inner, "sig").value();
  {
    auto conn = app_.hotPool()->acquire(ctx);
    ASSERT_TRUE(conn);
    auto tx = conn->begin(ctx);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(appendRelaySyncEventTx(ctx, *tx, id, "MARKET_UPSERT",
                                       platform::json::Json::obj({{"source", "market_registry"},
                                                                  {"event_type", "MARKET_UPSERT"},
                                                                  {"payload", inner},
                                                                  {"signature", "sig"}}),
                                       "market_registry", "qor-usdt", "sig"));
    ASSERT_TRUE(tx->commit(ctx));
  }
  frame::test_support::execSQL(app_,
                               "UPDATE relay_sync_events SET applied_at = NULL;"
                               " INSERT INTO relay_sync_conflicts (conflict_id, event_id, local_hash, reason)"
                               " VALUES ('c1', '" + id + "', 'projection', 'earlier')");
  auto conflicts = relaySyncProjectionConflictCandidates(app_, ctx, 5);
  ASSERT_TRUE(conflicts) << conflicts.error().message();
  EXPECT_EQ(ids(*conflicts), id + ",");
  runRelaySyncProjectionRepair(app_, ctx);
  EXPECT_EQ(frame::test_support::rowsText(
                *app_.hotPool(),
                "SELECT applied_at IS NOT NULL FROM relay_sync_events WHERE event_id = '" + id + "'"),
            "t");
}

}  // namespace
}  // namespace meshd::replication
