/*
 * Checks the row-level SQL helpers of the ledger against a real database, plus the hash recipes,
 * which need none. Database tests seed rows by mint, by a store transfer or by plain SQL, call a
 * helper, then compare its result or the table's contents. Helpers that want an open transaction
 * run through the fixture's inTx, which commits when the callback succeeds. Some tests drop a
 * table halfway to pin how a helper behaves without it, so the order of steps inside a test
 * matters.
 */
#include "meshd/ledger/ledger_rows.h"

#include <gtest/gtest.h>

#include <functional>

#include "meshd/ledger/ledger_errors.h"
#include "meshd/ledger/ledger_test_support.h"
#include "platform/crypto/digest.h"

namespace meshd::ledger {
namespace {

using namespace test_support;

class LedgerRowsTest : public LedgerTest {
 protected:
  void SetUp() override {
    open("ledger_rows");
    registerWallets({A, B});
  }
  // Runs fn in one transaction on a fresh pool connection. An error from fn returns before the
  // commit, so its writes are not kept; a failed commit is reported like any other error.
  platform::Status inTx(
      const std::function<platform::Status(const platform::Context&, platform::db::Tx&)>& fn) {
    auto c = ctx();
    auto conn = app_.hotPool()->acquire(c);
    if (!conn) return std::unexpected(conn.error());
    auto tx = conn->begin(c);
    if (!tx) return std::unexpected(tx.error());
    if (auto st = fn(c, *tx); !st) return st;
    return tx->commit(c);
  }
};

TEST(LedgerHashes, RecipesOverTheTrimmedKey) {
  // The spaces around the key are trimmed before hashing, so " k " and "k" name the same transfer.
  EXPECT_EQ(ledgerTransferTxHashHex(" k "), platform::crypto::sha256Hex("orvek:wallet-ledger-transfer:k"));
  auto sig = ledgerSyntheticSignature("nonce-1:server");
  EXPECT_EQ(platform::crypto::hexEncode(platform::crypto::ByteView(sig)),
            platform::crypto::sha256Hex("orvek:wallet-ledger-system-signature:nonce-1:server"));
  EXPECT_EQ(ledgerTransferTxHash("k").size(), 32u);
}

TEST_F(LedgerRowsTest, StoredTransfersByKey) {
  // Keys holding the characters an array literal must quote.
  const std::vector<std::string> keys = {"plain", "with \"quote\"", "back\\slash", "comma,brace}"};
  mint(A, "1000");
  int i = 0;
  for (const auto& k : keys) {
    // The amounts come out as "10", "20", "30" and "40", because i is raised before "0" is
    // appended. That is why keys[1] is expected with 20 units below.
    auto ok = store().Transfer(ctx(), A, B, std::to_string(++i) + "0", "", "", "r", k);
    ASSERT_TRUE(ok) << k << ": " << ok.error().message();
  }
  sqlQueryer pool(*app_.hotPool());
  // An unknown key is left out of the map and is no error: four keys asked, three entries back.
  auto all = sqlTransfersByIdempotencySnapshot(ctx(), pool, {keys[1], keys[2], keys[3], "absent"});
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ(all->at(keys[1]).AmountUnits, "20");
  EXPECT_EQ(all->at(keys[2]).TxID, ledgerTransferTxHashHex(keys[2]));
  EXPECT_EQ(all->at(keys[3]).Status, "settled");
  auto none = sqlTransfersByIdempotencySnapshot(ctx(), pool, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto one = sqlTransferByIdempotencySnapshot(ctx(), pool, "plain");
  ASSERT_TRUE(one);
  ASSERT_TRUE(*one);
  EXPECT_EQ((*one)->FromWalletID, A);
  EXPECT_EQ((*one)->ToWalletID, B);
  // Two layers are checked here: the read itself succeeds, and the optional inside it is empty.
  auto absent = sqlTransferByIdempotencySnapshot(ctx(), pool, "absent");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  ASSERT_TRUE(inTx([&](auto& c, auto& tx) -> platform::Status {
    auto locked = sqlTransferByIdempotency(c, tx, "plain");
    if (!locked) return std::unexpected(locked.error());
    EXPECT_TRUE(*locked);
    return {};
  }));
}

TEST_F(LedgerRowsTest, IndexRowsOfABatchInOneStatement) {
  ASSERT_TRUE(inTx([&](auto& c, auto& tx) {
    // The lists run in parallel by position: 0a is A to B, 5 units at time 100; 0b is B to A, 6
    // units at time 200. Each movement gives an out row for the sender and an in row for the
    // receiver, and the empty memo is stored as NULL.
    return sqlSyncWalletTransactionIndexes(c, tx, {"0a", "0b"}, {A, B}, {B, A}, {5, 6}, {100, 200},
                                           {"m", ""});
  }));
  EXPECT_EQ(
      q("SELECT wallet_id || ' ' || encode(tx_hash, 'hex') || ' ' || direction || ' ' || counterparty ||"
        " ' ' || amount || ' ' || created_at || ' ' || COALESCE(memo, 'NULL')"
        " FROM wallet_transaction_index ORDER BY created_at, direction"),
      A + " 0a out " + B + " 5 100 m;" + B + " 0a in " + A + " 5 100 m;" + B + " 0b out " + A +
          " 6 200 NULL;" + A + " 0b in " + B + " 6 200 NULL");
  // Repeats are ignored; an empty list writes nothing.
  ASSERT_TRUE(inTx([&](auto& c, auto& tx) -> platform::Status {
    if (auto st = sqlSyncWalletTransactionIndexes(c, tx, {"0a"}, {A}, {B}, {5}, {100}, {"m"}); !st) return st;
    return sqlSyncWalletTransactionIndexes(c, tx, {}, {}, {}, {}, {}, {});
  }));
  EXPECT_EQ(q("SELECT COUNT(*) FROM wallet_transaction_index"), "4");
  execSQL(app_, "DROP TABLE wallet_transaction_index");
  // With the table gone the single-row sync still reports success, and the transaction can still
  // commit.
  EXPECT_TRUE(inTx(
      [&](auto& c, auto& tx) { return sqlSyncWalletTransactionIndex(c, tx, Bytes{1}, A, B, 1, 1, ""); }));
}

TEST_F(LedgerRowsTest, AvailableUnitsPreferTheProjection) {
  mint(A, "500");
  // Holds of 30 and 80 are active and count as 110. The released 1000 must not count; with it the
  // result would be -610.
  execSQL(app_,
          "INSERT INTO wallet_balance_holds (hold_id, wallet_id, amount_units, status, reference_id,"
          " idempotency_key) VALUES ('h1', '" +
              A +
              "', 30, 'active', 'v', 'k1'),"
              " ('h2', '" +
              A + "', 80, 'active', 'v', 'k2'), ('h3', '" + A + "', 1000, 'released', 'v', 'k3')");
  auto available = [&]() {
    // A start value that no expectation uses, so a failed read cannot pass for a balance.
    BigInt out = -999999;
    EXPECT_TRUE(inTx([&](auto& c, auto& tx) -> platform::Status {
      auto units = sqlAvailableUnits(c, tx, A);
      if (!units) return std::unexpected(units.error());
      out = *units;
      return {};
    }));
    return out;
  };
  EXPECT_EQ(available(), BigInt(390));  // history 500 less 110 held
  execSQL(app_, "INSERT INTO wallet_ledger_projection (wallet_id, balance) VALUES ('" + A + "', 100)");
  // The projection's 100 replaces the history of 500, and the holds still apply: 100 - 110 = -10.
  // A negative result is not raised to zero.
  EXPECT_EQ(available(), BigInt(-10));
  execSQL(app_, "DROP TABLE wallet_balance_holds");
  // Without the holds table nothing is subtracted; without the projection, next, the history
  // counts again.
  EXPECT_EQ(available(), BigInt(100));
  execSQL(app_, "DROP TABLE wallet_ledger_projection");
  EXPECT_EQ(available(), BigInt(500));
}

}  // namespace
}  // namespace meshd::ledger
