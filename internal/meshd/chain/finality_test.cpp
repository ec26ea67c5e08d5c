/*
 * Pins down the finality rules at their edges: the exact spelling of the production mode, the
 * amounts on either side of the instant limit, and a policy document built from a full and from a
 * broken record. Most checks pass literal records and need no App; only the test of the
 * environment switch uses one, without a database.
 */
#include "meshd/chain/finality.h"

#include <gtest/gtest.h>

#include "meshd/chain/chain_test_support.h"
#include "meshd/chain/network_config.h"
#include "meshd/frame/env_test_support.h"

namespace meshd::chain {
namespace {

using namespace test_support;

TEST(Finality, ProductionModeFromRecordPolicyOrSwitch) {
  frame::test_support::EnvGuard env;
  // A value inherited from the surrounding environment would make the EXPECT_FALSE below fail.
  env.unset("RELAY_LEDGER_PRODUCTION_FINALITY");
  struct Case {
    const char* record;
    bool production;
  } cases[] = {
      {R"({"financial_finality":{"mode":"production"}})", true},
      {R"({"financial_finality":{"mode":" production "}})", true},
      {R"({"financial_finality":{"mode":"Production"}})", false},
      {R"({"policy":{"financial_finality":{"mode":"production"}}})", true},
      {R"({"policy":{"mode":"production"}})", false},
      {R"({"ok":false,"status":"broken"})", false},
  };
  for (auto c : cases) EXPECT_EQ(productionFinalityInRecord(parseJSON(c.record)), c.production) << c.record;

  frame::App app;  // no database: the local default, whose mode is shadow
  EXPECT_FALSE(productionFinancialFinalityRequired(app, ctx()));
  // The App stays the same, so only the switch can account for the changed answer.
  env.set("RELAY_LEDGER_PRODUCTION_FINALITY", "yes");
  EXPECT_TRUE(productionFinancialFinalityRequired(app, ctx()));
}

TEST(Finality, CommitLevels) {
  // The limit itself still counts as within budget; the last two cases sit on it and one smallest
  // step, 0.000000001, above it.
  Json limited = parseJSON(R"({"max_instant_budget_qor":"1"})");
  struct Case {
    Json policy;
    const char* amount;
    const char* level;
  } cases[] = {
      {Json::object(), "", "instant"},
      {Json::object(), "0", "instant"},
      {Json::object(), "abc", "instant"},
      {Json::object(), "network_config_required", "instant"},
      {Json::object(), "0.000000001", "budgeted"},
      {limited, "1", "budgeted"},
      {limited, "1.000000001", "majority"},
  };
  for (const auto& c : cases) EXPECT_EQ(finalityCommitLevel(c.policy, c.amount), c.level) << c.amount;
}

TEST(Finality, PolicyDocument) {
  Json record =
      parseJSON(R"({"config_epoch":4,"policy":{"committee_threshold":3,"max_instant_budget_qor":"2"}})");
  // A blank wallet id is trimmed to nothing and becomes null. The amount 1.5 gives 1500000000
  // units, which is below the limit of 2 and therefore "budgeted".
  Json doc = finalityPolicyDocument(record, "  ", "1.5");
  EXPECT_EQ(doc.size(), 8u);
  EXPECT_EQ(doc["schema"], Json("orvek.relay.finality_policy.v1"));
  EXPECT_EQ(doc["config_epoch"], Json(4));
  EXPECT_TRUE(doc["wallet_id"].is_null());
  EXPECT_EQ(doc["amount_units"], Json("1500000000"));
  EXPECT_EQ(doc["commit_level"], Json("budgeted"));
  // The threshold is copied as it was parsed, so it compares as number text, while the epoch has
  // been converted to an integer.
  EXPECT_EQ(doc["committee_threshold"], Json::number_text("3"));
  EXPECT_EQ(jsonText(doc["risk_inputs"]), R"({"amount":"1.5","max_instant_budget_qor":"2"})");
  EXPECT_EQ(doc["states"].size(), 10u);
  // This record yields no epoch, threshold or limit, yet the document is still built, with 0 and
  // nulls in their places.
  Json broken = finalityPolicyDocument(protocolConfigBroken(kReasonTablesMissing), " w1 ", "");
  EXPECT_EQ(broken["config_epoch"], Json(0));
  EXPECT_EQ(broken["wallet_id"], Json("w1"));
  EXPECT_TRUE(broken["committee_threshold"].is_null());
  EXPECT_TRUE(broken["risk_inputs"]["max_instant_budget_qor"].is_null());
}

}  // namespace
}  // namespace meshd::chain
