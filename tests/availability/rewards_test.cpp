// Reward epochs and payouts through a listening meshd over the real ledger: a
// day's pools finalized from this host by a POST, the listings, the dry run,
// the canary execution that pays once however often or concurrently it is
// asked, and the guards of a default node and of one without a database.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "availability/route_answers.h"
#include "meshd/ledger/ledger_rows.h"
#include "meshd/ledger/wallet_ledger_repository.h"
#include "registry/registry_test_support.h"
#include "support/meshd_db_fixture.h"
#include "support/relay_node.h"

namespace meshd_test {
namespace {

// Wallet ids are 32 identical characters, distinct from one another, and plain enough to be pasted
// unescaped into the SQL text below. The fourth test takes '4' for a wallet of its own.
const std::string kEscrow(32, 'E'), kRelay1(32, '1'), kRelay2(32, '2'), kStore1(32, '3');

// A closed day: its billing epoch of 3000 charged units and the availability
// of two relays and one storage node.
void seedDay(Relay& r, const std::string& day) {
  // The 3000 units are 3 paid block days at 1000 each. Finalizing halves them into a relay pool
  // and a storage pool of 1500, and each pool is shared by score. The relays' 600000 and 300000
  // give 1000 and 500, and the only storage node takes its whole pool whatever its score. The
  // expected amounts in the tests rest on these numbers.
  r.exec(
      "INSERT INTO storage_lease_billing_epochs (billing_epoch_id, epoch_day, source, status, "
      "paid_block_days,"
      " storage_lease_block_day_units, total_charged_units, settlement_status) VALUES ('b-" +
      day + "', '" + day +
      "', 'zk_billing_history', 'finalized', 3, 1000, 3000, 'pending');"
      "INSERT INTO network_availability_epochs (epoch_day, node_id, node_type, node_wallet_id, status, "
      "score_ppm)"
      " VALUES ('" +
      day + "', 'relay-1', 'relay', '" + kRelay1 + "', 'finalized', 600000), ('" + day +
      "', 'relay-2', 'relay', '" + kRelay2 + "', 'finalized', 300000), ('" + day +
      "', 'store-1', 'storage', '" + kStore1 + "', 'finalized', 900000)");
}

// Reads the balance through the ledger repository on the test's own pool, not through the node, so
// a payout is checked independently of what the route answered. A failed read marks the test
// failed and returns an empty text, on which a later std::stoll throws.
std::string balance(Relay& r, const std::string& wallet) {
  meshd::ledger::SQLWalletLedgerRepository ledger(&*r.pool, false);
  auto b = ledger.GetBalance(platform::Context().with_timeout(std::chrono::seconds(30)), wallet);
  EXPECT_TRUE(b) << b.error().message();
  return b ? b->TotalUnits : "";
}

std::string settlePath(const std::string& day) {
  return "/network/rewards/epochs/" + day + "/settle";
}

// One node and one database serve the whole suite. Each test therefore takes a day of its own, and
// since the escrow and relay wallets are shared, balances are compared as differences from a
// reading taken inside the test.
class Rewards : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    r_ = std::make_unique<Relay>("rewards_", "a", 0xc7);
    started_ = r_->database();
    // Without a database there is nothing to seed or start. The failure stays in started_, and
    // SetUp reports it for each test.
    if (!started_) return;
    for (const auto& w : {kEscrow, kRelay1, kRelay2, kStore1}) {
      r_->exec("INSERT INTO wallet_keys (wallet_id) VALUES ('" + w + "')");
    }
    // The escrow's only funds. The three paying tests take 1000, 1000 and 3000 from it, so 100000
    // never runs short.
    r_->exec("INSERT INTO minting (receiver, amount) VALUES ('" + kEscrow + "', 100000)");
    // With these settings a settle whose body names no wallets or limits pays relay-1 alone: it is
    // the one canary wallet, and a run takes one intent. Its 1000 units are well below both 5000
    // limits.
    started_ = r_->start({{"RELAY_REWARDS_MUTATIONS_ENABLED", "1"},
                          {"RELAY_REWARDS_SETTLEMENT_CANARY_ENABLED", "1"},
                          {"MESHD_LEDGER_WRITES_ENABLED", "1"},
                          {"STORAGE_LEASE_ESCROW_WALLET_ID", kEscrow},
                          {"RELAY_REWARDS_SETTLEMENT_MAX_TOTAL_UNITS", "5000"},
                          {"RELAY_REWARDS_SETTLEMENT_MAX_SINGLE_UNITS", "5000"},
                          {"RELAY_REWARDS_SETTLEMENT_MAX_INTENTS", "1"},
                          {"RELAY_REWARDS_SETTLEMENT_CANARY_WALLETS", kRelay1}});
  }
  // Stops the node and lets go of its database here, instead of leaving that to static destruction
  // after main.
  static void TearDownTestSuite() { r_.reset(); }
  // A fatal failure in SetUp keeps the test body from running, so the tests may use r_ and its
  // node without checking them.
  void SetUp() override { ASSERT_TRUE(started_) << started_.message(); }

  // Sends no forwarding header, so the node sees a caller on its own host. The status is left to
  // the caller, because some tests expect a refusal.
  static Answer finalize(const std::string& day) {
    return post(*r_->node, "/network/rewards/epochs/" + day + "/finalize", Json::object());
  }

  static std::unique_ptr<Relay> r_;
  // Holds the reason along with the outcome. It begins as a failure, so a suite whose setup never
  // got to assign it cannot pass.
  static ::testing::AssertionResult started_;
};
std::unique_ptr<Relay> Rewards::r_;
::testing::AssertionResult Rewards::started_ = ::testing::AssertionFailure();

// The refusals come first and the accepted finalize last, so that the empty table checked between
// them shows that no refused request wrote an epoch.
TEST_F(Rewards, AClosedDayIsFinalizedFromThisHostIntoTwoPoolsAndListed) {
  const std::string day = "2025-01-01";
  seedDay(*r_, day);
  auto read = r_->node->request("GET", "/network/rewards/epochs/" + day + "/finalize");
  EXPECT_EQ(read.status, 405) << read.body;
  // The connection is still local; the forwarded address alone makes this a caller from elsewhere.
  auto remote = post(*r_->node, "/network/rewards/epochs/" + day + "/finalize", Json::object(),
                     {{"X-Forwarded-For", "203.0.113.9"}});
  EXPECT_EQ(remote.status, 403) << remote.body;
  EXPECT_EQ(errorCode(remote), "REWARDS_FINALIZE_LOCAL_ONLY");
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  // A day can be finalized only once it is over in UTC, so both the running day and a future one
  // are refused.
  for (auto d : {today, today + std::chrono::days(1)}) {
    auto open = finalize(utcDay(d));
    EXPECT_EQ(open.status, 400) << open.body;
    EXPECT_EQ(errorCode(open), "REWARDS_FINALIZE_DAY_NOT_CLOSED");
  }
  // With no day in the path the request still reaches the finalize route, and it fails in the
  // calculation with a 500 instead of the 400 of an open day.
  auto notADay = post(*r_->node, "/network/rewards/epochs/finalize", Json::object());
  EXPECT_EQ(notADay.status, 500) << notADay.body;
  EXPECT_EQ(errorCode(notADay), "REWARDS_CALCULATION_FAILED");
  // Counts the epochs of all days, so it holds only while no other test of the suite has finalized
  // one. This test has to run first.
  EXPECT_EQ(r_->q("SELECT count(*) FROM storage_lease_reward_epochs"), "0");

  auto done = finalize(day);
  ASSERT_EQ(done.status, 202) << done.body << r_->node->log();
  const Json body = parseBody(done);
  EXPECT_EQ(member(body, "status"), Json("finalized"));
  const auto& epochs = member(body, "epochs").as_array();
  ASSERT_EQ(epochs.size(), 2u);
  EXPECT_EQ(member(epochs[0], "pool_type"), Json("relay"));
  EXPECT_EQ(member(epochs[0], "total_pool_units"), Json("1500"));
  EXPECT_EQ(member(epochs[1], "total_pool_units"), Json("1500"));
  const auto& payouts = member(body, "payouts").as_array();
  ASSERT_EQ(payouts.size(), 3u);
  // Relay pool: 1500 * 600000 / 900000 = 1000 and 1500 * 300000 / 900000 = 500. Storage pool: 1500
  // * 900000 / 900000 = 1500. The order is relay-1, relay-2, store-1.
  const char* amounts[] = {"1000", "500", "1500"};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(member(payouts[i], "amount_units"), Json(amounts[i])) << i;

  auto detail = r_->node->request("GET", "/network/rewards/epochs/" + day);
  ASSERT_EQ(detail.status, 200) << detail.body;
  const Json detailBody = parseBody(detail);
  const Json& rewards = member(detailBody, "rewards");
  EXPECT_EQ(member(rewards, "total_pool_units"), Json("3000"));
  // Unit amounts travel as JSON strings and counts as JSON numbers, hence the different expected
  // forms here and one line above.
  EXPECT_EQ(member(rewards, "payout_intents"), Json::number_text("3"));
  EXPECT_EQ(member(rewards, "settlement_status"), Json("pending"));
  EXPECT_EQ(member(detailBody, "source"), Json("availability_sql"));

  auto avail = r_->node->request("GET", "/network/availability");
  ASSERT_EQ(avail.status, 200) << avail.body;
  const Json availBody = parseBody(avail);
  const Json& summary = member(availBody, "summary");
  EXPECT_EQ(member(summary, "nodes"), Json::number_text("3"));
  // (600000 + 300000 + 900000) / 3 = 600000. Only this test's day may be in the table for the
  // count and the average to hold.
  EXPECT_EQ(member(summary, "average_score_ppm"), Json::number_text("600000"));
  // A malformed day is not an error for this listing: it answers 200 and tells the difference only
  // in its source.
  auto notDay = r_->node->request("GET", "/network/availability/epochs/not-a-day");
  EXPECT_EQ(notDay.status, 200);
  EXPECT_EQ(member(parseBody(notDay), "source"), Json("availability_unavailable"));
}

TEST_F(Rewards, ACanaryPaysTheDryRunsTransferOnceHoweverOftenItIsAsked) {
  const std::string day = "2025-01-02";
  seedDay(*r_, day);
  ASSERT_EQ(finalize(day).status, 202);
  // Read after the finalize and before the first dry run, so that both the previews and the
  // payment are measured against the same starting point.
  const std::string escrowBefore = balance(*r_, kEscrow), relayBefore = balance(*r_, kRelay1);
  const std::string intent = "storage-lease:" + day + ":relay:relay-1";
  // The transfer's hash follows from the intent id alone, which is why a dry run can name it
  // before any transfer exists. The same value is later expected as the settlement reference.
  const std::string expectedHash = meshd::ledger::ledgerTransferTxHashHex("reward:payout:settle:" + intent);

  // Every form of a dry run answers the same preview and writes nothing.
  for (auto [method, path, body] :
       {std::tuple{"POST", settlePath(day), Json::obj({{"dry_run", "true"}})},
        std::tuple{"POST", settlePath(day) + "?dry-run=on", Json::object()},
        std::tuple{"POST", settlePath(day), Json::obj({{"mode", "dry_run"}})},
        std::tuple{"GET", settlePath(day), Json()}, std::tuple{"HEAD", settlePath(day), Json()}}) {
    // The null body marks the GET and HEAD forms, which are sent without one.
    auto a = body.is_null() ? r_->node->request(method, path) : post(*r_->node, path, body);
    ASSERT_EQ(a.status, 200) << method << " " << path << " " << a.body;
    // An answer to HEAD carries no body, so its status is all there is to check.
    if (std::string(method) == "HEAD") continue;
    const Json got = parseBody(a);
    EXPECT_EQ(member(got, "status"), Json("dry_run"));
    for (auto key : {"ledger_mutated", "balances_mutated", "ttx_mutated"})
      EXPECT_EQ(member(got, key), Json(false));
    const auto& entries = member(got, "payouts").as_array();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(member(entries[0], "intent_id"), Json(intent));
    EXPECT_EQ(member(entries[0], "expected_tx_hash"), Json(expectedHash));
    // Only the entry the canary would pay gets a predicted hash. The second one lies beyond the
    // single wallet and the single intent allowed by the settings.
    EXPECT_TRUE(member(entries[1], "expected_tx_hash").is_null());
    EXPECT_EQ(member(member(member(got, "dry_run"), "invariant_checks"), "escrow_total_units"),
              Json(escrowBefore));
  }
  // Refused before anything is read: a caller elsewhere, a blank or malformed day.
  auto remote = post(*r_->node, settlePath(day), Json::object(), {{"X-Forwarded-For", "203.0.113.9"}});
  EXPECT_EQ(remote.status, 403);
  EXPECT_EQ(errorCode(remote), "REWARDS_SETTLE_LOCAL_ONLY");
  // The first decodes to a blank, the second is well formed but no calendar day, and the third is
  // no date at all. The oversized limit in the body must not change the answer, since the day is
  // judged first.
  for (const std::string bad : {"%20", "2025-02-30", "x"}) {
    auto a = post(*r_->node, settlePath(bad), Json::obj({{"max_total_units", "999999"}}));
    EXPECT_EQ(a.status, 400) << bad << " " << a.body;
    EXPECT_EQ(errorCode(a), "REWARDS_EPOCH_DAY_INVALID");
  }
  // No settlement of any day may exist yet, so this test has to run before the others that pay.
  // The unfiltered queries further down rely on the same order.
  EXPECT_EQ(r_->q("SELECT count(*) FROM reward_payout_settlements"), "0");
  EXPECT_EQ(balance(*r_, kEscrow), escrowBefore);

  // "dry-run": true as a JSON boolean asks for the execution.
  auto paid = post(*r_->node, settlePath(day), Json::obj({{"dry-run", true}}));
  ASSERT_EQ(paid.status, 202) << paid.body << r_->node->log();
  const Json got = parseBody(paid);
  EXPECT_EQ(member(got, "status"), Json("canary_executed"));
  EXPECT_EQ(member(got, "settlement_status"), Json("settled"));
  ASSERT_EQ(member(got, "payouts").size(), 1u);
  EXPECT_EQ(member(member(got, "payouts").as_array()[0], "settlement_reference"), Json(expectedHash));
  // q joins columns with a bar and rows with a semicolon, so this text also proves that there is
  // exactly one row.
  EXPECT_EQ(r_->q("SELECT payout_intent_id, amount_units, status FROM reward_payout_settlements"),
            intent + "|1000|canary_executed");
  EXPECT_EQ(
      r_->q("SELECT status, settlement_reference FROM storage_lease_payout_intents WHERE intent_id = '" +
            intent + "'"),
      "settled|" + expectedHash);
  // Tells how far the second amount lies below the first. For the relay, whose balance grows, the
  // later reading is therefore passed first.
  const auto lower = [](const std::string& a, const std::string& b) { return std::stoll(a) - std::stoll(b); };
  EXPECT_EQ(lower(escrowBefore, balance(*r_, kEscrow)), 1000);
  EXPECT_EQ(lower(balance(*r_, kRelay1), relayBefore), 1000);

  // Asked again, and after a new finalize of the day, nothing more is paid.
  auto again = post(*r_->node, settlePath(day), Json::object());
  // The one canary wallet has been paid, so nothing is left for this run to pick. That is answered
  // as a refusal, not as an empty success.
  EXPECT_EQ(again.status, 403) << again.body;
  EXPECT_EQ(errorCode(again), "REWARDS_SETTLEMENT_CANARY_NOT_READY");
  // A new finalize recalculates the day's intents and must leave the settled one settled. Were it
  // reset to pending, the next settle could pay it again.
  ASSERT_EQ(finalize(day).status, 202);
  EXPECT_EQ(r_->q("SELECT status FROM storage_lease_payout_intents WHERE intent_id = '" + intent + "'"),
            "settled");
  EXPECT_EQ(post(*r_->node, settlePath(day), Json::object()).status, 403);
  EXPECT_EQ(r_->q("SELECT count(*) FROM reward_payout_settlements"), "1");
  EXPECT_EQ(lower(escrowBefore, balance(*r_, kEscrow)), 1000);
}

TEST_F(Rewards, ConcurrentExecutionsPayOnce) {
  const std::string day = "2025-01-03";
  seedDay(*r_, day);
  ASSERT_EQ(finalize(day).status, 202);
  const std::string escrowBefore = balance(*r_, kEscrow), relayBefore = balance(*r_, kRelay1);
  // Earlier tests leave their settlements in the shared table, so the row added here is counted as
  // a difference.
  const std::string before = r_->q("SELECT count(*) FROM reward_payout_settlements");
  constexpr int kRuns = 4;
  Answer answers[kRuns];
  std::thread threads[kRuns];
  for (int i = 0; i < kRuns; ++i) {
    // Each thread writes only its own slot of answers, and the slots are read after the joins, so
    // no lock is needed.
    threads[i] = std::thread([&, i] { answers[i] = post(*r_->node, settlePath(day), Json::object()); });
  }
  for (auto& t : threads) t.join();
  int executed = 0;
  for (const auto& a : answers) {
    if (a.status == 202) {
      ++executed;
      EXPECT_EQ(member(parseBody(a), "status"), Json("canary_executed")) << a.body;
    } else {
      EXPECT_EQ(errorCode(a), "REWARDS_SETTLEMENT_CANARY_NOT_READY") << a.body;
    }
  }
  // More than one run may answer 202 for the same payment, so the answers only show that someone
  // succeeded. That it was paid once is proved by the settlement rows, the two balances and the
  // ledger transfer below.
  EXPECT_GE(executed, 1);
  EXPECT_EQ(std::stoll(r_->q("SELECT count(*) FROM reward_payout_settlements")) - std::stoll(before), 1);
  EXPECT_EQ(std::stoll(escrowBefore) - std::stoll(balance(*r_, kEscrow)), 1000);
  EXPECT_EQ(std::stoll(balance(*r_, kRelay1)) - std::stoll(relayBefore), 1000);
  // A run that lost the race never marks the paid intent otherwise.
  EXPECT_EQ(
      r_->q("SELECT status, settlement_reference FROM storage_lease_payout_intents WHERE node_id = 'relay-1'"
            " AND epoch_day = '" +
            day + "'"),
      "settled|" + meshd::ledger::ledgerTransferTxHashHex("reward:payout:settle:storage-lease:" + day +
                                                          ":relay:relay-1"));
  EXPECT_EQ(r_->q("SELECT count(*) FROM wallet_ledger_transfers WHERE reference_id = 'storage-lease:" + day +
                  ":relay:relay-1'"),
            "1");
}

// Finalizes with changing scores and a node added, one-intent canaries, full
// settles and dry runs of one day, all at once: no pool of the day ever pays
// more than its units, and the escrow pays exactly what the ledger recorded.
TEST_F(Rewards, ConcurrentRefinalizesAndSettlesNeverPayAPoolPastItsUnits) {
  const std::string day = "2025-01-04", kRelay3(32, '4');
  seedDay(*r_, day);
  r_->exec("INSERT INTO wallet_keys (wallet_id) VALUES ('" + kRelay3 + "') ON CONFLICT DO NOTHING");
  ASSERT_EQ(finalize(day).status, 202);
  const std::string escrowBefore = balance(*r_, kEscrow);
  // Naming wallets in the body widens a run beyond the configured relay-1. The wallet of relay-3
  // is listed from the start, although its node joins only while the threads run.
  const Json everyone = Json::arr({Json(kRelay1), Json(kRelay2), Json(kStore1), Json(kRelay3)});
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {  // scores change and a node joins between finalizes
    // Even passes change relay-1 and odd ones relay-2, with scores from 100000 to 999999. The
    // first pass sets relay-1 to 100000 against 300000, which cuts its share from 1000 to 1500 *
    // 100000 / 400000 = 375, perhaps after 1000 has already been paid. The other shares must then
    // shrink to what the pool still holds.
    for (int i = 0; !stop; ++i) {
      r_->exec("UPDATE network_availability_epochs SET score_ppm = " +
               std::to_string(100000 + (i * 137) % 900000) + " WHERE epoch_day = '" + day +
               "' AND node_id = 'relay-" + std::to_string(1 + i % 2) + "'");
      if (i == 3)
        r_->exec(
            "INSERT INTO network_availability_epochs (epoch_day, node_id, node_type, node_wallet_id, status,"
            " score_ppm) VALUES ('" +
            day + "', 'relay-3', 'relay', '" + kRelay3 + "', 'finalized', 700000)");
      // A finalize that meets a running settle may be refused, but it must not break with an
      // internal error.
      EXPECT_NE(finalize(day).status, 500);
    }
  });
  threads.emplace_back([&] {  // one-intent canaries
    while (!stop) post(*r_->node, settlePath(day), Json::obj({{"wallet_ids", everyone}, {"max_intents", 1}}));
  });
  // Ten intents and a million units exceed what the day can offer, four nodes and 3000 units, so
  // the request's own limits hold nothing back.
  threads.emplace_back([&] {  // full settles
    while (!stop)
      post(*r_->node, settlePath(day),
           Json::obj({{"wallet_ids", everyone},
                      {"max_intents", 10},
                      {"max_total_units", "1000000"},
                      {"max_single_payout_units", "1000000"}}));
  });
  threads.emplace_back([&] {
    while (!stop) post(*r_->node, settlePath(day), Json::obj({{"dry_run", "true"}}));
  });
  std::this_thread::sleep_for(std::chrono::seconds(8));
  // Each loop ends after the request it is in. No fatal assertion may stand between the start of
  // the threads and the joins, because returning with a thread still joinable terminates the
  // process.
  stop = true;
  for (auto& t : threads) t.join();
  // One last full settle pays whatever the last finalize left unpaid.
  ASSERT_EQ(finalize(day).status, 202);
  // Runs alone, with the scores at rest. Its status is not checked, since the earlier runs may
  // have left nothing to pay; the totals below decide.
  post(*r_->node, settlePath(day),
       Json::obj({{"wallet_ids", everyone},
                  {"max_intents", 10},
                  {"max_total_units", "1000000"},
                  {"max_single_payout_units", "1000000"}}));
  // The third part of an intent id is its pool: storage-lease:2025-01-04:relay:relay-1 gives
  // relay. Summing by it shows each pool's payments across all finalizes of the day.
  const std::string paid = r_->q(
      "SELECT split_part(payout_intent_id, ':', 3), sum(amount_units) FROM reward_payout_settlements"
      " WHERE epoch_day = '" +
      day + "' GROUP BY 1 ORDER BY 1");
  EXPECT_EQ(paid, "relay|1500;storage|1500");
  EXPECT_EQ(std::stoll(escrowBefore) - std::stoll(balance(*r_, kEscrow)), 3000);
  // Intents of zero units are left out, because a node whose share came to nothing has no transfer
  // to wait for.
  EXPECT_EQ(r_->q("SELECT count(*) FROM storage_lease_payout_intents WHERE epoch_day = '" + day +
                  "' AND amount_units > 0 AND status <> 'settled'"),
            "0");
}

// Started without any rewards setting, so it needs a node and a database of its own. The seeded
// day is never finalized, and a dry run still answers for it.
TEST(RewardsDefault, DryRunsAnswerAndEveryMutationIsRefused) {
  Relay r("rewards_default_", "a", 0xc8);
  ASSERT_TRUE(r.database());
  seedDay(r, "2025-01-01");
  ASSERT_TRUE(r.start({}));
  auto fin = post(*r.node, "/network/rewards/epochs/2025-01-01/finalize", Json::object());
  EXPECT_EQ(fin.status, 403) << fin.body;
  EXPECT_EQ(errorCode(fin), "REWARDS_MUTATIONS_DISABLED");
  // The spelling of the key matters: dry_run accepts a JSON true, while dry-run accepts only the
  // text form. With a boolean it counts as a request to execute and meets the guard.
  struct Case {
    std::string query;
    Json body;
    int status;
  } cases[] = {
      {"", Json::object(), 403},
      {"", Json::obj({{"dry-run", true}}), 403},
      {"", Json::obj({{"dry-run", "true"}}), 200},
      {"", Json::obj({{"mode", "dry_run"}}), 200},
      {"", Json::obj({{"dry_run", Json::number_text("1")}}), 200},
      {"", Json::obj({{"dry_run", true}}), 200},
      {"?dry-run=on", Json::object(), 200},
  };
  for (const auto& c : cases) {
    auto a = post(*r.node, settlePath("2025-01-01") + c.query, c.body);
    EXPECT_EQ(a.status, c.status) << c.query << text(c.body) << " " << a.body;
    if (c.status == 403) {
      EXPECT_EQ(errorCode(a), "REWARDS_MUTATIONS_DISABLED");
    } else {
      EXPECT_EQ(member(parseBody(a), "status"), Json("dry_run"));
    }
  }
}

TEST(RewardsOverview, TheOverviewReadsAvailabilityRewardsAndBillingFromTheStore) {
  Relay r("rewards_overview_", "a", 0xc9);
  ASSERT_TRUE(r.database());
  seedDay(r, "2025-01-01");
  r.exec(
      "INSERT INTO network_availability_epochs (epoch_day, node_id, node_type, status, score_ppm) VALUES"
      " ('2025-01-01', 'svc-1', 'service', 'pending', 1000000)");
  // The mutation switch alone is enough to finalize; the canary and escrow settings matter only
  // for settling.
  ASSERT_TRUE(r.start({{"RELAY_REWARDS_MUTATIONS_ENABLED", "1"}}));
  ASSERT_EQ(post(*r.node, "/network/rewards/epochs/2025-01-01/finalize", Json::object()).status, 202);

  auto a = r.node->request("GET", "/network/overview");
  ASSERT_EQ(a.status, 200) << a.body;
  const Json v = parseBody(a);
  // The pending service row counts among the 4 epochs but not among the tracked nodes or in the
  // average, which would be 700000 with its score of 1000000. The whole text is compared, so an
  // added or renamed field fails here too.
  EXPECT_EQ(text(member(v, "availability")),
            R"({"average_score_ppm":600000,"epochs_total":4,"nodes_tracked":3,"ok":true,)"
            R"("source":"availability_sql","status":"ok"})");
  EXPECT_EQ(text(member(v, "rewards")),
            R"({"epochs_total":2,"ok":true,"payout_intents":3,"relay_pool_units":"1500",)"
            R"("settlement_status":"pending","source":"availability_sql","storage_pool_units":"1500",)"
            R"("total_pool_units":"3000"})");
  const Json& billing = member(v, "billing");
  EXPECT_EQ(member(billing, "epochs_total"), Json::number_text("1"));
  EXPECT_EQ(member(billing, "epoch_day"), Json("2025-01-01"));
  EXPECT_EQ(member(billing, "source"), Json("zk_billing_history"));
  EXPECT_EQ(member(billing, "total_charged_units"), Json("3000"));
  EXPECT_EQ(member(billing, "billing_source_available"), Json(true));

  // A list that fails marks its own section only.
  r.exec("DROP TABLE network_availability_epochs");
  // The table is dropped under the running node, so the next overview meets a real read error. The
  // overall ok turns false even though the rewards and billing sections still answer.
  const Json broken = parseBody(r.node->request("GET", "/network/overview"));
  EXPECT_EQ(member(member(broken, "availability"), "ok"), Json(false));
  EXPECT_EQ(member(member(broken, "availability"), "error_code"), Json("AVAILABILITY_READ_FAILED"));
  EXPECT_EQ(member(member(broken, "rewards"), "ok"), Json(true));
  EXPECT_EQ(member(member(broken, "billing"), "ok"), Json(true));
  EXPECT_EQ(member(broken, "ok"), Json(false));
}

// Without a store the listings keep their usual shape with zero counts and an ok status, so a
// reader has to look at the source to tell this from an empty network.
TEST(RewardsWithoutDatabase, ListingsAnswerTheUnavailableForm) {
  MeshdProcess node(std::map<std::string, std::string>{{"RELAY_REWARDS_MUTATIONS_ENABLED", "1"}});
  ASSERT_TRUE(node.start()) << node.log();
  EXPECT_EQ(node.request("GET", "/network/availability").body,
            R"({"count":0,"epochs":[],"source":"availability_unavailable","status":"ok"})");
  EXPECT_EQ(node.request("GET", "/network/rewards/epochs/2025-01-01").body,
            R"({"count":0,"epochs":[],"rewards":{"payout_intents":0,"relay_pool_units":"0",)"
            R"("settlement_status":"backend_unavailable","storage_pool_units":"0","total_pool_units":"0"},)"
            R"("source":"availability_unavailable","status":"ok"})");
  // Mutations are switched on so that the request gets past that guard and the refusal comes from
  // the absent store.
  auto fin = post(node, "/network/rewards/epochs/2025-01-01/finalize", Json::object());
  EXPECT_EQ(fin.status, 503) << fin.body;
  EXPECT_EQ(errorCode(fin), "AVAILABILITY_STORE_UNAVAILABLE");
  // A dry run needs the stored epochs as much as an execution does, so it fails with 503 where the
  // listings answer empty.
  auto dry = post(node, settlePath("2025-01-01"), Json::obj({{"dry_run", "1"}}));
  EXPECT_EQ(dry.status, 503) << dry.body;
  EXPECT_EQ(errorCode(dry), "AVAILABILITY_STORE_UNAVAILABLE");
}

}  // namespace
}  // namespace meshd_test
