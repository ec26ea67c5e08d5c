// The finishing rows of a run of members, set-wise and each member's own,
// over tables of every size: each reads only the rows of its members' keys,
// intents and rounds whatever the statistics and the plan cache mode, and
// leaves the rows the members' own statements leave.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "meshd/frame/plan_reads_test_support.h"
#include "meshd/frame/relay_values.h"
#include "meshd/ledger/certified_group_rows.h"
#include "meshd/ledger/certified_rows.h"
#include "meshd/ledger/ledger_test_support.h"

namespace meshd::ledger {
namespace {

using namespace test_support;
namespace ts = frame::test_support;

class GroupFinishingRowsTest : public LedgerTest {
 protected:
  void SetUp() override {
    open("ledger_group_finishing_rows");
    asked();
  }

  static constexpr const char* kTables =
      "ledger_idempotency_keys, ledger_intents, ledger_rounds, ledger_mempool";

  // Rows from .. to-1 of each table: key-n of intent-n, under round-n.
  void fill(int from, int to) {
    const std::string range =
        "generate_series(" + std::to_string(from) + ", " + std::to_string(to - 1) + ") g";
    execSQL(app_,
            "INSERT INTO ledger_idempotency_keys (idempotency_key, intent_id, payload_hash, status)"
            " SELECT 'key-' || g, 'intent-' || g, 'hash-' || g, 'pending' FROM " +
                range);
    execSQL(app_,
            "INSERT INTO ledger_intents (intent_id, operation, status) SELECT 'intent-' || g,"
            " 'wallet_transfer', 'proposed' FROM " +
                range);
    execSQL(app_,
            "INSERT INTO ledger_rounds (round_id, ledger_height, proposal_hash, status)"
            " SELECT 'round-' || g, g, 'p', 'committed' FROM " +
                range);
    execSQL(app_,
            "INSERT INTO ledger_mempool (intent_id, payload_hash) SELECT 'intent-' || g, 'm' FROM " + range);
  }
  // The rounds of the asked members are always there (their documents are
  // the finishing rows' payloads).
  void asked() {
    execSQL(app_,
            "INSERT INTO ledger_rounds (round_id, ledger_height, proposal_hash, payload, status)"
            " SELECT 'asked-' || g, g, 'p', jsonb_build_object('n', g), 'committed'"
            " FROM unnest(ARRAY[18000, 7, 1234, 99999]) g");
  }
  void empty() {
    execSQL(app_, std::string("TRUNCATE ") + kTables);
    asked();
  }

  // Member n's finishing rows at height h.
  static platform::db::Statement finishing(int n, int64_t h) {
    const std::string s = std::to_string(n);
    const auto cert = platform::json::Json::obj({{"ledger_height", h},
                                                 {"certificate_hash", "cert-" + s},
                                                 {"round_id", "asked-" + s},
                                                 {"intent_id", "intent-" + s}});
    return certifiedWalletFinalizeStatementOf({"tx-" + s}, {"key-" + s}, cert);
  }
};

TEST_F(GroupFinishingRowsTest, EachMembersRowsAreReadThroughTheirKeysWhateverTheStatistics) {
  // Three members whose rows may be there, one whose are never there.
  const int members[] = {18000, 7, 1234, 99999};
  certifiedGroupRun run;
  for (size_t i = 0; i < std::size(members); ++i) run.Writes.push_back({finishing(members[i], 100 + i)});
  bool together = false;
  const auto statements = certifiedGroupRunStatements(run, &together);
  ASSERT_TRUE(together);
  ASSERT_EQ(statements.size(), 1u);
  struct write {
    const char* name;
    platform::db::Statement st;
    double asked;  // rows of each table it may read
  };
  const std::vector<write> writes = {
      {"set-wise", statements[0], 4},
      {"one member's own", finishing(1234, 102), 1},
  };
  const std::vector<ts::statisticsStage> stages = {
      {"statistics of the empty tables, then grown", 0, 3000},
      {"statistics of a few rows, then grown", 50, 3000},
      {"statistics of small tables", 1000, 1000},
      {"statistics of small tables, then grown", 1000, 20000},
      {"statistics of large tables", 20000, 20000},
  };
  ts::eachStatisticsStage(
      stages, [&](int from, int to) { fill(from, to); }, [&] { empty(); },
      [&] { execSQL(app_, std::string("ANALYZE ") + kTables); },
      [&](const ts::statisticsStage&) {
        const auto c = ctx();
        auto conn = app_.hotPool()->acquire(c);
        ASSERT_TRUE(conn) << conn.error().message();
        for (const auto& w : writes) {
          SCOPED_TRACE(w.name);
          for (const auto& mode : ts::planCacheModes()) {
            SCOPED_TRACE(mode);
            // Not the mempool: it holds only the entries in flight, and a
            // plan that reads it whole there reads a few rows.
            for (const char* table : {"ledger_idempotency_keys", "ledger_intents", "ledger_rounds"}) {
              auto run = ts::runPreparedUnder(*conn, c, w.st, table, mode);
              EXPECT_GE(run.read, 0) << table;
              // A member's own statement reads its round twice (its applied
              // transaction's and its log's document).
              const double may = w.asked * (std::string_view(table) == "ledger_rounds" ? 2 : 1);
              EXPECT_LE(run.read, may) << "rows of " << table << " read, " << may << " at most";
            }
          }
        }
      });
}

// The run's one statement leaves the rows each member's own would: its keys
// applied at its height (the last member's where two name one key), its
// intent applied, its mempool entry gone, its applied transaction and log
// under its round's document.
TEST_F(GroupFinishingRowsTest, TheRunLeavesTheMembersOwnRows) {
  fill(0, 20);
  certifiedGroupRun run;
  run.Writes.push_back({finishing(7, 100)});
  run.Writes.push_back({finishing(1234, 101)});
  run.Writes.push_back({finishing(3, 102)});
  auto fifth = finishing(5, 103);
  fifth.params[5] = platform::db::array_literal({"key-5", "key-3"});
  run.Writes.push_back({fifth});
  bool together = false;
  const auto statements = certifiedGroupRunStatements(run, &together);
  ASSERT_TRUE(together);
  ASSERT_EQ(statements.size(), 1u);
  execSQL(app_,
          "INSERT INTO ledger_rounds (round_id, ledger_height, proposal_hash, payload, status)"
          " VALUES ('asked-3', 3, 'p', '{\"n\": 3}', 'committed'), ('asked-5', 5, 'p', '{\"n\": 5}', "
          "'committed')");
  const auto c = ctx();
  auto conn = app_.hotPool()->acquire(c);
  ASSERT_TRUE(conn) << conn.error().message();
  auto done = conn->exec(c, statements[0].sql, statements[0].params);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(
      q("SELECT string_agg(idempotency_key || '=' || status || '@' || COALESCE(ledger_height::text, '-'), ','"
        " ORDER BY idempotency_key) FROM ledger_idempotency_keys WHERE ledger_height IS NOT NULL"
        " OR idempotency_key IN ('key-2', 'key-4')"),
      "key-2=pending@-,key-3=applied@103,key-4=pending@-,key-5=applied@103,key-7=applied@100");
  EXPECT_EQ(
      q("SELECT string_agg(intent_id, ',' ORDER BY intent_id) FROM ledger_intents WHERE status = 'applied'"),
      "intent-3,intent-5,intent-7");
  EXPECT_EQ(q("SELECT count(*) FROM ledger_mempool"), "17");
  EXPECT_EQ(q("SELECT string_agg(tx_hash || '@' || ledger_height || payload::text, ',' ORDER BY tx_hash)"
              " FROM ledger_applied_txs"),
            "tx-1234@101{\"n\": 1234},tx-3@102{\"n\": 3},tx-5@103{\"n\": 5},tx-7@100{\"n\": 7}");
  EXPECT_EQ(q("SELECT count(*) FROM ledger_apply_log WHERE apply_status = 'applied'"), "4");
}

}  // namespace
}  // namespace meshd::ledger
