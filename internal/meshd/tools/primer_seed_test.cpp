/*
 * Checks how a seed text becomes a PrimerFile and then two linked chain entries, and how its
 * settings are normalised. Expected hashes and default settings are recomputed through the frame
 * and chain helpers instead of being written out, so the tests compare two routes to the same
 * value. The tests share no state and can run in any order.
 */
#include "meshd/tools/primer_seed.h"

#include <gtest/gtest.h>

#include "meshd/chain/settings.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"

namespace meshd::tools {
namespace {

using frame::member;

// Returns a value, so it cannot use ASSERT; after a failed parse the test goes on with a blank
// seed.
PrimerFile seedOf(std::string_view text) {
  auto seed = parsePrimerFile(text);
  EXPECT_TRUE(seed) << (seed ? "" : seed.error().message());
  return seed ? *seed : PrimerFile{};
}

TEST(PrimerSeedFile, LoadingRefusesWrongKindsAndReadsOnlyTheFirstValue) {
  // Thresholds fail here for a fraction, for a number written as text and for 20 digits, which do
  // not fit int64_t.
  for (std::string_view bad :
       {R"([1])", R"({"genesis_signer_threshold":1.5})", R"({"genesis_signer_threshold":"3"})",
        R"({"network_id":7})", R"({"genesis":[]})", R"({"genesis_signers":{}})",
        R"({"genesis_signer_threshold":99999999999999999999})"}) {
    EXPECT_FALSE(parsePrimerFile(bad)) << bad;
  }
  PrimerFile s = seedOf(R"({"network_id":" n ","genesis_signers":null,"settings":null} trailing)");
  EXPECT_EQ(s.NetworkID, " n ");
  // The parsed field keeps its spaces; trimming and defaults come from the accessors.
  EXPECT_EQ(seedNetworkID(s), "n");
  EXPECT_EQ(seedRootBlockID(s), "fff0000000000000");
  EXPECT_TRUE(s.GenesisSigners.is_null());
  EXPECT_TRUE(s.Settings.is_null());
}

TEST(PrimerSeedFile, EntriesAreTheGenesisAndTheSnapshot) {
  PrimerFile s =
      seedOf(R"({"network_id":"top","system_root_block_id":"fff0000000000009","genesis_signer_threshold":2,
    "genesis":{"network_id":"from-genesis","cap":123456789012345678901234567890}})");
  auto built = BuildPrimerEntries(s);
  ASSERT_TRUE(built) << built.error().message();
  ASSERT_EQ(built->Entries.size(), 2u);
  const auto& g = built->Entries[0];
  const auto& snap = built->Entries[1];
  EXPECT_EQ(g.EntryType, "NETWORK_GENESIS");
  EXPECT_EQ(g.Revision, 1);
  EXPECT_EQ(g.ChainID, "fff0000000000009");
  EXPECT_EQ(g.CreatedAt, 0);
  ASSERT_TRUE(g.EffectiveFrom);
  EXPECT_EQ(*g.EffectiveFrom, 0);
  EXPECT_FALSE(g.PrevEntryHash);
  // The genesis body wins over the top-level network_id in the payload.
  EXPECT_EQ(member(g.Payload, "network_id"), Json("from-genesis"));
  EXPECT_TRUE(g.Payload.find("genesis_entry_hash")->is_null());
  // Thirty digits fit no 64-bit integer, so equality here shows the number was never rounded
  // through a double.
  EXPECT_EQ(member(g.Payload, "cap"), Json::number_text("123456789012345678901234567890"));
  EXPECT_EQ(member(g.Payload, "genesis_signatures"), Json::array());
  EXPECT_EQ(member(g.Payload, "settings_hash"), Json(built->SettingsHash));
  // The payload hash leaves the self reference out.
  Json hashed = g.Payload;
  hashed.as_object().erase("genesis_entry_hash");
  EXPECT_EQ(g.PayloadHash, frame::canonicalHash(hashed).value());

  EXPECT_EQ(snap.EntryType, "SETTINGS_SNAPSHOT");
  EXPECT_EQ(snap.Revision, 2);
  EXPECT_EQ(snap.PrevEntryHash, std::optional<std::string>(g.EntryHash));
  // Without settings the snapshot holds the defaults for the seed's network.
  chain::systemSettingsBootstrap in;
  // The defaults follow the top-level id, not "from-genesis".
  in.NetworkID = "top";
  in.SystemRootBlockID = "fff0000000000009";
  Json defaults = chain::defaultSystemSettingsMap(in).value();
  EXPECT_EQ(member(snap.Payload, "settings"), defaults);
  // The hash covers the settings dictionary alone, not the snapshot payload around it.
  EXPECT_EQ(built->SettingsHash, frame::canonicalHash(defaults).value());

  // The same file read again gives the same entries.
  auto again = BuildPrimerEntries(s);
  EXPECT_EQ(again->Entries[0].EntryHash, g.EntryHash);
  EXPECT_EQ(again->Entries[1].EntryHash, snap.EntryHash);
}

TEST(PrimerSeedFile, TreasuryAndWalletsMirrorWithoutChangingTheSeed) {
  Json settings = Json::obj({{"wallets", Json::obj({{"dev_fund_wallets", Json::arr({"W1"})}})}});
  Json before = settings;
  Json normal = normalizeSeedSettings(settings);
  EXPECT_EQ(settings, before);
  EXPECT_EQ(member(normal, "treasury"), member(normal, "wallets"));
  // With two dictionaries neither side is copied, even though they differ.
  Json both = Json::obj({{"wallets", Json::obj({{"a", 1}})}, {"treasury", Json::obj({{"b", 2}})}});
  EXPECT_EQ(normalizeSeedSettings(both), both);
  // A text is not a dictionary, so "wallets" is overwritten by the mirror.
  Json treasuryOnly = Json::obj({{"treasury", Json::obj({{"b", 2}})}, {"wallets", "text"}});
  EXPECT_EQ(member(normalizeSeedSettings(treasuryOnly), "wallets"), Json::obj({{"b", 2}}));
}

}  // namespace
}  // namespace meshd::tools
