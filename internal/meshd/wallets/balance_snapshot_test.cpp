/*
 * Checks the supply rule on fixed numbers and the stored history figures against a real database.
 * The main test compares the snapshot with a full aggregation of ttx and minting after each
 * change, so figures that drift from the history show up at the step that caused it. The others
 * cover a missing totals row, a rollback and the lock on the circulation row.
 */
#include "meshd/wallets/balance_snapshot.h"

#include <gtest/gtest.h>

#include <string>

#include "meshd/frame/app_test_support.h"

namespace meshd::wallets {
namespace {

using frame::test_support::connect;
using frame::test_support::dbTestContext;
using frame::test_support::execSQL;
using frame::test_support::rowsText;

TEST(SupplyRule, FuturePositiveSupplyAndTheMintCheck) {
  // The numbers follow the parameter order: sender, receiver, minted, positive, amount. The last
  // two cases differ only in the minted total: both raise the supply from 100 to 110, which
  // exceeds a mint of 100 but not one of 200.
  struct Case {
    int s, r, m, p, a;
    int future;
    bool exceeds;
  } cases[] = {
      {5, -3, 10, 10, 5, 7, false},         // 10 - 5 - 0 + 0 + 2
      {100, 50, 100, 150, 30, 150, false},  // already above the mint, not raised: passes
      {10, 0, 10, 10, 10, 10, false},       // all of it moves
      {5, 0, 5, 5, 10, 10, true},           // an overdraft would mint 5
      {-5, 0, 100, 100, 10, 110, true},    {-5, 0, 200, 100, 10, 110, false},  // under the mint
  };
  for (const auto& c : cases) {
    EXPECT_EQ(futurePositiveSupply(c.s, c.r, c.m, c.p, c.a), BigInt(c.future)) << c.s << " " << c.r;
    EXPECT_EQ(futurePositiveSupplyExceedsMint(c.s, c.r, c.m, c.p, c.a), c.exceeds) << c.s << " " << c.r;
  }
  EXPECT_EQ(positiveBigInt(BigInt(-1)), BigInt(0));
  EXPECT_EQ(positiveBigInt(BigInt(3)), BigInt(3));
}

// The four figures as the whole history gives them, computed afresh.
constexpr const char* kAggregate =
    "WITH m AS (SELECT receiver AS w, amount::numeric AS d FROM ttx"
    " UNION ALL SELECT sender, -amount::numeric FROM ttx"
    " UNION ALL SELECT receiver, amount::numeric FROM minting),"
    " b AS (SELECT w, SUM(d) AS u FROM m GROUP BY w)"
    " SELECT COALESCE((SELECT u FROM b WHERE w = 'A'), 0) || '|' || COALESCE((SELECT u FROM b WHERE w = "
    "'B'), 0)"
    " || '|' || (SELECT COALESCE(SUM(amount), 0) FROM minting)"
    " || '|' || COALESCE((SELECT SUM(u) FROM b WHERE u > 0), 0)";

class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override { connect(app_, "wallets_snapshot"); }

  // Joins the figures in the order kAggregate uses, so the two strings can be compared directly.
  // EXPECT is used because the ASSERT macros do not compile in a function that returns a value.
  std::string snapshotText(const std::string& sender = "A", const std::string& receiver = "B") {
    auto ctx = dbTestContext();
    auto conn = app_.hotPool()->acquire(ctx);
    EXPECT_TRUE(conn);
    auto tx = conn->begin(ctx);
    EXPECT_TRUE(tx);
    auto s = querySignupFaucetSnapshot(ctx, *tx, sender, receiver);
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return "error";
    return s->SenderUnits.str() + "|" + s->ReceiverUnits.str() + "|" + s->MintedUnits.str() + "|" +
           s->PositiveSupply.str();
  }

  frame::App app_;
};

TEST_F(SnapshotTest, FiguresFollowEveryChangeOfTheHistory) {
  // Each step changes ttx or minting the way some writer (or an operator) may;
  // after each the kept figures equal the full aggregation.
  const char* steps[] = {
      "INSERT INTO minting (receiver, amount) VALUES ('A', 1000), ('B', 10)",
      "INSERT INTO ttx VALUES ('\\x01', 'A', 'B', 300, '\\x00', 1, NULL)",
      "INSERT INTO ttx VALUES ('\\x02', 'B', 'C', 500, '\\x00', 2, NULL), ('\\x03', 'C', 'A', 100, '\\x00', "
      "3, "
      "NULL)",
      "INSERT INTO ttx VALUES ('\\x04', 'D', 'A', 50, '\\x00', 4, NULL)",  // D overdraws: supply above the
                                                                           // mint
      "INSERT INTO ttx VALUES ('\\x05', 'A', 'A', 70, '\\x00', 5, NULL)",  // a wallet paying itself
      "INSERT INTO ttx VALUES ('\\x04', 'D', 'A', 50, '\\x00', 4, NULL) ON CONFLICT DO NOTHING",
      "UPDATE ttx SET amount = 20 WHERE tx_hash = '\\x03'",
      "UPDATE ttx SET receiver = 'E' WHERE tx_hash = '\\x02'",
      "DELETE FROM ttx WHERE tx_hash = '\\x04'",
      "INSERT INTO minting (receiver, amount) VALUES ('D', 7)",
      "UPDATE minting SET amount = amount * 2 WHERE receiver = 'B'",
      "DELETE FROM minting WHERE receiver = 'D'",
      "INSERT INTO ttx SELECT decode(lpad(to_hex(g), 8, '0'), 'hex'), 'A', 'B', 1, '\\x00', g, NULL"
      " FROM generate_series(100, 400) g",
      "TRUNCATE ttx",
      "INSERT INTO ttx VALUES ('\\x06', 'B', 'A', 5, '\\x00', 6, NULL)",
      "TRUNCATE minting",
  };
  // Before any movement the totals row must already exist with zeros, otherwise the snapshot would
  // be an error.
  EXPECT_EQ(snapshotText(), "0|0|0|0");
  // After the third step A holds 800, B -190 and C 400, so the positive supply is 1200 against
  // 1010 minted. The aggregation is run afresh each time and does not read the wallet_history
  // tables. At the end only the payment of 5 from B to A is left, which gives 0 minted and 5
  // positive.
  for (const char* step : steps) {
    execSQL(app_, step);
    EXPECT_EQ(snapshotText(), rowsText(*app_.hotPool(), kAggregate)) << step;
  }
  // Without any movement of its own a wallet is 0; the totals are the network's.
  EXPECT_EQ(snapshotText("Z", "Y"), "0|0|0|5");
}

TEST_F(SnapshotTest, AMissingTotalsRowIsAnErrorUntilAMovementRebuildsIt) {
  execSQL(app_,
          "INSERT INTO minting (receiver, amount) VALUES ('A', 100); DELETE FROM wallet_history_totals");
  auto ctx = dbTestContext();
  auto conn = app_.hotPool()->acquire(ctx);
  ASSERT_TRUE(conn);
  auto tx = conn->begin(ctx);
  ASSERT_TRUE(tx);
  // Only the totals row is gone; the snapshot has to fail instead of treating the missing totals
  // as 0.
  EXPECT_FALSE(querySignupFaucetSnapshot(ctx, *tx, "A", "B"));
  // The failed snapshot still took the circulation lock, and the snapshot at the end of this test
  // would wait for it on another connection.
  ASSERT_TRUE(tx->rollback(ctx));
  // The expected 105 includes the 100 minted before the row was deleted, so the rebuild has to
  // cover the whole history and not just this insert.
  execSQL(app_, "INSERT INTO minting (receiver, amount) VALUES ('B', 5)");
  EXPECT_EQ(snapshotText(), "100|5|105|105");
}

TEST_F(SnapshotTest, AnInsertInsideARolledBackTransactionLeavesNoTrace) {
  execSQL(app_, "INSERT INTO minting (receiver, amount) VALUES ('A', 100)");
  // Had the payment left a trace, the wallets would read 40 and 60.
  execSQL(app_, "BEGIN; INSERT INTO ttx VALUES ('\\x01', 'A', 'B', 60, '\\x00', 1, NULL); ROLLBACK");
  EXPECT_EQ(snapshotText(), "100|0|100|100");
}

TEST_F(SnapshotTest, LocksTheCirculationRowOnlyWhenItsTableExists) {
  auto ctx = dbTestContext();
  auto conn = app_.hotPool()->acquire(ctx);
  ASSERT_TRUE(conn);
  auto tx = conn->begin(ctx);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(querySignupFaucetSnapshot(ctx, *tx, "A", "B"));
  // A second connection is needed because a transaction never conflicts with its own row locks.
  // NOWAIT turns the wait into an immediate error, and 55P03 is PostgreSQL's code for a lock that
  // is not available.
  auto other = app_.hotPool()->acquire(ctx);
  ASSERT_TRUE(other);
  auto probe = other->query(ctx, "SELECT 1 FROM total_circulation_cache WHERE id = 1 FOR UPDATE NOWAIT");
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().sqlstate(), "55P03");
  // Must come before the DROP TABLE, which would otherwise wait for the transaction that still
  // holds the row.
  ASSERT_TRUE(tx->rollback(ctx));

  execSQL(app_, "DROP TABLE total_circulation_cache; INSERT INTO minting (receiver, amount) VALUES ('B', 9)");
  EXPECT_EQ(snapshotText(), "0|9|9|9");
}

}  // namespace
}  // namespace meshd::wallets
