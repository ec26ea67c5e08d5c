/*
 * Runs the projection and wallet-row operations against a live PostgreSQL database. The first
 * fixture gives each step a transaction of its own and then compares the stored rows, so both the
 * effect of a success and the absence of one after a refusal are seen from outside. The second
 * fills five tables with numbered rows and checks the keyed reads in two ways: how many rows they
 * touch under differing statistics and plan modes, and in which order they take their locks. The
 * SQL that fills the tables and the C++ helpers that name a row must agree on the ids.
 */
#include "meshd/ledger/wallet_projection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "meshd/ledger/certified_batch_dsr.h"
#include "meshd/ledger/ledger_errors.h"
#include "meshd/ledger/ledger_rows.h"
#include "meshd/frame/plan_reads_test_support.h"
#include "meshd/ledger/ledger_test_support.h"
#include "meshd/wallets/balance_snapshot.h"

namespace meshd::ledger {
namespace {

using namespace test_support;

// Each test starts with A and B registered and 100 units minted to A, so A has history to seed
// from and B has none.
class WalletProjectionTest : public LedgerTest {
 protected:
  void SetUp() override {
    open("ledger_projection");
    registerWallets({A, B});
    mint(A, "100");
  }
  // The step's outcome in its own transaction: committed when it succeeds.
  platform::Status inTx(
      const std::function<platform::Status(const platform::Context&, platform::db::Tx&)>& fn) {
    auto c = ctx();
    auto conn = app_.hotPool()->acquire(c);
    if (!conn) return std::unexpected(conn.error());
    auto tx = conn->begin(c, {platform::db::IsolationLevel::Serializable, false});
    if (!tx) return std::unexpected(tx.error());
    auto st = fn(c, *tx);
    // Returning before the commit keeps the step's writes out of the database, which the checks
    // after a refused move rely on.
    if (!st) return st;
    return tx->commit(c);
  }
  // Seeds, then moves amount from A to B the way certified apply does.
  platform::Status move(const std::string& from, const std::string& to, int amount, int64_t height) {
    return inTx([&](auto& c, auto& tx) -> platform::Status {
      // Read before the projection changes, because the circulation figure is worked out from the
      // state before the move plus the amount.
      auto snap = wallets::querySignupFaucetSnapshot(c, tx, from, to);
      if (!snap) return std::unexpected(snap.error());
      // The sender is listed twice on purpose, to show that seeding folds repeats. On a second
      // move both rows exist and stay as they are; reseeding A from its history would put it back
      // to 100.
      if (auto st = certifiedWalletSeedProjectionTx(c, tx, {from, to, from}); !st) return st;
      walletTransferRequest req;
      req.FromWalletID = from;
      req.ToWalletID = to;
      return certifiedWalletProjectionTx(c, tx, amount, snap->SenderUnits, snap->ReceiverUnits,
                                         snap->MintedUnits, snap->PositiveSupply, req, height);
    });
  }
};

TEST_F(WalletProjectionTest, SeedsFromHistoryThenMoves) {
  // A is seeded with 100 and B with 0, so moving 40 leaves 60 and 40, both rows at height 3.
  ASSERT_TRUE(move(A, B, 40, 3));
  EXPECT_EQ(q("SELECT wallet_id || '=' || balance || '@' || ledger_height || payload::text"
              " FROM wallet_ledger_projection ORDER BY 1"),
            A + "=60@3{};" + B + "=40@3{}");
  // The cache holds amounts with nine decimals, so 60 units read 0.000000060.
  EXPECT_EQ(q("SELECT wallet_id || '=' || balance FROM wallet_balance_cache ORDER BY 1"),
            A + "=0.000000060;" + B + "=0.000000040");
  // A transfer between two wallets creates nothing, so circulation stays at the 100 units minted.
  EXPECT_EQ(q("SELECT total_circulation FROM total_circulation_cache"), "0.000000100");

  // Exactly the balance may go; one unit more may not, and nothing changes.
  ASSERT_TRUE(move(A, B, 60, 4));
  // B holds 40 + 60 = 100 by now, so 101 would leave -1. Height 5 must not appear in either row.
  auto over = move(B, A, 101, 5);
  ASSERT_FALSE(over);
  EXPECT_TRUE(isLedgerError(over.error(), ledgerInsufficientBalanceError()));
  EXPECT_EQ(q("SELECT wallet_id || '=' || balance || '@' || ledger_height FROM wallet_ledger_projection"
              " ORDER BY 1"),
            A + "=0@4;" + B + "=100@4");

  // A transfer to itself names one row twice: refused, nothing written.
  auto self = move(B, B, 1, 6);
  // Moving 1 is well within B's 100, so the balance check lets it through and the refusal comes
  // from the statement that writes the rows.
  ASSERT_FALSE(self);
  EXPECT_EQ(
      q("SELECT balance || '@' || ledger_height FROM wallet_ledger_projection WHERE wallet_id = '" + B + "'"),
      "100@4");
}

TEST_F(WalletProjectionTest, LockingReadsNeedEveryRow) {
  ASSERT_TRUE(inTx([&](auto& c, auto& tx) { return certifiedWalletSeedProjectionTx(c, tx, {A}); }));
  EXPECT_EQ(q("SELECT balance FROM wallet_ledger_projection"), "100");
  // C has no projection row yet, and A's row alone must not satisfy a read that asks for both.
  auto missing = inTx([&](auto& c, auto& tx) { return certifiedWalletLockProjectionRowsTx(c, tx, {A, C}); });
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isLedgerError(missing.error(), ledgerWalletNotFoundError()));
  ASSERT_TRUE(inTx([&](auto& c, auto& tx) -> platform::Status {
    auto b = certifiedWalletProjectionBalancesTx(c, tx, {A});
    if (!b) return std::unexpected(b.error());
    // EXPECT and not ASSERT, since an ASSERT can only be used in a function returning void and
    // this lambda returns a Status.
    EXPECT_EQ((*b)[A], BigInt(100));
    return {};
  }));
  // A seeded wallet without history starts at 0.
  ASSERT_TRUE(inTx([&](auto& c, auto& tx) { return certifiedWalletSeedProjectionTx(c, tx, {C}); }));
  EXPECT_EQ(q("SELECT balance FROM wallet_ledger_projection WHERE wallet_id = '" + C + "'"), "0");
}

TEST_F(WalletProjectionTest, WalletRows) {
  // The first id is one character short. The second has 31 characters but 32 bytes in UTF-8, so a
  // check that counted only bytes would let it through.
  const std::string shortID(31, 'X'), nonASCII = std::string(30, 'X') + "ö";
  ASSERT_TRUE(inTx([&](auto& c, auto& tx) {
    return ensureCertifiedWalletRowsTx(c, tx, {shortID, nonASCII});
  }));
  // The two rows are A and B from SetUp; neither malformed id added one.
  EXPECT_EQ(q("SELECT COUNT(*) FROM wallet_keys"), "2");
  // C is new and A is already there, so one call covers both the insert and the conflict.
  ASSERT_TRUE(inTx([&](auto& c, auto& tx) { return ensureCertifiedWalletRowsTx(c, tx, {C, A}); }));
  EXPECT_EQ(
      q("SELECT crypto_profile || ',' || (sign_public_key IS NULL) FROM wallet_keys WHERE wallet_id = '" + C +
        "'"),
      "qor-pq-v1,true");
  // A was registered without a profile, and ensuring its row must not fill one in.
  EXPECT_EQ(q("SELECT COALESCE(crypto_profile, 'NULL') FROM wallet_keys WHERE wallet_id = '" + A + "'"),
            "NULL");

  // The repeat case shows why ids are made distinct first: {A, A, B} is two wallets, and the
  // database counts two.
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    bool ok;
  } require[] = {{"one well-formed, one malformed", {A, shortID}, true},
                 {"only malformed", {shortID, nonASCII}, false},
                 {"a repeat", {A, A, B}, true},
                 {"unknown", {A, walletOf('Z')}, false}};
  for (const auto& c : require) {
    auto st = inTx([&](auto& ctx, auto& tx) { return certifiedWalletRequireWalletsTx(ctx, tx, c.ids); });
    EXPECT_EQ(bool(st), c.ok) << c.name;
    if (!st) {
      EXPECT_TRUE(isLedgerError(st.error(), ledgerWalletNotFoundError())) << c.name;
    }
  }
  EXPECT_TRUE(inTx([&](auto& c, auto& tx) { return certifiedWalletLockWalletsTx(c, tx, {}); }));
  // Given in descending order; the statement sorts the ids itself, so the caller need not.
  EXPECT_TRUE(inTx([&](auto& c, auto& tx) { return certifiedWalletLockWalletsTx(c, tx, {B, A}); }));
  auto unknown = inTx([&](auto& c, auto& tx) {
    return certifiedWalletLockWalletsTx(c, tx, {A, walletOf('Z')});
  });
  // A exists and would lock, but one unknown id is enough to fail the whole call.
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(isLedgerError(unknown.error(), ledgerWalletNotFoundError()));
}

// The group and batch reads of rows by key over tables of every size: each
// reads only the asked rows whatever the statistics and the plan cache mode
// (the applier's pipelines force generic plans, kept while a table grows),
// and locks them in ascending key order.
class KeyedGroupReadsTest : public LedgerTest {
 protected:
  void SetUp() override { open("ledger_keyed_group_reads"); }

  // Pads the number to 32 characters: wallet(7) is W7 followed by thirty w's. fill builds the same
  // id in SQL, and the two must stay alike or the reads would find nothing.
  static std::string wallet(int n) {
    std::string id = "W" + std::to_string(n);
    return id + std::string(32 - id.size(), 'w');
  }
  static std::string key(int n) { return "key-" + std::to_string(n); }

  // Rows from .. to-1 in every table read here.
  void fill(int from, int to) {
    // Nothing to insert for an empty range. generate_series includes its upper end, hence the to -
    // 1 below.
    if (from >= to) return;
    const std::string range = "generate_series(" + std::to_string(from) + ", " + std::to_string(to - 1) + ") g";
    // The W takes one of the 32 characters, which leaves 31 for the digits and the padding.
    const std::string id = "'W' || g || repeat('w', 31 - length(g::text))";
    execSQL(app_, "INSERT INTO wallet_keys (wallet_id) SELECT " + id + " FROM " + range);
    execSQL(app_, "INSERT INTO wallet_ledger_projection (wallet_id, balance) SELECT " + id + ", g FROM " + range);
    execSQL(app_, "INSERT INTO wallet_history_balances (wallet_id, units) SELECT " + id + ", g FROM " + range);
    execSQL(app_,
            "INSERT INTO wallet_ledger_transfers (tx_hash, sender, receiver, amount_units, status,"
            " idempotency_key, created_at) SELECT sha256(g::text::bytea), " + id + ", " + id +
                ", 1, 'settled', 'key-' || g, 0 FROM " + range);
    // Rule ids start at 1, so row n has the id n + 1. The tests ask for rule 18001 where they ask
    // for wallet 18000.
    execSQL(app_,
            "INSERT INTO delegated_spend_rules (id, wallet_id, delegate_pubkey, created, updated)"
            " SELECT g + 1, " + id + ", 'pub-' || g, 0, 0 FROM " + range);
  }
  // CASCADE also empties tables that refer to these; without it the database refuses to truncate a
  // table that another one references.
  void empty() {
    execSQL(app_,
            "TRUNCATE wallet_keys, wallet_ledger_projection, wallet_history_balances, wallet_ledger_transfers,"
            " delegated_spend_rules CASCADE");
  }
  // Fixes the planner's statistics at the tables' present size. Rows added afterwards make them
  // stale, which is the condition some of the stages need.
  void analyse() {
    execSQL(app_,
            "ANALYZE wallet_keys, wallet_ledger_projection, wallet_history_balances, wallet_ledger_transfers,"
            " delegated_spend_rules");
  }
};

TEST_F(KeyedGroupReadsTest, EachAskedRowIsReadThroughItsKeyWhateverTheStatistics) {
  // Asked out of order: three rows that may be there, one never there, one twice.
  const int present[] = {18000, 7, 1234};
  // Five ids are asked but only four are distinct, and at most three of them exist, as row 99999
  // is beyond the largest table.
  const std::vector<std::string> wallets = {wallet(18000), wallet(7), wallet(1234), wallet(99999), wallet(7)};
  const std::vector<std::string> keys = {key(18000), key(7), key(1234), key(99999), key(7)};
  struct read {
    const char* name;
    std::string table;
    platform::db::Statement st;
    std::function<std::string(int)> id;  // what the first column gives for row n
  };
  // The id function turns a row number into what the first column shows, so one check serves
  // wallets, idempotency keys and rule ids alike.
  const std::vector<read> reads = {
      {"wallet keys", "wallet_keys", walletKeysLockStatement(wallets), wallet},
      {"projection", "wallet_ledger_projection", projectionBalancesStatement(wallets), wallet},
      {"history balances", "wallet_history_balances", historyBalancesLockStatement(wallets), wallet},
      {"stored transfers, locked", "wallet_ledger_transfers", transfersByIdempotencyStatement(keys, true), key},
      {"stored transfers", "wallet_ledger_transfers", transfersByIdempotencyStatement(keys, false), key},
      {"delegated rules", "delegated_spend_rules", certifiedDSRRules({18001, 8, 1235, 100000}, true).statement(),
       [](int n) { return std::to_string(n + 1); }},
  };
  // The sizes run from empty to large, both with statistics that match the table and with
  // statistics taken when it was much smaller, as these are what lead the planner to choose a scan
  // over the key.
  const std::vector<frame::test_support::statisticsStage> stages = {
      {"statistics of the empty tables, then grown", 0, 3000},
      {"statistics of a few rows, then grown", 50, 3000},
      {"statistics of small tables", 1000, 1000},
      {"statistics of small tables, then grown", 1000, 20000},
      {"statistics of large tables", 20000, 20000},
  };
  frame::test_support::eachStatisticsStage(
      stages, [&](int from, int to) { fill(from, to); }, [&] { empty(); }, [&] { analyse(); },
      [&](const frame::test_support::statisticsStage& s) {
        const auto c = ctx();
        auto conn = app_.hotPool()->acquire(c);
        ASSERT_TRUE(conn) << conn.error().message();
        for (const auto& r : reads) {
          SCOPED_TRACE(r.name);
          std::set<std::string> want;
          // Rows are numbered from 0, so a table of 3000 holds 7 and 1234 but not 18000, a table
          // of 1000 holds only 7, and one of 20000 holds all three.
          for (int n : present)
            if (n < s.rows) want.insert(r.id(n));
          for (const auto& mode : frame::test_support::planCacheModes()) {
            SCOPED_TRACE(mode);
            auto run = frame::test_support::runPreparedUnder(*conn, c, r.st, r.table, mode);
            // A set ignores order and repeats; the order is left to the test on locking below.
            EXPECT_EQ(run.firstColumn, want);
            EXPECT_GE(run.read, 0);
            // The limit is the number of ids asked, whatever the table's size; one full scan of
            // 1000 rows or more would go far over it.
            EXPECT_LE(run.read, 5.0) << "rows of " << r.table << " read for 5 asked";
          }
        }
      });
}

TEST_F(KeyedGroupReadsTest, RowsAreLockedInKeyOrder) {
  // 1 < 2 < 3 by key. With the middle row held elsewhere, a read asking for
  // all three in another order has locked the first and waits on the middle,
  // the last still free.
  fill(1, 4);
  // Neither ascending nor descending, so locking in the order of the list would take the last row
  // first and be noticed.
  const std::vector<std::string> wallets = {wallet(3), wallet(1), wallet(2)};
  const std::vector<std::string> keys = {key(3), key(1), key(2)};
  struct read {
    const char* name;
    std::string table, column;
    platform::db::Statement st;
    std::string first, middle, last;
  };
  // fill(1, 4) makes rows 1 to 3, whose rule ids are 2 to 4; that is why the delegated rules
  // expect other numbers than the rest.
  const std::vector<read> reads = {
      {"wallet keys", "wallet_keys", "wallet_id", walletKeysLockStatement(wallets), wallet(1), wallet(2),
       wallet(3)},
      {"projection", "wallet_ledger_projection", "wallet_id", projectionBalancesStatement(wallets), wallet(1),
       wallet(2), wallet(3)},
      {"history balances", "wallet_history_balances", "wallet_id", historyBalancesLockStatement(wallets),
       wallet(1), wallet(2), wallet(3)},
      {"stored transfers", "wallet_ledger_transfers", "idempotency_key",
       transfersByIdempotencyStatement(keys, true), key(1), key(2), key(3)},
      {"delegated rules", "delegated_spend_rules", "id::text", certifiedDSRRules({4, 2, 3}, true).statement(),
       "2", "3", "4"},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.name);
    const auto c = ctx();
    auto holder = app_.hotPool()->acquire(c);
    ASSERT_TRUE(holder) << holder.error().message();
    // The id::text column lets the numeric rule id be compared with a text parameter, so one query
    // shape serves all the tables.
    const std::string lockOne = "SELECT 1 FROM " + r.table + " WHERE " + r.column + " = $1 FOR UPDATE";
    ASSERT_TRUE(holder->exec_script(c, "BEGIN"));
    // The lock lasts as long as the holder's open transaction, up to the ROLLBACK near the end of
    // the loop.
    ASSERT_TRUE(holder->query(c, lockOne, {r.middle}));

    // The read blocks until the holder lets go, so it needs its own thread and connection. Without
    // launch::async it might be put off until get() and never be seen waiting.
    auto reader = std::async(std::launch::async, [&]() -> platform::Result<size_t> {
      auto conn = app_.hotPool()->acquire(c);
      if (!conn) return std::unexpected(conn.error());
      // The name lets the loop below find this session in pg_stat_activity. SET LOCAL ends with
      // the transaction, so the connection goes back to the pool without it.
      if (auto b = conn->exec_script(c, "BEGIN; SET LOCAL application_name = 'keyed-read'"); !b)
        return std::unexpected(b.error());
      auto rows = conn->query(c, r.st.sql, r.st.params);
      (void)conn->exec_script(c, "ROLLBACK");
      // The rollback comes before this test, so the transaction is closed whether or not the read
      // succeeded.
      if (!rows) return std::unexpected(rows.error());
      return rows->size();
    });
    bool waiting = false;
    // Polls for up to 500 times 10 ms, about five seconds, and stops as soon as the reader is seen
    // waiting on a lock.
    for (int i = 0; i < 500 && !waiting; ++i) {
      waiting = q("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'keyed-read'"
                  " AND wait_event_type = 'Lock'") == "1";
      if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // EXPECT lets the test go on to the holder's ROLLBACK. Leaving here would make the future's
    // destructor wait for a reader that is itself waiting for the holder.
    EXPECT_TRUE(waiting) << "the read never waited on the held row";

    auto prober = app_.hotPool()->acquire(c);
    ASSERT_TRUE(prober) << prober.error().message();
    // NOWAIT makes a locked row an immediate error instead of a wait, so the result tells whether
    // the row was free. The rollback drops a lock that was obtained, so one probe does not affect
    // the next.
    auto tryLock = [&](const std::string& id) {
      auto b = prober->exec_script(c, "BEGIN");
      EXPECT_TRUE(b);
      auto rows = prober->query(c, lockOne + " NOWAIT", {id});
      (void)prober->exec_script(c, "ROLLBACK");
      return bool(rows);
    };
    // The probes mean something only while the reader is held at the middle row; otherwise it may
    // have locked nothing yet or be finished.
    if (waiting) {
      EXPECT_FALSE(tryLock(r.first)) << "the first row by key is not locked before the middle";
      EXPECT_TRUE(tryLock(r.last)) << "the last row by key is locked before the middle";
    }
    // Frees the middle row so that the reader can finish; calling get() before this would wait
    // forever.
    ASSERT_TRUE(holder->exec_script(c, "ROLLBACK"));
    auto n = reader.get();
    ASSERT_TRUE(n) << n.error().message();
    // After the wait the read must still return all three rows, the one that was held included.
    EXPECT_EQ(*n, 3u);
  }
}

}  // namespace
}  // namespace meshd::ledger
