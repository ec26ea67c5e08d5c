#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>

#include "meshd/frame/app_test_support.h"
#include "meshd/markets/field_rules.h"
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
    event(
        id, "certified_wallet_transfer_applied", "settlement", s,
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

// Which transfer events read as gaps: the type and hash as the document
// gives them (the inner type first, then the outer, then the row's; a hash of
// 16 to 64 bytes of hex in either case, a number read as its digits), the
// transfer missing from the ledger.
TEST_F(ProjectionRepairTest, TheGapScanReadsTheTypeAndHashAsTheDocumentGivesThem) {
  const std::string h32(64, 'b');
  struct gapCase {
    const char* id;
    const char* rowType;
    std::string payload;
  };
  const std::vector<gapCase> cases = {
      {"inner_type", "other",
       R"({"payload": {"event_type": "certified_wallet_transfer_applied", "tx_hash": ")" + h32 + R"("}})"},
      {"outer_type", "certified_wallet_transfer_applied",
       R"({"event_type": "certified_wallet_transfer_applied", "payload": {"event_type": "", "tx_hash": ")" +
           h32 + R"("}})"},
      {"row_type", "certified_wallet_transfer_applied",
       R"({"payload": {"tx_hash": "ABCDEF0123456789ABCDEF0123456789"}})"},
      {"inner_other", "certified_wallet_transfer_applied",
       R"({"payload": {"event_type": "wallet_balance_hold_locked", "tx_hash": ")" + h32 + R"("}})"},
      {"short_hash", "certified_wallet_transfer_applied",
       R"({"payload": {"tx_hash": ")" + std::string(30, 'c') + R"("}})"},
      {"long_hash", "certified_wallet_transfer_applied",
       R"({"payload": {"tx_hash": ")" + std::string(130, 'c') + R"("}})"},
      {"odd_hash", "certified_wallet_transfer_applied",
       R"({"payload": {"tx_hash": ")" + std::string(33, 'c') + R"("}})"},
      {"number_hash", "certified_wallet_transfer_applied",
       R"({"payload": {"tx_hash": 12345678901234567890123456789012}})"},
      {"in_ledger", "certified_wallet_transfer_applied",
       R"({"payload": {"tx_hash": ")" + std::string(64, 'd') + R"("}})"},
  };
  int s = 1;
  for (const auto& c : cases) event(c.id, c.rowType, "settlement", s++ % 10, c.payload);
  frame::test_support::execSQL(app_,
                               "INSERT INTO ttx (tx_hash, sender, receiver, amount, signature, created_at)"
                               " VALUES (decode(repeat('d', 64), 'hex'), 's', 'r', 1, '\\x00'::bytea, 1)");
  auto ctx = dbTestContext();
  auto gaps = relaySyncFinancialGapCandidates(app_, ctx, 20);
  ASSERT_TRUE(gaps) << gaps.error().message();
  // The row typed "other" is not one the scan takes, whatever its document says.
  EXPECT_EQ(ids(*gaps), "outer_type,row_type,number_hash,");
  auto window = relaySyncProjectionRepairWindow(app_, ctx, 500);
  ASSERT_TRUE(window);
  auto inPage = relaySyncProjectionRepairCandidatesInPage(app_, ctx, 20, *window);
  ASSERT_TRUE(inPage);
  EXPECT_EQ(ids(inPage->events), "inner_type,outer_type,row_type,number_hash,");
}

// A fresh replica's log has no statistics yet, and grows fast: the gap scan
// still reads the settlement events of its window, not every event of the log,
// and reads no stored document but the one of the gap it returns.
TEST_F(ProjectionRepairTest, TheFinancialGapScanWithoutStatisticsReadsOnlyItsWindow) {
  auto ctx = dbTestContext();
  auto& pool = *app_.hotPool();
  // Old settled transfers, stored an hour ago, each with its ledger row, and
  // documents large enough to be stored apart.
  const std::string transfers =
      " 'certified_wallet_transfer_applied', 'settlement', 'x' || g, timestamptz '2026-01-01' + g * interval "
      "'1 ms',"
      " jsonb_build_object('source', 'settlement', 'payload', jsonb_build_object('event_type',"
      " 'certified_wallet_transfer_applied', 'tx_hash', md5(g::text) || md5((-g)::text), 'certificate',"
      " (SELECT string_agg(md5((g * 100 + i)::text), '') FROM generate_series(1, 120) i))), 'h', 'o', 's'";
  const std::string ledgerRows = " 's', 'r', 1, '\\x00'::bytea, g FROM generate_series(";
  frame::test_support::execSQL(
      app_,
      "ALTER TABLE relay_sync_events SET (autovacuum_enabled = off);"
      " ALTER TABLE ttx SET (autovacuum_enabled = off);"
      " ALTER TABLE relay_sync_events DISABLE TRIGGER relay_sync_events_logged_at;"
      " INSERT INTO relay_sync_events (event_id, event_type, entity_type, entity_id, occurred_at,"
      " payload_canonical_json, payload_hash, origin_node_id, origin_signature, logged_at)"
      " SELECT 'old_' || g," +
          transfers +
          ", now() - interval '1 hour' FROM generate_series(1, 4000) g;"
          " ALTER TABLE relay_sync_events ENABLE TRIGGER relay_sync_events_logged_at;"
          " INSERT INTO ttx (tx_hash, sender, receiver, amount, signature, created_at)"
          " SELECT decode(md5(g::text) || md5((-g)::text), 'hex')," +
          ledgerRows + "1, 4030) g");
  ASSERT_EQ(frame::test_support::rowsText(
                pool, "SELECT count(*) FROM pg_stats WHERE tablename IN ('relay_sync_events', 'ttx')"),
            "0");
  // Rows read from the log and from its stored documents, as the server has
  // counted them so far (a backend reports its counts when it idles, at most
  // once a second, else some seconds later).
  const std::string readSQL =
      "SELECT t.seq_scan + COALESCE(t.idx_scan, 0), t.seq_tup_read + COALESCE(t.idx_tup_fetch, 0),"
      " COALESCE(d.idx_tup_fetch, 0) + d.seq_tup_read FROM pg_stat_user_tables t"
      " JOIN pg_class c ON c.oid = t.relid JOIN pg_stat_all_tables d ON d.relid = c.reltoastrelid"
      " WHERE t.relname = 'relay_sync_events'";
  auto counted = [&] {
    std::array<int64_t, 3> v{};
    std::string t = frame::test_support::rowsText(pool, readSQL);
    for (auto& n : v) {
      n = std::stoll(t.substr(0, t.find('|')));
      t = t.find('|') == std::string::npos ? "" : t.substr(t.find('|') + 1);
    }
    return v;
  };
  const auto start = counted();
  // The first pass reads the whole log; the next one starts where it began.
  auto first = relaySyncFinancialGapCandidates(app_, ctx, 5);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(ids(*first), "");
  auto before = counted();
  for (int i = 0; i < 80 && before[1] - start[1] < 4000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    before = counted();
  }
  ASSERT_GE(before[1] - start[1], 4000) << "the first pass's reads were never reported";
  // New events: 29 settled, one (new_30) whose ledger row is missing.
  frame::test_support::execSQL(
      app_,
      "INSERT INTO relay_sync_events (event_id, event_type, entity_type, entity_id, occurred_at,"
      " payload_canonical_json, payload_hash, origin_node_id, origin_signature)"
      " SELECT 'new_' || (g - 4000)," +
          transfers +
          " FROM generate_series(4001, 4030) g;"
          " DELETE FROM ttx WHERE tx_hash = decode(md5('4030') || md5('-4030'), 'hex')");
  auto gaps = relaySyncFinancialGapCandidates(app_, ctx, 5);
  ASSERT_TRUE(gaps) << gaps.error().message();
  EXPECT_EQ(ids(*gaps), "new_30,");
  auto after = counted();
  for (int i = 0; i < 80 && after[0] == before[0]; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    after = counted();
  }
  ASSERT_GT(after[0], before[0]) << "the scan's reads were never reported";
  EXPECT_LT(after[1] - before[1], 200) << "log rows read for a window of 30 in 4030";
  EXPECT_LT(after[2] - before[2], 20) << "stored document parts read for one gap in a window of 30";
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
                               " VALUES ('c1', '" +
                                   id + "', 'projection', 'earlier')");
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
