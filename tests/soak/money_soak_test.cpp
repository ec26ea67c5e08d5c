// The money soak as a test: about 30 seconds of load in CI, as long as one
// asks with MONEY_SOAK_SECONDS (bench/money_soak.sh).
#include <gtest/gtest.h>

#include <iostream>

#include "soak/money_soak.h"

namespace meshd_test::soak {
namespace {

TEST(MoneySoak, EveryMovementOnceAndEveryBalanceItsHistory) {
  Soak soak(SoakConfig::fromEnv(SoakConfig{}));
  ASSERT_TRUE(soak.start()) << soak.error();
  std::string report;
  const bool held = soak.run(report);
  std::cout << report << std::flush;
  EXPECT_TRUE(held) << report;
}

}  // namespace
}  // namespace meshd_test::soak
