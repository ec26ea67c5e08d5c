// The money soak against a primary A with a replica B beside it: B follows A
// only by replication (its sync worker pulls A, and pulls and anti-entropy
// runs at the end), and once caught up B holds A's balances, holds and
// certificate chain.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "platform/json/writer.h"
#include "soak/money_soak.h"

namespace meshd_test::soak {
namespace {

std::string balances(Relay& r) {
  return r.q("SELECT wallet_id, balance FROM wallet_ledger_projection WHERE balance <> 0 ORDER BY wallet_id");
}
std::string holds(Relay& r) {
  return r.q("SELECT hold_id, wallet_id, amount_units, status FROM wallet_balance_holds ORDER BY hold_id");
}
// The chain past the genesis certificate, which only the primary was given.
std::string certificates(Relay& r) {
  return r.q(
      "SELECT ledger_height, certificate_hash FROM ledger_certificates WHERE round_id <> 'g'"
      " ORDER BY ledger_height");
}

void pullOnce(Relay& from, Relay& by) {
  auto body = [](const Json& v) { return platform::json::dump(v).value_or("{}"); };
  (void)by.node->request("POST", "/network/relay/sync/pull",
                         body(Json::obj({{"peer_id", from.peerID()}, {"max_pages", 20}})),
                         {{"Content-Type", "application/json"}});
  (void)by.node->request("POST", "/network/relay/anti-entropy/run",
                         body(Json::obj({{"peer_url", from.url}, {"dry_run", false}})),
                         {{"Content-Type", "application/json"}});
}

TEST(MoneySoakReplica, ReplicaEndsWithThePrimarysBalancesHoldsAndCertificates) {
  Soak soak(SoakConfig::fromEnv(SoakConfig{}));
  ASSERT_TRUE(soak.start()) << soak.error();
  ASSERT_TRUE(soak.startReplica()) << soak.error();
  std::string report;
  const bool held = soak.run(report);
  std::cout << report << std::flush;
  EXPECT_TRUE(held) << report;

  Relay& a = soak.primary();
  Relay& b = *soak.replica();
  ASSERT_NE(certificates(a), "");
  auto caughtUp = [&] {
    return balances(b) == balances(a) && holds(b) == holds(a) && certificates(b) == certificates(a);
  };
  for (auto end = std::chrono::steady_clock::now() + std::chrono::minutes(3);
       !caughtUp() && std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(500)))
    pullOnce(a, b);
  EXPECT_EQ(certificates(b), certificates(a));
  EXPECT_EQ(balances(b), balances(a));
  EXPECT_EQ(holds(b), holds(a));
}

}  // namespace
}  // namespace meshd_test::soak
