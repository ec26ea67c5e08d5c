// The money soak as a test: about 30 seconds of load in CI, as long as one
// asks with MONEY_SOAK_SECONDS (bench/money_soak.sh), then a third of that on
// a legacy node.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

#include "soak/money_soak.h"

namespace meshd_test::soak {
namespace {

// Runs the soak and prints its report; every end check must hold.
void runSoak(const SoakConfig& config) {
  Soak soak(config);
  ASSERT_TRUE(soak.start()) << soak.error();
  std::string report;
  const bool held = soak.run(report);
  std::cout << report << std::flush;
  EXPECT_TRUE(held) << report;
}

TEST(MoneySoak, EveryMovementOnceAndEveryBalanceItsHistory) {
  runSoak(SoakConfig::fromEnv(SoakConfig{}));
}

// 64 clients at once, for a third of the time. A connection for every
// client, so that the node's admission does not refuse them for pool
// pressure before they reach the applier.
SoakConfig sixtyFourClients() {
  SoakConfig config = SoakConfig::fromEnv(SoakConfig{});
  config.seconds = std::max(5, config.seconds / 3);
  config.clients = 64;
  config.nodeEnv["RELAY_DB_HOT_MAX_CONNS"] = "96";
  return config;
}

// The node's certified applier takes many transfers into one transaction,
// and every end check still holds.
TEST(MoneySoak, SixtyFourClientsThroughTheCertifiedApplier) { runSoak(sixtyFourClients()); }

// The same with the applier writing each group's runs of single transfers
// and of batches (nonce and validate billing) set-wise, one statement per table,
// and reading the single transfers' lookups set-wise too.
TEST(MoneySoak, SixtyFourClientsThroughTheSetWiseApplier) {
  SoakConfig config = sixtyFourClients();
  config.nodeEnv["RELAY_CERTIFIED_APPLIER_SET_WISE"] = "1";
  runSoak(config);
}

// Set-wise writes after each member's own lookups.
TEST(MoneySoak, SixtyFourClientsThroughTheSetWiseWriterWithMemberLookups) {
  SoakConfig config = sixtyFourClients();
  config.nodeEnv["RELAY_CERTIFIED_APPLIER_SET_WISE"] = "1";
  config.nodeEnv["RELAY_CERTIFIED_APPLIER_SET_WISE_READS"] = "0";
  runSoak(config);
}

// A legacy (uncertified) one-relay network: its faucet grants are legacy
// ttx grants, made beside direct transfers, with the same end checks.
TEST(MoneySoak, LegacyNodeGrantsEachSignupOnceBesideDirectTransfers) {
  SoakConfig config = SoakConfig::fromEnv(SoakConfig{});
  config.seconds = std::max(5, config.seconds / 3);
  config.legacy = true;
  runSoak(config);
}

}  // namespace
}  // namespace meshd_test::soak
