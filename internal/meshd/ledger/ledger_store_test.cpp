/*
 * Exercises the wallet ledger repository's reads against a real database: balances, transaction
 * pages with their cursors, and the fallback to the ttx history when the index table is gone. Rows
 * are planted by SQL with chosen times and hashes, so the expected page contents can be worked out
 * by hand. A last test needs no database and checks that the unavailable repository answers reads
 * and transfers with the backend error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "meshd/frame/text.h"
#include "meshd/ledger/ledger_errors.h"
#include "meshd/ledger/ledger_test_support.h"
#include "meshd/ledger/wallet_ledger_repository.h"

namespace meshd::ledger {
namespace {

using namespace test_support;

class LedgerStoreTest : public LedgerTest {
 protected:
  void SetUp() override {
    open("ledger_store");
    registerWallets({A, B, C});
  }
  // One index row pair of a movement at a given time.
  void indexed(const std::string& hashHex, const std::string& from, const std::string& to, int amount,
               int64_t createdAt) {
    // The hash, sender, receiver, amount and time are the same in both rows; they differ in owner,
    // direction, counterparty and memo. The out row's memo is padded to show that reads trim it.
    std::string common = "decode('" + hashHex + "', 'hex'), '" + from + "', '" + to + "', " +
                         std::to_string(amount) + ", " + std::to_string(createdAt);
    execSQL(app_,
            "INSERT INTO wallet_transaction_index"
            " (wallet_id, direction, counterparty, memo, tx_hash, sender, receiver, amount, created_at)"
            " VALUES ('" +
                from + "', 'out', '" + to + "', ' m ', " + common +
                "),"
                " ('" +
                to + "', 'in', '" + from + "', NULL, " + common + ")");
  }
  // The page's rows as "created:direction:amount", and its cursor.
  std::string rows(const WalletTransactionPage& p) {
    std::string out;
    for (const auto& t : p.Transactions) {
      if (!out.empty()) out += ",";
      out += std::to_string(t.CreatedAtUnix) + ":" + t.Direction + ":" + t.AmountUnits;
    }
    return out;
  }
};

// A has 100 minted less 30 sent, so 70. B received 30 and has active holds of 50 and 30, so 80
// locked and -50 available; the captured 70 no longer counts. C is registered but has no
// movements, and reads as zeros rather than as an error.
TEST_F(LedgerStoreTest, BalanceIsHistoryMinusActiveHolds) {
  mint(A, "100");
  execSQL(app_, "INSERT INTO ttx VALUES ('\\x01', '" + A + "', '" + B + "', 30, '\\x00', 1, NULL)");
  execSQL(app_,
          "INSERT INTO wallet_balance_holds (hold_id, wallet_id, amount_units, status, reference_id,"
          " idempotency_key) VALUES ('h1', '" +
              B +
              "', 50, 'active', 'v', 'k1'),"
              " ('h2', '" +
              B + "', 70, 'captured', 'v', 'k2'), ('h3', '" + B + "', 30, 'active', 'v', 'k3')");
  struct Case {
    std::string wallet;
    const char* total;
    const char* locked;
    const char* available;
  } cases[] = {{" " + A + " ", "70", "0", "70"}, {B, "30", "80", "-50"}, {C, "0", "0", "0"}};
  for (const auto& c : cases) {
    // A's id is passed with spaces around it, and the answer carries the trimmed id.
    auto b = store().GetBalance(ctx(), c.wallet);
    ASSERT_TRUE(b) << c.wallet << ": " << b.error().message();
    EXPECT_EQ(b->WalletID, frame::trimSpace(c.wallet));
    EXPECT_EQ(b->TotalUnits, c.total) << c.wallet;
    EXPECT_EQ(b->LockedUnits, c.locked) << c.wallet;
    EXPECT_EQ(b->AvailableUnits, c.available) << c.wallet;
    EXPECT_EQ(b->Source, "legacy_ttx_minting");
    EXPECT_GT(b->UpdatedAtUnix, 1700000000);
  }
  // Compared as a prefix because the updated_at value changes from run to run.
  EXPECT_TRUE(jsonText(store().GetBalance(ctx(), C)->toJSON())
                  .starts_with(R"({"wallet_id":")" + C +
                               R"(","available_units":"0","locked_units":"0","total_units":"0",)"
                               R"("source":"legacy_ttx_minting","updated_at":)"));

  // Ids that cannot be wallets are refused before the database is asked.
  SQLWalletLedgerRepository noDatabase(nullptr, true);
  for (const std::string& bad :
       {std::string(31, 'A'), std::string(33, 'A'), std::string(31, 'A') + "-", std::string(30, 'A') + "é"}) {
    auto r = noDatabase.GetBalance(ctx(), bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(isLedgerError(r.error(), ledgerWalletNotFoundError())) << bad;
  }
  // This id is well formed, so the refusal comes from its missing registration, with the same
  // error as a malformed one.
  auto unregistered = store().GetBalance(ctx(), walletOf('Z'));
  ASSERT_FALSE(unregistered);
  EXPECT_TRUE(isLedgerError(unregistered.error(), ledgerWalletNotFoundError()));

  // A missing holds table counts as nothing locked, so B's full 30 becomes available.
  execSQL(app_, "DROP TABLE wallet_balance_holds");
  auto noHolds = store().GetBalance(ctx(), B);
  ASSERT_TRUE(noHolds) << noHolds.error().message();
  EXPECT_EQ(noHolds->LockedUnits, "0");
  EXPECT_EQ(noHolds->AvailableUnits, "30");
}

TEST_F(LedgerStoreTest, PagesRespectLimitsAndCursors) {
  // Movement i has amount i and time 1000 + i, so a row's amount tells its place: the newest is
  // 120 at time 1120. The buffer holds eight hex digits and the terminator.
  for (int i = 1; i <= 120; ++i) {
    char hash[9];
    std::snprintf(hash, sizeof hash, "%08x", i);
    indexed(hash, A, B, i, 1000 + i);
  }
  struct Case {
    int64_t limit;
    // Zero and negative limits fall back to 50, and anything above 100 is cut to 100. The 120 rows
    // are enough for both bounds to show.
    size_t rows;
  } limits[] = {{0, 50}, {-3, 50}, {7, 7}, {100, 100}, {500, 100}};
  for (const auto& c : limits) {
    auto p = store().ListTransactions(ctx(), A, c.limit, "");
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->Transactions.size(), c.rows) << c.limit;
  }
  auto first = store().ListTransactions(ctx(), A, 2, "");
  ASSERT_TRUE(first);
  EXPECT_EQ(rows(*first), "1120:out:120,1119:out:119");
  // The cursor is the time of the last row returned, and the next page takes strictly older rows.
  // So 1119 continues at 1118, with no row repeated.
  EXPECT_EQ(first->NextCursor, "1119");
  EXPECT_EQ(first->Source, "legacy_wallet_transaction_index");
  const auto& t = first->Transactions[0];
  EXPECT_EQ(t.TxType, "transfer");
  EXPECT_EQ(t.Status, "settled");
  EXPECT_EQ(t.CounterpartyID, B);
  EXPECT_EQ(t.Memo, "m");
  EXPECT_EQ(t.SettledAtUnix, t.CreatedAtUnix);
  auto second = store().ListTransactions(ctx(), A, 2, " 1119 ");
  ASSERT_TRUE(second);
  EXPECT_EQ(rows(*second), "1118:out:118,1117:out:117");
  // Times 1001 to 1004 are older than 1005, which leaves four rows.
  auto last = store().ListTransactions(ctx(), A, 50, "1005");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Transactions.size(), 4u);
  EXPECT_EQ(last->NextCursor, "");  // not full: no further page
  auto empty = store().ListTransactions(ctx(), A, 10, "0");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Transactions.empty());
  // A blank cursor is left out of the JSON altogether, not written as an empty string.
  EXPECT_EQ(jsonText(empty->toJSON()).find("next_cursor"), std::string::npos);

  // A cursor is a plain time, or a time with a hash and perhaps a direction after colons. Signs,
  // fractions, bad hex, empty parts and unknown directions are refused instead of being read as a
  // first page.
  for (const char* bad : {"-1", "abc", "+5", "1:zz", "1:0a:sideways", "1::", "1.5"}) {
    auto r = store().ListTransactions(ctx(), A, 10, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(isLedgerError(r.error(), ledgerInvalidAmountError())) << bad;
  }
  auto unregistered = store().ListTransactions(ctx(), walletOf('Z'), 10, "");
  ASSERT_FALSE(unregistered);
  EXPECT_TRUE(isLedgerError(unregistered.error(), ledgerWalletNotFoundError()));
}

// Rows of one time are ordered by descending hash, and a self-payment such as 0b shows up twice,
// out before in. With two rows a page, the first page ends at 0c while 0b and 0a share its time; a
// cursor holding the time alone would skip them.
TEST_F(LedgerStoreTest, RowsOfOneMicrosecondAreNeverSkipped) {
  // Five movements of B at one time (a batch), two of them B paying itself.
  indexed("0a", A, B, 1, 5000);
  indexed("0b", B, B, 2, 5000);
  indexed("0c", A, B, 3, 5000);
  indexed("0d", C, B, 4, 5000);
  indexed("01", A, B, 9, 4000);
  std::vector<std::string> seen;
  std::string cursor;
  // The bound ends the loop even if a cursor should fail to advance.
  for (int page = 0; page < 10; ++page) {
    auto p = store().ListTransactions(ctx(), B, 2, cursor);
    ASSERT_TRUE(p) << p.error().message();
    for (const auto& t : p->Transactions) seen.push_back(t.TxID + ":" + t.Direction);
    if (p->NextCursor.empty()) break;
    cursor = p->NextCursor;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"0d:in", "0c:in", "0b:out", "0b:in", "0a:in", "01:in"}));
  // A page that ends where the time changes keeps the plain cursor.
  auto p = store().ListTransactions(ctx(), B, 5, "");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->NextCursor, "5000");
}

TEST_F(LedgerStoreTest, HistoryFromTTXWithoutTheIndex) {
  execSQL(app_,
          "DROP TABLE wallet_transaction_index;"
          "INSERT INTO ttx VALUES ('\\x01', '" +
              A + "', '" + B +
              "', 5, '\\x00', 20, ' hi '),"
              " ('\\x02', '" +
              B + "', '" + A +
              "', 3, '\\x00', 20, NULL),"
              " ('\\x03', '" +
              A + "', '" + C + "', 1, '\\x00', 20, NULL)");
  auto p = store().ListTransactions(ctx(), A, 2, "");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Source, "legacy_ttx");
  // The three rows share time 20, so the hash decides: 03, then 02, then 01. For A, 02 is
  // incoming, and its counterparty is the sender B.
  EXPECT_EQ(rows(*p), "20:out:1,20:in:3");
  EXPECT_EQ(p->NextCursor, "20:02");  // the next row shares the time of the last
  EXPECT_EQ(p->Transactions[1].CounterpartyID, B);
  // Continuing after hash 02 at time 20 leaves 01 alone, the 5 units sent to B.
  auto rest = store().ListTransactions(ctx(), A, 2, p->NextCursor);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rows(*rest), "20:out:5");
  EXPECT_EQ(rest->Transactions[0].Memo, "hi");
  EXPECT_EQ(rest->Transactions[0].CounterpartyID, B);
}

TEST(UnavailableStore, EveryReadIsTheBackendError) {
  unavailableWalletLedgerRepository s;
  auto b = s.GetBalance(ctx(), walletOf('A'));
  auto l = s.ListTransactions(ctx(), walletOf('A'), 10, "");
  auto t = s.Transfer(ctx(), walletOf('A'), walletOf('B'), "1", "", "", "r", "k");
  ASSERT_FALSE(b);
  ASSERT_FALSE(l);
  ASSERT_FALSE(t);
  for (const auto* e : {&b.error(), &l.error(), &t.error()})
    EXPECT_TRUE(isLedgerError(*e, ledgerBackendUnavailableError()));
  // An App that was never connected to a database gets the unavailable repository, not a null
  // pointer; the cast checks the concrete type.
  frame::App app;
  EXPECT_NE(dynamic_cast<unavailableWalletLedgerRepository*>(walletLedgerRepository(app).get()), nullptr);
  WalletLedgerTransferMetadata md;
  // A null second argument must give the same backend error and not be dereferenced.
  auto none = transferWalletLedger(ctx(), nullptr, walletOf('A'), walletOf('B'), "1", "", "", "r", "k", md);
  ASSERT_FALSE(none);
  EXPECT_TRUE(isLedgerError(none.error(), ledgerBackendUnavailableError()));
}

}  // namespace
}  // namespace meshd::ledger
