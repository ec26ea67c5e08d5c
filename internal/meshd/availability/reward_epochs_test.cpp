// Reward epochs on a real PostgreSQL: the halving and the pro-rata split with
// its remainder, the epoch statuses a day's billing and availability give, and
// the one-transaction write that never unpays a settled intent.
#include "meshd/availability/reward_epochs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "meshd/frame/app_test_support.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/json_text.h"

namespace meshd::availability {
namespace {

using frame::test_support::dbTestContext;

// Builds an availability row in memory for the tests that need no database; by default a finalized
// relay.
AvailabilityEpoch row(std::string node, int64_t score, std::string type = "relay",
                      std::string status = "finalized") {
  AvailabilityEpoch e;
  e.EpochDay = "2025-01-01";
  e.NodeID = std::move(node);
  e.NodeType = std::move(type);
  // Reads e.NodeID, since node has been moved from by now.
  e.NodeWalletID = "w-" + e.NodeID;
  e.Status = std::move(status);
  e.ScorePPM = e.AvailabilityScorePPM = score;
  return e;
}

// The 24-digit total lies beyond 64 bits and shows that halving does not go through a machine
// integer. A negative or fractional total is not a non-negative integer, so both halves become
// "0".
TEST(RewardSplit, TheChargedTotalIsHalvedWithTheOddUnitToStorage) {
  struct Case {
    const char* total;
    const char* relay;
    const char* storage;
  } cases[] = {{"7", "3", "4"},
               {"1", "0", "1"},
               {"0", "0", "0"},
               {"3000", "1500", "1500"},
               {"100000000000000000000001", "50000000000000000000000", "50000000000000000000001"},
               {"-4", "0", "0"},
               {"1.5", "0", "0"}};
  for (const auto& c : cases) {
    auto [relay, storage] = halfSplit(c.total);
    EXPECT_EQ(relay, c.relay) << c.total;
    EXPECT_EQ(storage, c.storage) << c.total;
  }
}

// Participants are listed out of order in several cases, so the wanted order also proves the sort.
// "equal scores" gives 10 * 5 / 15 = 3 each, and the one unit left goes to a. "two over five"
// rounds every share down to 0 and hands the two units to a and b. In "byte order" an uppercase B
// sorts before a lowercase a, so B1 gets the odd unit of 3.
TEST(RewardSplit, PoolsSplitByScoreInByteOrderWithTheRemainderFromTheFirst) {
  struct Case {
    const char* name;
    const char* pool;
    std::vector<AvailabilityEpoch> participants;
    // Empty when no intent at all is expected, which differs from intents with amount "0".
    std::vector<std::pair<std::string, std::string>> want;  // node, amount in intent order
  } cases[] = {
      {"equal scores", "10", {row("c", 5), row("a", 5), row("b", 5)}, {{"a", "4"}, {"b", "3"}, {"c", "3"}}},
      {"no remainder",
       "10",
       {row("a", 600), row("b", 300), row("c", 100)},
       {{"a", "6"}, {"b", "3"}, {"c", "1"}}},
      {"two over five",
       "2",
       {row("e", 1), row("d", 1), row("c", 1), row("b", 1), row("a", 1)},
       {{"a", "1"}, {"b", "1"}, {"c", "0"}, {"d", "0"}, {"e", "0"}}},
      {"byte order", "3", {row("a1", 1), row("B1", 1)}, {{"B1", "2"}, {"a1", "1"}}},
      {"scores 600000 and 300000",
       "1500",
       {row("r2", 300000), row("r1", 600000)},
       {{"r1", "1000"}, {"r2", "500"}}},
      {"zero pool", "0", {row("a", 1)}, {}},
      {"unreadable pool", "ten", {row("a", 1)}, {}},
      {"no weight", "10", {row("a", 0)}, {}},
  };
  for (const auto& c : cases) {
    auto got = splitPool("2025-01-01", "relay", c.pool, c.participants, 77);
    // Has to be an ASSERT, since the loop indexes want by the position in got.
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].NodeID, c.want[i].first) << c.name;
      EXPECT_EQ(got[i].AmountUnits, c.want[i].second) << c.name;
      // Spells the id out instead of calling rewardEpochID, so a change of the id format fails
      // here. Stored intents and paid shares are matched by this text.
      EXPECT_EQ(got[i].IntentID, "storage-lease:2025-01-01:relay:" + c.want[i].first);
      EXPECT_EQ(got[i].PayoutID, got[i].IntentID);
      EXPECT_EQ(got[i].RewardEpochID, "storage-lease:2025-01-01:relay");
      EXPECT_EQ(got[i].RecipientWalletID, "w-" + c.want[i].first);
      EXPECT_EQ(got[i].Status, "settlement_pending");
      EXPECT_EQ(got[i].SettlementStatus, "pending");
      EXPECT_EQ(got[i].CreatedAt, 77);
    }
  }
}

// Each row but a, e and f breaks one rule: b has no score, c has the status "pending", and d has a
// type that belongs to neither pool. Row e shows that drafts take part as well as finalized rows.
TEST(RewardSplit, OnlyScoredFinalizedOrDraftRowsOfThePoolTypeTakePart) {
  const std::vector<AvailabilityEpoch> rows = {row("a", 5),
                                               row("b", 0),
                                               row("c", 5, "relay", "pending"),
                                               row("d", 5, "service"),
                                               row("e", 5, "relay", "draft"),
                                               row("f", 5, "storage")};
  std::vector<std::string> relays, storages;
  for (const auto& r : rewardPoolMembers(rows, "relay")) relays.push_back(r.NodeID);
  for (const auto& r : rewardPoolMembers(rows, "storage")) storages.push_back(r.NodeID);
  EXPECT_EQ(relays, (std::vector<std::string>{"a", "e"}));
  EXPECT_EQ(storages, (std::vector<std::string>{"f"}));
}

// Runs the service against the SQL store. Tests seed billing and availability rows directly with
// SQL, call run, and then compare both the returned result and the stored rows.
class RewardEpochs : public ::testing::Test {
 protected:
  void SetUp() override {
    frame::test_support::connect(app_, "availability_rewards");
    // The store is built from the pool of the connected app, so connect has to come first; that is
    // why store_ is an optional.
    store_.emplace(*app_.hotPool());
  }
  // Gives the result as one string, columns joined by "|" and rows by ";", which is why queries
  // that may return several rows need an ORDER BY to compare reliably.
  std::string q(const std::string& sql) { return frame::test_support::rowsText(*app_.hotPool(), sql); }
  void exec(const std::string& sql) { frame::test_support::execSQL(app_, sql); }
  // Only the status and the charged total vary. Block days and price are fixed and need not
  // multiply to the total, because the pools are derived from total_charged_units alone.
  void billing(const std::string& day, const std::string& status, const std::string& charged) {
    exec(
        "INSERT INTO storage_lease_billing_epochs (billing_epoch_id, epoch_day, source, status, "
        "paid_block_days,"
        " storage_lease_block_day_units, total_charged_units, settlement_status) VALUES ('b-" +
        day + "', '" + day + "', 'zk_billing_history', '" + status + "', 3, 1000, " + charged +
        ", 'pending')");
  }
  // The wallet is "w-" plus the node id, as in row(), so expected recipients can be written down
  // from the node name.
  void availability(const std::string& day, const std::string& node, const std::string& type, int64_t score,
                    const std::string& status = "finalized") {
    exec(
        "INSERT INTO network_availability_epochs (epoch_day, node_id, node_type, node_wallet_id, status,"
        " score_ppm) VALUES ('" +
        day + "', '" + node + "', '" + type + "', 'w-" + node + "', '" + status + "', " +
        std::to_string(score) + ")");
  }
  // Builds a new service for each call, so what carries over between two runs is what the database
  // holds. Revision 4 and "settings-4" are the values the stored reward epochs are later expected
  // to show.
  platform::Result<RewardResult> run(const std::string& day, bool finalize) {
    chain::systemSettingsState state;
    state.SettingsRevision = 4;
    state.SettingsHash = "settings-4";
    state.ActiveSettings = frame::decodeStringMap("{}");
    RewardEpochService service(&*store_);
    return service.CalculateRewardEpochForSystemState(dbTestContext(), day, finalize, state);
  }

  // Declared before store_, so it is destroyed after it and the pool outlives the store that uses
  // it.
  frame::App app_;
  std::optional<SQLAvailabilityRewardStore> store_;
};

// Walks the branches of the status choice. On 2025-02-01 the total of 3000 gives 1500 per pool and
// three intents. On 2025-02-05 the total of 1 leaves the relay pool 0 and storage 1, but the only
// node is a relay, so no intent results. On 2025-02-07 the total is 0, so having no intents is no
// failure and the status stays "draft". On 2025-02-08 the billing is itself a draft, so the split
// is never reached.
TEST_F(RewardEpochs, EachDayGetsTheStatusItsBillingAndAvailabilityGive) {
  struct Case {
    const char* day;
    const char* billingStatus;  // nullptr: no billing epoch stored
    const char* charged;
    std::vector<std::pair<std::string, int64_t>> rows;  // node type, score
    const char* status;
    const char* eligibility;
    size_t intents;
    // Tells a day that was split without giving any intent from a day where the run stopped
    // earlier; both have 0 intents.
    bool split;
  } cases[] = {
      {"2025-02-01",
       "finalized",
       "3000",
       {{"relay", 600000}, {"relay", 300000}, {"storage", 1}},
       "draft",
       "",
       3,
       true},
      {"2025-02-02", "finalized", "3000", {}, "availability_unavailable", "", 0, false},
      {"2025-02-03", "finalized", "0", {}, "availability_unavailable", "", 0, false},
      {"2025-02-04",
       "finalized",
       "9",
       {{"service", 5}},
       "availability_unavailable",
       "no_eligible_participants",
       0,
       true},
      {"2025-02-05",
       "finalized",
       "1",
       {{"relay", 5}},
       "availability_unavailable",
       "no_eligible_participants",
       0,
       true},
      {"2025-02-06", "settled", "4", {{"storage", 5}}, "draft", "", 1, true},
      {"2025-02-07", "no_active_leases", "0", {{"relay", 5}}, "draft", "", 0, true},
      {"2025-02-08", "draft", "10", {{"relay", 5}}, "billing_not_finalized", "", 0, false},
      {"2025-02-09",
       "billing_source_unavailable",
       "10",
       {{"relay", 5}},
       "billing_source_unavailable",
       "",
       0,
       false},
  };
  for (const auto& c : cases) {
    if (c.billingStatus) billing(c.day, c.billingStatus, c.charged);
    int n = 0;
    // Nodes are named n0, n1 and so on by position, so a day's rows differ in node id even when
    // their types are equal.
    for (const auto& [type, score] : c.rows) availability(c.day, "n" + std::to_string(n++), type, score);
    auto got = run(c.day, false);
    ASSERT_TRUE(got) << c.day << ": " << got.error().message();
    // Both epochs come back even when nothing was split, so a caller can read the reason from
    // them.
    ASSERT_EQ(got->Epochs.size(), 2u);
    for (const auto& e : got->Epochs) {
      // The status describes the day and not one pool: on 2025-02-06 the relay epoch is "draft"
      // too, although only storage has a participant.
      EXPECT_EQ(e.Status, c.status) << c.day << " " << e.PoolType;
      EXPECT_EQ(e.EligibilityStatus, c.eligibility) << c.day;
      EXPECT_FALSE(e.FinalizedAt) << c.day;
    }
    EXPECT_EQ(got->Intents.size(), c.intents) << c.day;
    EXPECT_EQ(got->Split, c.split) << c.day;
  }
  // Without finalize nothing is written, the billing epoch included.
  EXPECT_EQ(q("SELECT count(*) FROM storage_lease_reward_epochs"), "0");
  EXPECT_EQ(q("SELECT count(*) FROM storage_lease_payout_intents"), "0");
}

// Finalize is on, so a day that slipped through could leave rows behind. "2025-02-30" has the
// right shape but is no real date, and "20250101" lacks the dashes.
TEST_F(RewardEpochs, AMalformedDayIsRefusedBeforeAnythingIsRead) {
  for (const char* day : {"", "2025-02-30", "20250101", "finalize"}) {
    auto got = run(day, true);
    ASSERT_FALSE(got) << day;
    // Checks that the error names the field at fault, without fixing the whole wording.
    EXPECT_NE(got.error().message().find("epoch_day"), std::string::npos) << got.error().message();
  }
  // Finalizing also passes through the billing calculator, so an empty billing table shows the day
  // was refused before that step.
  EXPECT_EQ(q("SELECT count(*) FROM storage_lease_billing_epochs"), "0");
}

// The total of 3000 gives 1500 per pool. The relays share theirs 600000 to 300000, so 1500 *
// 600000 / 900000 = 1000 and 500, while store-1 is alone and takes the whole storage pool.
TEST_F(RewardEpochs, FinalizingWritesBothPoolsAndAgainLeavesSettledIntentsAsPaid) {
  const std::string day = "2025-03-01";
  billing(day, "finalized", "3000");
  availability(day, "relay-1", "relay", 600000);
  availability(day, "relay-2", "relay", 300000);
  availability(day, "store-1", "storage", 10);
  auto first = run(day, true);
  ASSERT_TRUE(first) << first.error().message();
  // Index 0 is the relay epoch and index 1 the storage epoch, an order the service keeps.
  EXPECT_EQ(first->Epochs[0].Status, "finalized");
  EXPECT_EQ(first->Epochs[0].TotalPoolUnits, "1500");
  EXPECT_EQ(first->Epochs[0].PayoutIntentCount, 2);
  EXPECT_EQ(first->Epochs[1].PayoutIntentCount, 1);
  // Both rows carry both pool sizes and both participant counts; only pool_type and
  // payout_intent_count differ between them here.
  EXPECT_EQ(
      q("SELECT pool_type, status, total_pool_units, relay_pool_units, storage_pool_units,"
        " relay_participant_count, storage_participant_count, payout_intent_count, finalized_at IS NOT NULL,"
        " settings_revision, settings_hash FROM storage_lease_reward_epochs ORDER BY pool_type"),
      "relay|finalized|1500|1500|1500|2|1|2|t|4|settings-4;"
      "storage|finalized|1500|1500|1500|2|1|1|t|4|settings-4");
  EXPECT_EQ(q("SELECT node_id, amount_units, status FROM storage_lease_payout_intents ORDER BY node_id"),
            "relay-1|1000|settlement_pending;relay-2|500|settlement_pending;store-1|1500|settlement_pending");

  // relay-1 was paid; its score then changes and the day is finalized again.
  exec(
      "UPDATE storage_lease_payout_intents SET status = 'settled', settlement_status = 'settled',"
      " settlement_reference = 'tx-paid' WHERE node_id = 'relay-1'");
  // Backdated so that the next run can be seen to keep created_at and move only updated_at. With
  // fresh times the two could hardly be told apart.
  exec("UPDATE storage_lease_reward_epochs SET created_at = '2020-01-01 00:00:00+00'");
  exec("UPDATE storage_lease_payout_intents SET created_at = '2020-01-01 00:00:00+00'");
  // Both relays now score 300000, so a split from scratch would give 750 each and, with 1000
  // already paid, overrun the pool. Instead 1500 - 1000 = 500 goes to relay-2, the only relay not
  // paid.
  exec("UPDATE network_availability_epochs SET score_ppm = 300000 WHERE node_id = 'relay-1'");
  auto second = run(day, true);
  ASSERT_TRUE(second) << second.error().message();
  // The answer shows what was paid, not what the new scores would give, and
  // only the unpaid rest of the pool is split again.
  ASSERT_EQ(second->Intents.size(), 3u);
  // This intent was not part of the second split; it appears because the service swaps its
  // computed intents for the stored ones before answering.
  EXPECT_EQ(second->Intents[0].AmountUnits, "1000");
  EXPECT_EQ(second->Intents[0].SettlementReference, "tx-paid");
  EXPECT_EQ(second->Intents[1].AmountUnits, "500");
  // The epochs' own payouts must show the stored state as well, which needs the second attach
  // after the commit.
  EXPECT_EQ(second->Epochs[0].Payouts[0].Status, "settled");
  // The same facts read from the table: the settled row keeps its amount and reference, the
  // pending ones have none, shown as "-", and all keep their creation time.
  EXPECT_EQ(q("SELECT node_id, amount_units, status, settlement_status, COALESCE(settlement_reference, '-'),"
              " created_at FROM storage_lease_payout_intents ORDER BY node_id"),
            "relay-1|1000|settled|settled|tx-paid|2020-01-01 00:00:00+00;"
            "relay-2|500|settlement_pending|pending|-|2020-01-01 00:00:00+00;"
            "store-1|1500|settlement_pending|pending|-|2020-01-01 00:00:00+00");
  EXPECT_EQ(q("SELECT count(*) FROM storage_lease_reward_epochs WHERE created_at = '2020-01-01 00:00:00+00'"
              " AND updated_at > created_at"),
            "2");

  // Reading back through the store has to give the same picture as the run: relay first, each
  // epoch with its own payouts.
  auto listed = store_->ListRewardEpochs(dbTestContext(), day);
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].PoolType, "relay");
  ASSERT_EQ((*listed)[0].Payouts.size(), 2u);
  EXPECT_EQ((*listed)[0].Payouts[0].SettlementReference, "tx-paid");
  EXPECT_EQ((*listed)[0].Payouts[0].RecipientWalletID, "w-relay-1");
  // The weight is still that of the first run, although the score is now 300000: a paid intent
  // keeps the figures it was paid by.
  EXPECT_EQ((*listed)[0].Payouts[0].WeightUnits, "600000");
  EXPECT_EQ((*listed)[1].Payouts.size(), 1u);
}

// The total of 10 gives the relay pool 5, and equal scores split it into 3 and 2, so the run has
// two intents to write. The one for relay-2 collides with the seeded row, and the whole run has to
// vanish with it.
TEST_F(RewardEpochs, AFailingIntentWriteLeavesNoEpochNorIntentOfTheRun) {
  const std::string day = "2025-03-02";
  billing(day, "finalized", "10");
  availability(day, "relay-1", "relay", 5);
  availability(day, "relay-2", "relay", 5);
  // Another day's row already holds relay-2's intent id, which is unique.
  exec(
      "INSERT INTO storage_lease_payout_intents (intent_id, epoch_day, pool_type, node_id, node_type,"
      " node_wallet_id, status, settlement_status) VALUES ('storage-lease:" +
      day +
      ":relay:relay-2', '2025-03-03', 'relay', 'relay-2', 'relay', 'w', 'settlement_pending', 'pending')");
  auto got = run(day, true);
  // The failed write must reach the caller as an error and not only show as missing rows.
  ASSERT_FALSE(got);
  EXPECT_EQ(q("SELECT count(*) FROM storage_lease_reward_epochs"), "0");
  // The seeded row is filed under 2025-03-03, so it does not count here and 0 means that relay-1's
  // intent is gone too.
  EXPECT_EQ(q("SELECT count(*) FROM storage_lease_payout_intents WHERE epoch_day = '" + day + "'"), "0");
}

// Finalizing a day again, whatever changed in between, never lets the day pay
// more than its pools: a paid share (marked on its intent, or only in the
// ledger's audit row when the run died before marking it) stands, the rest of
// the pool is split over the shares not paid, and an unpaid share the split
// no longer gives drops to 0.
TEST_F(RewardEpochs, RefinalizingNeverPaysADayMoreThanItsPools) {
  struct Step {
    std::string sql;  // changes before the next finalize ({d}: the day)
    std::string
        pay;  // nodes whose share is then paid: "intent" marks the row, "ledger" writes the audit row only
  };
  // In the first case each relay starts with 750; relay-1 is paid, and relay-2's higher score can
  // win only the 750 left. In the second, relay-3 joins once relay-1 is paid, so 750 is halved
  // into 375 and 375; after relay-2 is paid too, the last finalize leaves relay-3 its 375. In the
  // third, relay-2 falls to score 0, is no longer a member, and its stored share drops to 0 while
  // 750 of the pool stays unspent.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int64_t>> relays;  // node, score
    std::vector<Step> steps;
    // The flag tells whether the intent itself is marked settled, so a share paid only in the
    // ledger ends in "f" and yet keeps its amount.
    std::string want;  // relay intents after the last finalize: node|amount|settled
  } cases[] = {
      {"a score change between two one-intent canaries",
       {{"relay-1", 500000}, {"relay-2", 500000}},
       {{"", "relay-1:intent"},
        {"UPDATE network_availability_epochs SET score_ppm = 900000 WHERE epoch_day = '{d}' AND node_id = "
         "'relay-2'",
         "relay-2:intent"}},
       "relay-1|750|t;relay-2|750|t"},
      {"a node added after a re-finalize",
       {{"relay-1", 500000}, {"relay-2", 500000}},
       {{"", "relay-1:intent"},
        {"INSERT INTO network_availability_epochs (epoch_day, node_id, node_type, node_wallet_id, status, "
         "score_ppm)"
         " VALUES ('{d}', 'relay-3', 'relay', 'w-relay-3', 'finalized', 500000)",
         "relay-2:intent"},
        {"", ""}},
       "relay-1|750|t;relay-2|375|t;relay-3|375|f"},
      {"a node dropped to 0",
       {{"relay-1", 500000}, {"relay-2", 500000}},
       {{"", "relay-1:intent"},
        {"UPDATE network_availability_epochs SET score_ppm = 0 WHERE epoch_day = '{d}' AND node_id = "
         "'relay-2'",
         ""}},
       "relay-1|750|t;relay-2|0|f"},
      {"paid in the ledger only, then the scores change",
       {{"relay-1", 600000}, {"relay-2", 300000}},
       {{"", "relay-1:ledger"},
        {"UPDATE network_availability_epochs SET score_ppm = 100000 WHERE epoch_day = '{d}' AND node_id = "
         "'relay-1'",
         ""}},
       "relay-1|1000|f;relay-2|500|f"},
      {"everything paid, then a new node",
       {{"relay-1", 500000}, {"relay-2", 500000}},
       {{"", "relay-1:intent,relay-2:ledger"},
        {"INSERT INTO network_availability_epochs (epoch_day, node_id, node_type, node_wallet_id, status, "
         "score_ppm)"
         " VALUES ('{d}', 'relay-3', 'relay', 'w-relay-3', 'finalized', 1000000)",
         ""}},
       "relay-1|750|t;relay-2|750|f"},
  };
  // In the ledger case relay-1 was paid 1500 * 600000 / 900000 = 1000, and its later, lower score
  // changes nothing: relay-2 still gets the 500 left. In the last case 750 + 750 has used up the
  // pool, so the new relay-3 gets no intent at all, not even one of 0.
  int n = 0;
  for (const auto& c : cases) {
    // A day of its own for each case keeps one case's payments out of the next case's pool.
    const std::string day = "2025-05-" + std::string(n < 9 ? "0" : "") + std::to_string(n + 1);
    ++n;
    // No storage node is seeded, so the storage half yields no intents and the relay pool can be
    // looked at alone.
    billing(day, "finalized", "3000");  // relay pool 1500
    for (const auto& [node, score] : c.relays) availability(day, node, "relay", score);
    // Searches again from the start after each replacement; this ends because a day never contains
    // "{d}" itself.
    auto sub = [&](std::string text) {
      for (size_t at; (at = text.find("{d}")) != std::string::npos;) text.replace(at, 3, day);
      return text;
    };
    for (const auto& step : c.steps) {
      // An empty statement means the day is simply finalized again, with only the payments of the
      // step before in between.
      if (!step.sql.empty()) exec(sub(step.sql));
      auto got = run(day, true);
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      // What the day could pay now: the ledger's payments plus every payable share not paid there.
      const std::string payable =
          q("SELECT COALESCE(sum(CASE WHEN s.payout_intent_id IS NOT NULL THEN s.amount_units ELSE "
            "i.amount_units END), 0)"
            " FROM storage_lease_payout_intents i LEFT JOIN reward_payout_settlements s ON "
            "s.payout_intent_id = i.intent_id"
            " WHERE i.epoch_day = '" +
            day + "' AND i.pool_type = 'relay'");
      // Where the ledger has a row its amount counts, otherwise the intent's. The check comes
      // after the finalize and before this step's payments, so it covers every share that could
      // still be paid. The query gives 0 when no row matches, which keeps stoll from failing on
      // empty text.
      EXPECT_LE(std::stoll(payable), 1500) << c.name << " after step: " << step.sql;
      size_t from = 0;
      // Walks a comma-separated list such as "relay-1:intent,relay-2:ledger"; an empty list pays
      // nobody in this step.
      while (from < step.pay.size()) {
        size_t comma = step.pay.find(',', from);
        const std::string item =
            step.pay.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        from = comma == std::string::npos ? step.pay.size() : comma + 1;
        const std::string node = item.substr(0, item.find(':'));
        // Must equal the id the service builds, or the statements below would match no row and
        // nothing would be paid.
        const std::string key = "storage-lease:" + day + ":relay:" + node;
        if (item.ends_with(":intent")) {
          exec(
              "UPDATE storage_lease_payout_intents SET status = 'settled', settlement_status = 'settled',"
              " settlement_reference = 'tx-" +
              node + "' WHERE intent_id = '" + key + "'");
        } else {
          // Copies the amount from the intent but leaves the intent pending, like a run that paid
          // and died before marking it. The next finalize can learn of this payment only from the
          // ledger.
          exec(
              "INSERT INTO reward_payout_settlements (settlement_run_id, payout_intent_id, epoch_day,"
              " receiver_wallet_id, source_wallet_id, amount_units, tx_hash, idempotency_key, status)"
              " SELECT 'run', intent_id, epoch_day, node_wallet_id, 'escrow', amount_units, '\\x01', 'k-' || "
              "intent_id,"
              " 'canary_executed' FROM storage_lease_payout_intents WHERE intent_id = '" +
              key + "'");
        }
      }
    }
    // Compared once after the last step, whose payments no finalize has followed; a share paid in
    // that step therefore already shows as settled.
    EXPECT_EQ(q("SELECT node_id, amount_units, status = 'settled' FROM storage_lease_payout_intents"
                " WHERE epoch_day = '" +
                day + "' AND pool_type = 'relay' ORDER BY node_id"),
              c.want)
        << c.name;
  }
}

// Finalizes and paying runs of one day wait for each other: while one holds
// the day, another finalize does not start.
TEST_F(RewardEpochs, AFinalizeWaitsForTheRunHoldingTheDay) {
  const std::string day = "2025-06-01";
  billing(day, "finalized", "3000");
  availability(day, "relay-1", "relay", 500000);
  // Takes the hold directly from the store, in the place of a finalize or a paying run that is
  // still at work.
  auto held = store_->HoldRewardDay(dbTestContext(), day);
  ASSERT_TRUE(held) << held.error().message();
  // Written by the finalizing thread and read by this one, so a plain bool would be a data race.
  std::atomic<bool> done{false};
  std::thread finalize([&] {
    auto got = run(day, true);
    EXPECT_TRUE(got) << got.error().message();
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // EXPECT and not ASSERT from here on: an early return would destroy a thread that is still
  // joinable, and that ends the whole program.
  EXPECT_FALSE(done.load());
  EXPECT_EQ(q("SELECT count(*) FROM storage_lease_payout_intents WHERE epoch_day = '" + day + "'"), "0");
  // Destroys the hold itself, not the result around it, which lets the waiting run go on. It has
  // to come before the join, or both threads would wait for each other forever.
  held->reset();
  finalize.join();
  EXPECT_TRUE(done.load());
  // relay-1 is the only relay, so the run that waited gives it the whole pool of 1500.
  EXPECT_EQ(q("SELECT amount_units FROM storage_lease_payout_intents WHERE epoch_day = '" + day + "'"),
            "1500");
}

}  // namespace
}  // namespace meshd::availability
