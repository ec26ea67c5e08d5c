/*
 * Tests for relayConfigMembershipRecords, the planning step that turns a configuration's relay
 * list into registry records. They need no app or registry: keys are generated from fixed seeds,
 * and the configuration is built in memory. The first test checks which relay gets which key,
 * wallet and owner, along with sorting and defaults. The second goes through the refusals by their
 * exact messages and ends with the fallback to the configuration's own list.
 */
#include <gtest/gtest.h>

#include <vector>

#include "lattix/qor_pq_bridge.h"
#include "meshd/frame/encoding.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/node/peer_ping.h"
#include "meshd/tools/enroller.h"
#include "platform/crypto/digest.h"

namespace meshd::tools {
namespace {

using platform::json::Json;

// A public key in text form with the wallet id derived from it. The member hex holds unpadded
// base64url text, as keyFromSeed encodes it.
struct TestKey {
  std::string hex;
  std::string walletID;
};

// Fills the whole seed with one byte, so the same byte gives the same key on each run and 7 and 8
// give two distinct identities.
TestKey keyFromSeed(uint8_t b) {
  std::vector<uint8_t> seed(QOR_PQ_MLDSA65_SEED_BYTES, b), pk(QOR_PQ_MLDSA65_PUBLIC_KEY_BYTES),
      sk(QOR_PQ_MLDSA65_SECRET_KEY_BYTES);
  EXPECT_EQ(qor_pq_mldsa65_keypair_from_seed(seed.data(), pk.data(), sk.data()), 0);
  std::string text = frame::encodeBase64URLRaw(pk);
  std::string wallet = node::derivePeerWalletIDFromPublicKey(text).walletID;
  EXPECT_EQ(wallet.size(), 32u);
  return {std::move(text), std::move(wallet)};
}

// Leaves out protocol_version and sets a blank crypto_profile, so the records must show the
// defaults "3" and "qor-pq-v1".
Json configWith(Json relays) {
  return Json::obj({{"ok", true},
                    {"config_epoch", 3},
                    {"membership", Json::obj({{"active_relays", std::move(relays)}})},
                    {"crypto_profile", " "}});
}

// Covers the three sources of an identity: this node for relay-a, the entry's own key for relay-b,
// and none for relay-c.
TEST(RelayMembershipRecords, EachRelayTakesOnlyItsOwnKey) {
  const TestKey self = keyFromSeed(7), other = keyFromSeed(8);
  RelayIdentityInputs in{self.hex, "relay-a.example", 1700000000};
  // Listed as c, a, b, blank, c, so the indices below hold only if the result is sorted by URL.
  Json relays = Json::arr({"https://relay-c.example", "relay-a.example/peer/ping",
                           Json::obj({{"base_url", "https://relay-b.example"}, {"sign_pubkey", other.hex}}),
                           "  ", "relay-c.example"});
  auto records = relayConfigMembershipRecords(configWith(relays), in, RelayConfigMembershipOptions{});
  ASSERT_TRUE(records) << records.error().message();
  ASSERT_EQ(records->size(), 4u);  // the blank entry dropped, the repeat kept
  const auto& a = (*records)[0];
  const auto& b = (*records)[1];
  const auto& c = (*records)[2];
  EXPECT_EQ(a.BaseURL, "https://relay-a.example/");
  EXPECT_EQ(a.NodeID, "relay:" + frame::stableRelayPeerID("https://relay-a.example/"));
  EXPECT_EQ(a.SignPubkey, self.hex);
  EXPECT_EQ(a.NodeWalletID, self.walletID);
  // No owner was given, so this node's relay belongs to its own wallet. For relay-c the owner
  // stays empty instead.
  EXPECT_EQ(a.OwnerWalletID, self.walletID);
  EXPECT_EQ(b.BaseURL, "https://relay-b.example/");
  EXPECT_EQ(b.SignPubkey, other.hex);
  EXPECT_EQ(b.NodeWalletID, other.walletID);
  EXPECT_EQ(c.BaseURL, "https://relay-c.example/");
  EXPECT_EQ(c.SignPubkey, "");
  EXPECT_EQ(c.NodeWalletID, "");
  EXPECT_EQ(c.OwnerWalletID, "");
  // Two spellings of relay-c, with and without a scheme, give one node id.
  EXPECT_EQ((*records)[3].NodeID, c.NodeID);
  for (const auto& r : *records) {
    EXPECT_EQ(r.ProtocolVersion, "3");
    EXPECT_EQ(r.CryptoProfile, "qor-pq-v1");
    EXPECT_EQ(r.Status, "active");
    EXPECT_EQ(r.JoinFeeStatus, "operator_bootstrap_waived");
    EXPECT_EQ(r.ApprovedVoteID, "operator_bootstrap:legacy_genesis_membership");
    EXPECT_EQ(r.Capabilities, (std::vector<std::string>{"relay", "network-registry", "system-chain"}));
    EXPECT_EQ(r.CreatedAt, 1700000000);
  }
  // A node without a base URL of its own gives its key to no relay.
  in.OwnBaseURL = "";
  auto none = relayConfigMembershipRecords(configWith(Json::arr({"relay-a.example"})), in, {});
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)[0].SignPubkey, "");
}

// Each row breaks one input and leaves the others valid, so the message shows which check
// answered.
TEST(RelayMembershipRecords, Refusals) {
  const TestKey self = keyFromSeed(7), other = keyFromSeed(8);
  const RelayIdentityInputs in{self.hex, "relay-a.example", 1};
  struct Case {
    const char* name;
    Json config;
    RelayConfigMembershipOptions options;
    RelayIdentityInputs inputs;
    std::string error;
  };
  RelayConfigMembershipOptions shortKey;
  // Decodes to far fewer bytes than a full key and must be refused for its length.
  shortKey.SignPubkey = std::string(64, 'a');
  RelayConfigMembershipOptions wrongWallet;
  // A well-formed wallet id that belongs to another key, so it is the comparison with the derived
  // id that fails and not the form check.
  wrongWallet.NodeWalletID = other.walletID;
  RelayConfigMembershipOptions badOwner;
  badOwner.OwnerWalletID = "short";
  const std::vector<Case> cases = {
      {"no key",
       configWith(Json::arr({"a.example"})),
       {},
       {"", "", 1},
       "a valid ML-DSA-65 lifecycle signing public key is required"},
      {"32-byte key", configWith(Json::arr({"a.example"})), shortKey, in,
       "a valid ML-DSA-65 lifecycle signing public key is required"},
      {"other wallet", configWith(Json::arr({"a.example"})), wrongWallet, in,
       "node wallet_id must match the lifecycle signing public key"},
      {"bad owner", configWith(Json::arr({"a.example"})), badOwner, in, "owner wallet_id is invalid"},
      {"no members", configWith(Json::array()), {}, in, "active network config contains no Relay members"},
      {"no usable URL",
       configWith(Json::arr({" ", "ftp://x"})),
       {},
       in,
       "active network config contains no valid Relay URLs"},
      {"bad named key",
       configWith(Json::arr({Json::obj({{"url", "b.example"}, {"sign_pubkey", "00ff"}})})),
       {},
       in,
       "membership entry of https://b.example/ names no valid ML-DSA-65 signing public key"},
  };
  for (const auto& c : cases) {
    auto r = relayConfigMembershipRecords(c.config, c.inputs, c.options);
    // Stops here if a row is accepted, since there would be no error to read on the next line.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
  // The configuration's own list when the membership has none.
  Json top = Json::obj({{"active_relays", Json::arr({"z.example"})}, {"protocol_version", 4}});
  auto fromTop = relayConfigMembershipRecords(top, in, {});
  ASSERT_TRUE(fromTop);
  EXPECT_EQ((*fromTop)[0].ProtocolVersion, "4");
}

}  // namespace
}  // namespace meshd::tools
