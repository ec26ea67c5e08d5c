/*
 * Runs the snapshot code against real PostgreSQL tables that are created anew for each test. The
 * figures are small enough to work out by hand, and hashes are compared with ones computed from
 * the expected content. One test stops a build in the middle of its transaction with an advisory
 * lock while other writes commit, to show that the reads share one moment.
 */
#include "meshd/chain/legacy_snapshot.h"

#include <gtest/gtest.h>

#include <thread>

#include "meshd/chain/chain_test_support.h"
#include "meshd/frame/canonical.h"

namespace meshd::chain {
namespace {

using namespace test_support;

// The created_at types differ on purpose of the reads: ledgerTipOn takes a number from ttx and
// converts a timestamp from minting. Wallet columns have no NOT NULL, so tests can insert missing
// ids.
constexpr const char* kLegacyTables =
    "DROP TABLE IF EXISTS ttx, minting, wallet_keys CASCADE;"
    "CREATE TABLE ttx (sender text, receiver text, amount numeric NOT NULL, created_at bigint NOT NULL);"
    "CREATE TABLE minting (receiver text, amount numeric NOT NULL, created_at timestamptz NOT NULL);"
    "CREATE TABLE wallet_keys (wallet_id text);";

class LegacySnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    connect(app_, "legacy_snapshot");
    execSQL(app_, kLegacyTables);
  }
  // The root becomes SystemRootBlockID. A failed build is reported and yields a default snapshot,
  // so the test carries on without touching an absent value.
  LegacyImportSnapshot build(std::string root = "") {
    systemSettingsBootstrap in;
    in.SystemRootBlockID = std::move(root);
    auto s = BuildLegacyImportSnapshot(ctx(), *app_.hotPool(), in);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : LegacyImportSnapshot{};
  }
  frame::App app_;
};

TEST_F(LegacySnapshotTest, EmptyLedger) {
  // Only w1 counts; the empty and the NULL id are filtered out, which leaves a wallet count of 1.
  execSQL(app_, "INSERT INTO wallet_keys VALUES ('w1'), (''), (NULL)");
  auto s = build();
  EXPECT_TRUE(s.OK);
  EXPECT_EQ(s.WalletCount, 1);
  EXPECT_EQ(s.TotalSupplyUnits, "0");
  EXPECT_EQ(s.BalancesHash, frame::sha3Hex("[]"));
  EXPECT_EQ(s.LedgerTipHash,
            frame::canonicalHash(parseJSON(R"({"minting":{"amount_sum":"0","count":"0","latest_unix":"0"},)"
                                           R"("ttx":{"amount_sum":"0","count":"0","latest_unix":"0"}})"))
                .value());
  ASSERT_TRUE(s.LegacyImportProof);
  EXPECT_EQ(s.LegacyImportProof->ChainID, "fff0000000000000");
  EXPECT_EQ(s.LegacyImportProof->Status, "pending");
}

TEST_F(LegacySnapshotTest, BalancesTipAndEntries) {
  // Minted: a 100, b 50. Then a sends c 30 and gets it back, b passes its 50 to b2, and x is
  // credited twice by rows without a usable sender. The .7 in the first time checks that seconds
  // are cut, not rounded.
  execSQL(app_,
          "INSERT INTO minting VALUES ('a', 100, to_timestamp(1700000000.7)), ('b', 50, "
          "to_timestamp(1600000000));"
          "INSERT INTO ttx VALUES ('a', 'c', 30, 1700000100), ('c', 'a', 30, 1700000200), ('b', 'b2', 50, 5),"
          " ('', 'x', 1, 6), (NULL, 'x', 1, 7);"
          "INSERT INTO wallet_keys VALUES ('k')");
  auto s = build("  chain-1 ");
  // c received and sent 30 (zero, left out), so did b with its 50; x received 2.
  std::vector<legacyBalance> expected = {{"a", "100"}, {"b2", "50"}, {"x", "2"}};
  auto balances = readLegacyBalances(ctx(), *app_.hotPool());
  ASSERT_TRUE(balances);
  ASSERT_EQ(balances->size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((*balances)[i].WalletID, expected[i].WalletID);
    EXPECT_EQ((*balances)[i].TotalUnits, expected[i].TotalUnits);
  }
  // Passes only if the build hashed the same rows in the same order.
  EXPECT_EQ(s.BalancesHash, legacyBalancesHash(expected).value());
  EXPECT_EQ(s.WalletCount, 6);  // a, b, b2, c, x, k
  EXPECT_EQ(s.TotalSupplyUnits, "150");
  auto tip = readLegacyLedgerTip(ctx(), *app_.hotPool());
  ASSERT_TRUE(tip);
  // The ttx sum is gross, 30 + 30 + 50 + 1 + 1 = 112, and includes the two rows without a sender.
  EXPECT_EQ(jsonText(*tip), R"({"minting":{"amount_sum":"150","count":"2","latest_unix":"1700000000"},)"
                            R"("ttx":{"amount_sum":"112","count":"5","latest_unix":"1700000200"}})");
  ASSERT_TRUE(s.LegacyImportProof && s.TokenSupplyCheckpoint);
  EXPECT_EQ(s.LegacyImportProof->ChainID, "chain-1");
  EXPECT_EQ(s.LegacyImportProof->EntryType, "LEGACY_IMPORT_PROOF");
  EXPECT_EQ(s.TokenSupplyCheckpoint->EntryType, "TOKEN_SUPPLY_CHECKPOINT");
  EXPECT_EQ(s.TokenSupplyCheckpoint->Payload["legacy_import_hash"], Json(s.LegacyImportProof->EntryHash));
  EXPECT_EQ(s.LegacyImportProof->Payload["settings_hash"], Json(s.SettingsHash));
  // Both entries exist in the snapshot, yet none was stored.
  EXPECT_EQ(queryText(app_, "SELECT COUNT(*) FROM system_chain_entries"), "0");

  Json pub = publicLegacySnapshot(s);
  EXPECT_EQ(pub.size(), 13u);
  EXPECT_EQ(pub["status"], Json("full"));
  EXPECT_FALSE(pub.contains("legacy_import_proof"));
  EXPECT_EQ(pub["hash_scheme"]["algorithm"], Json("sha3-256"));
  Json full = s.toJSON();
  ASSERT_TRUE(full.is_record());
  EXPECT_EQ(full.as_record().fields.front().first, "ok");
  EXPECT_EQ(full.as_record().fields.back().first, "notes");
  EXPECT_FALSE(full.find("error_code"));
}

TEST_F(LegacySnapshotTest, AllReadsSeeOneMomentWhileTheLedgerMoves) {
  // Reads of minting wait at a gate while the test holds it, so that a mint, a
  // transfer and a new wallet commit after the snapshot's first read began.
  execSQL(app_,
          "ALTER TABLE minting RENAME TO minting_rows;"
          "CREATE FUNCTION legacy_read_gate() RETURNS boolean LANGUAGE plpgsql AS $$ BEGIN"
          " PERFORM pg_advisory_lock_shared(4711); PERFORM pg_advisory_unlock_shared(4711); RETURN true;"
          " END $$;"
          "CREATE VIEW minting AS SELECT * FROM minting_rows WHERE (SELECT legacy_read_gate());"
          "INSERT INTO minting_rows VALUES ('a', 100, to_timestamp(1700000000));"
          "INSERT INTO ttx VALUES ('a', 'b', 40, 1700000001);"
          "INSERT INTO wallet_keys VALUES ('a')");
  const LegacyImportSnapshot before = build();

  // The advisory lock belongs to the database session, so this one connection must be kept to take
  // it and to release it.
  auto gate = app_.hotPool()->acquire(ctx());
  ASSERT_TRUE(gate) << gate.error().message();
  ASSERT_TRUE(gate->exec(ctx(), "SELECT pg_advisory_lock(4711)"));
  // Written by the reader thread and looked at only after join, so it needs no lock of its own.
  std::optional<platform::Result<LegacyImportSnapshot>> during;
  std::thread reader([&] { during = BuildLegacyImportSnapshot(ctx(), *app_.hotPool(), {}); });
  // Counts waiters on this key in the current database only, so that the same key used in another
  // database doesn't disturb the test.
  const std::string waiting =
      "SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND objid = 4711"
      " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())";
  auto until = std::chrono::steady_clock::now() + 30s;
  while (queryText(app_, waiting) != "1" && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  // EXPECT lets the test go on to open the gate and join; returning here with the thread still
  // joinable would end the process.
  EXPECT_EQ(queryText(app_, waiting), "1") << "the snapshot never reached the gate";
  // These writes go to minting_rows directly and so don't meet the gate. The build is waiting
  // inside its balances query, its first, so its view of the tables is already fixed.
  execSQL(app_,
          "INSERT INTO minting_rows VALUES ('c', 7, to_timestamp(1700000100));"
          "INSERT INTO ttx VALUES ('a', 'c', 1, 1700000200);"
          "INSERT INTO wallet_keys VALUES ('d')");
  ASSERT_TRUE(gate->exec(ctx(), "SELECT pg_advisory_unlock(4711)"));
  reader.join();

  // The outer test is for the optional, the inner one for the Result.
  ASSERT_TRUE(during && *during) << (during ? (*during).error().message() : "no snapshot");
  const LegacyImportSnapshot& s = **during;
  EXPECT_EQ(s.WalletCount, before.WalletCount);
  EXPECT_EQ(s.TotalSupplyUnits, before.TotalSupplyUnits);
  EXPECT_EQ(s.BalancesHash, before.BalancesHash);
  EXPECT_EQ(s.LedgerTipHash, before.LedgerTipHash);
  // The next snapshot sees the writes.
  const LegacyImportSnapshot after = build();
  // Wallets c and d are new, and the mint of 7 lifts the supply from 100 to 107.
  EXPECT_EQ(after.WalletCount, before.WalletCount + 2);
  EXPECT_EQ(after.TotalSupplyUnits, "107");
  EXPECT_NE(after.LedgerTipHash, before.LedgerTipHash);
}

TEST_F(LegacySnapshotTest, FailuresAndTheUnavailableForm) {
  // The balances query reads minting, so the build fails at its first read.
  execSQL(app_, "DROP TABLE minting");
  systemSettingsBootstrap in;
  EXPECT_FALSE(BuildLegacyImportSnapshot(ctx(), *app_.hotPool(), in));
  Json un = publicLegacySnapshotUnavailable("DB_CONFIG_MISSING", "no db");
  // The 13 usual keys plus error_code and error_message.
  EXPECT_EQ(un.size(), 15u);
  EXPECT_EQ(un["ok"], Json(false));
  EXPECT_EQ(un["status"], Json("source_unavailable"));
  EXPECT_EQ(un["wallet_count"], Json(0));
  EXPECT_EQ(un["balances_hash"], Json(""));
  EXPECT_EQ(un["error_message"], Json("no db"));
}

}  // namespace
}  // namespace meshd::chain
