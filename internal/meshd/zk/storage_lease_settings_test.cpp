/*
 * Checks that the lease price, escrow wallet and billing configuration are read from settings JSON
 * with the expected fallbacks. Each test walks a table of JSON texts, parses each one through the
 * shared helper and compares the results with plain expected values. The failure output carries
 * the JSON text, which identifies the failing case.
 */
#include "meshd/zk/storage_lease_settings.h"

#include <gtest/gtest.h>

#include "platform/json/reader.h"

namespace meshd::zk {
namespace {

// A text that does not parse records a failure but does not stop the test; the caller then goes on
// with a default Json.
Json settings(std::string_view text) {
  auto v = platform::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

// The price users are shown and the price billing charges come from one reader.
TEST(StorageLeaseSettings, BlockDayPriceAndEscrowWallet) {
  struct Case {
    const char* json;
    const char* units;
    const char* wallet;
  } cases[] = {
      {R"({"fees":{"storage_lease_block_day":"2000"}})", "2000", ""},
      {R"({"fees":{"storage_lease_block_day":2000}})", "2000", ""},
      {R"({"fees":{"storage_lease_block_day":" 2500 "}})", "2500", ""},
      {R"({"fees":{"storage_lease_block_day":2000.5}})", "1000", ""},
      {R"({"fees":{"storage_lease_block_day":"0"}})", "1000", ""},
      {R"({"fees":{"storage_lease_block_day":"-5"}})", "1000", ""},
      {R"({"fees":{"storage_lease_block_day":true}})", "1000", ""},
      {R"({"fees":"2000"})", "1000", ""},
      {R"({})", "1000", ""},
      {R"({"treasury":{"storage_lease_escrow_wallet":" T "},"wallets":{"storage_lease_escrow_wallet":"W"}})", "1000",
       "T"},
      {R"({"treasury":{"storage_lease_escrow_wallet":"  "},"wallets":{"storage_lease_escrow_wallet":"W"}})", "1000",
       "W"},
      {R"({"wallets":{"storage_lease_escrow_wallet":12345}})", "1000", "12345"},
      {R"({"wallets":{"storage_lease_escrow_wallet":["W"]}})", "1000", ""},
  };
  for (const auto& c : cases) {
    Json s = settings(c.json);
    EXPECT_EQ(storageLeaseBlockDayUnits(s), c.units) << c.json;
    EXPECT_EQ(storageLeaseEscrowWallet(s), c.wallet) << c.json;
  }
}

TEST(StorageLeaseSettings, BillingConfigurationInForce) {
  frame::ZKBillingConfig configured = frame::normalizeZKBillingConfig(
      true, false, "", 30, "1000", "5000", 4, std::chrono::seconds(300), "storage_block_day_v1");
  // The configured rate matches none of the expected rates below, so a case expecting "1000" shows
  // that the default price replaces the configured 5000 instead of leaving it in force.
  ASSERT_EQ(configured.RatePerBlockDay, "5000");
  struct Case {
    const char* json;
    const char* rate;
    int64_t grace;
  } cases[] = {
      {R"({"fees":{"storage_lease_block_day":2000}})", "2000", 4},
      {R"({"fees":{"storage_lease_block_day":"2000"},"storage":{"lease_grace_days":"3"}})", "2000", 3},
      {R"({"storage":{"lease_grace_days":-2}})", "1000", 0},
      {R"({"fees":{"storage_lease_block_day":"2000.5"}})", "1000", 4},
  };
  for (const auto& c : cases) {
    auto cfg = zkBillingConfigFromSettings(configured, settings(c.json));
    EXPECT_EQ(cfg.RatePerBlockDay, c.rate) << c.json;
    EXPECT_EQ(cfg.RatePerBlockDayRaw, c.rate) << c.json;
    // Without lease_grace_days the configured 4 stays, the text "3" replaces it, and -2 comes out
    // as 0.
    EXPECT_EQ(cfg.GraceDays, c.grace) << c.json;
    EXPECT_TRUE(cfg.Enabled);
    EXPECT_FALSE(cfg.DryRun);
  }
}

}  // namespace
}  // namespace meshd::zk
