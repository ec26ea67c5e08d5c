/*
 * Checks the fee tuner from flag text to chain entry. The first three tests work on plain values
 * and need no database: normalising raw fees, reading active fees as text, and formatting them for
 * display. The fixture test runs against a fresh database, where it builds an update, appends it
 * and builds again, so its steps depend on each other and must stay in order.
 */
#include "meshd/tools/tuner.h"

#include <gtest/gtest.h>

#include "meshd/chain/settings.h"
#include "meshd/frame/timefmt.h"
#include "platform/db/pool.h"
#include "platform/db/testing/testing.h"

namespace meshd::tools {
namespace {

using platform::json::Json;

// Builds the map the command line would pass, with every key present and unused ones empty. The
// arguments go read, write, append, lease, which is not the key order used for error reporting.
FeePatch rawFees(std::string read, std::string write = "", std::string append = "", std::string lease = "") {
  return {{"storage_read_per_block", read},
          {"storage_write_per_block", write},
          {"storage_append_per_entry", append},
          {"storage_lease_block_day", lease}};
}

TEST(TunerFeePatch, DigitsOnlyWithoutLeadingZeros) {
  // An empty error means the patch must succeed and equal want; otherwise want is ignored and the
  // message must match in full.
  struct Case {
    FeePatch raw;
    std::string error;
    FeePatch want;
  };
  const std::vector<Case> cases = {
      {rawFees("007"), "", {{"storage_read_per_block", "7"}}},
      {rawFees(" 000 ", "10"), "", {{"storage_read_per_block", "0"}, {"storage_write_per_block", "10"}}},
      {rawFees("", "", "", "123456789012345678901234567890"),
       "",
       {{"storage_lease_block_day", "123456789012345678901234567890"}}},
      {rawFees("  "), "", {}},
      {rawFees("1.5"), "storage_read_per_block must be non-negative integer units", {}},
      {rawFees("-1"), "storage_read_per_block must be non-negative integer units", {}},
      {rawFees("+1"), "storage_read_per_block must be non-negative integer units", {}},
      {rawFees("1 0"), "storage_read_per_block must be non-negative integer units", {}},
      // Of two bad values, the key first in order is named.
      {rawFees("x", "", "y"), "storage_append_per_entry must be non-negative integer units", {}},
  };
  for (const auto& c : cases) {
    auto patch = systemSettingsFeePatch(c.raw);
    if (!c.error.empty()) {
      ASSERT_FALSE(patch) << c.error;
      EXPECT_EQ(patch.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(patch) << patch.error().message();
    EXPECT_EQ(*patch, c.want);
  }
}

// Covers each kind of value: a string is trimmed, number text is taken as it is, and a boolean or
// array keeps its key with empty text. A "fees" that is not an object gives an empty map.
TEST(TunerFeePatch, ActiveFeesAsText) {
  Json settings = Json::obj(
      {{"fees",
        Json::obj({{"a", " 12 "}, {"b", Json::number_text("40")}, {"c", true}, {"d", Json::array()}})}});
  EXPECT_EQ(activeFeeStringMap(settings), (FeePatch{{"a", "12"}, {"b", "40"}, {"c", ""}, {"d", ""}}));
  EXPECT_TRUE(activeFeeStringMap(Json::obj({{"fees", "x"}})).empty());
}

TEST(TunerDisplay, DerivedFromTheFeesInForce) {
  TunerBuild b;
  b.PreviousActiveFees = {{"storage_read_per_block", "1000"},
                          {"storage_write_per_block", "10000"},
                          {"storage_append_per_entry", "10000"},
                          {"storage_lease_block_day", "1000"}};
  EXPECT_EQ(publicStorageFeeDisplay(b), Json::obj({{"storage_read_per_block", "0.000001000"},
                                                   {"storage_write_per_block", "0.000010000"},
                                                   {"storage_append_per_entry", "0.000010000"},
                                                   {"storage_lease_block_day", "0.000001000"}}));
  // Only two fees are desired, so the other two must still come from the active ones. 2500000000
  // units also check that a whole part appears before the nine decimals.
  b.DesiredFees = {{"storage_read_per_block", "7"}, {"storage_lease_block_day", "2500000000"}};
  const Json shown = publicStorageFeeDisplay(b);
  EXPECT_EQ(shown, Json::obj({{"storage_read_per_block", "0.000000007"},
                              {"storage_write_per_block", "0.000010000"},
                              {"storage_append_per_entry", "0.000010000"},
                              {"storage_lease_block_day", "2.500000000"}}));
}

// Gives each test a database of its own, so the chain starts empty and revisions can be checked as
// exact numbers.
class TunerBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto url = platform::db::testing::freshDatabase("tools_tuner_build");
    ASSERT_TRUE(url) << url.error().message();
    auto pool = platform::db::Pool::create(*url);
    ASSERT_TRUE(pool);
    // The store is built on the pool, so the pool must be in its final place first. Members are
    // destroyed in reverse order of declaration, so declaring pool_ before store_ lets the store
    // go first.
    pool_.emplace(std::move(*pool));
    store_.emplace(*pool_);
  }
  platform::Context ctx() const { return platform::Context().with_timeout(std::chrono::seconds(30)); }
  std::optional<platform::db::Pool> pool_;
  std::optional<chain::SQLSystemChainEntryStore> store_;
  chain::systemSettingsBootstrap bootstrap_ = chain::systemSettingsBootstrapFromEnv();
};

TEST_F(TunerBuildTest, EmptyChainEntryThenNoOpAfterAppend) {
  const FeePatch patch = {{"storage_read_per_block", "7"}, {"storage_write_per_block", "10000"}};
  // Ten minutes back leaves room for the later builds at t + 100 and t + 200, which must come
  // after the first entry yet still lie in the past.
  const int64_t t = frame::unixNow() - 600;
  auto b = buildTunerUpdate(ctx(), *store_, patch, " fee test ", t, bootstrap_);
  ASSERT_TRUE(b) << b.error().message();
  ASSERT_TRUE(b->Entry);
  EXPECT_FALSE(b->NoOp);
  // An empty chain supplies no earlier entry, so the build uses the default chain id, revision 1
  // and no previous hash.
  EXPECT_EQ(b->Entry->ChainID, "fff0000000000000");
  EXPECT_EQ(b->Entry->Revision, 1);
  EXPECT_FALSE(b->Entry->PrevEntryHash);
  EXPECT_EQ(b->Entry->EntryType, "SETTINGS_UPDATE");
  EXPECT_EQ(b->Entry->EffectiveFrom, t);
  // The unchanged write fee travels with the changed one.
  EXPECT_EQ(
      b->Entry->Payload,
      Json::obj({{"reason", "fee test"},
                 {"settings", Json::obj({{"fees", Json::obj({{"storage_read_per_block", "7"},
                                                             {"storage_write_per_block", "10000"}})}})}}));
  EXPECT_NE(b->SettingsHashAfter, b->Before.SettingsHash);

  auto inserted = store_->AppendEntry(ctx(), *b->Entry);
  ASSERT_TRUE(inserted) << inserted.error().message();
  EXPECT_TRUE(*inserted);
  auto after = chain::systemSettingsStateFromStore(ctx(), *store_, 0, bootstrap_);
  ASSERT_TRUE(after);
  // The hash predicted before the append must equal the one computed from the stored chain; this
  // is what makes the dry-run report reliable.
  EXPECT_EQ(after->SettingsHash, b->SettingsHashAfter);

  // The same patch now matches the active fees, so no entry is built and the hash stays where it
  // was. The time is later than t so that the first entry is already in effect.
  auto again = buildTunerUpdate(ctx(), *store_, patch, "fee test", t + 100, bootstrap_);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->NoOp);
  EXPECT_FALSE(again->Entry);
  EXPECT_EQ(again->SettingsHashAfter, after->SettingsHash);

  // A real change after the no-op gets revision 2, showing that the no-op used up no revision, and
  // it links to the first entry by hash.
  auto next = buildTunerUpdate(ctx(), *store_, {{"storage_read_per_block", "8"}}, "x", t + 200, bootstrap_);
  ASSERT_TRUE(next && next->Entry);
  EXPECT_EQ(next->Entry->Revision, 2);
  EXPECT_EQ(next->Entry->PrevEntryHash, b->Entry->EntryHash);
}

}  // namespace
}  // namespace meshd::tools
