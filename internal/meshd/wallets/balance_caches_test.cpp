/*
 * Runs the balance writes and reads of this module against a test database and compares the stored
 * rows as text, so the number format in the tables is checked along with the returned status. The
 * fixture commits each group of writes, and the rows are then read back through the pool, outside
 * that transaction. The last two tests need no database: one looks up the dev-fund wallet in
 * settings and environment, the other drives the in-memory answer cache of the balance route.
 */
#include "meshd/wallets/balance_caches.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "meshd/frame/app_test_support.h"
#include "meshd/frame/env_test_support.h"
#include "meshd/wallets/balance_route.h"
#include "meshd/wallets/state.h"
#include "meshd/wallets/wallets.h"
#include "platform/json/reader.h"

namespace meshd::wallets {
namespace {

using frame::test_support::connect;
using frame::test_support::dbTestContext;
using frame::test_support::execSQL;
using frame::test_support::rowsText;
using platform::json::Json;

// Both ids have the 32 letters that the wallet id check asks for, and 'a' sorts before 'b', so the
// ORDER BY queries below list kW1 first.
const std::string kW1(32, 'a');
const std::string kW2(32, 'b');

// The ASSERT macros in inTx return from the helper alone: after a failed write nothing is
// committed, but the calling test goes on to its own expectations.
class BalanceCachesTest : public ::testing::Test {
 protected:
  void SetUp() override { connect(app_, "wallets_balance_caches"); }

  // Runs fn in a transaction and commits it.
  void inTx(const std::function<platform::Status(const platform::Context&, platform::db::Tx&)>& fn) {
    auto ctx = dbTestContext();
    auto conn = app_.hotPool()->acquire(ctx);
    ASSERT_TRUE(conn);
    auto tx = conn->begin(ctx);
    ASSERT_TRUE(tx);
    auto st = fn(ctx, *tx);
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE(tx->commit(ctx));
  }
  // Rows come back as one string joined by ';', which is why the expectations below are written
  // that way.
  std::string q(const std::string& sql) { return rowsText(*app_.hotPool(), sql); }

  frame::App app_;
};

TEST_F(BalanceCachesTest, WritesKeepTokensAndUnitsApart) {
  // The same 1500000000 units are stored as 1.500000000 in the cache and as the plain integer in
  // the projection. kW2 gets no value in the cache, which becomes zero, but -7 in the projection,
  // which shows that neither table is derived from the other. The circulating total is also stored
  // as given: 1500000001 is not the sum of the two wallets.
  inTx([&](auto& ctx, auto& tx) -> platform::Status {
    if (auto st = updateWalletBalanceCache(ctx, tx, kW1, BigInt(1500000000)); !st) return st;
    if (auto st = updateWalletBalanceCache(ctx, tx, kW2, std::nullopt); !st) return st;
    if (auto st = updateTotalCirculationCache(ctx, tx, BigInt(1500000001)); !st) return st;
    return syncLegacyWalletLedgerProjectionTx(ctx, tx, {{kW2, BigInt(-7)}, {kW1, BigInt(1500000000)}});
  });
  EXPECT_EQ(q("SELECT wallet_id || '=' || balance FROM wallet_balance_cache ORDER BY 1"),
            kW1 + "=1.500000000;" + kW2 + "=0.000000000");
  EXPECT_EQ(q("SELECT total_circulation FROM total_circulation_cache"), "1.500000001");
  EXPECT_EQ(q("SELECT wallet_id || '=' || balance || '@' || ledger_height || payload::text"
              " FROM wallet_ledger_projection ORDER BY 1"),
            kW1 + "=1500000000@0{\"source\": \"legacy_append_only_runtime\"};" + kW2 +
                "=-7@0{\"source\": \"legacy_append_only_runtime\"}");

  // A second write replaces the balance; the projection keeps height and payload.
  execSQL(app_, "UPDATE wallet_ledger_projection SET ledger_height = 9, payload = '{}'");
  // Minus 25 units must keep its sign although the whole-token part is zero: -0.000000025. Height
  // 9 and the empty payload set just above differ from what a new row gets, so they would reveal
  // an upsert that rewrites the full row.
  inTx([&](auto& ctx, auto& tx) -> platform::Status {
    if (auto st = updateWalletBalanceCache(ctx, tx, kW1, BigInt(-25)); !st) return st;
    return syncLegacyWalletLedgerProjectionTx(ctx, tx, {{kW1, BigInt(3)}});
  });
  EXPECT_EQ(q("SELECT balance FROM wallet_balance_cache WHERE wallet_id = '" + kW1 + "'"), "-0.000000025");
  EXPECT_EQ(q("SELECT balance || '@' || ledger_height || payload::text FROM wallet_ledger_projection"
              " WHERE wallet_id = '" +
              kW1 + "'"),
            "3@9{}");
}

TEST_F(BalanceCachesTest, StateRowFollowsTheTipUnlessARebuildIsRequired) {
  // Two certificates make sure that the highest height, 7, is taken. The UPDATE relies on a
  // circulation row that is already there after connect; without one it would change nothing.
  execSQL(app_,
          "INSERT INTO ledger_certificates (ledger_height, round_id, certificate_hash) VALUES (3, 'r', 'h'),"
          " (7, 'r', 'h7');"
          "UPDATE total_circulation_cache SET total_circulation = 12.5");
  const char* columns =
      "SELECT canonical_height || ',' || cache_height || ',' || cache_total || ',' || canonical_total || ','"
      " || status || ',' || COALESCE(last_error, 'NULL') FROM wallet_balance_cache_state";
  inTx([&](auto& ctx, auto& tx) { return updateWalletBalanceCacheStateTx(ctx, tx); });
  EXPECT_EQ(q(columns), "7,7,12.500000000,12.500000000,ok,NULL");

  // The new certificate and total may move only canonical_height, from 7 to 9, and cache_total, to
  // 13. Cache height 2 and canonical total 1 have to survive, since overwriting them with 9 and 13
  // would hide the mismatch that the reconciler still has to clear.
  execSQL(app_,
          "UPDATE wallet_balance_cache_state SET status = 'rebuild_required', cache_height = 2,"
          " canonical_total = 1, last_error = 'wallet_projection_mismatch_count=2';"
          "INSERT INTO ledger_certificates (ledger_height, round_id, certificate_hash) VALUES (9, 'r', 'h9');"
          "UPDATE total_circulation_cache SET total_circulation = 13");
  inTx([&](auto& ctx, auto& tx) { return updateWalletBalanceCacheStateTx(ctx, tx); });
  EXPECT_EQ(q(columns), "9,2,13.000000000,1.000000000,rebuild_required,wallet_projection_mismatch_count=2");
}

TEST_F(BalanceCachesTest, EveryWriteIsANoOpWithoutItsTable) {
  execSQL(app_,
          "DROP TABLE wallet_balance_cache, total_circulation_cache, wallet_balance_cache_state,"
          " wallet_ledger_projection");
  // All four calls share one transaction on purpose. PostgreSQL refuses further statements after
  // one has failed, so a write that ran into its missing table would also break the calls after
  // it.
  inTx([&](auto& ctx, auto& tx) -> platform::Status {
    if (auto st = updateWalletBalanceCache(ctx, tx, kW1, BigInt(1)); !st) return st;
    if (auto st = updateTotalCirculationCache(ctx, tx, BigInt(1)); !st) return st;
    if (auto st = updateWalletBalanceCacheStateTx(ctx, tx); !st) return st;
    return syncLegacyWalletLedgerProjectionTx(ctx, tx, {{kW1, BigInt(1)}});
  });
  // The state row also tolerates a missing circulation table and certificate chain.
  execSQL(
      app_,
      "CREATE TABLE wallet_balance_cache_state (id int PRIMARY KEY, canonical_height bigint, cache_height "
      "bigint, cache_total numeric(20,9), canonical_total numeric(20,9), status text, updated_at timestamptz,"
      " last_error text); INSERT INTO wallet_balance_cache_state VALUES (1, 5, 5, 1, 1, 'ok', now(), 'x');"
      "DROP TABLE ledger_certificates");
  // With neither source table left, height and total fall from 5 and 1 to zero. The old error 'x'
  // is cleared because the status is 'ok'.
  inTx([&](auto& ctx, auto& tx) { return updateWalletBalanceCacheStateTx(ctx, tx); });
  EXPECT_EQ(q("SELECT canonical_height || ',' || cache_total || ',' || COALESCE(last_error, 'NULL')"
              " FROM wallet_balance_cache_state"),
            "0,0.000000000,NULL");
}

TEST_F(BalanceCachesTest, BalanceRecordAndHistoryUnits) {
  // kW1 has history but no cache row, and kW2 has a cache row but no history, so each result can
  // be traced to a single source.
  execSQL(app_, "INSERT INTO wallet_keys (wallet_id) VALUES ('" + kW1 + "'), ('" + kW2 +
                    "');"
                    "INSERT INTO minting (receiver, amount) VALUES ('" +
                    kW1 +
                    "', 1500000000);"
                    "INSERT INTO wallet_balance_cache VALUES ('" +
                    kW2 + "', 12.5, now())");
  auto ctx = dbTestContext();
  auto a = fetchWalletBalanceRecord(app_, ctx, kW1);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_TRUE(a->Registered);
  // An absent cache row must stay distinguishable from a zero balance, because the route falls
  // back to HistoryUnits only when Cached is empty.
  EXPECT_FALSE(a->Cached);
  EXPECT_EQ(a->HistoryUnits, "1500000000");
  EXPECT_EQ(a->NodeWalletID, "");
  execSQL(app_, "INSERT INTO settings VALUES ('wallet_id', '  NODEWALLET ')");
  auto b = fetchWalletBalanceRecord(app_, ctx, kW2);
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->Cached);
  EXPECT_EQ(*b->Cached, "12.500000000");
  EXPECT_EQ(b->NodeWalletID, "NODEWALLET");
  // An unknown wallet is a successful read with Registered false, not an error; the route answers
  // the two differently.
  auto none = fetchWalletBalanceRecord(app_, ctx, std::string(32, 'z'));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Registered);
  EXPECT_EQ(calculateWalletBalanceUnits(app_, ctx, kW1).value_or("?"), "1500000000");
  EXPECT_EQ(calculateWalletBalanceUnits(app_, ctx, std::string(32, 'z')).value_or("?"), "0");
}

TEST(DevFundWallet, SettingsThenEnvironment) {
  const std::string valid(32, 'D');
  struct Case {
    const char* settings;
    const char* want;
  } cases[] = {
      {R"({"wallets": {"dev_fund_wallets": ["short", "DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD"]}})",
       "DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD"},
      {R"({"wallets": {"dev_fund_wallets": [" DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD "]}})",
       "DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD"},
      {R"({"wallets": {"dev_fund_wallets": "DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD"}})", ""},
      {R"({"wallets": ["DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD"]})", ""},
      {R"({})", ""},
  };
  // An entry of the wrong length is skipped and the search goes on, and surrounding blanks are
  // trimmed. A plain string in place of the list, or a list in place of the wallets object, gives
  // an empty result instead of an error.
  for (const auto& c : cases) {
    auto settings = platform::json::parse(c.settings);
    ASSERT_TRUE(settings) << c.settings;
    EXPECT_EQ(devFundWalletFromSettings(*settings), c.want) << c.settings;
  }
  frame::test_support::EnvGuard env;
  // Both variables are cleared first, since a value inherited from the process would decide the
  // first expectation.
  env.unset("DEV_FUND_WALLET_ID");
  env.unset("FAUCET_SENDER_WALLET_ID");
  EXPECT_EQ(devFundWalletFromEnv(), "");
  // An invalid first variable does not end the search. Once both hold valid ids,
  // DEV_FUND_WALLET_ID wins.
  env.set("DEV_FUND_WALLET_ID", "not-a-wallet");
  env.set("FAUCET_SENDER_WALLET_ID", " " + valid + " ");
  EXPECT_EQ(devFundWalletFromEnv(), valid);
  env.set("DEV_FUND_WALLET_ID", std::string(32, 'E'));
  EXPECT_EQ(devFundWalletFromEnv(), std::string(32, 'E'));
}

TEST(WalletBalanceAnswerCache, CopiesLiveForTheirLifetime) {
  frame::test_support::EnvGuard env;
  env.set("RELAY_WALLET_BALANCE_CACHE_TTL", "1h");
  frame::App app;
  // The cache functions dereference app.wallets, so the state has to be created by hand when
  // connect is not used.
  app.wallets = newState(app);
  EXPECT_FALSE(cachedWalletBalance(app, kW1));
  storeWalletBalanceCache(app, kW1, Json::obj({{"balance", "1.000000000"}}));
  storeWalletBalanceCache(app, kW2, Json());  // nothing is kept for a null answer
  auto hit = cachedWalletBalance(app, kW1);
  ASSERT_TRUE(hit);
  EXPECT_EQ((*hit)["balance"], Json("1.000000000"));
  EXPECT_FALSE(cachedWalletBalance(app, kW2));

  // Past the sweep size the expired entries go, the live ones stay.
  env.set("RELAY_WALLET_BALANCE_CACHE_TTL", "1ns");
  // The lifetime is fixed when an entry is stored, so kW1 keeps its hour while the new entries
  // expire almost at once. The final turn finds kW1 plus enough entries to be one above the sweep
  // size and drops the expired ones. What can remain is kW1, the entry of that turn and "last",
  // hence the limit of 3.
  for (size_t i = 0; i <= kWalletBalanceCacheSweepAbove; ++i)
    storeWalletBalanceCache(app, "x" + std::to_string(i), Json::obj({{"balance", "0"}}));
  storeWalletBalanceCache(app, "last", Json::obj({{"balance", "0"}}));
  EXPECT_LE(app.wallets->walletBalanceCache.size(), 3u);
  EXPECT_TRUE(cachedWalletBalance(app, kW1));
  for (const char* bad : {"0", "-1s", "soon"}) {
    env.set("RELAY_WALLET_BALANCE_CACHE_TTL", bad);
    EXPECT_EQ(walletBalanceCacheTTL(), std::chrono::milliseconds(200)) << bad;
  }
}

}  // namespace
}  // namespace meshd::wallets
