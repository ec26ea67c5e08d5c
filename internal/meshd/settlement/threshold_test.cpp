/*
 * Checks which parts of a cached network configuration supply the validators and the threshold.
 * Each case parses a record, stores it in the cache of a new App and reads it back through
 * financialValidators and settlementThreshold, which must agree on the threshold.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "meshd/chain/state.h"
#include "meshd/frame/app.h"
#include "meshd/frame/env_test_support.h"
#include "meshd/frame/hot_caches.h"
#include "meshd/settlement/settlement.h"
#include "platform/json/reader.h"

namespace meshd::settlement {
namespace {

// The validators and the threshold come from the cached record as they did
// from a copy of it: each source in its order, a membership that is no
// dictionary ignored, URLs normalised once each.
TEST(FinancialValidators, ReadFromTheCachedNetworkConfiguration) {
  frame::test_support::EnvGuard env;
  // Cleared so that a value inherited from the environment can't influence the cases.
  env.unset("RELAY_HOT_CONFIG_CACHE_TTL");
  struct Case {
    std::string record;
    std::vector<std::string> validators;
    int64_t threshold;
  };
  // In order: quorum 2 beats committee 3 and two spellings of one URL merge; committee_threshold 3
  // beats the nested 4; the nested 4 holds even with one validator; without any number the two
  // validators are counted; an array as membership leaves the top-level list and the threshold 1.
  const std::vector<Case> cases = {
      {R"({"membership":{"financial_validators":["https://a.example","https://b.example/","https://a.example/"],
           "quorum_policy":{"financial_threshold":2}},"policy":{"committee_threshold":3}})",
       {"https://a.example/", "https://b.example/"},
       2},
      {R"({"membership":{"financial_validators":["https://a.example"]},"policy":{"committee_threshold":3,
           "committee_policy":{"threshold":4}}})",
       {"https://a.example/"},
       3},
      {R"({"membership":{"financial_validators":["https://a.example"]},"policy":{"committee_policy":{"threshold":4}}})",
       {"https://a.example/"},
       4},
      {R"({"membership":{"financial_validators":["https://a.example","https://b.example"]}})",
       {"https://a.example/", "https://b.example/"},
       2},
      {R"({"membership":["x"],"financial_validators":["https://c.example"]})", {"https://c.example/"}, 1},
  };
  for (const auto& c : cases) {
    // A new App for each case keeps one case's cached record out of the next.
    frame::App app;
    // The chain state must exist before the reads, which skip the cache when app.chain is null.
    app.chain = chain::newState(app);
    auto record = platform::json::parse(c.record);
    ASSERT_TRUE(record) << c.record;
    frame::storeActiveNetworkConfig(&app, *record, std::chrono::minutes(1));
    const platform::Context ctx;
    auto [validators, threshold] = financialValidators(app, ctx);
    EXPECT_EQ(validators, c.validators) << c.record;
    EXPECT_EQ(threshold, c.threshold) << c.record;
    EXPECT_EQ(settlementThreshold(app, ctx), c.threshold) << c.record;
  }
}

}  // namespace
}  // namespace meshd::settlement
