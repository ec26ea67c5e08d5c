/*
 * Checks the two decisions an activation rests on, which votes count and how many are needed, with
 * plain values and no database. Each test walks a table of named cases, and the case name is
 * printed with a failed expectation because a bare mismatch would not tell which row failed. A new
 * rule for counting or for the threshold belongs here as one more row.
 */
#include "meshd/chain/config_activation.h"

#include <gtest/gtest.h>

#include "meshd/chain/chain_test_support.h"

namespace meshd::chain {
namespace {

using namespace test_support;

// The defaults describe a vote that counts, so a case spells out only the property that should
// disqualify it. The empty hash stands for a payload that names no configuration.
ConfigVote vote(std::string peer, std::string text = "approve", bool current = true, std::string hash = "") {
  ConfigVote v;
  v.PeerID = std::move(peer);
  v.Vote = std::move(text);
  v.Current = current;
  v.NamedHash = std::move(hash);
  return v;
}

TEST(ConfigActivation, OnlyCurrentApprovalsOfActiveRelaysCountOncePerRelay) {
  const std::set<std::string> active = {"peer-a", "peer-b", "peer-c"};
  struct Case {
    const char* name;
    std::vector<ConfigVote> votes;
    std::vector<std::string> counted;
  } cases[] = {
      {"no votes", {}, {}},
      {"approvals of active relays, by peer id", {vote("peer-b"), vote("peer-a")}, {"peer-a", "peer-b"}},
      {"a relay the registry does not hold active", {vote("peer-x"), vote("peer-a")}, {"peer-a"}},
      {"votes that do not approve",
       {vote("peer-a", "reject"), vote("peer-b", "Approve"), vote("peer-c", "")},
       {}},
      {"cast before the proposal or the current activation", {vote("peer-a", "approve", false)}, {}},
      {"naming another configuration", {vote("peer-a", "approve", true, "network_config_other")}, {}},
      {"naming this configuration", {vote("peer-a", "approve", true, "network_config_this")}, {"peer-a"}},
      {"one relay twice", {vote("peer-a"), vote("peer-a")}, {"peer-a"}},
  };
  for (const auto& c : cases) {
    auto got = countedApprovals(c.votes, active, "network_config_this");
    std::vector<std::string> peers;
    for (const auto& v : got) peers.push_back(v.PeerID);
    // Comparing whole vectors checks order and duplicates as well as membership: votes given as
    // peer-b, peer-a must come back as peer-a, peer-b.
    EXPECT_EQ(peers, c.counted) << c.name;
  }
}

TEST(ConfigActivation, ThresholdFromTheActiveConfigurationElseTheRegistryDefault) {
  frame::App app;
  // With a configured threshold of 5, three active relays need min(3, 5) = 3 approvals and twelve
  // need 5. With no active relay the expected number is 5 rather than 0, so an empty registry
  // never makes zero approvals enough.
  app.cfg.FastFinance.CommitteeSize = 7;
  app.cfg.FastFinance.CommitteeThreshold = 5;
  struct Case {
    const char* name;
    std::optional<std::string> policy;
    int64_t activeRelays;
    int64_t required;
    std::string_view source;
  } cases[] = {
      {"first activation, one relay", std::nullopt, 1, 1, kThresholdRegistryDefault},
      {"first activation, two relays", std::nullopt, 2, 2, kThresholdRegistryDefault},
      {"first activation, three relays", std::nullopt, 3, 3, kThresholdRegistryDefault},
      {"first activation, many relays", std::nullopt, 12, 5, kThresholdRegistryDefault},
      {"first activation, no active relay", std::nullopt, 0, 5, kThresholdRegistryDefault},
      {"the active threshold", R"({"committee_threshold": 4})", 1, 4, kThresholdActiveConfig},
      {"the active threshold as text", R"({"committee_threshold": " 2 "})", 6, 2, kThresholdActiveConfig},
      {"an active policy without a threshold", R"({"shard_count": 4})", 6, 5, kThresholdRegistryDefault},
      {"an active threshold below 1", R"({"committee_threshold": 0})", 2, 2, kThresholdRegistryDefault},
  };
  for (const auto& c : cases) {
    std::optional<Json> policy;
    // A case without policy text keeps the optional empty, which is a different input from a
    // policy that lacks the threshold; both must end at the registry default.
    if (c.policy) policy = parseJSON(*c.policy);
    auto t = activationThreshold(app, policy, c.activeRelays);
    EXPECT_EQ(t.Required, c.required) << c.name;
    EXPECT_EQ(t.Source, c.source) << c.name;
  }
}

}  // namespace
}  // namespace meshd::chain
