// Storage-lease billing epochs on a real PostgreSQL: discovery from the coupon
// billing history, the charge ids, a stored day that stays as stored, an epoch
// written with all its charges or not at all, and the settings read.
#include "meshd/availability/billing_epochs.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "meshd/availability/routes/billing_routes.h"
#include "meshd/availability/reward_epochs.h"
#include "meshd/frame/app_test_support.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/json_text.h"
#include "meshd/frame/timefmt.h"
#include "platform/crypto/digest.h"

namespace meshd::availability {
namespace {

using frame::test_support::dbTestContext;

constexpr std::string_view kDay = "2025-01-01";

// Everything but the price is fixed, so a test can tell two discoveries apart by the price alone.
storageLeaseBillingSettings settings(std::string price = "1000") {
  return {7, "settings-hash-7", std::move(price), "escrow-wallet"};
}

// Gives each test an App's hot pool and a store on it. The helpers seed history and run rows with
// plain SQL, so a test can vary what was billed separately from whether the billing run finished.
class BillingEpochs : public ::testing::Test {
 protected:
  void SetUp() override {
    frame::test_support::connect(app_, "availability_billing");
    store_.emplace(*app_.hotPool());
  }
  std::string q(const std::string& sql) { return frame::test_support::rowsText(*app_.hotPool(), sql); }
  void exec(const std::string& sql) { frame::test_support::execSQL(app_, sql); }
  // The amount is a decimal with nine places to the unit, so "0.000001" is 1000 units, the price
  // of one block-day in settings(). Discovery does not read the two balances, so any value will
  // do.
  void history(const std::string& id, const std::string& zk, std::string_view day, int blocks,
               const std::string& amount) {
    exec("INSERT INTO zk_billing_history (id, zk_id, billing_date, blocks_count, amount, balance_before,"
         " balance_after, created_at) VALUES ('" +
         id + "', '" + zk + "', '" + std::string(day) + "', " + std::to_string(blocks) + ", " + amount +
         ", 1, 1, '2025-01-02 00:00:05+00')");
  }
  // The day's coupon billing run on this node in that state.
  void billingRun(std::string_view day, const std::string& status) {
    // The shard columns are left to their defaults, which must match the shard 0 of 1 that
    // BillingRunStatus reads. The conflict clause lets a test finalize the same day twice, or
    // change its run's state.
    exec("INSERT INTO zk_billing_runs (run_id, billing_day, status, started_at, code_version) VALUES ('run-" +
         std::string(day) + "', '" + std::string(day) + "', '" + status +
         "', now(), 'dev') ON CONFLICT (billing_day, shard_index, shard_count) DO UPDATE SET status = "
         "EXCLUDED.status");
  }
  // The finalize of a day whose billing run finished.
  platform::Result<BillingDiscovery> finalize(std::string_view day = kDay,
                                              const storageLeaseBillingSettings& s = settings()) {
    // A bad day gets no run row: the INSERT would fail on it first and hide the calculator's own
    // error, which the test wants to see.
    if (frame::epochDayRange(day)) billingRun(day, "success");
    StorageLeaseBillingCalculator calc(&*store_);
    return calc.FinalizeBillingEpoch(dbTestContext(), day, s);
  }

  frame::App app_;
  // Declared after app_ and so destroyed before it, since the store works through the App's pool.
  std::optional<SQLAvailabilityRewardStore> store_;
};

// The expected ids are hashed here from the literal text, so a change of separator, field order or
// length in the id shows up, and with it ids that no longer match stored rows.
TEST(BillingIDs, ChargeIDsAreTheDigestOfDayCouponAndHistoryRow) {
  const std::string want =
      "slc-" + platform::crypto::sha256Hex("storage-lease-charge|2025-01-01|Z|H").substr(0, 32);
  EXPECT_EQ(storageLeaseChargeID("2025-01-01", "Z", "H"), want);
  EXPECT_EQ(storageLeaseChargeID("2025-01-01", "Z", "H").size(), 36u);
  EXPECT_EQ(storageLeaseChargeID("2025-01-01", "Z", ""),
            "slc-" + platform::crypto::sha256Hex("storage-lease-charge|2025-01-01|Z|aggregate").substr(0, 32));
  EXPECT_EQ(storageLeaseBillingEpochID("2025-01-01"), "storage-lease-billing:2025-01-01");
}

// Covers the resolution order: text is trimmed, a number is taken as its text, the treasury wallet
// wins over the wallets one, and a blank treasury wallet falls through to it. A boolean is no
// wallet. The price "1.5" becomes the default here, whereas billingPriceUnits alone would turn it
// into "0".
TEST(BillingSettings, PriceAndEscrowWalletOfTheActiveSettings) {
  struct Case {
    const char* settings;
    std::string price, wallet;
  } cases[] = {
      {R"({})", "1000", ""},
      {R"({"fees":{"storage_lease_block_day":" 2000 "},"treasury":{"storage_lease_escrow_wallet":"T"},"wallets":{"storage_lease_escrow_wallet":"W"}})",
       "2000", "T"},
      {R"({"fees":{"storage_lease_block_day":2500},"treasury":{"storage_lease_escrow_wallet":" "},"wallets":{"storage_lease_escrow_wallet":12}})",
       "2500", "12"},
      // The price the coupon billing charges: an unusable price bills at the default.
      {R"({"fees":{"storage_lease_block_day":"1.5"},"wallets":{"storage_lease_escrow_wallet":true}})", "1000", ""},
  };
  for (const auto& c : cases) {
    chain::systemSettingsState st;
    st.SettingsRevision = 3;
    st.SettingsHash = "h";
    st.ActiveSettings = frame::decodeStringMap(c.settings);
    auto s = storageLeaseBillingSettingsFromState(st);
    EXPECT_EQ(s.StorageLeaseBlockDayUnits, c.price) << c.settings;
    EXPECT_EQ(s.StorageLeaseEscrowWallet, c.wallet) << c.settings;
    EXPECT_EQ(s.SettingsRevision, 3);
  }
}

TEST_F(BillingEpochs, ADayOfTwoCouponsIsChargedInCouponOrderAndStoredOnce) {
  // CPN-B goes in first, so the coupon order checked below must come from the discovery query and
  // not from the order of insertion.
  history("h-2", "CPN-B", kDay, 2, "0.000002");
  history("h-1", "CPN-A", kDay, 1, "0.000001");
  // The next day's five blocks must stay out of the totals.
  history("h-other", "CPN-A", "2025-01-02", 5, "0.000005");
  auto got = finalize();
  ASSERT_TRUE(got) << got.error().message();
  const auto& [epoch, charges] = *got;
  EXPECT_EQ(epoch.Status, "finalized");
  EXPECT_EQ(epoch.BillableBlockDays, "3");
  EXPECT_EQ(epoch.PaidBlockDays, "3");
  // Three block-days at 1000 make 3000 due, which equals the 1000 and 2000 units taken from the
  // two amounts.
  EXPECT_EQ(epoch.TotalDueUnits, "3000");
  EXPECT_EQ(epoch.TotalChargedUnits, "3000");
  EXPECT_EQ(epoch.StorageLeaseEscrowWallet, "escrow-wallet");
  EXPECT_EQ(epoch.SettlementStatus, "pending");
  ASSERT_EQ(charges.size(), 2u);
  EXPECT_EQ(charges[0].ZKID, "CPN-A");
  EXPECT_EQ(charges[0].ChargedUnits, "1000");
  EXPECT_EQ(charges[0].ChargeID, storageLeaseChargeID(kDay, "CPN-A", "h-1"));
  EXPECT_EQ(charges[1].ChargedUnits, "2000");
  // The epoch carries its own copy of the charges beside the pair's second member.
  EXPECT_EQ(epoch.Charges.size(), 2u);
  EXPECT_EQ(q("SELECT count(*), sum(charged_units) FROM storage_lease_daily_charges"), "2|3000");

  // Later history and other settings leave the stored day as it is.
  history("h-3", "CPN-C", kDay, 4, "0.000004");
  // A fresh discovery would now count 7 block-days at 9999, 69993 units due, so the unchanged 3000
  // and "1000" below show that the stored epoch was returned.
  auto again = finalize(kDay, settings("9999"));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->first.TotalChargedUnits, "3000");
  EXPECT_EQ(again->first.StorageLeaseBlockDayUnits, "1000");
  EXPECT_EQ(again->second.size(), 2u);
  EXPECT_EQ(q("SELECT count(*) FROM storage_lease_daily_charges"), "2");
  EXPECT_EQ(q("SELECT count(*), max(total_charged_units) FROM storage_lease_billing_epochs"), "1|3000");

  // Charges list by coupon id, either column.
  auto listed = store_->ListStorageLeaseDailyCharges(dbTestContext(), {"", " CPN-B ", 1000});
  // The empty day adds no date condition and the padded id is trimmed before it is compared.
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().SourceRef, "h-2");
}

TEST_F(BillingEpochs, EmptyBadAndMissingSources) {
  // The run succeeded but billed nothing: such a day is still stored, with its own status, and
  // counts among the three epochs listed at the end.
  auto empty = finalize("2025-02-01");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->first.Status, "no_active_leases");
  EXPECT_EQ(empty->first.TotalDueUnits, "0");
  EXPECT_TRUE(empty->second.empty());
  const Json emptyJSON = billingEpochJSON(empty->first);
  // Without this check the loop below would pass on an empty record. An epoch with no charges
  // leaves the field out instead of giving an empty list.
  ASSERT_FALSE(emptyJSON.as_record().fields.empty());
  for (const auto& field : emptyJSON.as_record().fields) EXPECT_NE(field.first, "charges");

  // An amount with a tenth decimal counts for nothing, its blocks still count.
  history("h-x", "CPN-X", "2025-02-02", 3, "0.0000000001");
  auto odd = finalize("2025-02-02");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->second.at(0).ChargedUnits, "0");
  // Due and charged part ways here: the due total comes from 3 blocks at 1000, the charged one
  // from the unusable amount.
  EXPECT_EQ(odd->first.BillableBlockDays, "3");

  // Both days fail the range check, before any store call, so neither adds an epoch.
  for (auto [day, want] : {std::pair{"", "epoch_day is required"}, std::pair{"2025-13-01", "epoch_day must be"}}) {
    auto bad = finalize(day);
    ASSERT_FALSE(bad) << day;
    EXPECT_TRUE(bad.error().message().starts_with(want)) << bad.error().message();
  }

  // With the table gone, discovery finds no relation and answers with an unavailable epoch, not an
  // error, and the finalize stores that epoch like any other.
  exec("DROP TABLE zk_billing_history CASCADE");
  auto missing = finalize("2025-02-03");
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(missing->first.Status, "billing_source_unavailable");
  EXPECT_EQ(missing->first.ErrorCode, "BILLING_SOURCE_UNAVAILABLE");
  EXPECT_EQ(missing->first.SettlementStatus, "backend_unavailable");
  auto listed = store_->ListStorageLeaseBillingEpochs(dbTestContext(), "");
  ASSERT_TRUE(listed);
  // The empty day, the odd amount and the missing source each left one epoch; the two bad days
  // left none. The newest day is listed first.
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ(listed->front().EpochDay, "2025-02-03");
  EXPECT_EQ(frame::member(storageLeaseBillingSummary(*listed), "billing_source_available"), Json(false));
  EXPECT_EQ(frame::member(storageLeaseBillingSummary({}), "status"), Json("no_active_leases"));
}

TEST_F(BillingEpochs, AFailedChargeWriteLeavesNoEpochAndTheDayIsBuiltWholeLater) {
  history("h-1", "CPN-A", kDay, 1, "0.000001");
  history("h-2", "CPN-B", kDay, 2, "0.000002");
  // Charges are written in coupon order, so CPN-A's row has already gone in when CPN-B is refused.
  // The zero counts below therefore prove a rollback of real writes, the epoch row included.
  exec("ALTER TABLE storage_lease_daily_charges ADD CONSTRAINT refuse_b CHECK (zk_id <> 'CPN-B')");
  auto failed = finalize();
  ASSERT_FALSE(failed);
  EXPECT_EQ(q("SELECT (SELECT count(*) FROM storage_lease_billing_epochs),"
              " (SELECT count(*) FROM storage_lease_daily_charges)"),
            "0|0");
  exec("ALTER TABLE storage_lease_daily_charges DROP CONSTRAINT refuse_b");
  // Had the failed attempt left an epoch behind, this call would return it as stored, short of its
  // charges. With none there the day is discovered again in full.
  auto whole = finalize();
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(q("SELECT count(*), sum(charged_units) FROM storage_lease_daily_charges"), "2|3000");
  EXPECT_EQ(whole->first.TotalChargedUnits, "3000");
}

// Calls the store directly, because the calculator would find the first epoch and return it before
// it tried a second write. The different price, "5", tells which writer's row was kept.
TEST_F(BillingEpochs, TwoFinalizesOfOneDayStoreOneEpoch) {
  history("h-1", "CPN-A", kDay, 1, "0.000001");
  // Each discovers before either writes: the second finds the day taken.
  auto first = store_->DiscoverStorageLeaseBilling(dbTestContext(), kDay, settings());
  auto second = store_->DiscoverStorageLeaseBilling(dbTestContext(), kDay, settings("5"));
  ASSERT_TRUE(first && second);
  auto w1 = store_->StoreStorageLeaseBillingEpoch(dbTestContext(), first->first, first->second);
  auto w2 = store_->StoreStorageLeaseBillingEpoch(dbTestContext(), second->first, second->second);
  ASSERT_TRUE(w1 && w2);
  EXPECT_TRUE(*w1);
  // Losing the day is an ordinary false, not an error; the calculator relies on that to read the
  // winner back.
  EXPECT_FALSE(*w2);
  EXPECT_EQ(q("SELECT storage_lease_block_day_units FROM storage_lease_billing_epochs"), "1000");
  // Both discoveries hold the same charge id, so a loser that went on to its charges would update
  // the winner's row. The epoch check stops it earlier.
  EXPECT_EQ(q("SELECT count(*) FROM storage_lease_daily_charges"), "1");
}

// A day is frozen only from a billing run that finished, or a partial one
// with nothing left waiting for funds: otherwise the billing finalize and the
// reward finalize both say the day is not ready and write nothing; the reward
// preview still answers.
TEST_F(BillingEpochs, OnlyADayWhoseBillingRunSucceededIsFinalized) {
  chain::systemSettingsState state;
  state.SettingsRevision = 7;
  state.ActiveSettings = frame::decodeStringMap("{}");
  struct Case {
    const char* day;
    const char* run;  // nullptr: no run row
    bool ready;
    bool pending = false;  // a charge of the day waits for funds
  } cases[] = {{"2025-04-01", nullptr, false},
               {"2025-04-02", "running", false},
               {"2025-04-03", "partial", false, true},
               {"2025-04-04", "failed", false},
               {"2025-04-05", "success", true},
               {"2025-04-06", "partial", true}};
  // The two partial days have equal run rows and differ in the waiting charge alone: the event
  // counted on 2025-04-03 keeps that day closed, and the zero count on 2025-04-06 makes it ready.
  for (const auto& c : cases) {
    if (c.pending)
      exec(std::string("INSERT INTO zk_billing_events (billing_event_id, billing_day, zk_id, block_id, rate_id,"
                       " amount_min_units, status, selected_by_rule, payload_hash) VALUES ('ev-") +
           c.day + "', '" + c.day + "', 'CPN-B', '00000000000000a1', 'r', 1000, 'pending_insufficient_funds',"
           " 'expires_at_desc_zk_id_asc', 'ph')");
    history(std::string("h-") + c.day, "CPN-A", c.day, 2, "0.000002");
    // Input for the reward side: one finalized relay with a score, so that a ready day also
    // produces the payout intent counted below.
    exec(std::string("INSERT INTO network_availability_epochs (epoch_day, node_id, node_type, node_wallet_id,"
                     " status, score_ppm) VALUES ('") +
         c.day + "', 'relay-1', 'relay', 'w', 'finalized', 1000)");
    // With no run row the store returns an empty status, which the error message spells "none".
    if (c.run) billingRun(c.day, c.run);
    StorageLeaseBillingCalculator calc(&*store_);
    // The fixture's finalize() is not used here, since it would first mark the day's run as
    // successful.
    auto billed = calc.FinalizeBillingEpoch(dbTestContext(), c.day, settings());
    RewardEpochService rewards(&*store_);
    auto rewarded = rewards.CalculateRewardEpochForSystemState(dbTestContext(), c.day, true, state);
    // The same call without persisting must answer on every day of the table, ready or not.
    auto preview = rewards.CalculateRewardEpochForSystemState(dbTestContext(), c.day, false, state);
    ASSERT_TRUE(preview) << c.day << ": " << preview.error().message();
    const std::string day = c.day;
    // One text holds the day's billing epochs, reward epochs and payout intents in that order, so
    // "0|0|0" shows that a refused day wrote to none of the three tables.
    const std::string written =
        q("SELECT (SELECT count(*) FROM storage_lease_billing_epochs WHERE epoch_day = '" + day +
          "'), (SELECT count(*) FROM storage_lease_reward_epochs WHERE epoch_day = '" + day +
          "'), (SELECT count(*) FROM storage_lease_payout_intents WHERE epoch_day = '" + day + "')");
    if (c.ready) {
      ASSERT_TRUE(billed) << billed.error().message();
      ASSERT_TRUE(rewarded) << rewarded.error().message();
      EXPECT_EQ(billed->first.TotalChargedUnits, "2000");
      // A ready day has one billing epoch, two reward epoch rows and one payout intent.
      EXPECT_EQ(written, "1|2|1") << day;
      continue;
    }
    ASSERT_FALSE(billed) << day;
    ASSERT_FALSE(rewarded) << day;
    // Both paths must return an error that isBillingDayNotReady recognizes, with the run's status
    // in its text.
    for (const auto* r : {&billed.error(), &rewarded.error()}) {
      EXPECT_TRUE(isBillingDayNotReady(*r)) << day << ": " << r->message();
      EXPECT_NE(r->message().find(std::string("run status ") + (c.run ? c.run : "none")), std::string::npos)
          << r->message();
    }
    EXPECT_EQ(written, "0|0|0") << day;
  }
}

}  // namespace
}  // namespace meshd::availability
