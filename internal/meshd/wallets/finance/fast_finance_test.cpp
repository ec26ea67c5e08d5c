// Shards, committees, budget amounts and the spendable balance over a real
// database: each component, the windows and statuses that make a lease or a
// debit count, and the fence that replaces the configured floor.
#include <gtest/gtest.h>

#include "meshd/frame/app_test_support.h"
#include "meshd/frame/fake_writer_test_support.h"
#include "meshd/wallets/finance/budget_routes.h"
#include "meshd/wallets/finance/budget_leases.h"
#include "meshd/wallets/finance/fast_finance.h"
#include "meshd/wallets/wallets.h"
#include "platform/db/tx.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshd::wallets {
namespace {

using frame::test_support::execSQL;
using platform::json::Json;

// A literal that does not parse is recorded as a failure and the test goes on with null, so one
// bad case does not hide the others.
Json parse(const std::string& text) {
  auto v = platform::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

TEST(WalletShard, HashOfWalletAndEpoch) {
  const std::string id = "abcdefghijklmnopqrstuvwxyz012345";
  // A pinned result: a change to the hash, the separator or the byte order shows up here as
  // wallets changing shard.
  EXPECT_EQ(walletShardIDForEpoch(id, 3, 16), 14);
  // Each of these counts ends up as 1, and any number modulo 1 is 0.
  for (int64_t count : {0, -1, 1}) EXPECT_EQ(walletShardIDForEpoch(id, 3, count), 0) << count;
  // A missing epoch hashes "<id>|0": the same as epoch 0.
  frame::App app;
  app.cfg.FastFinance.ShardCount = 16;
  EXPECT_EQ(walletShardIDForConfig(app, id, Json::obj({})), walletShardIDForEpoch(id, 0, 16));

  // count is the shard count each configuration should resolve to. The expected shard is computed
  // from it with the epoch 3, so these cases test the choice of count and epoch, not the hash.
  // Only the text "8" is usable; the other four fall back to the configured 16.
  struct Case {
    const char* config;
    int64_t count;
  } cases[] = {
      {R"({"config_epoch": 3, "policy": {"shard_count": "8"}})", 8},
      {R"({"config_epoch": 3, "policy": {"shard_count": 0}})", 16},
      {R"({"config_epoch": 3, "policy": {"shard_count": -4}})", 16},
      {R"({"config_epoch": 3, "policy": {"shard_count": "many"}})", 16},
      {R"({"config_epoch": 3, "policy": "not a dictionary"})", 16},
  };
  for (const auto& c : cases)
    EXPECT_EQ(walletShardIDForConfig(app, id, parse(c.config)), walletShardIDForEpoch(id, 3, c.count))
        << c.config;
  // With neither a policy nor a configured count, the count of 0 is raised to 1 inside the hash
  // function, which leaves shard 0.
  app.cfg.FastFinance.ShardCount = 0;
  EXPECT_EQ(walletShardIDForConfig(app, id, parse(R"({"config_epoch": 3})")), 0);
}

TEST(ShardCommittee, WindowOfTheSortedRing) {
  // Unsorted and with "a" twice on purpose: the ring must come out as a, b, c, d, e, so n is 5.
  const TextList relays = {"e", "c", "a", "d", "b", "a"};
  // Shard 7 starts at 7 % 5 = 2, which is c; shard 4 starts at e and wraps to a and b. Sizes 0, -1
  // and 9 all take the whole ring, still beginning at the shard's position.
  struct Case {
    int64_t shard, size;
    TextList want;
  } cases[] = {
      {7, 3, {"c", "d", "e"}},           {4, 3, {"e", "a", "b"}},
      {1, 0, {"b", "c", "d", "e", "a"}}, {2, -1, {"c", "d", "e", "a", "b"}},
      {3, 9, {"d", "e", "a", "b", "c"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shardCommitteeOf(relays, c.shard, c.size), c.want) << c.shard << "/" << c.size;
  // Without relays the function must return before it takes a modulo by the relay count.
  EXPECT_TRUE(shardCommitteeOf({}, 5, 3).empty());
}

TEST(FinanceSub, FirstMinusTheRest) {
  EXPECT_EQ(financeSub({}), 0);
  EXPECT_EQ(financeSub({10}), 10);
  // 10 - 3 - 9 is -2: the sign is kept, not floored at 0.
  EXPECT_EQ(financeSub({10, 3, 9}), -2);
}

TEST(FastFinanceSafety, OnlyProductionWithWritesIsOK) {
  // The second case shows that outer spaces are ignored, the third that letter case is not. The
  // others break one condition at a time, or both with the empty document.
  struct Case {
    const char* status;
    const char* want;
  } cases[] = {
      {R"({"financial_writes": "enabled", "ledger_status": "production_ok"})", "OK"},
      {R"({"financial_writes": " enabled", "ledger_status": "production_ok "})", "OK"},
      {R"({"financial_writes": "enabled", "ledger_status": "Production_ok"})", "BLOCKED"},
      {R"({"financial_writes": "pending-only", "ledger_status": "production_ok"})", "BLOCKED"},
      {R"({"financial_writes": "enabled", "ledger_status": "shadow_ok"})", "BLOCKED"},
      {R"({})", "BLOCKED"},
  };
  for (const auto& c : cases) EXPECT_EQ(fastFinanceSafety(parse(c.status)), c.want) << c.status;
}

TEST(BudgetAmount, UnitsOrTokens) {
  // Units that are present decide alone: "0" units beside an amount of "1" gives empty text, not
  // one token. Blank units count as absent, so 0.25 tokens become 250000000 at nine decimals. The
  // default def stands in only when no amount is given; an explicit "0" or "-1" is refused, not
  // replaced by 0.5.
  struct Case {
    const char* payload;
    const char* def;
    const char* want;
  } cases[] = {
      {R"({"amount_units": "150"})", "", "150"},
      {R"({"amount_units": 150})", "", "150"},
      {R"({"amount_limit_units": "007"})", "", "7"},
      {R"({"amount_units": "0", "amount": "1"})", "", ""},
      {R"({"amount_units": "1.5"})", "", ""},
      {R"({"amount_units": "+5"})", "", ""},
      {R"({"amount_units": "12a"})", "", ""},
      {R"({"amount_units": "  ", "amount": "0.25"})", "", "250000000"},
      {R"({"amount_limit": "1"})", "", "1000000000"},
      {R"({"amount": "0"})", "0.5", ""},
      {R"({"amount": "-1"})", "0.5", ""},
      {R"({})", "0.500000000", "500000000"},
      {R"({})", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(budgetAmountUnits(parse(c.payload), c.def), c.want) << c.payload;
}

TEST(BudgetAllowedOps, ListOrDefault) {
  const TextList def = {"storage_read", "storage_write", "append", "dsr_billing", "zk_billing"};
  // Entries are trimmed and blanks dropped, but a repeated name stays and the number 5 becomes
  // text. A list with nothing usable, a plain string and a missing field all give the default.
  EXPECT_EQ(budgetAllowedOps(parse(R"({"allowed_ops": [" append ", "", "append", 5]})")),
            (TextList{"append", "append", "5"}));
  for (const char* p :
       {R"({"allowed_ops": []})", R"({"allowed_ops": ["", " "]})", R"({"allowed_ops": "append"})", R"({})"})
    EXPECT_EQ(budgetAllowedOps(parse(p)), def) << p;
}

// Gives each test a database with one wallet that was minted 1000 units, and a configured floor of
// 10 units.
class SpendableBalance : public ::testing::Test {
 protected:
  void SetUp() override {
    frame::test_support::connect(app_, "spendable_balance");
    app_.wallets = newState(app_);
    app_.cfg.FastFinance.ShardCount = 16;
    // At nine decimals this is 10 units, small enough to stand out in the sums below.
    app_.cfg.FastFinance.ReserveFloorQOR = "0.000000010";
    execSQL(app_, "INSERT INTO wallet_keys (wallet_id) VALUES ('" + wallet_ +
                      "');"
                      "INSERT INTO minting (receiver, amount) VALUES ('" +
                      wallet_ + "', 1000)");
  }
  Json snapshot() {
    auto r = walletSpendableSnapshot(app_, frame::test_support::dbTestContext(), wallet_);
    // The message is only evaluated when the check fails, so error() is not called on a successful
    // result.
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Json();
  }
  // until is an interval added to the database's now(), the same clock the lease query compares
  // with. A negative one such as "-1 second" makes a lease that has already run out.
  void lease(const std::string& id, int limit, int used, const std::string& status,
             const std::string& until) {
    execSQL(app_,
            "INSERT INTO wallet_budget_leases (lease_id, wallet_id, amount_limit_units, amount_used_units,"
            " status, valid_until) VALUES ('" +
                id + "', '" + wallet_ + "', " + std::to_string(limit) + ", " + std::to_string(used) + ", '" +
                status + "', now() + interval '" + until + "')");
  }

  frame::App app_;
  const std::string wallet_ = std::string(32, 'W');
};

TEST_F(SpendableBalance, ComponentsAndTheirWindows) {
  Json s = snapshot();
  // Pins the number of fields, so adding or dropping one has to be a deliberate change here too.
  EXPECT_EQ(s.size(), 20u);
  EXPECT_EQ(s["schema"], Json("orvek.relay.wallet.spendable_balance.v1"));
  EXPECT_EQ(s["confirmed_balance_units"], Json("1000"));
  EXPECT_EQ(s["confirmed_balance"], Json("0.000001000"));
  EXPECT_EQ(s["reserve_floor_units"], Json("10"));  // the configured floor
  // 1000 minted less the floor of 10; nothing else is held yet.
  EXPECT_EQ(s["spendable_balance_units"], Json("990"));
  // No relays are active in this setup, and the committee must then be an empty list rather than
  // null.
  EXPECT_EQ(s["committee"], Json::array());
  EXPECT_EQ(s["can_open_budget_lease"], Json(true));

  // Each lease exercises one rule. The first leaves 300 - 100 = 200 and the second 50. The third
  // has a good status but is past its time, the fourth is within its time but closed, and the
  // fifth is open with nothing left. Together that is 250.
  lease("open", 300, 100, "shadow", "1 hour");
  lease("issued", 50, 0, "issued", "1 hour");
  lease("expired", 400, 0, "shadow", "-1 second");
  lease("closed", 400, 0, "closed", "1 hour");
  lease("spent", 70, 70, "active", "1 hour");
  execSQL(app_,
          "INSERT INTO wallet_pending_debits (debit_id, wallet_id, amount_units, status) VALUES"
          " ('d1', '" +
              wallet_ + "', 40, 'pending'), ('d2', '" + wallet_ +
              "', 5, 'accepted'),"
              " ('d3', '" +
              wallet_ +
              "', 500, 'rejected');"
              "INSERT INTO wallet_balance_holds (hold_id, wallet_id, amount_units, status, idempotency_key)"
              " VALUES ('h1', '" +
              wallet_ + "', 100, 'active', 'k1')");
  // The hold of 100 comes back through the ledger as locked units. The debits give 40 + 5 = 45,
  // since the rejected 500 does not count. So 1000 - 100 - 250 - 45 - 10 = 595.
  s = snapshot();
  EXPECT_EQ(s["finalized_reserved_units"], Json("100"));
  EXPECT_EQ(s["active_budget_leases_remaining_units"], Json("250"));
  EXPECT_EQ(s["pending_large_transfers_units"], Json("45"));
  EXPECT_EQ(s["spendable_balance_units"], Json("595"));
  EXPECT_EQ(s["spendable_balance"], Json("0.000000595"));

  // A fence row replaces the configured floor, NULL counting as 0.
  execSQL(app_, "INSERT INTO wallet_spend_fences (wallet_id, reserve_floor_units) VALUES ('" + wallet_ +
                    "', NULL)");
  EXPECT_EQ(snapshot()["reserve_floor_units"], Json("0"));
  // Exactly nothing left, then less than nothing.
  execSQL(app_, "UPDATE wallet_spend_fences SET reserve_floor_units = 605");
  // Before the floor 605 units are left, so a floor of 605 gives exactly 0. Opening a lease needs
  // more than 0, not merely a balance that is not negative.
  s = snapshot();
  EXPECT_EQ(s["spendable_balance_units"], Json("0"));
  EXPECT_EQ(s["can_open_budget_lease"], Json(false));
  execSQL(app_, "UPDATE wallet_spend_fences SET reserve_floor_units = 700");
  // 605 - 700 is -95. The raw field keeps the sign, while the positive and decimal fields stop at
  // 0.
  s = snapshot();
  EXPECT_EQ(s["spendable_balance_units"], Json("-95"));
  EXPECT_EQ(s["positive_spendable_balance_units"], Json("0"));
  EXPECT_EQ(s["spendable_balance"], Json("0.000000000"));
  EXPECT_EQ(s["can_open_budget_lease"], Json(false));
}

TEST_F(SpendableBalance, StatusBlockCountsOpenLeasesAndTables) {
  lease("open", 300, 0, "shadow", "1 hour");
  lease("expired", 300, 0, "shadow", "-1 second");
  // An empty ledger status has neither of the two required values, which is enough for BLOCKED.
  Json block = fastFinanceStatusSummaryFrom(app_, frame::test_support::dbTestContext(), Json::object());
  EXPECT_EQ(block.size(), 9u);
  EXPECT_EQ(block["schema"], Json("orvek.relay.fast_finance.status.v1"));
  EXPECT_EQ(block["mode"], Json("shadow"));
  EXPECT_EQ(block["financial_safety"], Json("BLOCKED"));
  // Only the open lease counts here, whereas the table count two lines on includes the expired
  // one.
  EXPECT_EQ(block["active_budget_leases"], Json(1));
  EXPECT_EQ(block["tables"].size(), 8u);
  EXPECT_EQ(block["tables"]["wallet_budget_leases"], Json(2));
  EXPECT_EQ(block["tables"]["ledger_batches"], Json(0));  // no such table here
  // A node without production finality is never financially safe.
  EXPECT_EQ(fastFinanceStatusSummary(app_, frame::test_support::dbTestContext())["financial_safety"],
            Json("BLOCKED"));
}

// The record a budget open spends from: a part that could not be read fails
// it (the plain record, for the read routes, counts that part as nothing and
// shows a larger balance); a missing table still counts as empty.
TEST_F(SpendableBalance, TheOpensRecordFailsOnAPartItCouldNotRead) {
  execSQL(app_, "INSERT INTO wallet_pending_debits (debit_id, wallet_id, amount_units, status) VALUES ('d1', '" +
                    wallet_ + "', 400, 'pending')");
  auto checked = walletSpendableSnapshotChecked(app_, frame::test_support::dbTestContext(), wallet_);
  ASSERT_TRUE(checked) << checked.error().message();
  EXPECT_EQ((*checked)["spendable_balance_units"], snapshot()["spendable_balance_units"]);
  // 1000 - 400 - 10: while every part can be read, the checked and plain records agree.
  EXPECT_EQ((*checked)["spendable_balance_units"], Json("590"));

  // The debits cannot be read within the time: a statement waits on the table.
  auto holder = app_.hotPool()->acquire(frame::test_support::dbTestContext());
  ASSERT_TRUE(holder) << holder.error().message();
  auto lock = platform::db::Tx::begin(frame::test_support::dbTestContext(), *holder);
  ASSERT_TRUE(lock) << lock.error().message();
  // Without a mode, PostgreSQL takes the ACCESS EXCLUSIVE lock, which blocks even a plain SELECT.
  // It is held on a connection of its own until the rollback.
  ASSERT_TRUE(lock->exec(frame::test_support::dbTestContext(), "LOCK TABLE wallet_pending_debits"));
  // Builds a new context per call, so the second read gets its full 500 ms and not what the first
  // one left over.
  const auto shortly = [] { return platform::Context().with_timeout(std::chrono::milliseconds(500)); };
  auto refused = walletSpendableSnapshotChecked(app_, shortly(), wallet_);
  EXPECT_FALSE(refused) << "read " << (refused ? platform::json::dump(*refused).value_or("") : "");
  // The balance is read before the locked table, so the plain record still succeeds and the debits
  // that timed out turn into "0".
  auto plain = walletSpendableSnapshot(app_, shortly(), wallet_);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ((*plain)["pending_large_transfers_units"], Json("0"));
  // The checked read further down needs the debits table again and would otherwise wait on this
  // lock.
  ASSERT_TRUE(lock->rollback(frame::test_support::dbTestContext()));

  execSQL(app_, "DROP TABLE wallet_spend_fences");
  // Earlier reads may have cached that the table exists. Without clearing that, the lookup could
  // say yes and the query on the dropped table would fail.
  app_.hotCaches.tableExistsCache.clear();
  checked = walletSpendableSnapshotChecked(app_, frame::test_support::dbTestContext(), wallet_);
  ASSERT_TRUE(checked) << checked.error().message();
  // No table gives empty text, which selects the configured floor and not 0.
  EXPECT_EQ((*checked)["reserve_floor_units"], Json("10"));
}

// A ticket use whose table lookup fails is a failed use: read as "no table",
// it was answered budgeted with the ticket neither checked nor used.
TEST_F(SpendableBalance, ATicketUseWhoseTableLookupFailsIsRefused) {
  // With nothing cached the lookup has to reach the database, and the next line leaves it no
  // connection to do so.
  app_.hotCaches.tableExistsCache.clear();
  auto taken = frame::test_support::takeEveryConnection(*app_.hotPool());
  // Had no connection been taken, the lookup could succeed and the test would no longer exercise
  // its failure.
  ASSERT_FALSE(taken.empty());
  frame::test_support::FakeWriter w;
  platform::http::Request req;
  handleWalletBudgetTicketUse(app_, w, req, parse(R"({"ticket_id": "spend_ticket_1"})"),
                              std::chrono::steady_clock::now());
  taken.releaseAll();
  EXPECT_EQ(w.status(), 409) << w.body;
  Json body = parse(w.body);
  EXPECT_EQ(body["status"], Json("rejected_limit_exceeded"));
  EXPECT_EQ(body["ticket_id"], Json("spend_ticket_1"));
}

TEST_F(SpendableBalance, UnknownWalletIsTheLedgerError) {
  auto r = walletSpendableSnapshot(app_, frame::test_support::dbTestContext(), std::string(32, 'U'));
  // A fatal check, because the next line reads the error. The text must match exactly: the
  // snapshot hands on the ledger's error without adding a prefix.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ledger wallet not found");
}

}  // namespace
}  // namespace meshd::wallets
